#pragma once
// Strict parsing of the numbers and addresses kivbox reads from its command line and stdin.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kivbox {

// Decimal text, optional leading "-", nothing else; false outside int32.
bool ParseInt32(std::string_view text, int32_t& value);
// Decimal digits only; false above `max`.
bool ParseUnsigned(std::string_view text, uint32_t max, uint32_t& value);
// An IPv4 address as inet_addr accepts it, in network byte order; 255.255.255.255 is refused
// because inet_addr cannot tell it from a failure.
bool ParseAddress(std::string_view text, uint32_t& networkOrder);
// "ADDR:PORT": the address and the port, both in network byte order.
bool ParseEndpoint(std::string_view text, uint32_t& address, uint16_t& port);
// The words of `line`, split at blanks and tabs.
std::vector<std::string_view> SplitWords(std::string_view line);

}  // namespace kivbox
