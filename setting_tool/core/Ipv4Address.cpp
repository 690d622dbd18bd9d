/*
 * Converts between octet arrays and dotted text and holds the address rules of the exception
 * dialog. ParseAddressText goes through the platform's inet_addr, so what it accepts and its
 * failure value follow that parser. ParseDottedQuad reads typed text itself and reports failure.
 * IsValidMask works on octets and a class that the caller gets from ClassOfAddress.
 */
#include "setting_tool/core/Ipv4Address.h"

#include <cstdio>

#include "common/util/ByteOrder.h"
#include "platform/Net.h"
#include "platform/Text.h"

std::u16string FormatAddress(const Ipv4Octets& octets) {
    char text[16];
    std::snprintf(text, sizeof text, "%d.%d.%d.%d", octets[0], octets[1], octets[2], octets[3]);
    return platform::FromUtf8(text);
}

Ipv4Octets ParseAddressText(std::u16string_view text) {
    const uint32_t host = NetToHost32(platform::InetAddr(platform::ToUtf8(text).c_str()));
    return {static_cast<uint8_t>(host >> 24), static_cast<uint8_t>(host >> 16),
            static_cast<uint8_t>(host >> 8), static_cast<uint8_t>(host)};
}

bool ParseDottedQuad(std::string_view text, Ipv4Octets& out) {
    Ipv4Octets octets{};
    size_t position = 0;
    for (size_t part = 0; part < 4; ++part) {
        if (part > 0) {
            if (position >= text.size() || text[position] != '.') {
                return false;
            }
            ++position;
        }
        unsigned value = 0;
        size_t digits = 0;
        // The digits < 4 bound lets a long digit run stop at four, so it fails as digits > 3
        // before value can overflow; "0256" reads four digits and is refused.
        while (position < text.size() && text[position] >= '0' && text[position] <= '9' &&
               digits < 4) {
            value = value * 10 + static_cast<unsigned>(text[position] - '0');
            ++position;
            ++digits;
        }
        if (digits == 0 || digits > 3 || value > 255) {
            return false;
        }
        octets[part] = static_cast<uint8_t>(value);
    }
    if (position != text.size()) {
        return false;
    }
    out = octets;
    return true;
}

bool IsValidHostAddress(const Ipv4Octets& address) {
    return address[0] >= 1 && address[0] <= 223 && address[3] != 0 && address[3] != 255;
}

AddressClass ClassOfAddress(const Ipv4Octets& address) {
    const uint8_t first = address[0];
    if (first >= 1 && first <= 126) {
        return AddressClass::A;
    }
    if (first >= 127 && first <= 191) {
        return AddressClass::B;
    }
    if (first >= 192 && first <= 223) {
        return AddressClass::C;
    }
    if (first >= 224 && first <= 239) {
        return AddressClass::D;
    }
    if (first >= 240 && first <= 254) {
        return AddressClass::E;
    }
    return AddressClass::None;
}

bool IsValidMask(AddressClass addressClass, const Ipv4Octets& mask) {
    if (addressClass != AddressClass::A && addressClass != AddressClass::B &&
        addressClass != AddressClass::C) {
        return false;
    }
    const uint32_t bits =
        (uint32_t{mask[0]} << 24) | (uint32_t{mask[1]} << 16) | (uint32_t{mask[2]} << 8) | mask[3];
    if (bits == 0 || bits == 0xFFFFFFFFu) {
        return false;
    }
    // Contiguous from the top: the inverted mask plus one is a power of two.
    const uint32_t hostBits = ~bits;
    if ((hostBits & (hostBits + 1)) != 0) {
        return false;
    }
    if (addressClass == AddressClass::B) {
        return mask[0] == 255;
    }
    if (addressClass == AddressClass::C) {
        return mask[0] == 255 && mask[1] == 255;
    }
    return true;
}
