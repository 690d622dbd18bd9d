// Address text conversions over Winsock's own functions.
#include "platform/win32/WindowsApi.h"
// (WindowsApi.h first: it removes the SDK macros that clash with platform names)
#include "platform/Net.h"

namespace platform {

uint32_t InetAddr(const char* text) {
    return text == nullptr ? kInaddrNone : ::inet_addr(text);
}

std::string InetNtoa(uint32_t networkOrder) {
    char text[INET_ADDRSTRLEN];
    in_addr address{};
    address.s_addr = networkOrder;
    return ::inet_ntop(AF_INET, &address, text, sizeof text) != nullptr ? text : "";
}

}  // namespace platform
