// Account and group names by SID from the security authority (LookupAccountSidW,
// LookupAccountNameW), and an account's groups as a logon would carry them (Authz).
#include "platform/win32/WindowsApi.h"
// (WindowsApi.h first: it removes the SDK macros that clash with platform names)
#include "platform/AccountNames.h"

#include <new>
#include <string>

#include "platform/win32/Sid.h"
#include "platform/win32/SidName.h"
#include "platform/win32/WideText.h"

namespace platform {

namespace {

constexpr uint32_t kAllDomains = 0xFFFFFFFFu;
constexpr DWORD kMaxGroupInformation = 1u << 20;

bool Fail(DWORD error) {
    ::SetLastError(error);
    return false;
}

// The SID and use of a name. A name with a NUL in it, or none at all (which the call reads as
// "this computer's domain"), names no account.
bool LookupName(std::u16string_view text, AccountId& account, SidNameUse& use) {
    if (text.empty() || text.find(u'\0') != std::u16string_view::npos) {
        return Fail(ERROR_NONE_MAPPED);
    }
    const std::wstring name = win32::Wide(text);
    alignas(4) BYTE sid[SECURITY_MAX_SID_SIZE];
    DWORD sidBytes = sizeof sid;
    std::wstring domain(256, L'\0');
    DWORD domainChars = static_cast<DWORD>(domain.size());
    SID_NAME_USE found = ::SidTypeUnknown;
    if (!::LookupAccountNameW(nullptr, name.c_str(), sid, &sidBytes, domain.data(), &domainChars,
                              &found)) {
        if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || sidBytes > sizeof sid ||
            domainChars > (1u << 15)) {
            return false;
        }
        domain.assign(domainChars, L'\0');
        sidBytes = sizeof sid;
        if (!::LookupAccountNameW(nullptr, name.c_str(), sid, &sidBytes, domain.data(),
                                  &domainChars, &found)) {
            return false;
        }
    }
    account = win32::AccountOfSid(sid);
    use = static_cast<SidNameUse>(found);
    return !account.IsEmpty() || Fail(ERROR_INVALID_SID);
}

// Releases the Authz handles however the lookup ends.
struct AuthzHandles {
    AUTHZ_RESOURCE_MANAGER_HANDLE manager = nullptr;
    AUTHZ_CLIENT_CONTEXT_HANDLE context = nullptr;
    ~AuthzHandles() {
        if (context != nullptr) {
            ::AuthzFreeContext(context);
        }
        if (manager != nullptr) {
            ::AuthzFreeResourceManager(manager);
        }
    }
};

}  // namespace

bool AccountNames::Open() {
    try {
        if (!GetComputerNameW(computerName_)) {
            return false;
        }
        domains_.clear();
        // A host that knows no domain has local accounts only.
        (void)DsEnumerateDomainTrustsW(kAllDomains, domains_);
        return true;
    } catch (const std::bad_alloc&) {
        return Fail(ERROR_NOT_ENOUGH_MEMORY);
    }
}

bool AccountNames::LookupUserId(const AccountId& user, TranslatedName& name) const {
    return win32::LookupSidName(user, name);
}

bool AccountNames::LookupGroupId(const AccountId& group, TranslatedName& name) const {
    return win32::LookupSidName(group, name);
}

bool AccountNames::LookupAccountName(std::u16string_view accountName, AccountId& account) const {
    try {
        AccountId found;
        SidNameUse use = SidTypeUnknown;
        if (!LookupName(accountName, found, use)) {
            return false;
        }
        // A group's name is no account's.
        if (use != SidTypeUser) {
            return Fail(ERROR_NONE_MAPPED);
        }
        account = found;
        return true;
    } catch (const std::bad_alloc&) {
        return Fail(ERROR_NOT_ENOUGH_MEMORY);
    }
}

bool AccountNames::LookupGroupName(std::u16string_view groupName, AccountId& group) const {
    try {
        AccountId found;
        SidNameUse use = SidTypeUnknown;
        if (!LookupName(groupName, found, use)) {
            return false;
        }
        if (use != SidTypeGroup && use != SidTypeAlias && use != SidTypeWellKnownGroup) {
            return Fail(ERROR_NONE_MAPPED);
        }
        group = found;
        return true;
    } catch (const std::bad_alloc&) {
        return Fail(ERROR_NOT_ENOUGH_MEMORY);
    }
}

// The groups a logon of the account would carry, nested and universal groups included: what
// Authz builds from the SID alone (for a domain account through the domain, as a service may).
bool AccountNames::GetAccountGroups(const AccountId& user, std::vector<AccountId>& groups) const {
    SID* sid = win32::SidOf(user);
    if (sid == nullptr) {
        return Fail(ERROR_NONE_MAPPED);
    }
    AuthzHandles handles;
    if (!::AuthzInitializeResourceManager(AUTHZ_RM_FLAG_NO_AUDIT, nullptr, nullptr, nullptr,
                                          nullptr, &handles.manager)) {
        handles.manager = nullptr;
        return false;
    }
    const LUID none{};
    if (!::AuthzInitializeContextFromSid(0, sid, handles.manager, nullptr, none, nullptr,
                                         &handles.context)) {
        handles.context = nullptr;
        return false;
    }
    try {
        std::vector<unsigned char> buffer;
        DWORD needed = 0;
        bool read = false;
        // The first call asks for the size; the groups may grow before the second.
        for (int attempt = 0; attempt < 4 && !read; ++attempt) {
            read = ::AuthzGetInformationFromContext(handles.context, AuthzContextInfoGroupsSids,
                                                    static_cast<DWORD>(buffer.size()), &needed,
                                                    buffer.empty() ? nullptr : buffer.data()) != 0;
            if (read) {
                break;
            }
            if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || needed <= buffer.size() ||
                needed > kMaxGroupInformation) {
                return false;
            }
            buffer.resize(needed);
            needed = 0;
        }
        if (!read || buffer.size() < sizeof(TOKEN_GROUPS)) {
            return Fail(ERROR_INVALID_DATA);
        }
        const auto* info = reinterpret_cast<const TOKEN_GROUPS*>(buffer.data());
        groups.clear();
        groups.reserve(info->GroupCount);
        for (DWORD i = 0; i < info->GroupCount; ++i) {
            const AccountId group = win32::AccountOfSid(info->Groups[i].Sid);
            if (!group.IsEmpty()) {
                groups.push_back(group);
            }
        }
        return true;
    } catch (const std::bad_alloc&) {
        return Fail(ERROR_NOT_ENOUGH_MEMORY);
    }
}

}  // namespace platform
