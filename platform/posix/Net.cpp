/*
 * Wraps the C library's IPv4 text conversions: a null text gives kInaddrNone, and a failed
 * conversion gives an empty string.
 */
#include "platform/Net.h"

#include <arpa/inet.h>

namespace platform {

uint32_t InetAddr(const char* text) {
    return text == nullptr ? kInaddrNone : inet_addr(text);
}

std::string InetNtoa(uint32_t networkOrder) {
    char text[INET_ADDRSTRLEN];
    in_addr address{networkOrder};
    return inet_ntop(AF_INET, &address, text, sizeof text) != nullptr ? text : "";
}

}  // namespace platform
