/*
 * Converts 32- and 16-bit values between network (big-endian) and host order, choosing at compile
 * time from std::endian. Each swap is its own inverse, so the HostToNet forms simply call the
 * NetToHost ones.
 */
#pragma once
// Network/host byte order without OS headers.
#include <bit>
#include <cstdint>

constexpr uint32_t NetToHost32(uint32_t value) {
    if constexpr (std::endian::native == std::endian::little) {
        return ((value & 0xFFu) << 24) | ((value & 0xFF00u) << 8) | ((value >> 8) & 0xFF00u) |
               (value >> 24);
    }
    return value;
}
constexpr uint32_t HostToNet32(uint32_t value) {
    return NetToHost32(value);
}

constexpr uint16_t NetToHost16(uint16_t value) {
    if constexpr (std::endian::native == std::endian::little) {
        return static_cast<uint16_t>((value << 8) | (value >> 8));
    }
    return value;
}
constexpr uint16_t HostToNet16(uint16_t value) {
    return NetToHost16(value);
}
