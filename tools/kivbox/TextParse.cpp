/*
 * Parses command-line and stdin text strictly: each number parser requires that from_chars consume
 * the whole text. ParseUnsigned, ParseAddress and ParseEndpoint write their outputs only on
 * success. ParseEndpoint builds on the other two. SplitWords returns views into the caller's text,
 * so they stay valid only while that text lives.
 */
#include "tools/kivbox/TextParse.h"

#include <charconv>

#include "common/util/ByteOrder.h"
#include "platform/Net.h"

namespace kivbox {

namespace {

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

}  // namespace

bool ParseInt32(std::string_view text, int32_t& value) {
    if (text.empty() || text.front() == '+') {
        return false;
    }
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    // The check that ptr reaches end refuses trailing text, so "12x" fails where from_chars alone
    // would read 12.
    return ec == std::errc() && ptr == end;
}

bool ParseUnsigned(std::string_view text, uint32_t max, uint32_t& value) {
    if (text.empty() || text.front() == '-' || text.front() == '+') {
        return false;
    }
    const char* end = text.data() + text.size();
    uint32_t parsed = 0;
    auto [ptr, ec] = std::from_chars(text.data(), end, parsed);
    if (ec != std::errc() || ptr != end || parsed > max) {
        return false;
    }
    value = parsed;
    return true;
}

bool ParseAddress(std::string_view text, uint32_t& networkOrder) {
    if (text.empty()) {
        return false;
    }
    uint32_t address = platform::InetAddr(std::string(text).c_str());
    if (address == platform::kInaddrNone) {
        return false;
    }
    networkOrder = address;
    return true;
}

bool ParseEndpoint(std::string_view text, uint32_t& address, uint16_t& port) {
    size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) {
        return false;
    }
    uint32_t parsedAddress = 0;
    uint32_t parsedPort = 0;
    if (!ParseAddress(text.substr(0, colon), parsedAddress) ||
        !ParseUnsigned(text.substr(colon + 1), 0xFFFF, parsedPort)) {
        return false;
    }
    address = parsedAddress;
    port = HostToNet16(static_cast<uint16_t>(parsedPort));
    return true;
}

std::vector<std::string_view> SplitWords(std::string_view line) {
    std::vector<std::string_view> words;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && IsBlank(line[i])) {
            ++i;
        }
        size_t start = i;
        while (i < line.size() && !IsBlank(line[i])) {
            ++i;
        }
        // Skips the empty run left by trailing blanks, so "  a  b  " yields exactly two words.
        if (i > start) {
            words.push_back(line.substr(start, i - start));
        }
    }
    return words;
}

}  // namespace kivbox
