/*
 * Renders an account id as text: its uid in decimal, or "unknown" when no uid is found for it, and
 * names such ids "uid".
 */
#include "platform/AccountId.h"

#include <cstdio>

#include "platform/posix/AccountUid.h"

namespace platform {

AccountText AccountId::Text() const {
    AccountText out;
    uint32_t uid = 0;
    if (UidOfAccount(*this, uid)) {
        std::snprintf(out.text, sizeof out.text, "%u", uid);
    } else {
        std::snprintf(out.text, sizeof out.text, "unknown");
    }
    return out;
}

const char* AccountId::Noun() {
    return "uid";
}

}  // namespace platform
