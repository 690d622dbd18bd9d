// Profile files written by several processes, by killed processes, and in batches.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include "platform/ProfileFile.h"
#include "platform/Text.h"
#include "tests/support/AgentProcess.h"
#include "tests/support/MemoryTempDir.h"
#include "tests/support/TempDir.h"

namespace platform {
namespace {

using testsupport::ChildProcess;
using testsupport::ReadFile;
using testsupport::WriteFile;

// The helper program the child processes run, in "keys" or "batches" mode.
const std::string kWriter = std::string(KIV_TEST_BIN_DIR) + "/profile_writer";

std::u16string Wide(const std::string& text) {
    return FromUtf8(text);
}

using testsupport::MemoryTempDir;

// True only for a normal exit with status 0; death by a signal or a nonzero exit counts as
// failure.
bool ExitedCleanly(int status) {
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Two separate processes each write 2000 keys into their own section of one file at the same time;
// both sections must end complete and the earlier KivAgent line untouched.
TEST(ProfileProcessTest, TwoWritersLoseNoKey) {
    constexpr int kKeys = 2000;
    MemoryTempDir dir;
    std::string path = dir.file("DAZaver.ini");
    WriteFile(path, "; shared by two writers\n[Logger]\nKivAgent=1\n");
    ChildProcess first;
    ChildProcess second;
    ASSERT_TRUE(first.start(kWriter, {"keys", path, "First", std::to_string(kKeys)}));
    ASSERT_TRUE(second.start(kWriter, {"keys", path, "Second", std::to_string(kKeys)}));
    EXPECT_TRUE(ExitedCleanly(first.wait(std::chrono::minutes(2))));
    EXPECT_TRUE(ExitedCleanly(second.wait(std::chrono::minutes(2))));

    // The file text is parsed directly with ProfileDocument rather than through the per-file read
    // functions.
    ProfileDocument doc = ProfileDocument::Parse(ReadFile(path));
    EXPECT_EQ(doc.GetValue(u"Logger", u"KivAgent"), u"1");
    for (const char16_t* section : {u"First", u"Second"}) {
        EXPECT_EQ(doc.KeyNames(section).size(), static_cast<size_t>(kKeys));
        for (int i = 0; i < kKeys; ++i) {
            EXPECT_EQ(doc.GetValue(section, Wide("Key" + std::to_string(i))),
                      Wide(std::to_string(i)));
        }
    }
}

TEST(ProfileProcessTest, KilledWriterNeverLeavesATornFile) {
    constexpr int kKills = 40;
    constexpr int kKeys = 300;
    MemoryTempDir dir;
    std::string path = dir.file("DAZaver.ini");
    const std::string kept = "; written before the writers\n[Keep]\nA=1\n\n";
    WriteFile(path, kept);
    auto generationOf = [](const ProfileDocument& doc) {
        std::optional<std::u16string> generation = doc.GetValue(u"UserList", u"Gen");
        // A missing Gen reads as 0, below every round's first number, so the wait below keeps
        // polling until this writer's output is on disk.
        return generation ? std::stol(ToUtf8(*generation)) : 0L;
    };
    // A fixed seed makes the sleep lengths the same on every run.
    std::mt19937 random(4242);
    for (int kill = 0; kill < kKills; ++kill) {
        // Each writer numbers its rounds apart from the others'.
        long first = (kill + 1) * 1000000L;
        ChildProcess writer;
        ASSERT_TRUE(writer.start(kWriter, {"batches", path, "UserList", std::to_string(kKeys), "0",
                                           std::to_string(first)}));
        // Kill it among its rewrites, whatever its start-up takes.
        ASSERT_TRUE(testsupport::WaitUntil(
            [&] { return generationOf(ProfileDocument::Parse(ReadFile(path))) >= first; },
            std::chrono::seconds(20)));
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 5000));
        writer.signal(SIGKILL);
        int status = writer.wait(std::chrono::seconds(10));
        ASSERT_TRUE(WIFSIGNALED(status));

        std::string text = ReadFile(path);
        // After each kill the file must still begin with the text written before any writer, and
        // hold one complete generation: 300 keys all equal to Gen, plus Gen itself, 301 names.
        ASSERT_EQ(text.rfind(kept, 0), 0U) << "kill " << kill;
        ProfileDocument doc = ProfileDocument::Parse(text);
        long generation = generationOf(doc);
        EXPECT_GE(generation, first);
        EXPECT_EQ(doc.KeyNames(u"UserList").size(), static_cast<size_t>(kKeys) + 1);
        for (int i = 0; i < kKeys; ++i) {
            ASSERT_EQ(doc.GetValue(u"UserList", Wide("K" + std::to_string(i))),
                      Wide(std::to_string(generation)))
                << "kill " << kill << ", key " << i;
        }
    }

    // The next write removes whatever temporary files the killed writers left.
    EXPECT_TRUE(WritePrivateProfileStringW(u"Keep", u"B", u"2", Wide(path).c_str()));
    // Once the next write has run, only the profile and its ".lock" file may remain in the
    // directory.
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        std::string name = entry.path().filename().string();
        EXPECT_TRUE(name == "DAZaver.ini" || name == "DAZaver.ini.lock") << name;
    }
}

// Counts the renames onto the file: each one is a rewrite.
class RenameCounter {
  public:
    RenameCounter(const std::string& directory, std::string name) : name_(std::move(name)) {
        // The descriptor is non-blocking, so count can drain pending events without waiting; only
        // moves onto name_ are counted.
        fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        inotify_add_watch(fd_, directory.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE);
    }
    ~RenameCounter() { close(fd_); }
    int count() {
        alignas(inotify_event) char buffer[65536];
        ssize_t n;
        // A non-blocking read returns -1 once no events are left, which ends the loop; each event
        // is a fixed header followed by len name bytes, hence the step size; renames_ keeps the
        // total since construction.
        while ((n = read(fd_, buffer, sizeof buffer)) > 0) {
            for (char* p = buffer; p < buffer + n;) {
                auto* event = reinterpret_cast<inotify_event*>(p);
                if ((event->mask & IN_MOVED_TO) != 0 && event->len > 0 && name_ == event->name) {
                    ++renames_;
                }
                p += sizeof(inotify_event) + event->len;
            }
        }
        return renames_;
    }

  private:
    int fd_;
    std::string name_;
    int renames_ = 0;
};

TEST(ProfileProcessTest, BatchIsOneRewrite) {
    constexpr int kUsers = 1000;
    testsupport::TempDir dir;
    std::string path = dir.file("DAZaver.ini");
    std::u16string file = Wide(path);
    WriteFile(path, "[Logger]\nKivAgent=4\n\n[UserList]\nBsidNum=1\nINIUser0=old\n");
    RenameCounter renames(dir.path().string(), "DAZaver.ini");

    ProfileBatch batch(file);
    batch.writeString(u"UserList", nullptr, nullptr);
    for (int i = 0; i < kUsers; ++i) {
        std::string n = std::to_string(i);
        batch.writeString(u"UserList", Wide("INIUser" + n).c_str(), Wide("user" + n).c_str());
        batch.writeString(u"UserList", Wide("Bsid" + n).c_str(), Wide(n).c_str());
        batch.writeString(u"UserList", Wide("Wsid" + n).c_str(), u"-1");
        batch.writeString(u"UserList", Wide("INIDomain" + n).c_str(), u"example.com");
        batch.writeString(u"UserList", Wide("INIGroups" + n).c_str(), u"Domain Users,Staff");
    }
    batch.writeString(u"UserList", u"BsidNum", Wide(std::to_string(kUsers)).c_str());
    // Five writes per user plus the section delete and BsidNum give 5*1000 + 2 = 5002 queued
    // operations.
    EXPECT_EQ(batch.size(), 5U * kUsers + 2);
    ASSERT_TRUE(batch.commit());

    // All 5002 operations reached disk through a single rename onto the file.
    EXPECT_EQ(renames.count(), 1);
    EXPECT_EQ(GetProfileInt(file, u"UserList", u"BsidNum", 0), kUsers);
    EXPECT_EQ(GetProfileString(file, u"userlist", u"iniuser999"), u"user999");
    EXPECT_EQ(GetProfileInt(file, u"UserList", u"Wsid5", 0), -1);
    EXPECT_EQ(GetProfileInt(file, u"Logger", u"KivAgent", 0), 4);
    std::string text = ReadFile(path);
    // The section delete drops BsidNum=1 and INIUser0=old, and the keys then follow in the order
    // they were first written.
    EXPECT_EQ(text.rfind("[Logger]\nKivAgent=4\n\n[UserList]\nINIUser0=user0\nBsid0=0\nWsid0=-1\n"
                         "INIDomain0=example.com\nINIGroups0=Domain Users,Staff\nINIUser1=user1\n",
                         0),
              0U);

    // Writing the same state again changes nothing and rewrites nothing.
    EXPECT_TRUE(WritePrivateProfileStringW(u"UserList", u"BsidNum", u"1000", file.c_str()));
    EXPECT_EQ(renames.count(), 1);
}

}  // namespace
}  // namespace platform
