// Session notifications turned into processing threads, and thread #1 over a private utmp
// file with real kernel sessions.
#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <string>
#include <vector>

#include "agent/service/ExitFlag.h"
#include "agent/sessions/SessionThreads.h"
#include "agent/sessions/ThreadMonitorWinUserLogOnOff.h"
#include "agent/users/UserInfoList.h"
#include "platform/Text.h"
#include "platform/Thread.h"
#include "tests/support/AgentProcess.h"
#include "tests/support/LogCapture.h"
#include "tests/support/LoginSessionProcess.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TempDir.h"
#include "tests/support/UtmpFile.h"

namespace {

using namespace std::chrono_literals;
using testsupport::LoginSessionProcess;
using testsupport::WaitUntil;

// Thread routines report failure with this value; the cast of -1 to uint32_t yields the largest
// uint32_t, 4294967295.
constexpr uint32_t kFailed = static_cast<uint32_t>(-1);
// A session id no process has.
constexpr int32_t kNoSuchSession = 2147483000;
// An ordinary account every test machine has, local to it.
constexpr uint32_t kNobodyUid = 65534;

// UserInfoList is a process-wide singleton, so each test points it at the DAZaver.ini in its own
// temporary directory before Init and closes it afterwards; the tests below find three entries in
// it right after Init.
class SessionsEventsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Set before Init so that Init works on the private file.
        list().setIniFile(platform::FromUtf8(dir_.file("DAZaver.ini")));
        list().Init();
    }
    void TearDown() override {
        // Clears the exit flag the monitor tests raise, so a later test does not start with it
        // set.
        SetExiting(0);
        list().userInfoClose();
    }

    static UserInfoList& list() { return UserInfoList::getInstance(); }
    static void RequireSessions() {
        if (!testsupport::LoginSessionsAvailable()) {
            GTEST_SKIP() << "needs root and kernel audit sessions";
        }
    }
    // Waits until `count` lines end with `suffix` (thread ids sit in the middle of some lines).
    bool WaitForLinesEnding(const std::string& suffix, size_t count = 1) {
        return WaitUntil([&] { return LinesEnding(suffix) >= count; }, 20s);
    }
    // Each line adds 1 when it ends with the suffix; the length check comes first because compare
    // from a start past the line's end would throw std::out_of_range.
    size_t LinesEnding(const std::string& suffix) const {
        size_t count = 0;
        for (const std::string& line : log_.Lines()) {
            count += line.size() >= suffix.size() &&
                     line.compare(line.size() - suffix.size(), suffix.size(), suffix) == 0;
        }
        return count;
    }

    testsupport::LogCapture log_;
    testsupport::TempDir dir_;
};

// Every case must make the handler return false and leave exactly one log line: a negative session
// id is rejected as invalid, while codes other than 5 and 6 are only logged as captured.
TEST_F(SessionsEventsTest, NotificationsThatStartNoThread) {
    struct Case {
        uint32_t code;
        int32_t wsid;
        std::string line;
    };
    const std::string captured =
        "DEBUG: [HandleLogOnOffEvent] '%d' WTS_SESSION_LOGON(5), WTS_SESSION_LOGOFF(6), "
        "wsid='3' event captured!";
    auto capturedLine = [&](const char* code) {
        std::string line = captured;
        // Puts the code's digits where "%d" stands, so code 7 gives "DEBUG: [HandleLogOnOffEvent]
        // '7' WTS_SESSION_LOGON(5), ...".
        return line.replace(line.find("%d"), 2, code);
    };
    const std::vector<Case> cases = {
        {5, -1, "ERROR: [HandleLogOnOffEvent] argument invalid."},
        {6, INT_MIN, "ERROR: [HandleLogOnOffEvent] argument invalid."},
        {0, 3, capturedLine("0")},
        {1, 3, capturedLine("1")},
        {7, 3, capturedLine("7")},  // session lock
        {8, 3, capturedLine("8")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // Empties the capture so the comparison below sees only this case's line.
        log_.Take();
        EXPECT_FALSE(HandleLogOnOffEvent(c.code, c.wsid));
        EXPECT_EQ(log_.Lines(), std::vector<std::string>{c.line});
    }
}

TEST_F(SessionsEventsTest, LogoffNotificationForgetsTheUserOfThatSession) {
    UserInfoRecord bob{0, 42, u"bob", u"corp.example.com", u"Domain Users"};
    UserInfoRecord carol{0, 43, u"carol", u"corp.example.com", u"Domain Users"};
    ASSERT_TRUE(list().userInfoAdd(u"bob", bob));
    ASSERT_TRUE(list().userInfoAdd(u"carol", carol));

    // Code 6 for session 42 starts a logoff thread and returns true at once; the test waits for
    // that thread's last line before looking at the list.
    EXPECT_TRUE(HandleLogOnOffEvent(6, 42));
    ASSERT_TRUE(WaitForLinesEnding("Logoff Thread stopped."));
    UserInfoRecord found;
    EXPECT_FALSE(list().userInfoFind(u"bob", found));
    EXPECT_TRUE(list().userInfoFind(u"carol", found));

    // Run on the caller's thread, the routine tells whether the session had a user.
    EXPECT_EQ(ThreadProcessUserLogoff(42), kFailed);
    // bob is already gone, so 42 fails, while carol's session 43 succeeds and removes her, leaving
    // only the three entries from Init.
    EXPECT_EQ(ThreadProcessUserLogoff(43), 0u);
    EXPECT_EQ(list().size(), 3u);
}

TEST_F(SessionsEventsTest, LogonOfASessionWithoutProcessesFindsNoUser) {
    // No process runs in this session, so no user name can be read; the call fails and the list
    // keeps just its three entries from Init.
    EXPECT_EQ(ThreadRetrieveLogonUserInfo(kNoSuchSession), kFailed);
    EXPECT_EQ(
        log_.Count("ERROR: [ThreadRetrieveLogonUserInfo] get user name from token failed!!!!!!!"),
        1u);
    EXPECT_EQ(list().size(), 3u);
}

TEST_F(SessionsEventsTest, LogonOfALocalAccountListsItWithoutDomainAndGroups) {
    // The session below runs as kNobodyUid, and its kernel session id serves as the wsid.
    RequireSessions();
    LoginSessionProcess session;
    ASSERT_TRUE(session.Start(kNobodyUid));
    const auto wsid = static_cast<int32_t>(session.sessionId());

    // Listed, but the box never hears of a local account: the processing counts as failed.
    EXPECT_EQ(ThreadRetrieveLogonUserInfo(wsid), kFailed);
    UserInfoRecord found;
    // The record is stored although the call failed: bsid 0, the user name, and empty domain and
    // groups; on failure the captured lines are printed.
    ASSERT_TRUE(list().userInfoFind(wsid, found)) << ::testing::PrintToString(log_.Lines());
    EXPECT_EQ(found, (UserInfoRecord{0, wsid, u"nobody", u"", u""}));
    EXPECT_EQ(log_.Count("DEBUG: [PrepareForSavedUserInfo] 'Local' user <nobody> logon."), 1u);
    EXPECT_EQ(
        log_.Count("ERROR: [GenerateEventAndSend] generate log on failed, domain string is empty."),
        1u);
}

// Points KIV_HOST_ROOT at a temporary root holding var/run/utmp; teardown raises the exit flag and
// gives the monitor thread up to 20 seconds to end before the base teardown clears the flag and
// closes the list.
class SessionsMonitorTest : public SessionsEventsTest {
  protected:
    void SetUp() override {
        SessionsEventsTest::SetUp();
        environment_.set("KIV_HOST_ROOT", root_.path().string());
    }
    void TearDown() override {
        SetExiting(1);
        if (monitor_) {
            EXPECT_EQ(platform::WaitForSingleObject(monitor_, 20000), platform::WAIT_OBJECT_0);
        }
        SessionsEventsTest::TearDown();
    }
    std::string utmpPath() {
        std::filesystem::create_directories(root_.path() / "var/run");
        return (root_.path() / "var/run/utmp").string();
    }

    testsupport::TempDir root_;
    testsupport::ScopedEnvironment environment_;
    platform::ThreadHandle monitor_;
};

TEST_F(SessionsMonitorTest, LogonAndLogoffOfAUtmpLoginReachTheUserList) {
    RequireSessions();
    testsupport::UtmpFile utmp(utmpPath());
    // The handle lives in the fixture so teardown still stops the thread when an assertion below
    // returns early.
    monitor_ = platform::CreateThread([] { return ThreadMonitorWinUserLogOnOff(); });
    // Waiting for the registration line means the login below is written while the monitor is
    // already watching.
    ASSERT_TRUE(WaitForLinesEnding("Register for Session event(logon/logoff) ok."));

    LoginSessionProcess session;
    ASSERT_TRUE(session.Start(kNobodyUid));
    const auto wsid = static_cast<int32_t>(session.sessionId());
    // The login record for the session's pid is what makes the monitor run the logon thread for
    // that session.
    ASSERT_TRUE(utmp.Login(session.pid(), "ts/1", "pts/1", "nobody"));
    ASSERT_TRUE(WaitForLinesEnding("Retrieve Logon UserInfo Thread stopped."));
    UserInfoRecord found;
    ASSERT_TRUE(list().userInfoFind(wsid, found));
    EXPECT_EQ(found.userName, u"nobody");

    // The pid is read before Stop ends the session process; the logout record refers to it.
    const pid_t pid = session.pid();
    session.Stop();
    ASSERT_TRUE(utmp.Logout(pid, "ts/1", "pts/1"));
    ASSERT_TRUE(WaitForLinesEnding("Logoff Thread stopped."));
    EXPECT_FALSE(list().userInfoFind(wsid, found));

    // Raising the exit flag ends the monitor, which logs its unregister line and its stop line
    // once each.
    SetExiting(1);
    ASSERT_EQ(platform::WaitForSingleObject(monitor_, 20000), platform::WAIT_OBJECT_0);
    EXPECT_EQ(log_.Count("DEBUG: [ThreadMonitorWinUserLogOnOff] WM_DESTROY message's come, now "
                         "unregister session event and quit message loop."),
              1u);
    EXPECT_EQ(LinesEnding("Monitor WinUser LogOnOff Thread stopped."), 1u);
}

TEST_F(SessionsMonitorTest, SourceThatNeverAppearsEndsTheThread) {
    // With the argument 1 and no utmp file under the empty root, the wait for the source fails:
    // kFailed comes back and no stop line is logged.
    EXPECT_EQ(ThreadMonitorWinUserLogOnOff(1), kFailed);
    EXPECT_EQ(log_.Count("ERROR: [ThreadMonitorWinUserLogOnOff] Wait for Microsoft TS server "
                         "timeout<return: 258> or other error."),
              1u);
    EXPECT_EQ(LinesEnding("Monitor WinUser LogOnOff Thread stopped."), 0u);
}

TEST_F(SessionsMonitorTest, StopWhileWaitingForTheSourceEndsTheThreadAtOnce) {
    // With the exit flag already raised, the routine returns 0 without waiting for the source and
    // logs its stop line once.
    SetExiting(1);
    EXPECT_EQ(ThreadMonitorWinUserLogOnOff(), 0u);
    EXPECT_EQ(LinesEnding("Monitor WinUser LogOnOff Thread stopped."), 1u);
}

}  // namespace
