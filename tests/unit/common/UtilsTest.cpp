/*
 * Checks the shared utility helpers through their outputs: system error text formatting,
 * conversion between UTF-16 and narrow UTF-8 strings in both string and fixed-buffer forms,
 * reading a program's version note, describing the host OS from an os-release file under a
 * redirected root, and the line shape of a CPU timer report. Each test stands alone. The OS test
 * sets KIV_HOST_ROOT only around the one call it affects and clears it before asserting, so a
 * failed assertion cannot leave it set for later tests.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>

#include "common/util/CpuTimer.h"
#include "common/util/FileVersion.h"
#include "common/util/SystemErrorText.h"
#include "common/util/Utils.h"
#include "tests/support/TempDir.h"

namespace {

TEST(SystemErrorText, CodeInBracketsThenTheSystemText) {
    EXPECT_EQ(GetSystemErrorText(ENOENT), "[2]No such file or directory");
    EXPECT_EQ(GetSystemErrorText(0), "[0]Success");
    // An unknown code still gets its bracketed number, just with no text after it.
    EXPECT_EQ(GetSystemErrorText(987654), "[987654]");
}

TEST(Conversions, RoundTripAndFailures) {
    // Mixes two-byte Latin letters, three-byte CJK characters and a character outside the basic
    // plane that needs a surrogate pair in UTF-16, so the round trip covers every UTF-8 sequence
    // length.
    const std::u16string wide = u"Gr\u00fc\u00dfe \u65e5\u672c \U0001F600";
    EXPECT_EQ(NarrowToWide(WideToNarrow(wide)), wide);
    EXPECT_EQ(WideToNarrow(u""), "");
    EXPECT_EQ(CUtils::WCharToUTF8(u"caf\u00e9"), "caf\xc3\xa9");
    // ASNIToUTF8 is expected to pass bytes that are already UTF-8 through unchanged.
    EXPECT_EQ(CUtils::ASNIToUTF8("caf\xc3\xa9"), "caf\xc3\xa9");
    // An unpaired surrogate and a broken UTF-8 sequence fail with an empty result.
    EXPECT_EQ(CUtils::WCharToUTF8(std::u16string(1, u'\xd800')), "");
    EXPECT_EQ(CUtils::UTF8ToANSI("\xc3"), "");

    char small[4];
    // The buffer form returns 1 on success and 0 on failure; three characters plus the terminator
    // exactly fill the four bytes.
    EXPECT_EQ(WideToNarrow(u"abc", small, sizeof small), 1);
    EXPECT_STREQ(small, "abc");
    EXPECT_EQ(WideToNarrow(u"abcd", small, sizeof small), 0);  // no room for the terminator
    // A null source is expected to report success rather than failure.
    EXPECT_EQ(WideToNarrow(static_cast<const char16_t*>(nullptr), small, sizeof small), 1);
    char16_t wideOut[3];
    EXPECT_EQ(NarrowToWide("ab", wideOut, 3), 1);
    EXPECT_EQ(std::u16string(wideOut), u"ab");
    // The size 3 counts char16_t units, so "abc" needs four with its terminator and fails just as
    // the narrow form does.
    EXPECT_EQ(NarrowToWide("abc", wideOut, 3), 0);
}

TEST(FileVersion, ReadsTheNoteOfAProgramAndNothingFromOtherFiles) {
    // KIV_TEST_BIN_DIR is a string literal pasted after the empty u"" literal, so the whole path
    // becomes one UTF-16 literal; the probe program there is expected to carry version 1.0.0.1.
    EXPECT_EQ(FileVersion::GetFileVersion(u"" KIV_TEST_BIN_DIR "/version_probe"), u"1.0.0.1");
    testsupport::TempDir dir;
    testsupport::WriteFile(dir.file("plain"), "not an executable");
    EXPECT_EQ(FileVersion::GetFileVersion(NarrowToWide(dir.file("plain"))), u"");
    EXPECT_EQ(FileVersion::GetFileVersion(u"/nonexistent/file"), u"");
}

TEST(FileVersion, DescribesTheOperatingSystemFromOsRelease) {
    testsupport::TempDir root;
    std::filesystem::create_directories(root.path() / "etc");
    testsupport::WriteFile(
        root.file("etc/os-release"),
        "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
    setenv("KIV_HOST_ROOT", root.path().c_str(), 1);
    std::u16string description;
    int result = FileVersion::GetOSVersionString(description);
    unsetenv("KIV_HOST_ROOT");
    ASSERT_EQ(result, 1);
    std::string text = WideToNarrow(description);
    // rfind with position 0 only matches at index 0, so this is a prefix test: the PRETTY_NAME
    // value first, then the kernel part.
    EXPECT_EQ(text.rfind("Debian GNU/Linux 12 (bookworm), kernel ", 0), 0u) << text;
    EXPECT_NE(text.find("-bit"), std::string::npos) << text;
}

TEST(CpuTimer, ReportHasTheFixedShape) {
    cputimer timer("IsBackendServiceApp");
    std::string line = timer.report();
    // The label given to the constructor starts the line; the finds below only check that the
    // wall, user and system pieces are present, not their values.
    EXPECT_EQ(line.rfind("IsBackendServiceApp: ", 0), 0u);
    EXPECT_NE(line.find("s wall, "), std::string::npos);
    EXPECT_NE(line.find("s user + "), std::string::npos);
    EXPECT_NE(line.find("s system = "), std::string::npos);
}

}  // namespace
