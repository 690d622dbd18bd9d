#pragma once
// kivbox's event lines on stdout and its error lines on stderr, each written whole and flushed
// at once so that a test or a pipe sees every event as it happens.
#include <string>
#include <string_view>

namespace kivbox {

// One event line on stdout; a line feed is added.
void PrintEvent(std::string_view line);
// "kivbox: <message>" on stderr.
void PrintError(std::string_view message);
// Text on stderr as it stands (usage, command list).
void PrintErrorText(std::string_view text);
// Text on stdout as it stands (--help).
void PrintText(std::string_view text);

// `text` as one printable line: control characters and DEL as \xHH, the backslash doubled;
// other bytes (UTF-8 names) as they are.
std::string EscapeForDisplay(std::string_view text);

}  // namespace kivbox
