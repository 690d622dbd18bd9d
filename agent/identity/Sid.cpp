/*
 * Checks the binary SID layout and derives a domain SID by dropping the last sub-authority.
 */
#include "agent/identity/Sid.h"

#include <cstddef>

namespace {

constexpr unsigned kSidRevision = 1;
constexpr unsigned kMaxSubAuthorities = 15;
constexpr size_t kSidHeaderBytes = 8;

}  // namespace

bool IsValidSid(std::string_view bytes) {
    if (bytes.size() < kSidHeaderBytes) {
        return false;
    }
    const auto revision = static_cast<unsigned char>(bytes[0]);
    const auto count = static_cast<unsigned char>(bytes[1]);
    // The length must match the count exactly. Five sub-authorities need 8 + 20 = 28 bytes.
    return revision == kSidRevision && count <= kMaxSubAuthorities &&
           bytes.size() == kSidHeaderBytes + 4u * count;
}

std::string DomainSidOf(std::string_view sid) {
    if (!IsValidSid(sid) || sid[1] == 0) {
        return {};
    }
    std::string domain(sid.substr(0, sid.size() - 4));
    // Byte 1 is the count, lowered by one for the 4 bytes cut off. The guard above keeps it from
    // wrapping below zero.
    domain[1] = static_cast<char>(domain[1] - 1);
    return domain;
}
