/*
 * Tests the process white list: reading it from an INI file whose [Process] section holds
 * ProcessNum and numbered ProcessN keys, matching a path against it, and locating the file in the
 * system directory. Read and WriteIni wrap the setup so each test can write a small file into a
 * temporary directory and read it back as UTF-16 paths.
 */
#include "common/provider/WhiteList.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/Text.h"
#include "tests/support/TempDir.h"

namespace {

// Drops the count the file claims, for tests that only check the returned entries.
std::vector<std::u16string> Read(const std::u16string& path) {
    uint32_t listed = 0;
    return ReadWhiteList(path, listed);
}

std::u16string WriteIni(const testsupport::TempDir& dir, const std::string& text) {
    const std::string path = dir.file("SysProc.ini");
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before its path is returned and read.
    std::ofstream(path) << text;
    return platform::FromUtf8(path);
}

TEST(WhiteList, ReadsTheCountedEntriesAndSkipsEmptyOnes) {
    testsupport::TempDir dir;
    const auto path = WriteIni(dir,
                               "[Process]\nProcessNum=3\nProcess0=/usr/bin/backup\nProcess1=\n"
                               "Process2=/opt/App/Sync Tool\nProcess3=/ignored/past/the/count\n");
    // Only Process0 to Process2 are read because ProcessNum is 3; the empty Process1 is dropped
    // and spaces inside a path are kept.
    EXPECT_EQ(Read(path), (std::vector<std::u16string>{u"/usr/bin/backup", u"/opt/App/Sync Tool"}));
}

TEST(WhiteList, MissingFileOrCountGivesNoEntries) {
    testsupport::TempDir dir;
    EXPECT_TRUE(Read(platform::FromUtf8(dir.file("absent.ini"))).empty());
    // Entries without a ProcessNum key are not read, and a negative count yields nothing.
    EXPECT_TRUE(Read(WriteIni(dir, "[Process]\nProcess0=/usr/bin/x\n")).empty());
    EXPECT_TRUE(Read(WriteIni(dir, "[Process]\nProcessNum=-4\n")).empty());
}

TEST(WhiteList, ADamagedCountIsCutAndSaidSo) {
    testsupport::TempDir dir;
    uint32_t listed = 0;
    const auto list = ReadWhiteList(
        WriteIni(dir, "[Process]\nProcessNum=99999999\nProcess0=/usr/bin/x\n"), listed);
    // listed reports the count as written, even though only the one entry present is returned.
    EXPECT_EQ(listed, 99999999u);
    EXPECT_EQ(list, std::vector<std::u16string>{u"/usr/bin/x"});
}

TEST(WhiteList, MatchIgnoresLetterCaseButNotOtherDifferences) {
    const std::vector<std::u16string> list = {u"/opt/App/Sync Tool", u"/usr/bin/backup"};
    EXPECT_TRUE(IsWhiteListed(u"/OPT/app/sync tool", list));
    EXPECT_TRUE(IsWhiteListed(u"/usr/bin/backup", list));
    EXPECT_FALSE(IsWhiteListed(u"/usr/bin/backup2", list));
    // A directory prefix of a listed path does not match; the whole path must be equal apart from
    // letter case.
    EXPECT_FALSE(IsWhiteListed(u"/usr/bin", list));
    EXPECT_FALSE(IsWhiteListed(u"", list));
}

TEST(WhiteList, LivesInTheSystemDirectory) {
    testsupport::TempDir dir;
    setenv("KIV_SYSTEM_DIR", dir.path().c_str(), 1);
    // KIV_SYSTEM_DIR redirects the system directory, and the list is expected at SysProc.ini
    // inside it.
    EXPECT_EQ(WhiteListPath(), platform::FromUtf8(dir.file("SysProc.ini")));
    unsetenv("KIV_SYSTEM_DIR");
}

}  // namespace
