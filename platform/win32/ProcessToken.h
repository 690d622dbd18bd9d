#pragma once
// Access tokens: a process's token and what a token says about its user and groups.
#include <cstdint>
#include <vector>

#include "platform/AccountId.h"
#include "platform/win32/WindowsApi.h"

namespace platform::win32 {

// The token of process `pid`, opened with `access`. False with the last error
// (ERROR_INVALID_PARAMETER: no such process; ERROR_ACCESS_DENIED).
bool OpenProcessTokenOf(uint32_t pid, DWORD access, HANDLE& token);

// One class of the token's information, in a buffer of the size the call asks for.
bool ReadTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS kind,
                          std::vector<unsigned char>& buffer);

// The user of the token (TokenUser).
bool ReadTokenUser(HANDLE token, AccountId& user);

// The user of this process's token.
bool ReadCurrentProcessUser(AccountId& user);

// The token's groups (TokenGroups) in the token's order; groups that are no valid SID are left
// out.
bool ReadTokenGroups(HANDLE token, std::vector<AccountId>& groups);

}  // namespace platform::win32
