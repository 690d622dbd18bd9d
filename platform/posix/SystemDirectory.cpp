// Also compiled into the loader, which must not depend on the C++ library: plain C calls only.
#include "platform/SystemDirectory.h"

#include <stdlib.h>
#include <string.h>

namespace platform {

namespace {

constexpr const char* kDefaultDirectory = "/etc/kiv";
constexpr const char* kOverrideVariable = "KIV_SYSTEM_DIR";

// The directory text and its length without trailing separators ("/" stays "/").
const char* Directory(size_t* length) {
    // secure_getenv returns null in a set-uid or otherwise privileged process, so the default is
    // used there.
    const char* text = secure_getenv(kOverrideVariable);
    if (text == nullptr || text[0] == '\0') {
        text = kDefaultDirectory;
    }
    size_t n = strlen(text);
    // Keeps at least one character: "/srv/x//" gives length 6, "/" stays length 1. The text isn't
    // changed, so callers copy only length bytes.
    while (n > 1 && text[n - 1] == '/') {
        --n;
    }
    *length = n;
    return text;
}

// Decodes one UTF-8 sequence at text[*pos]; malformed input gives U+FFFD for one byte.
char32_t NextCodePoint(const char* text, size_t length, size_t* pos) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(*pos);
    size_t count = 0;
    char32_t cp = 0;
    if (lead < 0x80) {
        *pos += 1;
        return lead;
    } else if ((lead & 0xE0) == 0xC0) {
        count = 1;
        cp = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        count = 2;
        cp = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        count = 3;
        cp = lead & 0x07;
    } else {
        *pos += 1;
        return 0xFFFD;
    }
    // The last continuation byte sits at *pos plus count, which must lie below length.
    if (*pos + count >= length) {  // truncated sequence
        *pos += 1;
        return 0xFFFD;
    }
    for (size_t i = 1; i <= count; ++i) {
        if ((byte(*pos + i) & 0xC0) != 0x80) {
            *pos += 1;
            return 0xFFFD;
        }
        cp = (cp << 6) | (byte(*pos + i) & 0x3F);
    }
    // Indexed by continuation count; a decoded value below its entry is an overlong form and
    // becomes U+FFFD.
    static constexpr char32_t kMinimum[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMinimum[count] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        *pos += 1;
        return 0xFFFD;
    }
    *pos += count + 1;
    return cp;
}

}  // namespace

// When buffer is null or too small this returns the size needed with the terminator, otherwise the
// copied length without it; callers tell the two apart by comparing with size.
size_t GetWindowsDirectoryUtf8(char* buffer, size_t size) {
    size_t length = 0;
    const char* text = Directory(&length);
    if (buffer == nullptr || size < length + 1) {
        return length + 1;
    }
    memcpy(buffer, text, length);
    buffer[length] = '\0';
    return length;
}

uint32_t GetWindowsDirectoryW(char16_t* buffer, uint32_t size) {
    size_t length = 0;
    const char* text = Directory(&length);
    size_t units = 0;
    for (size_t pos = 0; pos < length;) {
        // Counts UTF-16 units first: a code point above U+FFFF needs a surrogate pair, and each
        // malformed byte counts as one U+FFFD unit, as in the copying pass.
        units += NextCodePoint(text, length, &pos) > 0xFFFF ? 2 : 1;
    }
    // The count plus terminator must fit the 32-bit result; 0 signals that it doesn't.
    if (units + 1 > UINT32_MAX) {
        return 0;
    }
    if (buffer == nullptr || size < units + 1) {
        return static_cast<uint32_t>(units + 1);
    }
    size_t out = 0;
    for (size_t pos = 0; pos < length;) {
        char32_t cp = NextCodePoint(text, length, &pos);
        if (cp > 0xFFFF) {
            cp -= 0x10000;
            buffer[out++] = static_cast<char16_t>(0xD800 + (cp >> 10));
            buffer[out++] = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            buffer[out++] = static_cast<char16_t>(cp);
        }
    }
    buffer[out] = u'\0';
    return static_cast<uint32_t>(out);
}

}  // namespace platform
