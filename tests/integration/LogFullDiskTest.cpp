// The log on a full disk: LOG/ is a small tmpfs of its own (the test process has a private
// mount namespace), filled either by another file or by the log's own files.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>

#include "common/log/Log.h"
#include "common/log/LogFile.h"
#include "common/log/Logger.h"
#include "common/log/LoggerSetup.h"
#include "tests/support/Pipe.h"
#include "tests/support/RunningAgentTest.h"
#include "tests/support/Sandbox.h"
#include "tests/support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;

constexpr const char* kDiskSize = "256k";

// Mounts a tmpfs of kDiskSize on `directory` (made first) in the test's mount namespace.
bool MountSmallDisk(const fs::path& directory) {
    fs::create_directory(directory);
    const std::string options = std::string("size=") + kDiskSize + ",mode=0755";
    return ::mount("tmpfs", directory.c_str(), "tmpfs", 0, options.c_str()) == 0;
}

// Writes `path` until the disk takes no more.
void Fill(const fs::path& path) {
    std::FILE* out = std::fopen(path.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    std::setvbuf(out, nullptr, _IONBF, 0);
    const std::string block(4096, 'x');
    while (std::fwrite(block.data(), 1, block.size(), out) == block.size()) {
    }
    std::fwrite("x", 1, 1, out);  // down to the last byte
    std::fclose(out);
}

// The agent's set-up (archives in ts_logs) and the settings tool's (a .bak only).
struct LogSetUp {
    const char* name;
    const char16_t* fileName;
    bool archive;
};
void PrintTo(const LogSetUp& setUp, std::ostream* out) {
    *out << setUp.name;
}
constexpr LogSetUp kSetUps[] = {{"agent", u"KivAgent.log", true},
                                {"settings tool", u"KivSettingTool.log", false}};

class LogFullDiskTest : public ::testing::TestWithParam<LogSetUp> {
  protected:
    void SetUp() override {
        if (!testsupport::InSandbox()) {
            GTEST_SKIP() << "needs root for a private mount namespace";
        }
        Logger::releaseInstance();
        ASSERT_TRUE(MountSmallDisk(logDir_));
        mounted_ = true;
        // Another program's file in LOG/: never the log's to delete.
        testsupport::WriteFile((logDir_ / "KivOther.log").string(), "someone else's line\n");

        LoggerSettings settings;
        settings.level = 3;
        settings.moduleDirectory = dir_.path().u16string();
        settings.logFileName = GetParam().fileName;
        settings.megabytes = 1;  // more than the disk holds
        settings.archive = GetParam().archive;
        ASSERT_TRUE(SetUpLogger(settings));
        file_ = dynamic_cast<LogFile*>(Logger::getInstance().getModule("file"));
        ASSERT_NE(file_, nullptr);
    }
    void TearDown() override {
        Logger::releaseInstance();
        if (mounted_) {
            ::umount2(logDir_.c_str(), MNT_DETACH);
        }
    }

    // Logs line `n` and checks that the count is what the file holds.
    void Log(int n) {
        printlog(LOG_INFO, "[%s] line %06d of a log on a small disk, padded to a usual length.",
                 "LogFullDiskTest", n);
        std::error_code error;
        const uintmax_t onDisk = fs::file_size(file_->path(), error);
        ASSERT_EQ(file_->size(), error ? 0 : onDisk) << "after line " << n;
    }
    static std::string Line(int n) {
        char text[16];
        std::snprintf(text, sizeof text, "line %06d ", n);
        return text;
    }
    static std::string ArchiveName(int n) {
        char name[64];
        std::snprintf(name, sizeof name, "KivAgent_20260101000000_202601010000%02d.log.gz", n);
        return name;
    }
    testsupport::TempDir dir_;
    fs::path logDir_ = dir_.path() / "LOG";
    bool mounted_ = false;
    LogFile* file_ = nullptr;
};

TEST_P(LogFullDiskTest, DiskFilledByAnotherFileThenFreedTakesTheNextLineWithTheLoss) {
    for (int n = 0; n < 10; ++n) {
        Log(n);
    }
    const fs::path filler = logDir_ / "filler";
    Fill(filler);
    // The log's last page may still take a few lines; then every line is lost and counted.
    int n = 10;
    while (file_->lostLines() == 0 && n < 200) {
        Log(n++);
    }
    ASSERT_EQ(file_->lostLines(), 1u) << "the disk never filled";
    const int firstLost = n - 1;
    for (int i = 0; i < 20; ++i) {
        Log(n++);
    }
    EXPECT_EQ(file_->lostLines(), 21u);
    // Another writer fills the disk: the log keeps its history and makes no room.
    EXPECT_NE(ReadFile(file_->path()).find(Line(0)), std::string::npos);
    EXPECT_FALSE(fs::exists(file_->path() + ".bak"));

    fs::remove(filler);
    Log(n);
    EXPECT_EQ(file_->lostLines(), 0u);
    const std::string text = ReadFile(file_->path());
    const std::string::size_type loss = text.find("ERROR: [LogFile::write] '21' lines lost:");
    ASSERT_NE(loss, std::string::npos) << text.substr(text.size() > 600 ? text.size() - 600 : 0);
    // The loss line is a line of its own, right before the line that was written.
    EXPECT_EQ(text[text.rfind('\n', loss - 1) + 1], text[0]) << "loss line starts a line";
    EXPECT_NE(text.find(Line(n), loss), std::string::npos);
    EXPECT_EQ(text.find(Line(firstLost + 1)), std::string::npos);
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(ReadFile((logDir_ / "KivOther.log").string()), "someone else's line\n");
}

TEST_P(LogFullDiskTest, DiskFilledByTheLogItselfLosesNoLine) {
    // The agent starts on a disk full of its archives of earlier runs: the oldest goes first.
    int archives = 0;
    if (GetParam().archive) {
        fs::create_directory(logDir_ / "ts_logs");
        const std::string content(16000, 'a');
        for (bool full = false; !full; ++archives) {
            const fs::path path = logDir_ / "ts_logs" / ArchiveName(archives);
            std::FILE* out = std::fopen(path.c_str(), "wb");
            ASSERT_NE(out, nullptr);
            std::setvbuf(out, nullptr, _IONBF, 0);
            full = std::fwrite(content.data(), 1, content.size(), out) != content.size();
            std::fclose(out);
            fs::last_write_time(
                path, fs::file_time_type::clock::now() - std::chrono::hours(1000 - archives));
        }
    }
    // Three times what the disk holds: the log makes room each time it fills the disk.
    const int lines = 3 * 256 * 1024 / 100;
    for (int n = 0; n < lines; ++n) {
        Log(n);
        ASSERT_EQ(file_->lostLines(), 0u) << "line " << n << " lost";
    }
    EXPECT_NE(ReadFile(file_->path()).find(Line(lines - 1)), std::string::npos);
    EXPECT_EQ(ReadFile((logDir_ / "KivOther.log").string()), "someone else's line\n");
    if (GetParam().archive) {
        EXPECT_FALSE(fs::exists(logDir_ / "ts_logs" / ArchiveName(0)));
        EXPECT_TRUE(fs::exists(logDir_ / "ts_logs" / ArchiveName(archives - 1)));
    }
}

INSTANTIATE_TEST_SUITE_P(SetUps, LogFullDiskTest, ::testing::ValuesIn(kSetUps),
                         [](const auto& param) {
                             return std::string(param.param.archive ? "Agent" : "SettingsTool");
                         });

// The real agent, its LOG/ filled by another file: it goes on serving the box, and once the
// file is gone its log says how many lines it lost.
class AgentLogOnAFullDisk : public testsupport::RunningAgentTest {
  protected:
    void TearDown() override {
        RunningAgentTest::TearDown();
        if (mounted_) {
            ::umount2(dir_.path("LOG").c_str(), MNT_DETACH);
        }
    }
    // One box connection with a keep-alive, answered.
    void KeepAlive() {
        testsupport::PipedProcess box;
        ASSERT_TRUE(box.start(std::string(KIV_BIN_DIR) + "/kivbox", {"--send", "keepalive"}));
        ASSERT_TRUE(box.waitForOutput("RECV cmd=2048", std::chrono::seconds(5)))
            << box.output() << box.errorOutput();
        box.writeStdin("quit\n");
        box.wait(std::chrono::seconds(5));
    }
    bool mounted_ = false;
};

TEST_F(AgentLogOnAFullDisk, KeepsServingAndCountsTheLinesTheDiskDidNotTake) {
    ASSERT_TRUE(MountSmallDisk(dir_.path("LOG")));
    mounted_ = true;
    startAgent("");
    const fs::path filler = fs::path(dir_.path("LOG")) / "filler";
    Fill(filler);
    // Each connection logs a few lines at level 4: more than the log's last page holds.
    for (int i = 0; i < 8; ++i) {
        KeepAlive();
    }
    EXPECT_FALSE(logHas("lines lost"));
    fs::remove(filler);
    KeepAlive();
    EXPECT_TRUE(testsupport::WaitUntil(
        [&] { return logHas("' lines lost: the log file could not take them."); },
        std::chrono::seconds(5)))
        << dir_.log().substr(dir_.log().size() > 2000 ? dir_.log().size() - 2000 : 0);
}

}  // namespace
