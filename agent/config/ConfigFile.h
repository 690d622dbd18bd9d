#pragma once
// Where the agent's configuration lives and how it reads it.
#include <cstdint>
#include <string>

// Full path of "DAZaver.ini" in the module directory.
std::u16string GetIniFilePath();

// A string value read through a 260-character buffer, as every configuration reader does.
std::u16string ReadIniString(const std::u16string& file, const char16_t* section,
                             const char16_t* key, const char16_t* deflt);
// A count key of indexed entries; a count above kMaxIndexedEntries is cut there with a WARNING,
// so a damaged file cannot keep a reader looping over billions of missing keys.
inline constexpr int kMaxIndexedEntries = 65536;
int ReadIniCount(const std::u16string& file, const char16_t* section, const char16_t* key);
// The indexed key "<stem><index>".
std::u16string IndexedKey(const char16_t* stem, int index);
