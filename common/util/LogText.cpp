#include "common/util/LogText.h"

std::string LogText(std::string_view text, size_t maxLength) {
    const bool cut = text.size() > maxLength;
    std::string safe(cut ? text.substr(0, maxLength) : text);
    for (char& c : safe) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            c = '?';
        }
    }
    if (cut) {
        safe += "...";
    }
    return safe;
}
