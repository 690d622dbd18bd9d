// An account on Windows is its SID; it prints in the S-1-... form the system's tools use.
#include "platform/win32/WindowsApi.h"
// (WindowsApi.h first: it removes the SDK macros that clash with platform names)
#include <cstdio>

#include "platform/AccountId.h"
#include "platform/win32/Sid.h"

namespace platform {

// Formatted here rather than by ConvertSidToStringSidW, which allocates from the local heap.
AccountText AccountId::Text() const {
    AccountText out;
    const SID* sid = win32::SidOf(*this);
    if (sid == nullptr) {
        std::snprintf(out.text, sizeof out.text, "unknown");
        return out;
    }
    const BYTE* authority = sid->IdentifierAuthority.Value;
    const uint64_t value = (uint64_t{authority[0]} << 40) | (uint64_t{authority[1]} << 32) |
                           (uint64_t{authority[2]} << 24) | (uint64_t{authority[3]} << 16) |
                           (uint64_t{authority[4]} << 8) | uint64_t{authority[5]};
    // Authorities that do not fit 32 bits print in hexadecimal, as the SDDL form has them.
    int used = value >> 32 != 0 ? std::snprintf(out.text, sizeof out.text, "S-%u-0x%012llX",
                                                static_cast<unsigned>(sid->Revision),
                                                static_cast<unsigned long long>(value))
                                : std::snprintf(out.text, sizeof out.text, "S-%u-%llu",
                                                static_cast<unsigned>(sid->Revision),
                                                static_cast<unsigned long long>(value));
    for (BYTE i = 0;
         i < sid->SubAuthorityCount && used > 0 && static_cast<size_t>(used) < sizeof out.text;
         ++i) {
        used += std::snprintf(out.text + used, sizeof out.text - static_cast<size_t>(used), "-%lu",
                              static_cast<unsigned long>(sid->SubAuthority[i]));
    }
    return out;
}

const char* AccountId::Noun() {
    return "SID";
}

}  // namespace platform
