#pragma once
// IPv4 addresses as the address fields hold them, and the checks of the exception dialog.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

using Ipv4Octets = std::array<uint8_t, 4>;  // most significant first: a.b.c.d

// An address field: empty (blank) or four octets; parts left empty in a partly filled field
// count as 0, as the address control reports them.
using AddressField = std::optional<Ipv4Octets>;

// "%d.%d.%d.%d".
std::u16string FormatAddress(const Ipv4Octets& octets);
// The octets of dotted text read with the standard parser (inet_addr): text that is not an
// address gives 255.255.255.255, as that parser's INADDR_NONE does.
Ipv4Octets ParseAddressText(std::u16string_view text);
// Strict dotted quad for typed input: four decimal numbers 0-255 of at most three digits.
bool ParseDottedQuad(std::string_view text, Ipv4Octets& out);

// First octet 1-223, last octet neither 0 nor 255.
bool IsValidHostAddress(const Ipv4Octets& address);

enum class AddressClass { None, A, B, C, D, E };
AddressClass ClassOfAddress(const Ipv4Octets& address);

// A network's mask for a class A, B or C address: neither 0.0.0.0 nor 255.255.255.255, its
// one-bits contiguous from the top, first octet 255 for class B, first two 255 for class C.
bool IsValidMask(AddressClass addressClass, const Ipv4Octets& mask);
