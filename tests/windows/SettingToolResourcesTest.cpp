// KivSettingTool.exe's resources and its picture files: the string table carries the settings
// tool's texts, the dialogs the ids and captions the code and the tabs rely on, and the PNG
// writer produces files a decoder reads back.
#include "setting_tool/win32/WindowsUi.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "platform/Module.h"
#include "setting_tool/core/ToolStrings.h"
#include "setting_tool/win32/PngFile.h"
#include "setting_tool/win32/ResourceIds.h"

namespace {

// A resource type for the W calls (the SDK spells the ordinals for the A ones).
LPCWSTR Type(LPSTR ordinal) {
    return reinterpret_cast<LPCWSTR>(ordinal);
}

class SettingToolProgram : public ::testing::Test {
  protected:
    void SetUp() override {
        // The test program sits in test-bin, the deliverables in bin beside it.
        const std::wstring path =
            WideText(platform::GetModuleDirectory() + u"..\\bin\\KivSettingTool.exe");
        module_ = ::LoadLibraryExW(path.c_str(), nullptr,
                                   LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
        ASSERT_NE(module_, nullptr);
    }
    void TearDown() override {
        if (module_ != nullptr) {
            ::FreeLibrary(module_);
        }
    }

    std::wstring String(UINT id) const {
        const wchar_t* text = nullptr;
        const int length = ::LoadStringW(module_, id, reinterpret_cast<LPWSTR>(&text), 0);
        return length > 0 ? std::wstring(text, static_cast<size_t>(length)) : std::wstring();
    }

    // The caption of a dialog template (DLGTEMPLATEEX: after the menu and class, both empty
    // or ordinals in these templates).
    std::wstring Caption(int templateId) const {
        const HRSRC found = ::FindResourceW(module_, MAKEINTRESOURCEW(templateId), Type(RT_DIALOG));
        if (found == nullptr) {
            return {};
        }
        const auto* words =
            static_cast<const WORD*>(::LockResource(::LoadResource(module_, found)));
        if (words == nullptr || words[1] != 0xFFFF) {
            return {};
        }
        const WORD* at = words + 13;  // dlgVer .. cy: 2 + 2 + 4 + 4 + 4 + 2 + 4 * 2 bytes
        for (int field = 0; field < 2; ++field) {  // menu, class
            at += *at == 0xFFFF ? 2 : *at == 0 ? 1 : 0;
        }
        return reinterpret_cast<const wchar_t*>(at);
    }

    HMODULE module_ = nullptr;
};

TEST_F(SettingToolProgram, StringTableHoldsTheToolsTexts) {
    for (UINT id = 100; id < 150; ++id) {
        EXPECT_EQ(String(id), WideText(LoadToolString(id))) << "string " << id;
    }
    EXPECT_EQ(String(IDS_NOTIFY_FAILED), L"Notify Kiv Agent to update failed.\n");
}

TEST_F(SettingToolProgram, TemplatesCarryTheTabLabelsAndCaptions) {
    EXPECT_EQ(Caption(IDD_KIVSETTINGTOOL_DIALOG), L"Kiv Agent Settings");
    EXPECT_EQ(Caption(IDD_ABOUTBOX), L"About KivSettingTool");
    EXPECT_EQ(Caption(IDD_IPEXCEPLIST), L"Destination Exception List");
    EXPECT_EQ(Caption(IDD_BACKEND_SERVICE), L"Backend-Service");
    EXPECT_EQ(Caption(IDD_DIAGNOSTIC), L"Diagnostic Log Level");
    EXPECT_NE(::FindResourceW(module_, MAKEINTRESOURCEW(IDR_MAINFRAME), Type(RT_GROUP_ICON)),
              nullptr);
    EXPECT_NE(::FindResourceW(module_, MAKEINTRESOURCEW(1), Type(RT_MANIFEST)), nullptr);
}

uint32_t BigEndian(const std::string& bytes, size_t at) {
    uint32_t value = 0;
    for (size_t i = 0; i < 4; ++i) {
        value = (value << 8) | static_cast<uint8_t>(bytes[at + i]);
    }
    return value;
}

struct Chunk {
    std::string type;
    std::string data;
};

// The chunks of a PNG file, each checked against its CRC.
std::vector<Chunk> ReadChunks(const std::string& png) {
    std::vector<Chunk> chunks;
    size_t at = 8;
    while (at + 12 <= png.size()) {
        const uint32_t length = BigEndian(png, at);
        if (at + 12 + length > png.size()) {
            ADD_FAILURE() << "chunk runs past the end";
            break;
        }
        const std::string typed = png.substr(at + 4, 4 + length);
        const uLong crc =
            ::crc32(::crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(typed.data()),
                    static_cast<uInt>(typed.size()));
        EXPECT_EQ(BigEndian(png, at + 8 + length), static_cast<uint32_t>(crc));
        chunks.push_back({typed.substr(0, 4), typed.substr(4)});
        at += 12 + length;
    }
    EXPECT_EQ(at, png.size());
    return chunks;
}

TEST(PngFile, RgbPictureReadsBack) {
    // Two rows of three pixels.
    const std::vector<uint8_t> rgb = {255, 0, 0, 0,  255, 0,  0,  0,  255,
                                      1,   2, 3, 40, 50,  60, 70, 80, 90};
    const std::string png = EncodePngRgb(3, 2, rgb);
    ASSERT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    const std::vector<Chunk> chunks = ReadChunks(png);
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ(chunks[0].type, "IHDR");
    EXPECT_EQ(chunks[0].data, std::string("\0\0\0\x03\0\0\0\x02\x08\x02\0\0\0", 13));
    EXPECT_EQ(chunks[1].type, "IDAT");
    EXPECT_EQ(chunks[2].type, "IEND");
    EXPECT_TRUE(chunks[2].data.empty());

    std::string raw(2 * (1 + 9), '\x7F');
    uLongf rawSize = static_cast<uLongf>(raw.size());
    ASSERT_EQ(::uncompress(reinterpret_cast<Bytef*>(raw.data()), &rawSize,
                           reinterpret_cast<const Bytef*>(chunks[1].data.data()),
                           static_cast<uLong>(chunks[1].data.size())),
              Z_OK);
    ASSERT_EQ(rawSize, raw.size());
    for (size_t row = 0; row < 2; ++row) {
        EXPECT_EQ(raw[row * 10], '\0');  // filter "none"
        EXPECT_EQ(raw.substr(row * 10 + 1, 9),
                  std::string(reinterpret_cast<const char*>(rgb.data()) + row * 9, 9));
    }
}

TEST(PngFile, RefusesPixelsThatDoNotFitTheSize) {
    EXPECT_TRUE(EncodePngRgb(2, 2, std::vector<uint8_t>(11)).empty());
    EXPECT_TRUE(EncodePngRgb(0, 0, {}).empty());
    EXPECT_TRUE(EncodePngRgb(20000, 1, std::vector<uint8_t>(60000)).empty());
}

}  // namespace
