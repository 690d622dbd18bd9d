#include "platform/win32/TrustedOwner.h"

#include <aclapi.h>

#include "platform/AccountId.h"
#include "platform/win32/ProcessToken.h"

namespace platform::win32 {

bool IsTrustedOwner(PSID owner) {
    if (owner == nullptr || !::IsValidSid(owner)) {
        return false;
    }
    if (::IsWellKnownSid(owner, WinLocalSystemSid) ||
        ::IsWellKnownSid(owner, WinBuiltinAdministratorsSid)) {
        return true;
    }
    AccountId caller;
    return ReadCurrentProcessUser(caller) &&
           caller == AccountId::FromBytes(owner, ::GetLengthSid(owner));
}

bool HasTrustedOwner(HANDLE file) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD read = ::GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                                         nullptr, nullptr, nullptr, &descriptor);
    if (read != ERROR_SUCCESS) {
        ::SetLastError(read);
        return false;
    }
    const bool trusted = IsTrustedOwner(owner);
    ::LocalFree(descriptor);
    if (!trusted) {
        ::SetLastError(ERROR_ACCESS_DENIED);
    }
    return trusted;
}

}  // namespace platform::win32
