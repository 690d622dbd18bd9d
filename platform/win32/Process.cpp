// Process facts over OpenProcess with limited query rights.
#include "platform/win32/WindowsApi.h"
// (WindowsApi.h first: it removes the SDK macros that clash with platform names)
#include "platform/Process.h"
#include "platform/ProcessStart.h"
#include "platform/win32/WideText.h"

namespace platform {

bool GetProcessImageFileName(uint32_t pid, std::u16string& path) {
    HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (process == nullptr) {
        return false;
    }
    // 32768 wide characters hold the longest extended-length path, so one call is enough; on
    // success length comes back as the count written without the terminating NUL.
    std::wstring name(32768, L'\0');
    DWORD length = static_cast<DWORD>(name.size());
    const bool ok = ::QueryFullProcessImageNameW(process, 0, name.data(), &length) != 0;
    // Read before CloseHandle, which can overwrite the last error, and restored if the query
    // failed.
    const DWORD error = ::GetLastError();
    ::CloseHandle(process);
    if (!ok) {
        ::SetLastError(error);
        return false;
    }
    name.resize(length);
    path = win32::ToU16(name);
    return true;
}

// On failure sessionId is left as the caller had it.
bool ProcessIdToSessionId(uint32_t pid, uint32_t& sessionId) {
    DWORD session = 0;
    if (!::ProcessIdToSessionId(pid, &session)) {
        return false;
    }
    sessionId = session;
    return true;
}

bool GetUserNameW(std::u16string& name) {
    // On success size counts the name plus its NUL, hence size - 1; a zero size is refused so that
    // subtraction cannot wrap.
    wchar_t buffer[257];  // UNLEN + 1
    DWORD size = 257;
    if (!::GetUserNameW(buffer, &size) || size == 0) {
        return false;
    }
    name = win32::ToU16(std::wstring_view(buffer, size - 1));
    return true;
}

bool IsAccessDeniedError(uint32_t code) {
    return code == ERROR_ACCESS_DENIED;
}

bool GetProcessStartTime(uint32_t pid, uint64_t& start) {
    HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (process == nullptr) {
        return false;
    }
    FILETIME creation{};
    // GetProcessTimes fills all four times; only the creation time is used.
    FILETIME exit{};
    FILETIME kernel{};
    FILETIME user{};
    const bool ok = ::GetProcessTimes(process, &creation, &exit, &kernel, &user) != 0;
    const DWORD error = ::GetLastError();
    ::CloseHandle(process);
    if (!ok) {
        ::SetLastError(error);
        return false;
    }
    // The creation time in 100-ns units: a reused pid has a later one.
    start = (static_cast<uint64_t>(creation.dwHighDateTime) << 32) | creation.dwLowDateTime;
    return true;
}

}  // namespace platform
