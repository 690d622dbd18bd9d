#pragma once
// Reads of "DAZaver.ini" shared by the pages.
#include <cstdint>
#include <string>

class ToolIni {
  public:
    // A string value read through a 260-character buffer, as the pages do.
    static std::u16string ReadString(const std::u16string& file, const char16_t* section,
                                     const char16_t* key);
    // A count key of indexed entries (default 0). A damaged count above kMaxEntries is cut
    // there with a WARNING, so it cannot keep a page reading billions of missing keys.
    static constexpr int kMaxEntries = 65536;
    static int ReadCount(const std::u16string& file, const char16_t* section, const char16_t* key);
    // "<stem><index>".
    static std::u16string IndexedKey(const char16_t* stem, int index);
};
