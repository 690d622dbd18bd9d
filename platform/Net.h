#pragma once
// Address text conversions with the Winsock semantics.
#include <cstdint>
#include <string>

namespace platform {

inline constexpr uint32_t kInaddrNone = 0xFFFFFFFFu;

// inet_addr: the address in network byte order, kInaddrNone for text that is not an address.
uint32_t InetAddr(const char* text);
// Dotted quad of an address in network byte order.
std::string InetNtoa(uint32_t networkOrder);

}  // namespace platform
