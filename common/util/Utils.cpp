/*
 * Converts text between UTF-16, the narrow system code page and UTF-8 through the platform layer.
 * Conversions between ANSI and UTF-8 go by way of UTF-16. The buffer forms return 1 or 0, the
 * string forms return empty text on failure, and the CUtils forms also log the platform's error
 * code.
 */
#include "common/util/Utils.h"

#include <algorithm>

#include "common/log/Log.h"
#include "platform/Text.h"

int WideToNarrow(const char16_t* wide, char* out, uint32_t size) {
    // A null source counts as success and leaves `out` untouched, unlike NarrowToWide, which
    // clears its buffer first.
    if (wide == nullptr) {
        return 1;
    }
    std::string narrow;
    // The ">= size" test keeps room for the terminator. With size 8, seven bytes fit and eight
    // fail, and nothing is written on failure.
    if (out == nullptr || !platform::WideToAnsi(wide, narrow, nullptr) || narrow.size() >= size) {
        return 0;
    }
    std::copy(narrow.begin(), narrow.end(), out);
    out[narrow.size()] = '\0';
    return 1;
}

int NarrowToWide(const char* narrow, char16_t* out, uint32_t count) {
    if (out != nullptr) {
        // The buffer is zeroed first, so it holds an empty string after every failure. The copy
        // below needs no terminator because the size check always leaves at least one zero at the
        // end.
        std::fill(out, out + count, u'\0');
    }
    if (narrow == nullptr) {
        return 1;
    }
    std::u16string wide;
    if (out == nullptr || !platform::AnsiToWide(narrow, wide, nullptr) || wide.size() >= count) {
        return 0;
    }
    std::copy(wide.begin(), wide.end(), out);
    return 1;
}

std::string WideToNarrow(std::u16string_view wide) {
    std::string narrow;
    return platform::WideToAnsi(wide, narrow, nullptr) ? narrow : std::string();
}

std::u16string NarrowToWide(std::string_view narrow) {
    std::u16string wide;
    return platform::AnsiToWide(narrow, wide, nullptr) ? wide : std::u16string();
}

std::string CUtils::WCharToUTF8(std::u16string_view wide) {
    std::string utf8;
    uint32_t error = 0;
    if (!platform::WideToUtf8(wide, utf8, &error)) {
        printlog(LOG_ERROR, "[%s] WCharToUTF8 error. Error code is %d", "CUtils::WCharToUTF8",
                 static_cast<int>(error));
        return {};
    }
    return utf8;
}

std::string CUtils::UTF8ToANSI(std::string_view utf8) {
    std::u16string wide;
    std::string ansi;
    uint32_t error = 0;
    // Both steps share `error`, so the logged code is that of whichever step failed.
    if (!platform::Utf8ToWide(utf8, wide, &error) || !platform::WideToAnsi(wide, ansi, &error)) {
        printlog(LOG_ERROR, "[%s] UTF8ToANSI error. Error code is %d", "CUtils::UTF8ToANSI",
                 static_cast<int>(error));
        return {};
    }
    return ansi;
}

std::string CUtils::ASNIToUTF8(std::string_view ansi) {
    std::u16string wide;
    uint32_t error = 0;
    if (!platform::AnsiToWide(ansi, wide, &error)) {
        printlog(LOG_ERROR, "[%s] ASNIToUTF8 error. Error code is %d", "CUtils::ASNIToUTF8",
                 static_cast<int>(error));
        return {};
    }
    return WCharToUTF8(wide);
}
