#pragma once
// Character-set conversions. Wide text is UTF-16 on every OS; the narrow "ANSI" text is the
// system code page on Windows and the locale's charset on POSIX (UTF-8 in practice).
#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

// Each returns false and leaves a system error code in *error on failure.
bool WideToAnsi(std::u16string_view in, std::string& out, uint32_t* error);
bool AnsiToWide(std::string_view in, std::u16string& out, uint32_t* error);
bool WideToUtf8(std::u16string_view in, std::string& out, uint32_t* error);
bool Utf8ToWide(std::string_view in, std::u16string& out, uint32_t* error);

// Lossless helpers for code that needs no error: invalid input becomes U+FFFD / '?'.
std::string ToUtf8(std::u16string_view in);
std::u16string FromUtf8(std::string_view in);

}  // namespace platform
