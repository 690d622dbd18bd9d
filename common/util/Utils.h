#pragma once
// Character-set conversions between UTF-16 wide text, the narrow system code page ("ANSI")
// and UTF-8.
#include <cstdint>
#include <string>
#include <string_view>

// Narrow-from-wide into a caller's buffer: 1 on success; a null input counts as success;
// fails when the converted text with its terminator does not fit in `size` bytes.
int WideToNarrow(const char16_t* wide, char* out, uint32_t size);
// Wide-from-narrow into a zero-filled buffer of `count` characters; same rules.
int NarrowToWide(const char* narrow, char16_t* out, uint32_t count);

// String forms: an empty string on failure.
std::string WideToNarrow(std::u16string_view wide);
std::u16string NarrowToWide(std::string_view narrow);

class CUtils {
  public:
    static std::string WCharToUTF8(std::u16string_view wide);
    static std::string UTF8ToANSI(std::string_view utf8);
    static std::string ASNIToUTF8(std::string_view ansi);
};
