#pragma once
// The Linux form of an account: the uid's 4 bytes.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/AccountId.h"

namespace platform {

inline AccountId AccountOfUid(uint32_t uid) {
    return AccountId::FromBytes(&uid, sizeof uid);
}

// False for no account (a socket without an owner).
inline bool UidOfAccount(const AccountId& account, uint32_t& uid) {
    if (account.Size() != sizeof uid) {
        return false;
    }
    std::memcpy(&uid, account.Bytes(), sizeof uid);
    return true;
}

// "DOMAIN\user" (winbind) and "user@dns.domain" (sssd) name a directory account: its user part.
std::string_view BareAccountName(std::string_view name);

// LookupAccountId for a uid.
bool LookupAccountUid(uint32_t uid, std::u16string& name);

// The first uid of ordinary users: UID_MIN of /etc/login.defs, 1000 when the file or the key
// is missing or unreadable.
uint32_t GetFirstUserUid();

}  // namespace platform
