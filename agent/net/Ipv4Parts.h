#pragma once
// The four numbers of an IPv4 address for the "'%d.%d.%d.%d'" fields of log lines.
#include <cstdint>

#include "common/util/ByteOrder.h"

struct Ipv4Parts {
    int a;
    int b;
    int c;
    int d;
};

// `networkOrder` as it travels on the wire: the first number is the most significant.
inline Ipv4Parts SplitIpv4(uint32_t networkOrder) {
    const uint32_t host = NetToHost32(networkOrder);
    return {static_cast<int>(host >> 24), static_cast<int>((host >> 16) & 0xFFu),
            static_cast<int>((host >> 8) & 0xFFu), static_cast<int>(host & 0xFFu)};
}
