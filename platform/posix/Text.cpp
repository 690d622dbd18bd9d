// POSIX narrow text is UTF-8: the locale charset of every supported host, and what file names,
// NSS and the box protocol carry in practice. A program that never calls setlocale would
// otherwise see ASCII, so the charset is fixed here instead of taken from nl_langinfo.
#include "platform/Text.h"

#include <cerrno>

namespace platform {

namespace {

// Put in place of each malformed unit by the lenient conversions.
constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point; returns false on malformed input.
bool DecodeUtf8(std::string_view in, size_t& pos, char32_t& cp) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(in[i]); };
    unsigned char lead = byte(pos);
    size_t length;
    if (lead < 0x80) {
        cp = lead;
        length = 1;
    } else if ((lead & 0xE0) == 0xC0) {
        cp = lead & 0x1F;
        length = 2;
    } else if ((lead & 0xF0) == 0xE0) {
        cp = lead & 0x0F;
        length = 3;
    } else if ((lead & 0xF8) == 0xF0) {
        cp = lead & 0x07;
        length = 4;
    } else {
        return false;
    }
    // On every failure pos is left unchanged; lenient callers step one byte past it, so each bad
    // byte yields exactly one U+FFFD.
    if (pos + length > in.size()) {
        return false;
    }
    for (size_t i = 1; i < length; ++i) {
        unsigned char next = byte(pos + i);
        if ((next & 0xC0) != 0x80) {
            return false;
        }
        cp = (cp << 6) | (next & 0x3F);
    }
    // Indexed by sequence length; a three-byte form decoding below 0x800, for example, is
    // overlong.
    static constexpr char32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMinimum[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        return false;  // overlong form, out of range or an encoded surrogate
    }
    pos += length;
    return true;
}

// Callers pass only decoded scalar values or kReplacement, so cp never exceeds 0x10FFFF and four
// bytes always suffice.
void AppendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// U+1F600 less 0x10000 is 0xF600, giving high unit 0xD800+0x3D = 0xD83D and low unit 0xDC00+0x200
// = 0xDE00.
void AppendUtf16(std::u16string& out, char32_t cp) {
    if (cp < 0x10000) {
        out.push_back(static_cast<char16_t>(cp));
    } else {
        cp -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    }
}

// Decodes one UTF-16 code point; returns false on an unpaired surrogate.
bool DecodeUtf16(std::u16string_view in, size_t& pos, char32_t& cp) {
    char16_t unit = in[pos];
    if (unit < 0xD800 || unit > 0xDFFF) {
        cp = unit;
        ++pos;
        return true;
    }
    // Rejects a lone low surrogate, a high surrogate at the end of input, or one not followed by a
    // low surrogate; pos is left unchanged.
    if (unit >= 0xDC00 || pos + 1 >= in.size() || in[pos + 1] < 0xDC00 || in[pos + 1] > 0xDFFF) {
        return false;
    }
    cp = 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (in[pos + 1] - 0xDC00);
    pos += 2;
    return true;
}

bool Utf16ToUtf8(std::u16string_view in, std::string& out, bool lenient) {
    out.clear();
    // One byte per unit is only a lower bound; longer output grows as needed.
    out.reserve(in.size());
    for (size_t pos = 0; pos < in.size();) {
        char32_t cp;
        if (!DecodeUtf16(in, pos, cp)) {
            if (!lenient) {
                return false;
            }
            cp = kReplacement;
            ++pos;
        }
        AppendUtf8(out, cp);
    }
    return true;
}

bool Utf8ToUtf16(std::string_view in, std::u16string& out, bool lenient) {
    out.clear();
    // A code point never needs more UTF-16 units than UTF-8 bytes, and a bad byte gives one unit,
    // so this reserve always suffices.
    out.reserve(in.size());
    for (size_t pos = 0; pos < in.size();) {
        char32_t cp;
        if (!DecodeUtf8(in, pos, cp)) {
            if (!lenient) {
                return false;
            }
            cp = kReplacement;
            ++pos;
        }
        AppendUtf16(out, cp);
    }
    return true;
}

// On a strict failure *error, when given, becomes EILSEQ, and out keeps the text converted before
// the bad unit.
bool Report(bool ok, uint32_t* error) {
    if (!ok && error != nullptr) {
        *error = EILSEQ;
    }
    return ok;
}

}  // namespace

// Narrow text is UTF-8 here, so the ANSI pair performs the same strict conversion as the UTF-8
// pair.
bool WideToAnsi(std::u16string_view in, std::string& out, uint32_t* error) {
    return Report(Utf16ToUtf8(in, out, false), error);
}

bool AnsiToWide(std::string_view in, std::u16string& out, uint32_t* error) {
    return Report(Utf8ToUtf16(in, out, false), error);
}

bool WideToUtf8(std::u16string_view in, std::string& out, uint32_t* error) {
    return Report(Utf16ToUtf8(in, out, false), error);
}

bool Utf8ToWide(std::string_view in, std::u16string& out, uint32_t* error) {
    return Report(Utf8ToUtf16(in, out, false), error);
}

// Lenient: never fails; each bad unit becomes U+FFFD.
std::string ToUtf8(std::u16string_view in) {
    std::string out;
    Utf16ToUtf8(in, out, true);
    return out;
}

std::u16string FromUtf8(std::string_view in) {
    std::u16string out;
    Utf8ToUtf16(in, out, true);
    return out;
}

}  // namespace platform
