/*
 * Checks the process-wide Logger: printlog tests the logger's threshold, formats a line with UTC
 * time, thread id, level name and a message cut to a limit, and hands it to each module in name
 * order. The logger owns its modules, replaces or discards them by name and destroys them when
 * released; CaptureModule records lines so the tests can see them. Each fixture releases the
 * singleton before and after every test, since level and modules would otherwise carry over. The
 * LoggerSetup tests check that SetUpLogger builds a LogFile module under LOG from settings and
 * clamps the level.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/log/ArchiveLogFilesRotation.h"
#include "common/log/Log.h"
#include "common/log/LogFile.h"
#include "common/log/Logger.h"
#include "common/log/LoggerSetup.h"
#include "platform/Log.h"
#include "platform/SystemError.h"
#include "platform/Time.h"
#include "tests/support/TempDir.h"

namespace {

using testsupport::ReadFile;
using testsupport::TempDir;

// Records every line it receives, and notes its own destruction.
class CaptureModule : public LogModule {
  public:
    // Keeps a reference to the caller's vector, which must outlive the module; the optional flag
    // is set when the logger destroys it.
    CaptureModule(std::vector<std::string>& lines, std::string tag = {}, bool* destroyed = nullptr)
        : lines_(lines), tag_(std::move(tag)), destroyed_(destroyed) {}
    ~CaptureModule() override {
        if (destroyed_ != nullptr) {
            *destroyed_ = true;
        }
    }
    void write(std::string_view line, uint32_t /*level*/) override {
        // The tag shows which module received a line when several share one vector.
        lines_.push_back(tag_ + std::string(line));
    }

  private:
    std::vector<std::string>& lines_;
    std::string tag_;
    bool* destroyed_;
};

class LoggerTest : public ::testing::Test {
  protected:
    // A new logger after release has level 0 and no modules, so each test starts from that state.
    void SetUp() override { Logger::releaseInstance(); }
    void TearDown() override { Logger::releaseInstance(); }

    // A logger at `threshold` whose only module records into lines_.
    void Capture(uint32_t threshold) {
        Logger& logger = Logger::getInstance();
        logger.addModule("capture", std::make_unique<CaptureModule>(lines_));
        logger.setLevel(threshold);
    }
    // The part of a line after "<time> [tid:<id>] ".
    static std::string AfterPrefix(const std::string& line) {
        // The first "] " closes the thread id, so "... [tid:42] INFO: [wmain] x" gives "INFO:
        // [wmain] x"; without it the line comes back whole.
        const std::string::size_type end = line.find("] ");
        return end == std::string::npos ? line : line.substr(end + 2);
    }

    std::vector<std::string> lines_;
};

TEST_F(LoggerTest, LineCarriesUtcTimeThreadLevelAndMessage) {
    Capture(LOG_INFO);
    const int64_t before = platform::CurrentUnixTime();
    printlog(LOG_INFO, "[%s] SERVICE STARTED", "wmain");
    const int64_t after = platform::CurrentUnixTime();
    ASSERT_EQ(lines_.size(), 1u);

    const std::regex pattern(
        R"(^(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)Z \[tid:(\d+)\] INFO: \[wmain\] SERVICE STARTED\n$)");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines_[0], m, pattern)) << lines_[0];
    // The bracket holds the calling thread's own id.
    EXPECT_EQ(std::stoul(m[7]), platform::GetCurrentThreadId());
    // The stamp is one of the UTC seconds the call spanned.
    bool matched = false;
    // The call may cross a second boundary, so every second from before to after is accepted.
    for (int64_t second = before; second <= after; ++second) {
        const platform::SystemTime t = platform::UnixTimeToUtc(second);
        matched = matched || (std::stoi(m[1]) == t.year && std::stoi(m[2]) == t.month &&
                              std::stoi(m[3]) == t.day && std::stoi(m[4]) == t.hour &&
                              std::stoi(m[5]) == t.minute && std::stoi(m[6]) == t.second);
    }
    EXPECT_TRUE(matched) << lines_[0];
}

TEST_F(LoggerTest, LevelNamesAndEmptyNameOutsideOneToFive) {
    // A threshold of 0xFFFFFFFF lets every level through, even 0 and 1000, so their empty names
    // can be seen.
    Capture(0xFFFFFFFF);
    const struct {
        uint32_t level;
        const char* expected;
    } cases[] = {{1, "ERROR: x\n"}, {2, "WARNING: x\n"}, {3, "INFO: x\n"}, {4, "DEBUG: x\n"},
                 {5, "TRACE: x\n"}, {0, ": x\n"},        {6, ": x\n"},     {1000, ": x\n"}};
    for (const auto& c : cases) {
        lines_.clear();
        printlog(c.level, "%s", "x");
        ASSERT_EQ(lines_.size(), 1u) << c.level;
        EXPECT_EQ(AfterPrefix(lines_[0]), c.expected) << c.level;
    }
}

TEST_F(LoggerTest, ThresholdDecidesWhatIsWritten) {
    const struct {
        uint32_t threshold;
        uint32_t level;
        bool written;
    } cases[] = {{0, 1, false}, {0, 0, false}, {1, 1, true}, {1, 2, false},
                 {3, 3, true},  {3, 4, false}, {5, 4, true}, {5, 6, false}};
    // Threshold 0 writes nothing, not even level 0; otherwise a level is written when it is at
    // most the threshold, e.g. 3 takes 3 but not 4, and "[Always log]" in the text does not bypass
    // this.
    for (const auto& c : cases) {
        Logger::releaseInstance();
        lines_.clear();
        Capture(c.threshold);
        printlog(c.level, "[%s][Always log] x", "f");
        EXPECT_EQ(lines_.size(), c.written ? 1u : 0u) << c.threshold << "/" << c.level;
        // LogEnabled must agree with what printlog wrote.
        EXPECT_EQ(LogEnabled(c.level), c.written) << c.threshold << "/" << c.level;
    }
}

TEST_F(LoggerTest, MessageIsCutAtLimitAndEndsWithOneLineFeed) {
    Capture(LOG_TRACE);
    const struct {
        std::string message;
        std::string expected;
    } cases[] = {
        {std::string(40000, 'x'), std::string(32767, 'x') + "\n"},
        {std::string(32767, 'y'), std::string(32767, 'y') + "\n"},
        // The cut keeps a line feed that falls at the last character.
        {std::string(32766, 'z') + "\n" + "tail", std::string(32766, 'z') + "\n"},
        {"already\n", "already\n"},
        {"two\n\n", "two\n\n"},
        {"", ""},  // no message, no line feed
    };
    // The limit is 32767 characters; a line feed is added only when the kept text does not end in
    // one, and an empty message gets none.
    for (const auto& c : cases) {
        lines_.clear();
        printlog(LOG_INFO, "%s", c.message.c_str());
        ASSERT_EQ(lines_.size(), 1u);
        EXPECT_EQ(AfterPrefix(lines_[0]), "INFO: " + c.expected) << c.message.substr(0, 20);
    }
}

TEST_F(LoggerTest, ModulesGetLinesInNameOrderAndAreOwned) {
    Logger& logger = Logger::getInstance();
    logger.setLevel(LOG_ERROR);
    bool firstDestroyed = false;
    bool replacementDestroyed = false;
    bool unnamedDestroyed = false;
    logger.addModule("b", std::make_unique<CaptureModule>(lines_, "b:", &firstDestroyed));
    logger.addModule("a", std::make_unique<CaptureModule>(lines_, "a:"));
    // An empty name is refused: the module is destroyed at once and nothing is stored under "".
    logger.addModule("", std::make_unique<CaptureModule>(lines_, "?:", &unnamedDestroyed));
    EXPECT_TRUE(unnamedDestroyed);
    EXPECT_EQ(logger.getModule(""), nullptr);
    EXPECT_EQ(logger.getModule("missing"), nullptr);

    printlog(LOG_ERROR, "%s", "one");
    ASSERT_EQ(lines_.size(), 2u);
    // Modules receive lines in name order, a before b, whatever the order they were added in.
    EXPECT_EQ(lines_[0].substr(0, 2), "a:");
    EXPECT_EQ(lines_[1].substr(0, 2), "b:");

    // Adding under an existing name destroys the earlier module and puts the new one in its place.
    logger.addModule("b", std::make_unique<CaptureModule>(lines_, "B:", &replacementDestroyed));
    EXPECT_TRUE(firstDestroyed);
    lines_.clear();
    printlog(LOG_ERROR, "%s", "two");
    ASSERT_EQ(lines_.size(), 2u);
    EXPECT_EQ(lines_[1].substr(0, 2), "B:");

    Logger::releaseInstance();
    // Releasing the logger destroys the modules it still owns.
    EXPECT_TRUE(replacementDestroyed);
}

TEST_F(LoggerTest, ReleasedLoggerStartsAfreshAndWritesNothing) {
    Capture(LOG_TRACE);
    Logger::releaseInstance();
    // The released logger's module is gone, so lines_ gets nothing, even for an "[Always log]"
    // line.
    printlog(LOG_ERROR, "[%s][Always log] gone", "f");
    EXPECT_TRUE(lines_.empty());
    // getInstance after release builds a fresh logger at level 0, so no level is enabled.
    EXPECT_EQ(Logger::getInstance().getLevel(), 0u);
    EXPECT_EQ(Logger::getInstance().getModule("capture"), nullptr);
    EXPECT_FALSE(LogEnabled(LOG_ERROR));
}

TEST_F(LoggerTest, PlatformLinesGoThroughTheLogger) {
    Capture(LOG_WARNING);
    // platform::Log obeys the same threshold and line format as printlog.
    platform::Log(LOG_WARNING, "[%s] from the platform %d", "platform::Probe", 7);
    platform::Log(LOG_INFO, "[%s] filtered", "platform::Probe");
    ASSERT_EQ(lines_.size(), 1u);
    EXPECT_EQ(AfterPrefix(lines_[0]), "WARNING: [platform::Probe] from the platform 7\n");
}

TEST_F(LoggerTest, PrintlogKeepsTheCallersLastError) {
    Capture(LOG_ERROR);
    // A last-error value set before printlog must still be there after it.
    platform::SetLastError(13);
    printlog(LOG_ERROR, "[%s] failed", "f");
    EXPECT_EQ(platform::GetLastError(), 13u);
}

TEST_F(LoggerTest, ArchiveSwitchAndRotationBelongToTheFileModule) {
    Logger& logger = Logger::getInstance();
    // Without a "file" module: nothing to switch, and one spare rotation every time.
    logger.enableFileArchive(true);
    CArchiveLogFilesRotation& spare = logger.getFileRotation();
    EXPECT_EQ(&logger.getFileRotation(), &spare);

    TempDir dir;
    auto owned = std::make_unique<LogFile>(dir.file("a.log"), 5, true);
    LogFile* file = owned.get();
    logger.addModule("file", std::move(owned));
    // A newly added LogFile starts with archiving off; the switch reaches it only through the
    // "file" name.
    EXPECT_FALSE(file->archive());
    logger.enableFileArchive(true);
    EXPECT_TRUE(file->archive());
    // Once a "file" module exists its own rotation is returned instead of the spare.
    EXPECT_EQ(&logger.getFileRotation(), &file->rotation());
}

TEST_F(LoggerTest, LinesFromManyThreadsNeverInterleave) {
    TempDir dir;
    const std::string path = dir.file("threads.log");
    Logger& logger = Logger::getInstance();
    logger.addModule("file", std::make_unique<LogFile>(path, 5, true));
    logger.setLevel(LOG_DEBUG);

    constexpr int kThreads = 8;
    constexpr int kLines = 200;
    std::vector<std::thread> threads;
    threads.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            // Each thread writes its own letter, a to h, 100 to 450 characters long, so a torn or
            // mixed line fails the pattern.
            const std::string payload(100 + t * 50, static_cast<char>('a' + t));
            for (int i = 0; i < kLines; ++i) {
                printlog(LOG_DEBUG, "[%s] #%d %d %s", "ThreadTest", t, i, payload.c_str());
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    // Releasing destroys the file module, so everything written is in the file before it is read.
    Logger::releaseInstance();

    // 1600 lines of roughly 340 bytes, about 540 KB, stay well below the 5 MB limit, so no
    // rotation splits the output.
    std::istringstream in(ReadFile(path));
    const std::regex pattern(R"(^\S+Z \[tid:\d+\] DEBUG: \[ThreadTest\] #(\d) (\d+) ([a-h]+)$)");
    std::vector<int> perThread(kThreads, 0);
    std::string line;
    int count = 0;
    while (std::getline(in, line)) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, pattern)) << line.substr(0, 80);
        const int t = std::stoi(m[1]);
        // Whole lines of different threads may alternate, but one thread's numbers must appear in
        // order 0, 1, 2 and so on.
        EXPECT_EQ(std::stoi(m[2]), perThread[t]++);  // each thread's lines in its own order
        EXPECT_EQ(m[3].str(), std::string(100 + t * 50, static_cast<char>('a' + t)));
        ++count;
    }
    EXPECT_EQ(count, kThreads * kLines);
}

TEST(LoggerSetup, ConfiguredLevelIsClamped) {
    const struct {
        int64_t configured;
        uint32_t threshold;
    } cases[] = {{0, 0}, {1, 1}, {4, 4}, {5, 5}, {7, 5}, {-1, 5}, {4294967295LL, 5}};
    // 0 to 5 pass through; anything above 5 or below 0 becomes 5.
    for (const auto& c : cases) {
        EXPECT_EQ(ClampLogLevel(c.configured), c.threshold) << c.configured;
    }
}

class LoggerSetupTest : public ::testing::Test {
  protected:
    void SetUp() override { Logger::releaseInstance(); }
    void TearDown() override { Logger::releaseInstance(); }
    TempDir dir_;
};

TEST_F(LoggerSetupTest, AgentLogsIntoLogDirectoryWithArchiving) {
    LoggerSettings settings;
    // Level 7 is clamped to 5.
    settings.level = 7;
    // The log path is moduleDirectory, LOG and logFileName; this directory ends with a separator
    // and the next test's does not, yet both give one separator.
    settings.moduleDirectory = dir_.path().u16string() + u"/";
    settings.logFileName = u"KivAgent.log";
    settings.megabytes = 10;
    settings.archive = true;
    settings.maxArchives = 12;
    ASSERT_TRUE(SetUpLogger(settings));

    Logger& logger = Logger::getInstance();
    EXPECT_EQ(logger.getLevel(), 5u);
    auto* file = dynamic_cast<LogFile*>(logger.getModule("file"));
    ASSERT_NE(file, nullptr);
    const std::string logDir = (dir_.path() / "LOG").string();
    EXPECT_EQ(file->path(), logDir + "/KivAgent.log");
    EXPECT_EQ(file->sizeLimit(), 10u * 1048576);
    EXPECT_TRUE(file->archive());

    const CArchiveLogFilesRotation& rotation = file->rotation();
    EXPECT_EQ(rotation.GetLogFilePath(), file->path());
    // Archives go to a ts_logs subdirectory of LOG, and the rotation uses the file's own path.
    EXPECT_EQ(rotation.GetArchiveDirectory(), logDir + "/ts_logs");
    EXPECT_EQ(rotation.GetMaxArchiveNum(), 12);

    printlog(LOG_ERROR, "[%s][Always log] Operating System is '%s'.", "wmain", "Linux");
    EXPECT_NE(ReadFile(file->path()).find("ERROR: [wmain][Always log] Operating System is"),
              std::string::npos);
}

TEST_F(LoggerSetupTest, SettingsToolKeepsBackupsOnly) {
    LoggerSettings settings;
    settings.level = 1;
    settings.moduleDirectory = dir_.path().u16string();  // no trailing separator
    settings.logFileName = u"KivSettingTool.log";
    ASSERT_TRUE(SetUpLogger(settings));

    auto* file = dynamic_cast<LogFile*>(Logger::getInstance().getModule("file"));
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->path(), (dir_.path() / "LOG" / "KivSettingTool.log").string());
    // megabytes left at its default gives 5 MB, and archiving stays off unless asked for.
    EXPECT_EQ(file->sizeLimit(), 5u * 1048576);
    EXPECT_FALSE(file->archive());
}

TEST_F(LoggerSetupTest, MissingModuleDirectoryLeavesALoggerThatDropsLines) {
    LoggerSettings settings;
    settings.level = 3;
    settings.moduleDirectory = (dir_.path() / "absent").u16string();
    settings.logFileName = u"KivAgent.log";
    // SetUpLogger fails when the module directory is missing and does not create it, yet still
    // sets the level; lines are then dropped without error.
    EXPECT_FALSE(SetUpLogger(settings));
    printlog(LOG_ERROR, "[%s] dropped", "f");
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / "absent"));
    EXPECT_EQ(Logger::getInstance().getLevel(), 3u);
}

}  // namespace
