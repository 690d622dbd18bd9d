// SIDs named by the security authority (LookupAccountSidW).
#include "platform/win32/WindowsApi.h"
// (WindowsApi.h first: it removes the SDK macros that clash with platform names)
#include "platform/win32/SidName.h"

#include <algorithm>
#include <new>
#include <string>

#include "platform/win32/Sid.h"
#include "platform/win32/WideText.h"

namespace platform::win32 {

namespace {

// Names and domains are at most 256 characters (UNLEN, DNLEN are lower); the call says when a
// buffer is short, and is asked again once with the sizes it gave.
constexpr DWORD kFirstNameChars = 257;
constexpr DWORD kMaxNameChars = 1u << 15;

}  // namespace

bool LookupSidName(const AccountId& account, TranslatedName& name) {
    SID* sid = SidOf(account);
    if (sid == nullptr) {
        ::SetLastError(ERROR_INVALID_SID);
        return false;
    }
    try {
        std::wstring user(kFirstNameChars, L'\0');
        std::wstring domain(kFirstNameChars, L'\0');
        for (int attempt = 0; attempt < 2; ++attempt) {
            DWORD userChars = static_cast<DWORD>(user.size());
            DWORD domainChars = static_cast<DWORD>(domain.size());
            SID_NAME_USE use = ::SidTypeUnknown;
            if (::LookupAccountSidW(nullptr, sid, user.data(), &userChars, domain.data(),
                                    &domainChars, &use)) {
                // On success the counts leave out the terminating NUL.
                name.name = ToU16(std::wstring_view(user.data(), userChars));
                name.domain = ToU16(std::wstring_view(domain.data(), domainChars));
                name.use = static_cast<SidNameUse>(use);
                return true;
            }
            const DWORD error = ::GetLastError();
            if (error != ERROR_INSUFFICIENT_BUFFER || userChars > kMaxNameChars ||
                domainChars > kMaxNameChars) {
                ::SetLastError(error);
                return false;
            }
            user.assign(std::max<DWORD>(userChars, 1), L'\0');
            domain.assign(std::max<DWORD>(domainChars, 1), L'\0');
        }
        ::SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return false;
    } catch (const std::bad_alloc&) {
        ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
}

}  // namespace platform::win32
