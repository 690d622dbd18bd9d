/*
 * Formats kivbox's output. Event lines go to stdout and error lines to stderr. Each line is built
 * as one string and handed to a single write followed by a flush. EscapeForDisplay turns received
 * text into one printable line before it is embedded in an event.
 */
#include "tools/kivbox/Output.h"

#include <cstdio>

namespace kivbox {

namespace {

// A failed write to the output itself has nowhere to be reported.
void WriteWhole(std::FILE* stream, std::string_view text) {
    (void)std::fwrite(text.data(), 1, text.size(), stream);
    (void)std::fflush(stream);
}

}  // namespace

void PrintEvent(std::string_view line) {
    std::string out(line);
    out.push_back('\n');
    WriteWhole(stdout, out);
}

void PrintError(std::string_view message) {
    std::string out = "kivbox: ";
    out.append(message).push_back('\n');
    WriteWhole(stderr, out);
}

void PrintErrorText(std::string_view text) {
    WriteWhole(stderr, text);
}

void PrintText(std::string_view text) {
    WriteWhole(stdout, text);
}

std::string EscapeForDisplay(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        // The backslash is doubled so that the literal input text "\x1B" stays distinguishable
        // from an escaped ESC byte.
        if (c == '\\') {
            out += "\\\\";
        } else if (byte < 0x20 || byte == 0x7F) {
            out += "\\x";
            out.push_back(kHex[byte >> 4]);
            out.push_back(kHex[byte & 0xF]);
        } else {
            out.push_back(c);
        }
    }
    return out;
}

}  // namespace kivbox
