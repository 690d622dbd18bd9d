// Logon and logoff processing against the real user list (a private DAZaver.ini) and a real
// loopback connection standing for the box.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "agent/net/OneConnection.h"
#include "agent/sessions/EventRegistry.h"
#include "agent/sessions/ProcessUserRegistration.h"
#include "agent/sessions/SessionLedger.h"
#include "agent/sessions/SessionLogoff.h"
#include "agent/sessions/SessionLogon.h"
#include "agent/users/UserInfoList.h"
#include "platform/LoginSession.h"
#include "platform/Text.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"
#include "tests/unit/agent/TransportSockets.h"

namespace {

using transporttest::LoopbackPair;

// Sent behind everything else to show where the box's data ends; its five bytes, newline included,
// are the 5 that Received compares and strips.
constexpr char kMark[] = "MARK\n";

// Fields go in the order bsid, wsid, user name, domain, groups.
UserInfoRecord Record(uint32_t bsid, int32_t wsid, std::u16string name, std::u16string domain,
                      std::u16string groups) {
    return UserInfoRecord{bsid, wsid, std::move(name), std::move(domain), std::move(groups)};
}

// Builds the line the box should receive; logons use the default command "128", and the logoff
// case passes "256", as in LogonLine("9", "alice", "corp.example.com", "Domain Users", "256").
std::string LogonLine(const std::string& bsid, const std::string& user, const std::string& domain,
                      const std::string& groups, const char* command = "128") {
    return std::string("<terminal-service><ts-command>") + command + "</ts-command><bsid>" + bsid +
           "</bsid><source-ip>127.0.0.1</source-ip><username>" + user + "</username><domainname>" +
           domain + "</domainname><groups>" + groups + "</groups></terminal-service>\n";
}

class SessionsProcessingTest : public ::testing::Test {
  protected:
    // Each test starts from a freshly loaded private list and a working loopback pair whose server
    // end is handed to OneConnection.
    void SetUp() override {
        list().setIniFile(platform::FromUtf8(dir_.file("DAZaver.ini")));
        list().userInfoClose();  // a fresh list: Init alone would reload the section
        list().Init();
        ASSERT_TRUE(box_.ok());
    }
    void TearDown() override {
        // Drops any connection a test left registered, so the next test starts with none.
        OneConnection::Instance().Clear();
        list().userInfoClose();
    }

    static UserInfoList& list() { return UserInfoList::getInstance(); }
    // The agent writes on box_.server; Received reads what arrives on box_.client.
    void Connect() { OneConnection::Instance().Add(box_.server, transporttest::Loopback()); }
    void Disconnect() { OneConnection::Instance().Remove(box_.server); }

    // Everything the box received so far: a mark sent behind it on the same connection tells
    // where it ends, so "nothing" needs no waiting.
    std::string Received() {
        // Tests disconnect before calling this, so the server end is registered just long enough
        // to send the mark; bytes written earlier are already on the same socket and arrive ahead
        // of it.
        const bool connected = OneConnection::Instance().Get() != nullptr;
        if (!connected) {
            Connect();
        }
        EXPECT_TRUE(OneConnection::Instance().Get()->Send(kMark, sizeof kMark - 1));
        if (!connected) {
            Disconnect();
        }
        std::string all;
        char buffer[4096];
        // Reads until the accumulated text ends with the mark; each wait for data is bounded by
        // the 20000 passed to select, and a silent or closed connection fails the test with
        // whatever arrived.
        while (all.size() < 5 || all.compare(all.size() - 5, 5, kMark) != 0) {
            bool ready = false;
            if (platform::select(&box_.client, &ready, 1, 20000) <= 0) {
                ADD_FAILURE() << "no mark from the box connection";
                return all;
            }
            const int n = platform::recv(box_.client, buffer, sizeof buffer, 0);
            if (n <= 0) {
                ADD_FAILURE() << "box connection closed";
                return all;
            }
            all.append(buffer, static_cast<size_t>(n));
        }
        // Drops the mark, so an empty result means nothing else was sent.
        return all.substr(0, all.size() - 5);
    }

    std::optional<UserInfoRecord> Listed(const std::u16string& name) {
        UserInfoRecord record;
        if (!list().userInfoFind(name, record)) {
            return std::nullopt;
        }
        return record;
    }

    testsupport::LogCapture log_;
    testsupport::TempDir dir_;
    LoopbackPair box_;
};

// Each case loads a fresh list, may store a record under its own key, runs the logon on a copy of
// the incoming record and checks the result, the bsid written back, what the box got and the
// stored entry.
TEST_F(SessionsProcessingTest, LogonTable) {
    struct Case {
        const char* what;
        std::optional<std::pair<std::u16string, UserInfoRecord>> stored;
        UserInfoRecord incoming;
        bool connected;
        bool result;
        uint32_t bsidAfter;  // of the caller's record
        std::string sent;
        std::optional<UserInfoRecord> listed;
        std::string errorLine;  // expected among the log lines when not empty
    };
    const UserInfoRecord alice = Record(0, 3, u"alice", u"corp.example.com", u"Domain Users,Sales");
    // A stored bsid other than 0 is copied into the caller's record (7 and 9 below) and nothing is
    // sent, yet wsid and groups take the incoming values; a stored bsid of 0 is announced again,
    // and local accounts or users without groups are stored but fail with a logged error.
    const std::vector<Case> cases = {
        {"new domain user: added and announced", std::nullopt, alice, true, true, 0,
         LogonLine("0", "alice", "corp.example.com", "Domain Users,Sales"), alice, ""},
        {"local account: added with empty domain and groups, not announced", std::nullopt,
         Record(0, 4, u"carl", u"", u""), true, false, 0, "", Record(0, 4, u"carl", u"", u""),
         "ERROR: [GenerateEventAndSend] generate log on failed, domain string is empty."},
        {"domain user without groups: added, not announced", std::nullopt,
         Record(0, 5, u"erin", u"corp.example.com", u""), true, false, 0, "",
         Record(0, 5, u"erin", u"corp.example.com", u""),
         "ERROR: [GenerateEventAndSend] User group info is empty."},
        {"no box connection: added, nothing sent", std::nullopt, alice, false, false, 0, "", alice,
         "ERROR: [GenerateEventAndSend] !!! No valid socket boxd<-->kivagent existing !!!"},
        {"second logon of a user with a bsid: refreshed with the stored bsid, not announced",
         std::make_pair(std::u16string(u"alice"),
                        Record(7, 2, u"alice", u"corp.example.com", u"Old Group")),
         alice, true, true, 7, "",
         Record(7, 3, u"alice", u"corp.example.com", u"Domain Users,Sales"), ""},
        {"logon of a listed user without a bsid: refreshed and announced again",
         std::make_pair(std::u16string(u"alice"), Record(0, 2, u"alice", u"corp.example.com", u"")),
         alice, true, true, 0, LogonLine("0", "alice", "corp.example.com", "Domain Users,Sales"),
         alice, ""},
        {"the list's name matches in any letter case",
         std::make_pair(std::u16string(u"ALICE"),
                        Record(9, 2, u"ALICE", u"corp.example.com", u"G")),
         alice, true, true, 9, "",
         Record(9, 3, u"alice", u"corp.example.com", u"Domain Users,Sales"), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        list().userInfoClose();  // a fresh list: Init alone would reload the section
        list().Init();
        if (c.stored) {
            UserInfoRecord stored = c.stored->second;
            // The key may differ in case from the incoming name, as ALICE does, so the lookup must
            // ignore letter case.
            ASSERT_TRUE(list().userInfoAdd(c.stored->first, stored));
        }
        if (c.connected) {
            Connect();
        }
        log_.Take();
        // A copy, because the logon can write a stored bsid into it.
        UserInfoRecord record = c.incoming;
        EXPECT_EQ(SessionLogonProcess(record), c.result);
        EXPECT_EQ(record.bsid, c.bsidAfter);
        // Disconnecting first makes Received open the connection only for its mark.
        Disconnect();
        EXPECT_EQ(Received(), c.sent);
        // Looked up by the incoming name: in the ALICE case the entry ends up named alice.
        EXPECT_EQ(Listed(c.incoming.userName), c.listed);
        EXPECT_EQ(list().size(), 4u);  // the three service accounts and the user
        if (!c.errorLine.empty()) {
            EXPECT_EQ(log_.Count(c.errorLine), 1u);
        }
    }
}

// A bsid of 0 leaves nothing to tell the box; with a bsid and a box the logoff goes out as command
// 256 with the stored fields and the entry is dropped, and without a box the entry stays.
TEST_F(SessionsProcessingTest, LogoffTable) {
    struct Case {
        const char* what;
        uint32_t bsid;
        bool connected;
        std::string sent;
        bool stays;
    };
    const std::vector<Case> cases = {
        {"no bsid: forgotten, nothing sent", 0, true, "", false},
        {"bsid and box: logoff sent, forgotten", 9, true,
         LogonLine("9", "alice", "corp.example.com", "Domain Users", "256"), false},
        {"bsid but no box: nothing sent, kept for the stop", 9, false, "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        list().userInfoClose();  // a fresh list: Init alone would reload the section
        list().Init();
        UserInfoRecord alice = Record(c.bsid, 3, u"alice", u"corp.example.com", u"Domain Users");
        ASSERT_TRUE(list().userInfoAdd(u"alice", alice));
        if (c.connected) {
            Connect();
        }
        // The record passed is the one that was stored, bsid included.
        SessionLogoffProcess(alice);
        Disconnect();
        EXPECT_EQ(Received(), c.sent);
        EXPECT_EQ(Listed(u"alice").has_value(), c.stays);
    }
}

// A process outside any login session (the user manager, cron) of a user without a bsid.
TEST_F(SessionsProcessingTest, ProcessOutsideAnySessionKeepsTheUsersSession) {
    // The process's session is platform::kNoLoginSession, so the outcome rests on what the list
    // already holds for alice, and each outcome logs its own line.
    const UserInfoRecord alice = Record(0, 3, u"alice", u"corp.example.com", u"Domain Users,Sales");
    const UserInfoRecord outside = Record(0, -1, u"alice", u"", u"");
    struct Case {
        const char* what;
        std::optional<UserInfoRecord> stored;
        std::string sent;
        std::optional<UserInfoRecord> listed;
        std::string line;
    };
    // A listed logon keeps session 3, domain and groups and is sent again; with no entry alice is
    // stored with wsid -1 and empty domain and groups, and a later such process leaves that entry
    // as it is, sending nothing either time.
    const std::vector<Case> cases = {
        {"logged on: the entry keeps its session, domain and groups, announced again", alice,
         LogonLine("0", "alice", "corp.example.com", "Domain Users,Sales"), alice,
         "DEBUG: [DealAllForUserOfProcess] process of user 'alice' runs outside the user's "
         "session '3'; the entry keeps its session."},
        {"seen only outside any session: registered without one", std::nullopt, "", outside,
         "DEBUG: [DealAllForUserOfProcess] process of user 'alice' belongs to no session; the "
         "user is registered without one until a logon."},
        {"seen outside before: registered once", outside, "", outside,
         "DEBUG: [DealAllForUserOfProcess] user 'alice' is already registered without a "
         "session."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        list().userInfoClose();  // a fresh list: Init alone would reload the section
        list().Init();
        if (c.stored) {
            UserInfoRecord stored = *c.stored;
            ASSERT_TRUE(list().userInfoAdd(u"alice", stored));
        }
        Connect();
        log_.Take();
        UserInfoRecord record;
        DealAllForUserOfProcess(platform::kNoLoginSession, u"alice", record);
        Disconnect();
        EXPECT_EQ(Received(), c.sent);
        EXPECT_EQ(Listed(u"alice"), c.listed);
        EXPECT_EQ(log_.Count(c.line), 1u) << c.line;
    }
}

TEST_F(SessionsProcessingTest, ALogoffThatOvertakesItsLogonLeavesNoEntry) {
    Connect();
    SessionLedger& ledger = SessionLedger::Instance();
    // LogonStarted marks session 41 as being logged on; EndSession runs its callback before
    // returning, as found turning false shows, while no entry for 41 exists yet.
    ledger.LogonStarted(41);
    // The logoff runs while the logon is still gathering the session's facts: nobody to find.
    bool found = true;
    ledger.EndSession(41, [&] {
        UserInfoRecord record;
        found = list().userInfoFind(41, record);
    });
    EXPECT_FALSE(found);
    UserInfoRecord alice = Record(0, 41, u"alice", u"corp.example.com", u"Domain Users");
    // The session ended during its logon, so StoreUnlessEnded returns false and skips its
    // callback: alice is not listed and nothing reaches the box, though it is connected.
    EXPECT_FALSE(ledger.StoreUnlessEnded(41, [&] { SessionLogonProcess(alice); }));
    // LogonFinished clears the mark, after which storing for 41 succeeds.
    ledger.LogonFinished(41);
    EXPECT_FALSE(Listed(u"alice").has_value());
    EXPECT_EQ(Received(), "");

    // Once that logon is over, the session's mark is gone with it; other sessions never had one.
    EXPECT_TRUE(ledger.StoreUnlessEnded(41, [] {}));
    ledger.EndSession(42, [] {});
    EXPECT_TRUE(ledger.StoreUnlessEnded(42, [] {}));
}

// Each name, whatever its letter case, is reported as a backend service yet counts as handled: the
// call returns true, while the list keeps its three entries, the event registry stays empty and
// nothing is sent.
TEST_F(SessionsProcessingTest, ServiceAccountsInAnyCaseAreLeftAlone) {
    Connect();
    for (const std::u16string name : {u"SYSTEM", u"system", u"Local Service", u"NETWORK SERVICE"}) {
        SCOPED_TRACE(platform::ToUtf8(name));
        UserInfoRecord record;
        EXPECT_TRUE(DealAllForCurrentUser(3, name, record));
        EXPECT_EQ(log_.Count("ERROR: User is backend service: " + platform::ToUtf8(name) + "."),
                  1u);
    }
    EXPECT_EQ(list().size(), 3u);
    EXPECT_EQ(EventRegistry::Instance().size(), 0u);
    EXPECT_EQ(Received(), "");
}

}  // namespace
