// Dump file names and the calendar arithmetic that formats them inside a fatal handler.
#include <gtest/gtest.h>

#include <string>

#include "common/crash/DumpFileName.h"
#include "platform/Time.h"

namespace {

// Unix seconds for 2014-03-07 16:05:09 UTC, the time the expected name below shows with a zero
// offset.
constexpr int64_t k2014_03_07_16_05_09 = 1394208309;

TEST(CrashDumpFileNameTest, FormatsDirectoryProgramVersionAndTime) {
    CDumpFileName name;
    ASSERT_TRUE(name.SetPrefix("/opt/kiv/", "KivAgent.exe", "1234"));
    name.SetUtcOffset(0);
    // The path is the prefix directory and program joined directly, a dash, the version, a dash,
    // the shifted time as YYYY.MM.DD-HH.MM.SS, then .dmp.
    const char* path = name.Format(k2014_03_07_16_05_09);
    ASSERT_NE(path, nullptr);
    EXPECT_STREQ(path, "/opt/kiv/KivAgent.exe-1234-2014.03.07-16.05.09.dmp");
    // The buffer is reused: a later crash gets its own time.
    EXPECT_STREQ(name.Format(k2014_03_07_16_05_09 + 3600 * 24 * 300 + 1),
                 "/opt/kiv/KivAgent.exe-1234-2015.01.01-16.05.10.dmp");
}

TEST(CrashDumpFileNameTest, AppliesTheUtcOffsetAcrossDayAndYear) {
    CDumpFileName name;
    ASSERT_TRUE(name.SetPrefix("/d/", "p", "v"));
    // 2015-01-01 02:00Z minus five hours crosses back over both the day and the year, to 21:00 on
    // 2014-12-31.
    name.SetUtcOffset(-5 * 3600);
    EXPECT_STREQ(name.Format(1420077600), "/d/p-v-2014.12.31-21.00.00.dmp");  // 2015-01-01 02:00Z
    // A half-hour offset: 23:59:59 on the leap day 2000-02-29 plus 9:30 lands at 09:29:59 on March
    // 1, so February 2000 must count 29 days.
    name.SetUtcOffset(9 * 3600 + 30 * 60);
    EXPECT_STREQ(name.Format(951868800 - 1),
                 "/d/p-v-2000.03.01-09.29.59.dmp");  // 2000-02-29 23:59:59Z
}

TEST(CrashDumpFileNameTest, TakesTheLocalOffsetOfThisHost) {
    CDumpFileName name;
    ASSERT_TRUE(name.SetPrefix("", "p", "v"));
    // RefreshUtcOffset takes the host's current offset, so the expected text is built from the
    // platform's own local conversion of the same second.
    name.RefreshUtcOffset();
    int64_t now = platform::CurrentUnixTime();
    platform::SystemTime local = platform::UnixTimeToLocal(now);
    char expected[64];
    std::snprintf(expected, sizeof expected, "p-v-%04d.%02d.%02d-%02d.%02d.%02d.dmp", local.year,
                  local.month, local.day, local.hour, local.minute, local.second);
    EXPECT_STREQ(name.Format(now), expected);
}

TEST(CrashDumpFileNameTest, RefusesAPrefixThatCannotFit) {
    CDumpFileName name;
    std::string directory(CDumpFileName::kMaxPath, 'd');
    EXPECT_FALSE(name.SetPrefix(directory, "p", "v"));
    // The suffix p-v- (4 characters), the 19-character time and .dmp (4) add 27, so this directory
    // gives a name of exactly kMaxPath characters, while the full-length directory above left no
    // room at all.
    directory.resize(CDumpFileName::kMaxPath - 24 - 3);
    EXPECT_TRUE(name.SetPrefix(directory, "p", "v"));
    const char* path = name.Format(0);
    ASSERT_NE(path, nullptr);
    EXPECT_EQ(std::string(path).size(), CDumpFileName::kMaxPath);
}

TEST(CrashDumpFileNameTest, CalendarMatchesTheSystemOverCenturies) {
    // Every 61st day plus an odd second from 1901 to 2099: leap years and century rules.
    for (int64_t t = -2177452800; t < 4102444800; t += 61 * 86400 + 3607) {
        platform::SystemTime expected = platform::UnixTimeToUtc(t);
        platform::SystemTime actual = CivilFromUnixTime(t);
        ASSERT_EQ(actual.year, expected.year) << t;
        ASSERT_EQ(actual.month, expected.month) << t;
        ASSERT_EQ(actual.day, expected.day) << t;
        ASSERT_EQ(actual.hour, expected.hour) << t;
        ASSERT_EQ(actual.minute, expected.minute) << t;
        ASSERT_EQ(actual.second, expected.second) << t;
        // Converting the civil fields back must give the same second, so both directions agree
        // over the whole range.
        ASSERT_EQ(UnixTimeFromCivil(actual), t);
    }
}

}  // namespace
