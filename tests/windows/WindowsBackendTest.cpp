// Facts of the Windows backend that the shared unit tests cannot show: profile files written by
// earlier Windows tools, the version resource, and the Windows shapes of the platform types.
#include <gtest/gtest.h>

#include <string>

#include "common/util/FileVersion.h"
#include "platform/Module.h"
#include "platform/ProfileFile.h"
#include "platform/Socket.h"
#include "platform/Text.h"
#include "tests/support/TempDir.h"

namespace {

std::string Utf16File(std::u16string_view text) {
    std::string bytes("\xFF\xFE", 2);
    for (char16_t unit : text) {
        bytes.push_back(static_cast<char>(unit & 0xFF));
        bytes.push_back(static_cast<char>(unit >> 8));
    }
    return bytes;
}

TEST(WindowsProfileFile, ReadsAndKeepsAUtf16File) {
    testsupport::TempDir dir;
    const std::string path = dir.file("DAZaver.ini");
    testsupport::WriteFile(path, Utf16File(u"[Backend]\r\nPath0=C:\\Programme\\Zähler.exe\r\n"));
    const std::u16string file = platform::FromUtf8(path);

    EXPECT_EQ(platform::GetProfileString(file, u"Backend", u"Path0"), u"C:\\Programme\\Zähler.exe");
    ASSERT_TRUE(
        platform::WritePrivateProfileStringW(u"Backend", u"ProcessNum", u"1", file.c_str()));
    EXPECT_EQ(testsupport::ReadFile(path),
              Utf16File(u"[Backend]\r\nPath0=C:\\Programme\\Zähler.exe\r\nProcessNum=1\r\n"));
}

TEST(WindowsProfileFile, ReadsAFileInTheSystemCodePage) {
    testsupport::TempDir dir;
    const std::string path = dir.file("DAZaver.ini");
    // Not UTF-8: a byte above 0x7F alone, as the profile functions write a plain file.
    const std::string value = "C:\\Z\xE4hler.exe";
    testsupport::WriteFile(path, "[Backend]\r\nPath0=" + value + "\r\n");
    std::u16string expected;
    ASSERT_TRUE(platform::AnsiToWide(value, expected, nullptr));

    const std::u16string file = platform::FromUtf8(path);
    EXPECT_EQ(platform::GetProfileString(file, u"Backend", u"Path0"), expected);
    ASSERT_TRUE(
        platform::WritePrivateProfileStringW(u"Backend", u"ProcessNum", u"1", file.c_str()));
    EXPECT_EQ(platform::GetProfileString(file, u"Backend", u"Path0"), expected);
}

TEST(WindowsProgramFiles, CarryTheirVersionResource) {
    // The test program sits in test-bin, the deliverables in bin beside it.
    const std::u16string program = platform::GetModuleDirectory() + u"..\\bin\\kivconfig.exe";
    EXPECT_EQ(FileVersion::GetFileVersion(program), u"1.0.0.1");
    EXPECT_EQ(FileVersion::GetFileVersion(platform::GetModuleFileName()), u"");
}

TEST(WindowsPlatformTypes, HaveTheirWindowsShapes) {
    EXPECT_EQ(sizeof(platform::SOCKET), sizeof(void*));
    EXPECT_EQ(platform::INVALID_SOCKET, ~platform::SOCKET{0});
    EXPECT_EQ(platform::kPathSeparator, u'\\');
    const struct {
        const char* path;
        bool full;
    } cases[] = {{"C:\\Program Files\\x.exe", true},
                 {"c:/x.exe", true},
                 {"\\\\server\\share\\x.exe", true},
                 {"C:x.exe", false},
                 {"\\x.exe", false},
                 {"x.exe", false},
                 {"", false}};
    for (const auto& c : cases) {
        EXPECT_EQ(platform::IsFullPath(c.path), c.full) << c.path;
    }
}

}  // namespace
