/*
 * Runs the agent binary as a child of the test from a fresh install directory and checks its
 * lifecycle from outside: the start lines, the exit status on SIGTERM and SIGKILL, the
 * single-instance guard, the persisted user list, and the modes of the guard and log files. Each
 * test writes its configuration through InstallDir before starting the agent. It waits for
 * "SERVICE STARTED" in the log before it signals the agent or inspects anything, and it judges
 * every result by log text, exit status or file metadata. A test that starts a second agent
 * removes the log first, so a later match can only come from the new run. UserLock forks a child
 * running as uid 65534 to show what an unprivileged account can do to a guard file.
 */
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "tests/support/AgentProcess.h"
#include "tests/support/Sandbox.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ChildProcess;
using testsupport::InstallDir;
using testsupport::WaitUntil;

// Fixture shared by every test in this file; when not in the sandbox, SetUp skips the test, so
// neither the ini write nor the test body runs.
class AgentLifecycle : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!testsupport::InSandbox()) {
            GTEST_SKIP() << "needs root for a private network and /dev/shm";
        }
        dir_.writeIni("[Logger]\nKivAgent=4\n");
    }

    // Reads the whole log on each call, so inside WaitUntil it polls the file until the text
    // appears; a match left by an earlier run in the same file also counts.
    bool logHas(const std::string& text) const {
        return dir_.log().find(text) != std::string::npos;
    }

    // Per-test install directory; every dir_.path below, including LOG/KivAgent.log and
    // DAZaver.ini, resolves inside it.
    InstallDir dir_;
};

// The version and operating-system lines are matched as ERROR lines tagged [Always log]; on
// SIGTERM the agent must exit normally with status 0 after logging its stop and its wait for
// threads.
TEST_F(AgentLifecycle, StartsLogsItsStartLinesAndStopsOnSigterm) {
    ChildProcess agent;
    ASSERT_TRUE(agent.start(dir_.path("KivAgent")));
    ASSERT_TRUE(WaitUntil([&] { return logHas("SERVICE STARTED"); }, 5s)) << dir_.log();

    std::string log = dir_.log();
    EXPECT_NE(log.find("ERROR: [wmain][Always log] The running build for this KivAgent is "
                       "'Version:1.0.0.1, Build"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("ERROR: [wmain][Always log] Operating System is '"), std::string::npos);
    EXPECT_NE(log.find("INFO: [wmain] SERVICE STARTED\n"), std::string::npos);

    ASSERT_TRUE(agent.signal(SIGTERM));
    // The status is decoded with WIFEXITED and WEXITSTATUS, so a death by signal fails the ASSERT
    // and prints the raw value.
    int status = agent.wait(10s);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(logHas("DEBUG: [serviceCtrl] Service going to stop ...\n"));
    EXPECT_TRUE(logHas("[ThreadsUninitialize] wait for '"));
}

// The second start finds the guard held and exits with status 0 rather than a failure code,
// logging the already-running line; the first agent must still be running afterwards.
TEST_F(AgentLifecycle, SecondInstanceExitsAtOnceAndTheFirstRunsOn) {
    ChildProcess first;
    ASSERT_TRUE(first.start(dir_.path("KivAgent")));
    ASSERT_TRUE(WaitUntil([&] { return logHas("SERVICE STARTED"); }, 5s));

    ChildProcess second;
    ASSERT_TRUE(second.start(dir_.path("KivAgent")));
    int status = second.wait(5s);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(logHas("ERROR: [wmain] Service already running, new install now existing...\n"));

    EXPECT_EQ(first.wait(200ms), -1);  // still running
    first.signal(SIGTERM);
    EXPECT_TRUE(WIFEXITED(first.wait(10s)));
}

// SIGKILL gives the agent no chance to clean up, so the second start only succeeds if the guard is
// released when the process dies, as flock locks are when their last descriptor closes at exit.
TEST_F(AgentLifecycle, KilledAgentReleasesTheInstanceGuard) {
    {
        // The scope destroys the first ChildProcess before the second one starts.
        ChildProcess first;
        ASSERT_TRUE(first.start(dir_.path("KivAgent")));
        ASSERT_TRUE(WaitUntil([&] { return logHas("SERVICE STARTED"); }, 5s));
        first.signal(SIGKILL);
        first.wait(5s);
    }
    // With the old log removed, the wait below can only match the second agent's start line.
    std::filesystem::remove(dir_.path("LOG/KivAgent.log"));
    ChildProcess second;
    ASSERT_TRUE(second.start(dir_.path("KivAgent")));
    EXPECT_TRUE(WaitUntil([&] { return logHas("SERVICE STARTED"); }, 5s)) << dir_.log();
    second.signal(SIGTERM);
    EXPECT_TRUE(WIFEXITED(second.wait(10s)));
}

}  // namespace

namespace {

// After a SIGKILL the [UserList] text must still be in DAZaver.ini and the user must be logged; a
// later clean SIGTERM stop must leave no UserList in that file.
TEST_F(AgentLifecycle, UserListSurvivesAKillAndIsErasedByACleanStop) {
    const std::string userList =
        "[UserList]\nINIUser0=Administrator\nBsid0=5\nWsid0=2\nINIDomain0=corp.example.com\n"
        "INIGroups0=Domain Admins,Domain Users\nBsidNum=4\n";
    // The logger section goes first so the level set in SetUp still applies once the user list is
    // added.
    dir_.writeIni("[Logger]\nKivAgent=4\n\n" + userList);
    {
        ChildProcess agent;
        ASSERT_TRUE(agent.start(dir_.path("KivAgent")));
        ASSERT_TRUE(WaitUntil([&] { return logHas("SERVICE STARTED"); }, 5s));
        agent.signal(SIGKILL);
        agent.wait(5s);
    }
    // The list is matched byte for byte, with BsidNum last as written, so the killed agent must
    // have left the section exactly in this form.
    EXPECT_NE(testsupport::ReadFile(dir_.path("DAZaver.ini")).find(userList), std::string::npos);
    EXPECT_TRUE(
        logHas("bsid<5>, wsid<2>, domain<corp.example.com>, "
               "group<Domain Admins,Domain Users>, name<Administrator>\n"));

    std::filesystem::remove(dir_.path("LOG/KivAgent.log"));
    ChildProcess agent;
    ASSERT_TRUE(agent.start(dir_.path("KivAgent")));
    ASSERT_TRUE(WaitUntil([&] { return logHas("SERVICE STARTED"); }, 5s));
    // The log was removed before this start, so this line proves the new agent read the user back
    // from what the killed one left.
    EXPECT_TRUE(logHas("name<Administrator>\n"));
    agent.signal(SIGTERM);
    EXPECT_TRUE(WIFEXITED(agent.wait(10s)));
    EXPECT_EQ(testsupport::ReadFile(dir_.path("DAZaver.ini")).find("UserList"), std::string::npos);
}

}  // namespace

namespace {

// Used for both the gid and the uid of the unprivileged child below.
constexpr uid_t kNobody = 65534;

// A child process of account nobody holding `path` open with an exclusive lock, as long as
// the object lives; ok() false when nobody could not open or lock it.
class UserLock {
  public:
    // Two pipes synchronise with the child: report carries one byte saying whether the open and
    // the lock worked, and release stays open in the parent so that the child's read blocks until
    // the destructor closes it, keeping the lock alive for the object's lifetime. If pipe2 fails,
    // no child is forked and ok() stays false.
    explicit UserLock(const std::string& path, int flags) {
        int report[2];
        int release[2];
        if (::pipe2(report, O_CLOEXEC) != 0 || ::pipe2(release, O_CLOEXEC) != 0) {
            return;
        }
        // Empties stdio buffers before fork so that no pending output is copied into the child.
        std::fflush(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(report[0]);
            ::close(release[1]);  // else the child never sees the release
            char held = 0;
            // Groups, then gid, then uid: once setuid gives up root, the process could no longer
            // change its groups or gid. held stays 0 when any step fails.
            if (::setgroups(0, nullptr) == 0 && ::setgid(kNobody) == 0 && ::setuid(kNobody) == 0) {
                const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
                // LOCK_NB makes a lock held elsewhere fail at once instead of blocking; the
                // descriptor stays open so the lock lasts until the child exits.
                held = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 1 : 0;
            }
            (void)::write(report[1], &held, 1);
            // Blocks until the parent closes release[1] and read returns 0; the child then exits,
            // which drops its lock.
            char byte;
            (void)::read(release[0], &byte, 1);
            ::_exit(0);
        }
        ::close(report[1]);
        ::close(release[0]);
        release_ = release[1];
        char held = 0;
        // True only when the child sent exactly the byte 1; a child that died before writing makes
        // read return 0, so ok_ is false.
        ok_ = ::read(report[0], &held, 1) == 1 && held == 1;
        ::close(report[0]);
    }
    // Closing the write end wakes the child's read, and waitpid reaps it, so the lock is gone once
    // the destructor returns.
    ~UserLock() {
        ::close(release_);
        if (pid_ > 0) {
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool ok() const { return ok_; }

  private:
    // Stays -1 when no child was forked, and the destructor then skips waitpid.
    pid_t pid_ = -1;
    int release_ = -1;
    bool ok_ = false;
};

const std::string kRunDirectory = "/run/kiv";  // private to this test binary (Sandbox.h)
// The guard file the agent locks while it runs; the tests probe it with flock.
const std::string kLockFile = kRunDirectory + "/agent.lock";

// The agent must start even while uid 65534 holds a lock on the shared-memory object; that account
// also must not be able to create the guard first, or lock the file a killed agent leaves.
TEST_F(AgentLifecycle, AUserHoldingALockCannotKeepTheAgentFromStarting) {
    std::filesystem::remove_all(kRunDirectory);
    // The guard of earlier versions, a shared-memory object any user could lock.
    UserLock oldGuard("/dev/shm/B1592EF9-3ED4-4ff7-BDF9-203177CD51DB_kiv_agent_is_working",
                      O_RDWR | O_CREAT);
    // Without this lock actually held, the test would show nothing about a held lock.
    ASSERT_TRUE(oldGuard.ok());
    // Nobody can place the guard before the agent does.
    EXPECT_FALSE(UserLock(kLockFile, O_RDWR | O_CREAT).ok());
    {
        ChildProcess agent;
        ASSERT_TRUE(agent.start(dir_.path("KivAgent")));
        ASSERT_TRUE(WaitUntil([&] { return logHas("SERVICE STARTED"); }, 5s)) << dir_.log();
        // lstat does not follow a link; a root-owned regular file with mode 0600 is what keeps uid
        // 65534 from opening it below.
        struct stat guard {};
        ASSERT_EQ(::lstat(kLockFile.c_str(), &guard), 0);
        EXPECT_TRUE(S_ISREG(guard.st_mode));
        EXPECT_EQ(guard.st_mode & 07777, 0600u);
        EXPECT_EQ(guard.st_uid, 0u);
        agent.signal(SIGKILL);
        agent.wait(5s);
    }
    // The guard left behind by a killed agent cannot be locked by anyone else either.
    EXPECT_FALSE(UserLock(kLockFile, O_RDWR).ok());
    std::filesystem::remove(dir_.path("LOG/KivAgent.log"));
    ChildProcess agent;
    ASSERT_TRUE(agent.start(dir_.path("KivAgent")));
    EXPECT_TRUE(WaitUntil([&] { return logHas("SERVICE STARTED"); }, 5s)) << dir_.log();
    agent.signal(SIGTERM);
    EXPECT_TRUE(WIFEXITED(agent.wait(10s)));
}

// A runtime directory owned by uid 65534 must make the agent exit with a nonzero status, log the
// prepare failure, and never log its start line.
TEST_F(AgentLifecycle, AGuardThatCannotBeMadeSafelyIsAnErrorExit) {
    std::filesystem::remove_all(kRunDirectory);
    // mkdir's mode is reduced by the umask; the chown is what gives the directory to another
    // account.
    ASSERT_EQ(::mkdir(kRunDirectory.c_str(), 0777), 0);
    ASSERT_EQ(::chown(kRunDirectory.c_str(), kNobody, kNobody), 0);  // planted by another user

    ChildProcess agent;
    ASSERT_TRUE(agent.start(dir_.path("KivAgent")));
    const int status = agent.wait(10s);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_NE(WEXITSTATUS(status), 0) << "the service manager must see a failed start";
    EXPECT_TRUE(logHas("ERROR: [wmain] Prepare runtime directory '/run/kiv' failed, reason: '"))
        << dir_.log();
    EXPECT_FALSE(logHas("SERVICE STARTED"));
    // Removed so that the directory owned by another account does not stay behind for later tests
    // in this binary.
    std::filesystem::remove_all(kRunDirectory);
}

TEST_F(AgentLifecycle, LogFilesAreOnlyForTheAdministratorsAndNeverFollowALink) {
    {
        ChildProcess agent;
        ASSERT_TRUE(agent.start(dir_.path("KivAgent")));
        ASSERT_TRUE(WaitUntil([&] { return logHas("SERVICE STARTED"); }, 5s));
        agent.signal(SIGTERM);
        agent.wait(10s);
    }
    struct stat log {};
    ASSERT_EQ(::lstat(dir_.path("LOG/KivAgent.log").c_str(), &log), 0);
    // Masking with 0777 compares only the permission bits and drops the file type.
    EXPECT_EQ(log.st_mode & 0777, 0640u);

    // A log made by an earlier version for everyone to read is brought down to the same mode.
    ASSERT_EQ(::chmod(dir_.path("LOG/KivAgent.log").c_str(), 0644), 0);
    {
        ChildProcess agent;
        ASSERT_TRUE(agent.start(dir_.path("KivAgent")));
        ASSERT_TRUE(WaitUntil(
            [&] {
                const std::string text = dir_.log();
                // find differs from rfind only once the text occurs twice, i.e. once the second
                // run has appended its own start line to the kept log.
                return text.find("SERVICE STARTED") != text.rfind("SERVICE STARTED");
            },
            5s));
        agent.signal(SIGTERM);
        agent.wait(10s);
    }
    ASSERT_EQ(::lstat(dir_.path("LOG/KivAgent.log").c_str(), &log), 0);
    EXPECT_EQ(log.st_mode & 0777, 0640u);

    // A link in the log's place is not written through.
    const std::string target = dir_.path("elsewhere");
    testsupport::WriteFile(target, "");
    std::filesystem::remove(dir_.path("LOG/KivAgent.log"));
    std::filesystem::create_symlink(target, dir_.path("LOG/KivAgent.log"));
    ChildProcess agent;
    ASSERT_TRUE(agent.start(dir_.path("KivAgent")));
    // The agent holds its guard once it has started, log or no log.
    EXPECT_TRUE(WaitUntil(
        [&] {
            // The guard counts as held when a nonblocking exclusive flock from the test fails;
            // with a link in the log's place, there is no start line to wait for.
            const int fd = ::open(kLockFile.c_str(), O_RDWR | O_CLOEXEC);
            const bool held = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0;
            ::close(fd);
            return held;
        },
        5s));
    ::usleep(500 * 1000);
    // The target stays empty and the log path is still a link: the agent neither wrote through it
    // nor replaced it.
    EXPECT_EQ(testsupport::ReadFile(target), "");
    EXPECT_TRUE(std::filesystem::is_symlink(dir_.path("LOG/KivAgent.log")));
    agent.signal(SIGTERM);
    EXPECT_TRUE(WIFEXITED(agent.wait(10s)));
}

}  // namespace
