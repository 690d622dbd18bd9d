// Access tokens over OpenProcessToken and GetTokenInformation.
#include "platform/win32/WindowsApi.h"
// (WindowsApi.h first: it removes the SDK macros that clash with platform names)
#include "platform/win32/ProcessToken.h"

#include <new>

#include "platform/win32/Sid.h"

namespace platform::win32 {

namespace {

// A token's information is a few hundred bytes; a token with thousands of groups stays far
// below this.
constexpr DWORD kMaxTokenInformation = 1u << 20;

}  // namespace

bool OpenProcessTokenOf(uint32_t pid, DWORD access, HANDLE& token) {
    token = nullptr;
    // Limited query rights suffice for the token and are granted on protected processes too.
    HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (process == nullptr) {
        return false;
    }
    const bool opened = ::OpenProcessToken(process, access, &token) != 0;
    const DWORD error = ::GetLastError();
    ::CloseHandle(process);
    if (!opened) {
        token = nullptr;
        ::SetLastError(error);
    }
    return opened;
}

bool ReadTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS kind,
                          std::vector<unsigned char>& buffer) {
    try {
        DWORD needed = 0;
        buffer.resize(256);
        // The groups may change between the size query and the read: ask again a few times.
        for (int attempt = 0; attempt < 4; ++attempt) {
            if (::GetTokenInformation(token, kind, buffer.data(), static_cast<DWORD>(buffer.size()),
                                      &needed)) {
                buffer.resize(needed);
                return true;
            }
            const DWORD error = ::GetLastError();
            if (error != ERROR_INSUFFICIENT_BUFFER || needed <= buffer.size() ||
                needed > kMaxTokenInformation) {
                ::SetLastError(error == ERROR_INSUFFICIENT_BUFFER ? ERROR_INVALID_DATA : error);
                return false;
            }
            buffer.resize(needed);
        }
        ::SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return false;
    } catch (const std::bad_alloc&) {
        ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
}

bool ReadTokenUser(HANDLE token, AccountId& user) {
    std::vector<unsigned char> buffer;
    if (!ReadTokenInformation(token, TokenUser, buffer)) {
        return false;
    }
    const auto* info = reinterpret_cast<const TOKEN_USER*>(buffer.data());
    const AccountId found = AccountOfSid(info->User.Sid);
    if (found.IsEmpty()) {
        ::SetLastError(ERROR_INVALID_SID);
        return false;
    }
    user = found;
    return true;
}

bool ReadCurrentProcessUser(AccountId& user) {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
        return false;
    }
    const bool read = ReadTokenUser(token, user);
    ::CloseHandle(token);
    return read;
}

bool ReadTokenGroups(HANDLE token, std::vector<AccountId>& groups) {
    std::vector<unsigned char> buffer;
    if (!ReadTokenInformation(token, TokenGroups, buffer)) {
        return false;
    }
    const auto* info = reinterpret_cast<const TOKEN_GROUPS*>(buffer.data());
    try {
        groups.clear();
        groups.reserve(info->GroupCount);
        for (DWORD i = 0; i < info->GroupCount; ++i) {
            const AccountId group = AccountOfSid(info->Groups[i].Sid);
            if (!group.IsEmpty()) {
                groups.push_back(group);
            }
        }
        return true;
    } catch (const std::bad_alloc&) {
        ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
}

}  // namespace platform::win32
