/*
 * Compares UTF-16 text without regard to case by folding capitals to small letters in a few fixed
 * ranges, and converts decimals to and from wide text. Letters outside ASCII, Latin-1, basic Greek
 * and Cyrillic compare only as exact code units.
 */
#include "common/util/WideString.h"

char16_t FoldCase(char16_t c) {
    if (c < 0x80) {
        return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c;
    }
    // These capitals sit 32 below their small forms. The ranges are U+00C0 to U+00DE without the
    // multiplication sign U+00D7, U+0391 to U+03AB without the unassigned U+03A2, and U+0410 to
    // U+042F.
    if ((c >= 0x00C0 && c <= 0x00DE && c != 0x00D7) ||  // Latin-1 capitals
        (c >= 0x0391 && c <= 0x03AB && c != 0x03A2) ||  // Greek capitals
        (c >= 0x0410 && c <= 0x042F)) {                 // Cyrillic А-Я
        return static_cast<char16_t>(c + 32);
    }
    // U+0400 to U+040F map 80 higher, to U+0450 to U+045F.
    if (c >= 0x0400 && c <= 0x040F) {  // Cyrillic Ѐ-Џ
        return static_cast<char16_t>(c + 80);
    }
    return c;
}

bool EqualsIgnoreCase(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        // Equal code units skip folding; otherwise both sides are folded before comparing.
        if (a[i] != b[i] && FoldCase(a[i]) != FoldCase(b[i])) {
            return false;
        }
    }
    return true;
}

std::u16string FoldCase(std::u16string_view text) {
    std::u16string folded(text);
    for (char16_t& c : folded) {
        c = FoldCase(c);
    }
    return folded;
}

std::u16string ToWideDecimal(long long value) {
    std::string text = std::to_string(value);
    // Digits and '-' are ASCII, so widening each char gives the same text in UTF-16.
    return std::u16string(text.begin(), text.end());
}

long long ParseWideDecimal(std::u16string_view text) {
    size_t pos = 0;
    while (pos < text.size() && (text[pos] == u' ' || text[pos] == u'\t')) {
        ++pos;
    }
    bool negative = false;
    if (pos < text.size() && (text[pos] == u'-' || text[pos] == u'+')) {
        negative = text[pos] == u'-';
        ++pos;
    }
    long long value = 0;
    for (; pos < text.size() && text[pos] >= u'0' && text[pos] <= u'9'; ++pos) {
        // Digits stop accumulating once the value reaches 2^40. Later digits are read but ignored,
        // so a very long number gives a value below 2^44 instead of overflowing.
        if (value < (1LL << 40)) {
            value = value * 10 + (text[pos] - u'0');
        }
    }
    return negative ? -value : value;
}
