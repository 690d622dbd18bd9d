// Session notifications from a private utmp file and a private logind session directory
// (KIV_HOST_ROOT), with real kernel sessions where the utmp entry needs one.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/SessionNotification.h"
#include "platform/Thread.h"
#include "tests/support/LoginSessionProcess.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TempDir.h"
#include "tests/support/UtmpFile.h"

namespace {

namespace fs = std::filesystem;
using testsupport::LoginSessionProcess;
using testsupport::UtmpFile;

// (code, session id) of every notification pending now, oldest first.
using Changes = std::vector<std::pair<uint32_t, uint32_t>>;

// Notification codes as they come back in SessionChange::code.
constexpr uint32_t kLogon = platform::WTS_SESSION_LOGON;
constexpr uint32_t kLogoff = platform::WTS_SESSION_LOGOFF;

// Drains the queue: each successful Peek takes out the oldest pending change, so calling this
// again at once returns an empty list.
Changes TakeAll(platform::SessionNotification& notifications) {
    Changes changes;
    platform::SessionChange change;
    while (notifications.Peek(change)) {
        changes.emplace_back(change.code, change.sessionId);
    }
    return changes;
}

// The host files of the test's own: KIV_HOST_ROOT points at a fresh directory.
class HostRoot {
  public:
    // dir_ is declared before environment_, so the directory exists before KIV_HOST_ROOT points at
    // it.
    HostRoot() { environment_.set("KIV_HOST_ROOT", dir_.path().string()); }
    fs::path path(const std::string& relative) const { return dir_.path() / relative; }

  private:
    testsupport::TempDir dir_;
    testsupport::ScopedEnvironment environment_;
};

class UtmpSessionsTest : public ::testing::Test {
  protected:
    // Only the directory is made here; the utmp file itself appears when a test constructs its
    // UtmpFile.
    void SetUp() override { fs::create_directories(root_.path("var/run")); }
    std::string utmpPath() const { return root_.path("var/run/utmp").string(); }

    // Root can give a child a session of its own; others cannot make one.
    static void RequireSessions() {
        if (!testsupport::LoginSessionsAvailable()) {
            GTEST_SKIP() << "needs root and kernel audit sessions";
        }
    }

    HostRoot root_;
};

TEST_F(UtmpSessionsTest, SourceIsReadyOnlyOnceTheFileExists) {
    platform::SessionNotification notifications;
    // Before the file exists, both the readiness check and Register fail, and the object stays
    // unregistered.
    EXPECT_FALSE(platform::IsSessionSourceReady());
    EXPECT_FALSE(notifications.Register(platform::NOTIFY_FOR_ALL_SESSIONS));
    EXPECT_FALSE(notifications.IsRegistered());

    UtmpFile utmp(utmpPath());
    EXPECT_TRUE(platform::IsSessionSourceReady());
    EXPECT_TRUE(notifications.Register(platform::NOTIFY_FOR_ALL_SESSIONS));
    EXPECT_TRUE(notifications.IsRegistered());
    // A zero timeout only polls: registering over an empty file queues nothing.
    EXPECT_EQ(notifications.Wait(0), platform::WAIT_TIMEOUT);
}

TEST_F(UtmpSessionsTest, LoginAndItsDeadEntryBringLogonAndLogoffOfTheLoginsSession) {
    RequireSessions();
    UtmpFile utmp(utmpPath());
    platform::SessionNotification notifications;
    ASSERT_TRUE(notifications.Register(platform::NOTIFY_FOR_ALL_SESSIONS));
    LoginSessionProcess login;
    ASSERT_TRUE(login.Start(1000));

    ASSERT_TRUE(utmp.Login(login.pid(), "ts/1", "pts/1", "alice"));
    // Wait blocks up to 5000 ms and returns WAIT_OBJECT_0 as soon as a change is pending.
    EXPECT_EQ(notifications.Wait(5000), platform::WAIT_OBJECT_0);
    EXPECT_EQ(TakeAll(notifications), (Changes{{kLogon, login.sessionId()}}));

    // The session id was learnt at the logon: the logoff reports it after the process is gone.
    const pid_t pid = login.pid();
    login.Stop();
    ASSERT_TRUE(utmp.Logout(pid, "ts/1", "pts/1"));
    EXPECT_EQ(TakeAll(notifications), (Changes{{kLogoff, login.sessionId()}}));
    EXPECT_EQ(TakeAll(notifications), Changes{});
}

TEST_F(UtmpSessionsTest, LoginsPresentAtRegistrationBringOnlyTheirLogoff) {
    RequireSessions();
    UtmpFile utmp(utmpPath());
    LoginSessionProcess before;
    ASSERT_TRUE(before.Start(1000));
    ASSERT_TRUE(utmp.Login(before.pid(), "ts/1", "pts/1", "alice"));

    platform::SessionNotification notifications;
    ASSERT_TRUE(notifications.Register(platform::NOTIFY_FOR_ALL_SESSIONS));
    // Logins already in the file at registration queue no logon, yet their logoff is still
    // reported.
    EXPECT_EQ(TakeAll(notifications), Changes{});
    ASSERT_TRUE(utmp.Logout(before.pid(), "ts/1", "pts/1"));
    EXPECT_EQ(TakeAll(notifications), (Changes{{kLogoff, before.sessionId()}}));
}

TEST_F(UtmpSessionsTest, ChangesOfTheEntriesTable) {
    RequireSessions();
    LoginSessionProcess first;
    LoginSessionProcess second;
    LoginSessionProcess ended;
    ASSERT_TRUE(first.Start(1000));
    ASSERT_TRUE(second.Start(1001));
    ASSERT_TRUE(ended.Start(1002));
    // The pid outlives its process, so a utmp entry can name a process whose session can no longer
    // be found.
    const pid_t endedPid = ended.pid();
    ended.Stop();
    const uint32_t a = first.sessionId();
    const uint32_t b = second.sessionId();

    UtmpFile utmp(utmpPath());
    platform::SessionNotification notifications;
    ASSERT_TRUE(notifications.Register(platform::NOTIFY_FOR_ALL_SESSIONS));
    struct Step {
        const char* what;
        std::function<bool()> write;
        Changes expected;
    };
    // The steps share one registration and run in order, and each expected list is everything
    // pending after that step's write. The code reports a logon when the first entry of a session
    // appears. It reports a logoff only when the session's last entry goes, so extra terminals,
    // rewritten entries and a reused line slot change nothing on their own.
    const std::vector<Step> steps = {
        {"login of a process that has ended: no session to report",
         [&] { return utmp.Login(endedPid, "ts/9", "pts/9", "gone"); },
         {}},
        {"its dead entry: nothing either",
         [&] { return utmp.Logout(endedPid, "ts/9", "pts/9"); },
         {}},
        {"login", [&] { return utmp.Login(first.pid(), "ts/1", "pts/1", "alice"); }, {{kLogon, a}}},
        {"the same entry written again",
         [&] { return utmp.Login(first.pid(), "ts/1", "pts/1", "alice"); },
         {}},
        // One login often records several entries: the tabs of a terminal window all carry
        // the window's process, each on its own pseudo-terminal.
        {"a second terminal of the same session",
         [&] { return utmp.Login(first.pid(), "ts/2", "pts/2", "alice"); },
         {}},
        {"the first terminal closes: the session lives on in the second",
         [&] { return utmp.Logout(first.pid(), "ts/1", "pts/1"); },
         {}},
        {"another login in the slot of the first terminal",
         [&] { return utmp.Login(second.pid(), "ts/1", "pts/1", "bob"); },
         {{kLogon, b}}},
        {"a third terminal of the first session, then its second closes",
         [&] {
             return utmp.Login(first.pid(), "ts/3", "pts/3", "alice") &&
                    utmp.Logout(first.pid(), "ts/2", "pts/2");
         },
         {}},
        {"its last terminal closes: the session has ended",
         [&] { return utmp.Logout(first.pid(), "ts/3", "pts/3"); },
         {{kLogoff, a}}},
        {"the file emptied, as at a reboot: every login has ended",
         [&] { return utmp.Truncate(); },
         {{kLogoff, b}}},
    };
    // ASSERT stops the walk at the first failed write, because later expectations rest on the
    // entries earlier steps left.
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        ASSERT_TRUE(step.write());
        EXPECT_EQ(TakeAll(notifications), step.expected);
    }
}

class LogindSessionsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // run/systemd/system marks the host as run by systemd, which makes the session directory
        // the source in place of utmp.
        fs::create_directories(root_.path("run/systemd/system"));
        sessions_ = root_.path("run/systemd/sessions");
    }

    // As logind writes it: under a temporary name, then renamed into place.
    void writeSession(const std::string& name, const std::string& content) const {
        // The temporary name starts with ".#", and the rename makes the file appear whole under
        // its final name; no step expects a notification for the temporary.
        const fs::path temporary = sessions_ / (".#" + name + "Xyz123");
        testsupport::WriteFile(temporary.string(), content);
        fs::rename(temporary, sessions_ / name);
    }

    HostRoot root_;
    fs::path sessions_;
};

TEST_F(LogindSessionsTest, SourceIsReadyOnlyOnceTheSessionDirectoryExists) {
    // With systemd running the host, a utmp file does not count.
    fs::create_directories(root_.path("var/run"));
    UtmpFile utmp(root_.path("var/run/utmp").string());
    EXPECT_FALSE(platform::IsSessionSourceReady());
    fs::create_directories(sessions_);
    EXPECT_TRUE(platform::IsSessionSourceReady());
}

TEST_F(LogindSessionsTest, SessionFilesOfUsersBringLogonAndLogoff) {
    fs::create_directories(sessions_);
    // Present before registration, session 3 yields no logon, only the logoff at the end.
    writeSession("3", "UID=1000\nUSER=carl\nCLASS=user\nLEADER=100\nAUDIT=3\n");
    platform::SessionNotification notifications;
    ASSERT_TRUE(notifications.Register(platform::NOTIFY_FOR_ALL_SESSIONS));
    EXPECT_EQ(notifications.Wait(0), platform::WAIT_TIMEOUT);

    struct Step {
        const char* what;
        std::function<void()> change;
        Changes expected;
    };
    // Sessions are tracked by AUDIT, the kernel session id, not by file name: 17 here, also
    // carried by file "c2".
    const std::string alice =
        "# This is private data. Do not parse.\nUID=10001\nUSER=alice\n"
        "ACTIVE=1\nSTATE=active\nCLASS=user\nLEADER=4242\nAUDIT=17\n";
    // A logon needs CLASS user or user-early and an AUDIT id; background-class files and files
    // without AUDIT change nothing. Several files with one AUDIT id count as one session, which
    // logs off only when its last file is removed.
    const std::vector<Step> steps = {
        {"a user's session", [&] { writeSession("17", alice); }, {{kLogon, 17}}},
        {"a second session file of the same kernel session",
         [&] { writeSession("c2", "UID=10001\nUSER=alice\nCLASS=user\nAUDIT=17\n"); },
         {}},
        {"the same session's file rewritten (a state change)",
         [&] { writeSession("17", alice + "IDLE_HINT=1\n"); },
         {}},
        {"its reference pipe",
         [&] { testsupport::WriteFile((sessions_ / "17.ref").string(), ""); },
         {}},
        {"a session without a kernel session id",
         [&] { writeSession("c1", "UID=1000\nCLASS=user\nLEADER=200\n"); },
         {}},
        {"a cron job's session",
         [&] { writeSession("18", "UID=1000\nCLASS=background\nAUDIT=18\n"); },
         {}},
        {"a session of the early user class",
         [&] { writeSession("19", "CLASS=user-early\nAUDIT=19\n"); },
         {{kLogon, 19}}},
        {"the cron job ends", [&] { fs::remove(sessions_ / "18"); }, {}},
        {"one of the user's session files goes", [&] { fs::remove(sessions_ / "17"); }, {}},
        {"the last one goes: the user logs off",
         [&] { fs::remove(sessions_ / "c2"); },
         {{kLogoff, 17}}},
        {"a session present at registration ends",
         [&] { fs::remove(sessions_ / "3"); },
         {{kLogoff, 3}}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.change();
        EXPECT_EQ(TakeAll(notifications), step.expected);
    }
}

TEST_F(LogindSessionsTest, WaitAndPeekNeedARegistration) {
    fs::create_directories(sessions_);
    platform::SessionNotification notifications;
    platform::SessionChange change;
    // Unregistered, Wait fails at once and Peek finds nothing, even with the directory in place.
    EXPECT_EQ(notifications.Wait(0), platform::WAIT_FAILED);
    EXPECT_FALSE(notifications.Peek(change));

    ASSERT_TRUE(notifications.Register(platform::NOTIFY_FOR_ALL_SESSIONS));
    writeSession("5", "CLASS=user\nAUDIT=5\n");
    EXPECT_EQ(notifications.Wait(5000), platform::WAIT_OBJECT_0);
    // After Unregister the object is back in its unregistered state: the queued logon is gone and
    // Wait fails again.
    notifications.Unregister();  // drops what was pending
    EXPECT_FALSE(notifications.Peek(change));
    EXPECT_EQ(notifications.Wait(0), platform::WAIT_FAILED);
}

}  // namespace
