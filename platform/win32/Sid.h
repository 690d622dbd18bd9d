#pragma once
// The Windows form of an account: the SID's bytes, kept in the AccountId itself.
#include "platform/AccountId.h"
#include "platform/win32/WindowsApi.h"

namespace platform::win32 {

// An empty account when `sid` is not a valid SID.
inline AccountId AccountOfSid(PSID sid) {
    if (sid == nullptr || !::IsValidSid(sid)) {
        return AccountId();
    }
    return AccountId::FromBytes(sid, ::GetLengthSid(sid));
}

// The SID inside the account (its storage is aligned for one); nullptr for an account that
// holds no valid SID.
inline SID* SidOf(const AccountId& account) {
    if (account.Size() < 8) {  // revision, count, authority: the fixed part of a SID
        return nullptr;
    }
    auto* sid = reinterpret_cast<SID*>(const_cast<uint8_t*>(account.Bytes()));
    return ::IsValidSid(sid) && ::GetLengthSid(sid) == account.Size() ? sid : nullptr;
}

}  // namespace platform::win32
