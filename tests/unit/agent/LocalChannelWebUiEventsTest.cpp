// The web UI's session events against real sockets: a connection held by a process of another
// account (nobody), one of the test's own (root, the SYSTEM account) and a port nobody holds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/box/WebUiEvents.h"
#include "agent/users/UserInfoList.h"
#include "common/util/ByteOrder.h"
#include "platform/Text.h"
#include "tests/support/LogCapture.h"
#include "tests/support/NetNamespace.h"
#include "tests/support/TempDir.h"
#include "tests/support/UserSocket.h"
#include "tests/unit/agent/TransportSockets.h"

namespace {

// The uid the held_ socket is opened under, which the list knows as "nobody".
constexpr uint32_t kNobody = 65534;

// Builds an event with its command, bsid and TCP source port. The port is stored in network byte
// order, and protocol 6 is TCP.
BoxPacket WebUiRecord(int32_t command, int32_t bsid, uint16_t hostPort) {
    BoxPacket record;
    record.dwMsgType = command;
    record.bsid = bsid;
    record.fiveTuple.sourcePort = HostToNet16(hostPort);
    record.fiveTuple.protocol = 6;
    return record;
}

class LocalChannelWebUiEventsTest : public ::testing::Test {
  protected:
    // Skips without root. Otherwise it points the user list at a ini file in the temporary
    // directory, adds "nobody", and checks that held_ is open.
    void SetUp() override {
        if (!testsupport::IsRoot()) {
            GTEST_SKIP() << "needs root to hold a socket as another account";
        }
        // Writes such as "Bsid3=7" go to this temporary file, not to a system ini.
        list().setIniFile(platform::FromUtf8(dir_.file("DAZaver.ini")));
        list().Init();
        UserInfoRecord nobody;
        ASSERT_TRUE(list().userInfoAdd(u"nobody", nobody));
        ASSERT_TRUE(held_.ok());
    }
    // The list is a singleton shared by every test, so it is closed after each one.
    void TearDown() override { list().userInfoClose(); }

    static UserInfoList& list() { return UserInfoList::getInstance(); }
    // Returns 0xFFFFFFFF for a name not in the list, which tells a missing user apart from bsid 0.
    uint32_t Bsid(const std::u16string& name) {
        UserInfoRecord record;
        return list().userInfoFind(name, record) ? record.bsid : 0xFFFFFFFFu;
    }

    testsupport::LogCapture log_;
    testsupport::TempDir dir_;
    // Opened under kNobody when the fixture is constructed. SetUp only checks the result.
    testsupport::UserSocket held_{kNobody};
};

TEST_F(LocalChannelWebUiEventsTest, CreateSetsTheOwnersBsidAndTimeOutClearsIt) {
    const uint16_t port = held_.sourcePort();
    // Command 32 with bsid 7: the event's port leads to the socket's owner, nobody, who gets bsid
    // 7.
    ASSERT_TRUE(Process4100CreateEvent(WebUiRecord(32, 7, port)));
    EXPECT_EQ(Bsid(u"nobody"), 7u);
    // The new bsid is also written to the ini file.
    EXPECT_NE(testsupport::ReadFile(dir_.file("DAZaver.ini")).find("Bsid3=7\n"), std::string::npos);
    // The line gives both byte orders of the port. For example, on a little-endian host port 40000
    // (0x9C40) shows as srcport 16540 (0x409C).
    EXPECT_EQ(log_.Count("DEBUG: [UsePort2FindUserName] Find node ok, method = '3', srcport = '" +
                         std::to_string(HostToNet16(port)) + "', hostsrcport = '" +
                         std::to_string(port) + "'."),
              1u);
    EXPECT_EQ(log_.Count("DEBUG: [UpdateUserBsid] user 'nobody' is in map, try to update bsid "
                         "from '0' to '7', result is 'success'."),
              1u);
    // One dump follows the update.
    EXPECT_EQ(log_.CountPrefix("DEBUG: [UserInfoList::userInfoDump] ########## Start dump"), 1u);

    // A time-out of bsid 0 names no session: it must not clear the others.
    EXPECT_FALSE(Process4100LogoutTimeoutEvent(WebUiRecord(64, 0, 0)));
    EXPECT_EQ(Bsid(u"nobody"), 7u);
    EXPECT_EQ(Bsid(u"SYSTEM"), 1u);

    // No user has bsid 8, so nothing is cleared and the call returns false.
    EXPECT_FALSE(Process4100LogoutTimeoutEvent(WebUiRecord(64, 8, 0)));
    EXPECT_EQ(Bsid(u"nobody"), 7u);
    // Nobody's bsid 7 matches and is reset to 0.
    EXPECT_TRUE(Process4100LogoutTimeoutEvent(WebUiRecord(64, 7, 0)));
    EXPECT_EQ(Bsid(u"nobody"), 0u);
    EXPECT_EQ(log_.Count("DEBUG: [Process4100LogoutTimeoutEvent] 4100 try to update all bsid '7' "
                         "to DEFAULT_BSID(0)."),
              1u);
}

TEST_F(LocalChannelWebUiEventsTest, CreateIsRefusedWithoutAUserToGiveTheBsid) {
    transporttest::LoopbackPair own;  // held by this process: root, the SYSTEM account
    ASSERT_TRUE(own.ok());
    // The client end's port, whose socket this root process holds.
    const uint16_t ownPort = static_cast<uint16_t>(transporttest::LocalPort(own.client));
    const uint16_t heldPort = held_.sourcePort();
    struct Case {
        const char* name;
        uint16_t port;
        bool removeNobody;
        std::string line;
    };
    const Case cases[] = {
        {"the port's owner is a service account", ownPort, false,
         "WARNING: [Process4100CreateEvent] port '" + std::to_string(ownPort) +
             "' belongs to service account 'SYSTEM', its bsid stays."},
        {"the port's owner is not in the user list", heldPort, true,
         "ERROR: [UpdateUserBsid] user 'nobody' is not in map."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the second case removes nobody, so the held port's owner is then missing from the
        // list.
        if (c.removeNobody) {
            list().userInfoDelete(u"nobody");
        }
        // Drops the lines of SetUp and of the earlier case, so Count sees only this case's lines.
        log_.Take();
        EXPECT_FALSE(Process4100CreateEvent(WebUiRecord(32, 7, c.port)));
        EXPECT_EQ(log_.Count(c.line), 1u) << ::testing::PrintToString(log_.Lines());
        // Neither refusal logs an update: the first stops at the service account, and the second
        // logs only an ERROR line.
        EXPECT_EQ(log_.CountPrefix("DEBUG: [UpdateUserBsid]"), 0u);
        EXPECT_EQ(Bsid(u"SYSTEM"), 1u);
    }
    // Checked after the loop, with nobody removed by the second case.
    EXPECT_EQ(list().size(), 3u);
}

}  // namespace
