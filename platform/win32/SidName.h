#pragma once
// The name, domain and use of a SID (LookupAccountSidW).
#include "platform/AccountId.h"
#include "platform/AccountNames.h"

namespace platform::win32 {

// False with the last error: ERROR_NONE_MAPPED when no account has the SID, ERROR_INVALID_SID
// for an account that holds none.
bool LookupSidName(const AccountId& account, TranslatedName& name);

}  // namespace platform::win32
