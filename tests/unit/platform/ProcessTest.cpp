#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/Process.h"
#include "platform/SystemError.h"
#include "platform/Text.h"
#include "platform/posix/AccountUid.h"
#include "tests/support/TempDir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// A pid above the kernel's largest possible one.
constexpr uint32_t kNoSuchPid = 0x7FFFFFF0u;

// A uid nobody has in the user database of a test machine.
constexpr uint32_t kUnknownUid = 3999999;

// Points the host files at a directory of the test's own for the life of the object.
class HostRoot {
  public:
    HostRoot() { ::setenv("KIV_HOST_ROOT", dir_.path().c_str(), 1); }
    ~HostRoot() { ::unsetenv("KIV_HOST_ROOT"); }
    HostRoot(const HostRoot&) = delete;
    HostRoot& operator=(const HostRoot&) = delete;

    // Writes etc/login.defs; nullptr removes it.
    void loginDefs(const char* content) {
        fs::create_directories(dir_.path() / "etc");
        const fs::path file = dir_.path() / "etc" / "login.defs";
        if (content == nullptr) {
            fs::remove(file);
        } else {
            testsupport::WriteFile(file.string(), content);
        }
    }

  private:
    testsupport::TempDir dir_;
};

TEST(ProcessTest, ImagePathIsTheProgramFileEvenAfterItWasDeleted) {
    std::u16string path;
    ASSERT_TRUE(platform::GetProcessImageFileName(static_cast<uint32_t>(::getpid()), path));
    EXPECT_EQ(platform::ToUtf8(path), fs::read_symlink("/proc/self/exe").string());

    // A copy of a program that is removed while it runs.
    testsupport::TempDir dir;
    const std::string copy = dir.file("kiv sleeper");
    fs::copy_file("/bin/sleep", copy);
    fs::permissions(copy, fs::perms::owner_all);
    char* argv[] = {const_cast<char*>(copy.c_str()), const_cast<char*>("30"), nullptr};
    pid_t child = -1;
    ASSERT_EQ(::posix_spawn(&child, copy.c_str(), nullptr, nullptr, argv, environ), 0);
    // The image is there once the program has been executed: wait for the path to show it.
    for (int i = 0;
         i < 1000 && !(platform::GetProcessImageFileName(static_cast<uint32_t>(child), path) &&
                       platform::ToUtf8(path) == copy);
         ++i) {
        ::usleep(1000);
    }
    fs::remove(copy);
    ASSERT_TRUE(platform::GetProcessImageFileName(static_cast<uint32_t>(child), path));
    EXPECT_EQ(platform::ToUtf8(path), copy);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
}

TEST(ProcessTest, AProcessThatDoesNotExistIsTold) {
    for (uint32_t pid : {0u, kNoSuchPid}) {
        SCOPED_TRACE(pid);
        std::u16string path;
        EXPECT_FALSE(platform::GetProcessImageFileName(pid, path));
        EXPECT_EQ(platform::GetLastError(), static_cast<uint32_t>(ESRCH));
        platform::AccountId account;
        EXPECT_FALSE(platform::GetProcessUserId(pid, account));
        EXPECT_EQ(platform::GetLastError(), static_cast<uint32_t>(ESRCH));
    }
}

TEST(ProcessTest, UserIdIsTheRealOne) {
    platform::AccountId account = platform::AccountOfUid(12345);
    ASSERT_TRUE(platform::GetProcessUserId(static_cast<uint32_t>(::getpid()), account));
    EXPECT_EQ(account, platform::AccountOfUid(::getuid()));
    EXPECT_EQ(std::string(account.Text().c_str()), std::to_string(::getuid()));
}

TEST(ProcessTest, AccountNamesFollowTheServiceAccountRules) {
    HostRoot root;
    root.loginDefs(nullptr);  // the default first user uid, 1000
    const passwd* nobody = ::getpwuid(65534);
    const struct {
        uint32_t uid;
        const char* name;  // nullptr: no name
    } cases[] = {
        {0, "SYSTEM"},          {1, "LOCAL SERVICE"},
        {999, "LOCAL SERVICE"}, {65534, nobody != nullptr ? nobody->pw_name : nullptr},
        {kUnknownUid, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uid);
        std::u16string name = u"unchanged";
        const bool named = platform::LookupAccountId(platform::AccountOfUid(c.uid), name);
        ASSERT_EQ(named, c.name != nullptr);
        if (named) {
            EXPECT_EQ(platform::ToUtf8(name), c.name);
        } else {
            EXPECT_EQ(platform::GetLastError(), static_cast<uint32_t>(ENOENT));
            EXPECT_EQ(name, u"unchanged");
        }
    }
}

TEST(ProcessTest, FirstUserUidComesFromLoginDefs) {
    HostRoot root;
    // The file is read again when its size, time or inode changed; two writes may fall within
    // one tick of the file time, so neighbouring contents differ in length.
    const struct {
        const char* content;  // nullptr: no file
        uint32_t first;
    } cases[] = {
        {nullptr, 1000},
        {"UID_MIN 500\n", 500},
        {"# comment\n  UID_MIN\t\t0x200  \nUID_MAX 60000\n", 512},
        {"#UID_MIN 5\nSYS_UID_MIN 101\nUID_MINIMUM 7\n", 1000},
        {"UID_MIN abc\n", 1000},
        {"UID_MIN 500 600\n", 1000},
        {"UID_MIN -5\n", 1000},
        {"UID_MIN 99999999999\n", 1000},
        {"UID_MIN 300\nUID_MIN 4000\n", 4000},
        {"UID_MIN 300\nUID_MIN bad\n", 300},
        {"UID_MIN 700", 700},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content != nullptr ? c.content : "(no file)");
        root.loginDefs(c.content);
        EXPECT_EQ(platform::GetFirstUserUid(), c.first);
    }

    root.loginDefs("UID_MIN 500\n");
    std::u16string name;
    EXPECT_TRUE(platform::LookupAccountUid(499, name));
    EXPECT_EQ(name, u"LOCAL SERVICE");
    EXPECT_FALSE(platform::LookupAccountUid(600, name));  // an ordinary user, unknown here
}

}  // namespace
