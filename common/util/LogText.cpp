/*
 * Escapes control bytes for log output. LogLine first drops one trailing line ending so that a
 * received line does not log a visible "\n".
 */
#include "common/util/LogText.h"

std::string LogText(std::string_view text, size_t maxLength) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    // The cut is made on raw bytes before escaping, so the result can exceed maxLength. With
    // maxLength 4, the five bytes a, b, line feed, c, d become the eight characters ab\nc...
    const bool cut = text.size() > maxLength;
    const std::string_view shown = cut ? text.substr(0, maxLength) : text;
    std::string safe;
    safe.reserve(shown.size() + 3);
    for (const char c : shown) {
        const auto byte = static_cast<unsigned char>(c);
        // Bytes 0x80 and above pass through unchanged, so UTF-8 text stays readable.
        if (byte >= 0x20 && byte != 0x7F) {
            safe += c;
        } else if (c == '\n') {
            safe += "\\n";
        } else if (c == '\r') {
            safe += "\\r";
        } else if (c == '\t') {
            safe += "\\t";
        } else {
            safe += "\\x";
            safe += kHex[byte >> 4];
            safe += kHex[byte & 0xF];
        }
    }
    if (cut) {
        safe += "...";
    }
    return safe;
}

std::string LogLine(std::string_view text, size_t maxLength) {
    // Removes only one "\n" and then one "\r". So "x\r\n" becomes "x", while "x\n\n" still logs
    // one escaped "\n".
    if (!text.empty() && text.back() == '\n') {
        text.remove_suffix(1);
        if (!text.empty() && text.back() == '\r') {
            text.remove_suffix(1);
        }
    }
    return LogText(text, maxLength);
}
