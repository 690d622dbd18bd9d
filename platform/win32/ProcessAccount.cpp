// The account a process runs as (the user of its token) and an account's bare name.
#include "platform/win32/WindowsApi.h"
// (WindowsApi.h first: it removes the SDK macros that clash with platform names)
#include "platform/Process.h"
#include "platform/win32/ProcessToken.h"
#include "platform/win32/SidName.h"

namespace platform {

bool GetProcessUserId(uint32_t pid, AccountId& account) {
    HANDLE token = nullptr;
    if (!win32::OpenProcessTokenOf(pid, TOKEN_QUERY, token)) {
        return false;
    }
    const bool read = win32::ReadTokenUser(token, account);
    const DWORD error = ::GetLastError();
    ::CloseHandle(token);
    ::SetLastError(error);
    return read;
}

bool LookupAccountId(const AccountId& account, std::u16string& name) {
    TranslatedName translated;
    if (!win32::LookupSidName(account, translated)) {
        return false;
    }
    name = std::move(translated.name);
    return true;
}

}  // namespace platform
