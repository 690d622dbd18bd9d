// Accounts, tokens, socket owners and session notifications of the Windows backend, shown with
// this test's own process: its sockets in the owner tables, its token's user and groups, its
// account named and looked up again, and notifications posted to the session window.
#include "platform/win32/WindowsApi.h"
// (WindowsApi.h first: it removes the SDK macros that clash with platform names)
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/AccountNames.h"
#include "platform/JoinInformation.h"
#include "platform/Net.h"
#include "platform/PortTable.h"
#include "platform/Process.h"
#include "platform/SessionNotification.h"
#include "platform/SessionUser.h"
#include "platform/Socket.h"
#include "platform/SocketTable.h"
#include "platform/SystemError.h"
#include "platform/Thread.h"
#include "platform/win32/Sid.h"

namespace {

uint32_t OwnPid() {
    return ::GetCurrentProcessId();
}

// A failed lookup is recorded as a test failure but still returns the empty id, which callers
// reject with IsEmpty.
platform::AccountId OwnAccount() {
    platform::AccountId account;
    EXPECT_TRUE(platform::GetProcessUserId(OwnPid(), account));
    return account;
}

platform::AccountId WellKnown(WELL_KNOWN_SID_TYPE type) {
    // The buffer holds the largest SID there is and is aligned for its DWORD fields. The domain is
    // null, so only SID types that need no domain can be built.
    alignas(4) BYTE sid[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof sid;
    EXPECT_TRUE(::CreateWellKnownSid(type, nullptr, sid, &size));
    return platform::win32::AccountOfSid(sid);
}

std::string Text(const platform::AccountId& account) {
    return account.Text().c_str();
}

// A listener on loopback, a client connected to it and the accepted end, and a bound UDP
// socket: every one held by this process.
struct OwnSockets {
    // The listener binds loopback port 0 so the system picks a free port, which getsockname reads
    // back into server. The client connects before accept, so the accepted end exists at once.
    OwnSockets() {
        listener = platform::socket(platform::kAfInet, platform::kSockStream, 0);
        platform::SockAddrIn loopback{platform::InetAddr("127.0.0.1"), 0};
        EXPECT_EQ(platform::bind(listener, loopback), 0);
        EXPECT_EQ(platform::listen(listener, 4), 0);
        EXPECT_EQ(platform::getsockname(listener, server), 0);
        client = platform::socket(platform::kAfInet, platform::kSockStream, 0);
        EXPECT_EQ(platform::connect(client, server, 5000), 0);
        EXPECT_EQ(platform::getsockname(client, clientEnd), 0);
        accepted = platform::accept(listener, nullptr);
        // The platform layer makes TCP sockets only; Winsock is started by now.
        udp = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        // The UDP socket binds the same loopback address with port 0, and udpEnd keeps the address
        // and port in network byte order as getsockname returns them.
        address.sin_addr.s_addr = loopback.sin_addr;
        int length = sizeof address;
        EXPECT_EQ(::bind(udp, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::getsockname(udp, reinterpret_cast<sockaddr*>(&address), &length), 0);
        udpEnd = platform::SockAddrIn{address.sin_addr.s_addr, address.sin_port};
    }
    // Only the TCP sockets that were created are closed; the UDP socket is closed as it stands.
    ~OwnSockets() {
        for (platform::SOCKET s : {client, accepted, listener}) {
            if (s != platform::INVALID_SOCKET) {
                platform::closesocket(s);
            }
        }
        ::closesocket(udp);
    }
    platform::SOCKET listener = platform::INVALID_SOCKET;
    platform::SOCKET client = platform::INVALID_SOCKET;
    platform::SOCKET accepted = platform::INVALID_SOCKET;
    ::SOCKET udp = platform::win32::kInvalidSocket;
    platform::SockAddrIn server;
    platform::SockAddrIn clientEnd;
    platform::SockAddrIn udpEnd;
};

TEST(WindowsSocketOwners, AnAdministratorsSocketIsOneOfAnElevatedProcessOfTheTablesAccount) {
    const platform::AccountId me = OwnAccount();
    ASSERT_FALSE(me.IsEmpty());
    BOOL administrator = FALSE;
    // A null token makes CheckTokenMembership test the calling thread's effective token, so
    // `administrator` says whether this process really runs as an administrator.
    ASSERT_TRUE(::CheckTokenMembership(
        nullptr, platform::win32::SidOf(WellKnown(WinBuiltinAdministratorsSid)), &administrator));

    const struct {
        const char* what;
        platform::SocketOwner owner;
        bool administrator;
    } cases[] = {
        {"this process as its own account", {me, OwnPid()}, administrator != FALSE},
        // A pid reused by another account's process since the table was read vouches for
        // nothing.
        {"this process named with another account",
         {WellKnown(WinLocalSystemSid), OwnPid()},
         false},
        {"no process (time-wait)", {me, 0}, false},
        {"no account", {platform::AccountId(), OwnPid()}, false},
        {"a process that does not exist", {me, 0x7FFFFFF0u}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(platform::IsAdministratorSocket(c.owner), c.administrator);
        // In every case FindSocketProcess hands back the owner's pid unchanged, even one no
        // process has, so only IsAdministratorSocket checks the pid against the account.
        EXPECT_EQ(platform::FindSocketProcess(c.owner), static_cast<uint32_t>(c.owner.object));
    }
}

TEST(WindowsSocketOwners, NameThisProcessAndItsAccountForItsOwnSockets) {
    OwnSockets sockets;
    ASSERT_NE(sockets.accepted, platform::INVALID_SOCKET);
    const platform::AccountId me = OwnAccount();
    ASSERT_FALSE(me.IsEmpty());

    // A connection nobody has: not found, and the code says so.
    platform::SocketOwner owner;
    // sin_port is in network order, so on little-endian Windows XOR 0x0100 flips the port number's
    // lowest bit: port 4660 becomes 4661, a port this connection does not have.
    EXPECT_FALSE(platform::FindTcpSocket(
        sockets.clientEnd.sin_addr, sockets.clientEnd.sin_port, sockets.server.sin_addr,
        static_cast<uint16_t>(sockets.server.sin_port ^ 0x0100), owner));
    EXPECT_TRUE(platform::IsNotFoundError(platform::GetLastError()));
    EXPECT_FALSE(owner.HasOwner());

    // The connection's row is there; Wine's tables name no owning process (pid 0 on every
    // row), so there the owners cannot be shown.
    ASSERT_TRUE(platform::FindTcpSocket(sockets.clientEnd.sin_addr, sockets.clientEnd.sin_port,
                                        sockets.server.sin_addr, sockets.server.sin_port, owner))
        << platform::GetLastError();
    if (!owner.HasOwner()) {
        GTEST_SKIP() << "the host's socket tables name no owning process";
    }

    // An ASSERT inside the lambda leaves only the lambda, so one missing lookup does not stop the
    // checks that follow. `mine` refers to `owner`, which each lookup has already filled before
    // the lambda runs.
    const auto expectMine = [&](const char* what, bool found, const platform::SocketOwner& mine) {
        SCOPED_TRACE(what);
        ASSERT_TRUE(found) << platform::GetLastError();
        EXPECT_TRUE(mine.HasOwner());
        EXPECT_EQ(mine.object, OwnPid());
        EXPECT_EQ(mine.account, me);
        EXPECT_EQ(platform::FindSocketProcess(mine), OwnPid());
    };
    expectMine("the client's end of the connection", true, owner);
    // The accepted socket's row has the server as its local end and the client as its remote end,
    // the reverse of the client's row above.
    expectMine("the accepted end, as an exact connection",
               platform::FindConnectionOwner(platform::kIpprotoTcp, sockets.server.sin_addr,
                                             sockets.server.sin_port, sockets.clientEnd.sin_addr,
                                             sockets.clientEnd.sin_port, owner),
               owner);
    expectMine("the listener's port",
               platform::FindTcpPortOwner(sockets.server.sin_port, platform::PortEnd::Local, owner),
               owner);
    // The only row whose remote port is the client's port is the accepted socket's, and that
    // socket is also this process's.
    expectMine(
        "the client's port as a remote end",
        platform::FindTcpPortOwner(sockets.clientEnd.sin_port, platform::PortEnd::Remote, owner),
        owner);
    expectMine("the UDP socket's port", platform::FindUdpPortOwner(sockets.udpEnd.sin_port, owner),
               owner);
    // A bound UDP socket has no remote end, so an arbitrary remote address and port still find it.
    expectMine("the UDP socket for any remote end",
               platform::FindConnectionOwner(platform::kIpprotoUdp, sockets.udpEnd.sin_addr,
                                             sockets.udpEnd.sin_port,
                                             platform::InetAddr("10.9.8.7"), 1234, owner),
               owner);
}

TEST(WindowsAccounts, AnAccountIsNamedAndFoundAgainByItsName) {
    const platform::AccountId me = OwnAccount();
    ASSERT_FALSE(me.IsEmpty());
    // rfind with position 0 is a starts-with test: the account must be a SID of the NT authority.
    EXPECT_EQ(Text(me).rfind("S-1-5-", 0), 0u) << Text(me);

    std::u16string bare;
    ASSERT_TRUE(platform::LookupAccountId(me, bare)) << platform::GetLastError();
    std::u16string userName;
    ASSERT_TRUE(platform::GetUserNameW(userName));
    EXPECT_EQ(bare, userName);

    platform::AccountNames names;
    ASSERT_TRUE(names.Open()) << platform::GetLastError();
    platform::TranslatedName translated;
    ASSERT_TRUE(names.LookupUserId(me, translated)) << platform::GetLastError();
    EXPECT_EQ(translated.name, bare);
    EXPECT_EQ(translated.use, platform::SidTypeUser);
    platform::AccountId found;
    // The domain\name form must lead back to the very same id.
    ASSERT_TRUE(names.LookupAccountName(translated.domain + u"\\" + translated.name, found))
        << platform::GetLastError();
    EXPECT_EQ(found, me);

    // Well-known groups by id and by name; names that are not groups, or nobody's, fail.
    const platform::AccountId administrators = WellKnown(WinBuiltinAdministratorsSid);
    EXPECT_EQ(Text(administrators), "S-1-5-32-544");
    EXPECT_EQ(Text(WellKnown(WinWorldSid)), "S-1-1-0");
    EXPECT_EQ(Text(WellKnown(WinLocalSystemSid)), "S-1-5-18");
    ASSERT_TRUE(names.LookupGroupId(administrators, translated));
    // A built-in group such as Administrators translates as an alias, not as a user.
    EXPECT_EQ(translated.use, platform::SidTypeAlias);
    ASSERT_TRUE(names.LookupGroupName(translated.domain + u"\\" + translated.name, found));
    EXPECT_EQ(found, administrators);
    std::u16string system;
    ASSERT_TRUE(platform::LookupAccountId(WellKnown(WinLocalSystemSid), system));
    EXPECT_EQ(system, platform::kSystemAccountName);

    // A user's name is rejected where a group name is looked up.
    EXPECT_FALSE(names.LookupGroupName(translated.domain + u"\\" + bare, found));
    // Each name fails with ERROR_NONE_MAPPED, including an empty view and a three-character view
    // with a NUL inside it.
    for (std::u16string_view unknown :
         {std::u16string_view(u"no such account kiv"), std::u16string_view(u""),
          std::u16string_view(u"a\0b", 3)}) {
        EXPECT_FALSE(names.LookupAccountName(unknown, found));
        EXPECT_EQ(platform::GetLastError(), static_cast<uint32_t>(ERROR_NONE_MAPPED));
    }
    EXPECT_FALSE(platform::LookupAccountId(platform::AccountId(), bare));

    // Values: equal ids hash alike, different ones differ.
    std::unordered_set<platform::AccountId> set = {me, administrators, WellKnown(WinWorldSid)};
    EXPECT_EQ(set.size(), 3u);
    EXPECT_EQ(set.count(OwnAccount()), 1u);
    EXPECT_NE(me, administrators);
    EXPECT_EQ(Text(platform::AccountId()), "unknown");
}

// The join information the provider reads from the local security authority: a domain or a
// workgroup has its name, an unjoined host none (Wine: the workgroup "DOMAIN").
TEST(WindowsDomainFacts, JoinInformationNamesTheDomainOrWorkgroup) {
    // Seeded with "stale" to show the call overwrites the name: an unjoined host must leave it
    // empty, while a joined one must give a real name.
    std::u16string name = u"stale";
    platform::NetSetupJoinStatus status = platform::NetSetupUnknownStatus;
    ASSERT_TRUE(platform::NetGetJoinInformation(name, status)) << platform::GetLastError();
    if (status == platform::NetSetupUnjoined) {
        EXPECT_TRUE(name.empty());
    } else {
        EXPECT_TRUE(status == platform::NetSetupWorkgroupName ||
                    status == platform::NetSetupDomainName)
            << status;
        EXPECT_FALSE(name.empty());
        EXPECT_NE(name, u"stale");
    }
    std::u16string domain;
    // A short domain name is expected only when the host is joined to a domain.
    EXPECT_EQ(platform::GetJoinedDomainShortName(domain), status == platform::NetSetupDomainName);
}

TEST(WindowsSessions, TheSessionsTokenIsItsUserWithTheirGroups) {
    uint32_t session = 0;
    ASSERT_TRUE(platform::ProcessIdToSessionId(OwnPid(), session));
    const platform::AccountId me = OwnAccount();

    platform::UserToken token;
    // The session comes from this process, so the token's user must be this process's account.
    ASSERT_TRUE(platform::WTSQueryUserToken(session, token)) << platform::GetLastError();
    EXPECT_EQ(token.User(), me);
    std::vector<platform::AccountId> groups;
    ASSERT_TRUE(platform::GetTokenGroups(token, groups)) << platform::GetLastError();
    const auto holds = [&](const platform::AccountId& group) {
        return std::find(groups.begin(), groups.end(), group) != groups.end();
    };
    EXPECT_TRUE(holds(WellKnown(WinWorldSid)));
    EXPECT_TRUE(holds(WellKnown(WinBuiltinUsersSid)));

    platform::AccountId user;
    ASSERT_TRUE(platform::GetSessionUserId(session, user));
    EXPECT_EQ(user, me);

    // The token moves with its handle: the old holder has none left to read.
    platform::UserToken moved = std::move(token);
    EXPECT_EQ(moved.User(), me);
    // After the move the source holds no handle, so reading its groups fails.
    EXPECT_FALSE(platform::GetTokenGroups(token, groups));  // NOLINT(bugprone-use-after-move)

    std::u16string name;
    ASSERT_TRUE(platform::WTSQuerySessionInformationW(session, platform::WTSUserName, name))
        << platform::GetLastError();
    std::u16string bare;
    ASSERT_TRUE(platform::LookupAccountId(me, bare));
    EXPECT_EQ(name, bare);
    // An information class the call does not know is refused.
    EXPECT_FALSE(platform::WTSQuerySessionInformationW(session, platform::WtsInfoClass{99}, name));
}

TEST(WindowsSessions, NotificationsArriveThroughTheSessionWindow) {
    platform::SessionNotification notifications;
    // Before Register there is nothing to wait on, so Wait fails; afterwards it times out while
    // nothing is pending.
    EXPECT_EQ(notifications.Wait(0), platform::WAIT_FAILED);
    ASSERT_TRUE(notifications.Register(platform::NOTIFY_FOR_ALL_SESSIONS))
        << platform::GetLastError();
    EXPECT_EQ(notifications.Wait(0), platform::WAIT_TIMEOUT);

    // What the terminal services send: logon and logoff are kept, other changes (a console
    // connect, 1) are not.
    HWND window = ::FindWindowExW(HWND_MESSAGE, nullptr, L"KivSessionNotification", nullptr);
    // The receiving window is message-only, found by its class name among HWND_MESSAGE windows.
    ASSERT_NE(window, nullptr);
    // Code 1 for session 3 is posted first and must not appear in what is read.
    ASSERT_TRUE(::PostMessageW(window, WM_WTSSESSION_CHANGE, 1, 3));
    ASSERT_TRUE(::PostMessageW(window, WM_WTSSESSION_CHANGE, platform::WTS_SESSION_LOGON, 7));
    ASSERT_TRUE(::PostMessageW(window, WM_WTSSESSION_CHANGE, platform::WTS_SESSION_LOGOFF, 7));
    std::vector<std::pair<uint32_t, uint32_t>> seen;
    // At most 50 passes of 100 ms wait for both changes, and each signal is drained with Peek
    // until nothing is left.
    for (int pass = 0; pass < 50 && seen.size() < 2; ++pass) {
        if (notifications.Wait(100) == platform::WAIT_OBJECT_0) {
            platform::SessionChange change;
            while (notifications.Peek(change)) {
                seen.emplace_back(change.code, change.sessionId);
            }
        }
    }
    const std::vector<std::pair<uint32_t, uint32_t>> expected = {{platform::WTS_SESSION_LOGON, 7},
                                                                 {platform::WTS_SESSION_LOGOFF, 7}};
    EXPECT_EQ(seen, expected);
    // Once everything is drained the signal is reset, so a zero wait times out again.
    EXPECT_EQ(notifications.Wait(0), platform::WAIT_TIMEOUT);

    // Unregister destroys the session window and leaves nothing to wait on, so Wait fails as it
    // did before Register.
    notifications.Unregister();
    EXPECT_FALSE(notifications.IsRegistered());
    EXPECT_EQ(::FindWindowExW(HWND_MESSAGE, nullptr, L"KivSessionNotification", nullptr), nullptr);
    EXPECT_EQ(notifications.Wait(0), platform::WAIT_FAILED);
}

}  // namespace
