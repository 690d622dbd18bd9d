/*
 * Exercises size-based log rotation: LogFile writes lines under a megabyte limit and, finding the
 * file full before a write, turns it into a .bak backup, deletes it, or hands it to
 * CArchiveLogFilesRotation. That rotation splits the log path, gzips the full file into a ts_logs
 * subdirectory under a name built from its creation and last-write times, and removes the oldest
 * archives by write time beyond a maximum. When archiving is off, unconfigured or failing, the
 * tests with backups enabled get the .bak instead, and GetLastError holds the failure text.
 * Helpers read archives back, list directories and predict archive names.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

#include "common/log/ArchiveLogFilesRotation.h"
#include "common/log/LogFile.h"
#include "common/log/ZLibArchive.h"
#include "platform/FileSystem.h"
#include "platform/Time.h"
#include "tests/support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

// 1048576 bytes, 1024 × 1024; the unit of every size limit below.
constexpr uint32_t kMegabyte = 1048576;

// Decompresses a whole gzip file; a marker string instead of the text makes a failed read show up
// in the mismatched expectation.
std::string Gunzip(const std::string& path) {
    gzFile in = gzopen(path.c_str(), "rb");
    if (in == nullptr) {
        return "<cannot open>";
    }
    std::string out;
    char buffer[4096];
    int got = 0;
    while ((got = gzread(in, buffer, sizeof buffer)) > 0) {
        out.append(buffer, static_cast<size_t>(got));
    }
    // gzread returns 0 at a clean end of data and a negative value on error, and gzclose must also
    // report Z_OK; a read error or a bad close gives "<corrupt>".
    const bool ok = got == 0 && gzclose(in) == Z_OK;
    return ok ? out : "<corrupt>";
}

// Names of a directory's immediate entries; a set sorts them, so comparisons ignore listing order.
std::set<std::string> Names(const fs::path& directory) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

// More than a megabyte of varied text, so that a 1 MB log file is full after it.
std::string FullContent(char tag) {
    std::string text;
    // The loop stops only once the text passes kMegabyte bytes, so one write leaves a 1 MB file
    // over its limit; the tag starts each line, so calls with different tags give different text.
    for (int i = 0; text.size() <= kMegabyte; ++i) {
        text += tag + std::to_string(i * 7919) + " some log text\n";
    }
    return text;
}

// Formats a second in local time as 14 digits, year to second: 2014-03-07 16:05:09 local gives
// "20140307160509".
std::string LocalStamp(int64_t unixSeconds) {
    const platform::SystemTime t = platform::UnixTimeToLocal(unixSeconds);
    char text[32];
    (void)std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d", t.year, t.month, t.day,
                        t.hour, t.minute, t.second);
    return text;
}

// The archive name the current state of the log file would get.
std::string ExpectedArchiveName(const std::string& base, const std::string& logPath) {
    int64_t creation = 0;
    int64_t lastWrite = 0;
    EXPECT_TRUE(platform::GetFileTimes(logPath, creation, lastWrite));
    // For base KivAgent this gives KivAgent_<creation>_<last write>.log.gz; callers take it after
    // filling the file and before the write that rotates it, while those times still belong to the
    // full file.
    return base + "_" + LocalStamp(creation) + "_" + LocalStamp(lastWrite) + ".log.gz";
}

TEST(LogFileLimit, MegabytesOutsideOneToTwentyGiveFive) {
    const struct {
        uint32_t megabytes;
        uint32_t limit;
    } cases[] = {{0, 5 * kMegabyte},   {1, kMegabyte},      {10, 10 * kMegabyte},
                 {20, 20 * kMegabyte}, {21, 5 * kMegabyte}, {0xFFFFFFFF, 5 * kMegabyte}};
    // 1 to 20 give that many megabytes; 0, 21 and the largest value all fall back to 5 MB.
    for (const auto& c : cases) {
        EXPECT_EQ(LogFile::SizeLimitFor(c.megabytes), c.limit) << c.megabytes;
    }
}

TEST(LogFileOpen, ExpandsEnvironmentAndDropsLinesWithoutAStream) {
    TempDir dir;
    // NOLINTNEXTLINE(concurrency-mt-unsafe): no other thread runs in this test
    ASSERT_EQ(::setenv("KIV_LOGTEST_DIR", dir.path().c_str(), 1), 0);
    // %NAME% in the path is expanded from the environment, so the variable must be set before the
    // LogFile is made.
    LogFile file("%KIV_LOGTEST_DIR%/x.log", 1, true);
    EXPECT_TRUE(file.isOpen());
    EXPECT_EQ(file.path(), dir.file("x.log"));
    // The second argument is the line's level; the text reaches the file unchanged.
    file.write("line\n", 3);
    EXPECT_EQ(ReadFile(dir.file("x.log")), "line\n");

    LogFile broken(dir.file("missing/x.log"), 1, true);
    EXPECT_FALSE(broken.isOpen());
    // A LogFile whose directory is missing stays closed, drops lines and does not create the
    // directory.
    broken.write("dropped\n", 1);
    EXPECT_FALSE(fs::exists(dir.file("missing")));
}

TEST(LogFileRotation, CrossingTwiceLeavesOnlyTheNewerBackup) {
    TempDir dir;
    const std::string path = dir.file("KivSettingTool.log");
    const std::string first = FullContent('a');
    const std::string second = FullContent('b');
    {
        LogFile file(path, 1, true);
        // This write is larger than the limit yet lands whole, since fullness is checked before a
        // write, not during it.
        file.write(first, 1);
        file.write(second, 1);  // finds the file full: `first` becomes the backup
        EXPECT_EQ(ReadFile(path + ".bak"), first);
        // Finding the file full again, this write replaces the old backup with the second content;
        // only one .bak ever exists.
        file.write("third\n", 1);
    }
    EXPECT_EQ(ReadFile(path + ".bak"), second);
    EXPECT_EQ(ReadFile(path), "third\n");
    EXPECT_EQ(Names(dir.path()),
              (std::set<std::string>{"KivSettingTool.log", "KivSettingTool.log.bak"}));
}

TEST(LogFileRotation, FileFoundFullAtOpeningIsRotatedBeforeTheFirstLine) {
    TempDir dir;
    const std::string path = dir.file("a.log");
    const std::string old = FullContent('o');
    WriteFile(path, old);
    // An over-limit file left from before is rotated on the first write, so the new line starts an
    // empty file.
    LogFile file(path, 1, true);
    file.write("first\n", 1);
    EXPECT_EQ(ReadFile(path + ".bak"), old);
    EXPECT_EQ(ReadFile(path), "first\n");
}

TEST(LogFileRotation, WithoutKeepBackupTheFullFileIsDeleted) {
    TempDir dir;
    const std::string path = dir.file("a.log");
    LogFile file(path, 1, false);
    file.write(FullContent('a'), 1);
    file.write("next\n", 1);
    // With keepBackup false the full file is deleted and no .bak appears.
    EXPECT_EQ(ReadFile(path), "next\n");
    EXPECT_EQ(Names(dir.path()), std::set<std::string>{"a.log"});
}

// Wires one 1 MB LogFile with backups to its own rotation: archiving on, at most 30 gzip archives
// in LOG/ts_logs.
class ArchivingTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Only LOG exists at first; the rotation must create ts_logs itself.
        fs::create_directory(logDir_);
        file_ = std::make_unique<LogFile>(path_, 1, true);
        file_->setArchive(true);
        Configure(file_->rotation(), path_, 30);
    }
    // Static so it can also configure another LogFile's rotation, as
    // PathWithoutSeparatorLeavesRotationUnconfigured does.
    static void Configure(CArchiveLogFilesRotation& rotation, const std::string& path, int max) {
        rotation.SetLogFilePath(path);
        rotation.SetMaxArchiveNum(max);
        rotation.SetArchiveSubDir("ts_logs");
        rotation.SetArchiveType(CArchiveLogFilesRotation::kArchiveTypeGzip);
    }
    // Fills the log file; the next write rotates it.
    std::string Fill(char tag) {
        std::string content = FullContent(tag);
        file_->write(content, 1);
        return content;
    }
    // Makes a file holding "old" with a chosen write time, optionally read-only; pruning looks at
    // write times, not contents.
    void MakeArchive(const std::string& name, int64_t lastWrite, bool readOnly = false) {
        const std::string archive = (archiveDir_ / name).string();
        WriteFile(archive, "old");
        ASSERT_TRUE(platform::SetFileLastWriteTime(archive, lastWrite));
        if (readOnly) {
            ASSERT_TRUE(platform::SetFileAttributes(archive, platform::kFileAttributeReadOnly));
        }
    }

    // Declaration order matters: each path below is built from the one above it, starting from
    // dir_.
    TempDir dir_;
    fs::path logDir_ = dir_.path() / "LOG";
    fs::path archiveDir_ = logDir_ / "ts_logs";
    std::string path_ = (logDir_ / "KivAgent.log").string();
    std::unique_ptr<LogFile> file_;
};

TEST_F(ArchivingTest, FirstRotationCreatesTheArchiveDirectoryAndNoBackup) {
    const std::string content = Fill('a');
    const std::string expectedName = ExpectedArchiveName("KivAgent", path_);
    file_->write("first line of the new file\n", 3);

    // Exactly one archive, whose contents decompress to the whole full file, and no .bak beside
    // the log.
    EXPECT_EQ(Names(archiveDir_), std::set<std::string>{expectedName});
    EXPECT_EQ(Gunzip((archiveDir_ / expectedName).string()), content);
    EXPECT_EQ(Names(logDir_), (std::set<std::string>{"KivAgent.log", "ts_logs"}));
    EXPECT_EQ(ReadFile(path_), "first line of the new file\n");
    // An empty text means no step of the rotation failed.
    EXPECT_EQ(file_->rotation().GetLastError(), "");
}

TEST_F(ArchivingTest, OldestArchivesByWriteTimeGiveWayToTheNewOne) {
    // With a maximum of 3 and three old archives, adding the new one makes four, so one must go.
    file_->rotation().SetMaxArchiveNum(3);
    fs::create_directory(archiveDir_);
    const int64_t now = platform::CurrentUnixTime();
    // Name order differs from time order; the oldest is read-only and goes all the same.
    MakeArchive("KivAgent_a.log.gz", now - 100);
    // b is oldest by write time (now - 300) though it sorts between a and c by name.
    MakeArchive("KivAgent_b.log.gz", now - 300, true);
    MakeArchive("KivAgent_c.log.gz", now - 200);
    // A file of another pattern and a directory named like an archive are neither counted nor
    // removed: only b goes.
    WriteFile((archiveDir_ / "notes.txt").string(), "not an archive");
    fs::create_directory(archiveDir_ / "dir.gz");

    const std::string content = Fill('a');
    const std::string expectedName = ExpectedArchiveName("KivAgent", path_);
    file_->write("next\n", 3);

    EXPECT_EQ(Names(archiveDir_), (std::set<std::string>{"KivAgent_a.log.gz", "KivAgent_c.log.gz",
                                                         expectedName, "notes.txt", "dir.gz"}));
    EXPECT_EQ(Gunzip((archiveDir_ / expectedName).string()), content);
}

TEST_F(ArchivingTest, ExistingArchiveOfTheSameNameIsReplacedEvenReadOnly) {
    const std::string content = Fill('a');
    const std::string expectedName = ExpectedArchiveName("KivAgent", path_);
    fs::create_directory(archiveDir_);
    // A read-only file already carrying the new archive's name is replaced by the real archive.
    MakeArchive(expectedName, platform::CurrentUnixTime(), true);
    file_->write("next\n", 3);

    EXPECT_EQ(Names(archiveDir_), std::set<std::string>{expectedName});
    EXPECT_EQ(Gunzip((archiveDir_ / expectedName).string()), content);
    // Archiving succeeded, so no backup is made.
    EXPECT_FALSE(fs::exists(path_ + ".bak"));
}

TEST_F(ArchivingTest, MaximumBelowOneMeansBackupsAndLeavesArchivesAlone) {
    fs::create_directory(archiveDir_);
    MakeArchive("KivAgent_a.log.gz", 1000);
    MakeArchive("KivAgent_b.log.gz", 2000);
    std::string before;  // what the file held before it was filled
    for (const int max : {0, -1}) {
        file_->rotation().SetMaxArchiveNum(max);
        // Tag 'c' for 0 and 'd' for -1 keeps the two fills apart; on the second pass the file
        // already holds "next\n", which the backup must include.
        const std::string content = before + Fill(static_cast<char>('c' - max));
        file_->write("next\n", 3);
        before = "next\n";
        EXPECT_EQ(ReadFile(path_ + ".bak"), content) << max;
        // The two older archives survive untouched, so no pruning runs either.
        EXPECT_EQ(Names(archiveDir_),
                  (std::set<std::string>{"KivAgent_a.log.gz", "KivAgent_b.log.gz"}))
            << max;
    }
}

TEST_F(ArchivingTest, UnusableArchiveDirectoryFallsBackToBackup) {
    // A plain file at LOG/ts_logs blocks creating the archive directory.
    WriteFile(archiveDir_.string(), "a file where the directory should be");
    const std::string content = Fill('a');
    file_->write("next\n", 3);
    EXPECT_EQ(ReadFile(path_ + ".bak"), content);
    EXPECT_EQ(ReadFile(path_), "next\n");
    // The failure text names the directory that could not be created.
    EXPECT_EQ(file_->rotation().GetLastError(),
              "Failed to create directory " + archiveDir_.string());
}

TEST_F(ArchivingTest, PathWithoutSeparatorLeavesRotationUnconfigured) {
    CArchiveLogFilesRotation& rotation = file_->rotation();
    CArchiveLogFilesRotation fresh;
    fresh.SetLogFilePath("KivAgent.log");
    // A path with no separator leaves directory and file name empty and records the failure.
    EXPECT_EQ(fresh.GetLastError(), "Failed to parse out path and filename");
    EXPECT_EQ(fresh.GetLogDirectory(), "");
    EXPECT_EQ(fresh.GetLogFileName(), "");

    // The log file's own rotation, never given a usable path: a backup is kept.
    LogFile unconfigured((logDir_ / "Other.log").string(), 1, true);
    unconfigured.setArchive(true);
    Configure(unconfigured.rotation(), "Other.log", 30);
    const std::string content = FullContent('u');
    unconfigured.write(content, 1);
    unconfigured.write("next\n", 1);
    EXPECT_EQ(ReadFile((logDir_ / "Other.log.bak").string()), content);
    EXPECT_EQ(unconfigured.rotation().GetLastError(), "Failed to parse out path and filename");
    // No archive directory is made when the path could not be split.
    EXPECT_FALSE(fs::exists(archiveDir_));
    // Errors are kept per rotation object: the fixture's own rotation still has none.
    EXPECT_EQ(rotation.GetLastError(), "");
}

TEST(ArchiveRotationPath, SplitsAtTheLastSeparatorOfEitherKind) {
    const struct {
        const char* path;
        const char* directory;
        const char* name;
        const char* base;
    } cases[] = {
        {"C:\\Kiv\\LOG\\KivAgent.log", "C:\\Kiv\\LOG", "KivAgent.log", "KivAgent"},
        {"/opt/kiv//LOG/KivAgent.log//", "/opt/kiv//LOG", "KivAgent.log", "KivAgent"},
        {"/opt\\kiv/LOG\\x.y.log", "/opt\\kiv/LOG", "x.y.log", "x.y"},
        {"/opt/kiv/noext", "/opt/kiv", "noext", ""},
    };
    // Backslash and slash both separate; trailing separators are dropped, doubled ones inside the
    // directory kept, and the base name loses the text from the last dot, empty when there is no
    // dot.
    for (const auto& c : cases) {
        CArchiveLogFilesRotation rotation;
        rotation.SetLogFilePath(c.path);
        EXPECT_EQ(rotation.GetLogDirectory(), c.directory) << c.path;
        EXPECT_EQ(rotation.GetLogFileName(), c.name) << c.path;
        EXPECT_EQ(rotation.GetBaseName(), c.base) << c.path;
        EXPECT_EQ(rotation.GetLastError(), "") << c.path;
    }
}

TEST(ArchiveRotationFailures, EachFailureLeavesItsText) {
    TempDir dir;
    const std::string log = dir.file("a.log");
    WriteFile(log, "content");
    CArchiveLogFilesRotation rotation;
    rotation.SetLogFilePath(log);
    rotation.SetMaxArchiveNum(5);
    rotation.SetArchiveSubDir("ts_logs");
    // Prepare returns 1 here with the type still unset; that omission shows only when a file is
    // archived.
    ASSERT_EQ(rotation.Prepare(), 1);

    // Type left unset.
    EXPECT_EQ(rotation.ArchiveFile(log), 0);
    EXPECT_EQ(rotation.GetLastError(), "Not specified archive type, or unknown type");

    rotation.SetArchiveType(CArchiveLogFilesRotation::kArchiveTypeGzip);
    // The archive name comes from the file's times, so a missing file cannot be named.
    EXPECT_EQ(rotation.ArchiveFile(dir.file("absent.log")), 0);
    EXPECT_EQ(rotation.GetLastError(),
              "Failed to generate archive file name for " + dir.file("absent.log"));

    // A directory in the archive's place cannot be replaced or written.
    const std::string archive = dir.file("ts_logs/" + ExpectedArchiveName("a", log));
    fs::create_directory(archive);
    EXPECT_EQ(rotation.ArchiveFile(log), 0);
    EXPECT_EQ(rotation.GetLastError(), "Failed to archive file " + archive);
    EXPECT_TRUE(fs::is_directory(archive));

    fs::remove(archive);
    // Once the directory is gone the same call succeeds and the archive holds the log's text.
    EXPECT_EQ(rotation.ArchiveFile(log), 1);
    EXPECT_EQ(Gunzip(archive), "content");
}

TEST(ZLibArchive, PlainCopyAndGzipOfTheSameBytes) {
    TempDir dir;
    std::string data;
    for (int i = 0; i < 3000; ++i) {
        data += static_cast<char>(i * 31 % 251);  // crosses several 512-byte pieces
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());

    CZLibArchive plain;
    // CZLibArchive stores the bytes unchanged, so the file equals the input.
    EXPECT_EQ(plain.Archive(bytes, data.size(), dir.file("plain")), 1);
    EXPECT_EQ(ReadFile(dir.file("plain")), data);

    CGZibArchive gzip;
    EXPECT_EQ(gzip.Archive(bytes, data.size(), dir.file("data.gz")), 1);
    EXPECT_EQ(Gunzip(dir.file("data.gz")), data);
    // Zero bytes still make a valid gzip file that reads back as empty.
    EXPECT_EQ(gzip.Archive(bytes, 0, dir.file("empty.gz")), 1);
    EXPECT_EQ(Gunzip(dir.file("empty.gz")), "");

    // Neither class creates a missing parent directory; both return 0.
    EXPECT_EQ(plain.Archive(bytes, data.size(), dir.file("missing/plain")), 0);
    EXPECT_EQ(gzip.Archive(bytes, data.size(), dir.file("missing/data.gz")), 0);
}

}  // namespace
