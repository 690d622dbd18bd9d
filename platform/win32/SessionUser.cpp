// Who is logged on in a session: the terminal services' session information and the logon
// token of the session's user (WTSQuerySessionInformationW, WTSQueryUserToken).
#include "platform/win32/WindowsApi.h"
// (WindowsApi.h first: it removes the SDK macros that clash with platform names)
#include "platform/SessionUser.h"

#include <new>

#include "platform/win32/ProcessToken.h"
#include "platform/win32/WideText.h"

namespace platform {

void UserToken::Close() {
    if (object_ != 0) {
        ::CloseHandle(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(object_)));
        object_ = 0;
    }
}

bool WTSQuerySessionInformationW(uint32_t sessionId, WtsInfoClass infoClass, std::u16string& text) {
    WTS_INFO_CLASS sdkClass;
    switch (infoClass) {
        case WTSUserName:
            sdkClass = ::WTSUserName;
            break;
        case WTSDomainName:
            sdkClass = ::WTSDomainName;
            break;
        default:
            ::SetLastError(ERROR_INVALID_PARAMETER);
            return false;
    }
    wchar_t* buffer = nullptr;
    DWORD bytes = 0;
    if (!::WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, sessionId, sdkClass, &buffer,
                                       &bytes)) {
        return false;
    }
    try {
        // The byte count includes the terminating NUL.
        size_t chars = bytes / sizeof(wchar_t);
        while (chars > 0 && buffer[chars - 1] == L'\0') {
            --chars;
        }
        text = win32::ToU16(std::wstring_view(buffer, chars));
    } catch (const std::bad_alloc&) {
        ::WTSFreeMemory(buffer);
        ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
    ::WTSFreeMemory(buffer);
    return true;
}

// Needs the local system account (SE_TCB_NAME), as the agent's service runs.
bool WTSQueryUserToken(uint32_t sessionId, UserToken& token) {
    HANDLE handle = nullptr;
    if (!::WTSQueryUserToken(sessionId, &handle)) {
        return false;
    }
    AccountId user;
    if (!win32::ReadTokenUser(handle, user)) {
        const DWORD error = ::GetLastError();
        ::CloseHandle(handle);
        ::SetLastError(error);
        return false;
    }
    token.Assign(reinterpret_cast<uintptr_t>(handle), user);
    return true;
}

bool GetSessionUserId(uint32_t sessionId, AccountId& user) {
    UserToken token;
    if (!WTSQueryUserToken(sessionId, token)) {
        return false;
    }
    user = token.User();
    return true;
}

bool GetTokenGroups(const UserToken& token, std::vector<AccountId>& groups) {
    if (token.Object() == 0) {
        ::SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    return win32::ReadTokenGroups(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(token.Object())),
                                  groups);
}

}  // namespace platform
