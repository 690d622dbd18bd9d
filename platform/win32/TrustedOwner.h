#pragma once
// Whose files and directories the agent may use: those owned by the system, the administrators
// or the calling account. A file another account owns may have been planted to be used.
#include "platform/win32/WindowsApi.h"

namespace platform::win32 {

// True for SYSTEM, BUILTIN\Administrators and the calling process's own user.
bool IsTrustedOwner(PSID owner);

// The owner of an open file or directory is trusted. False with the last error set when the
// owner cannot be read, ERROR_ACCESS_DENIED when it is not trusted.
bool HasTrustedOwner(HANDLE file);

}  // namespace platform::win32
