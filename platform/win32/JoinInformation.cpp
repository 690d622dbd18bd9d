// Domain membership through the local security authority (advapi32): the provider reads it in
// every monitored program, so it must not load netapi32. The primary domain's SID tells a domain
// member from a workgroup one, as NetGetJoinInformation does.
#include "platform/win32/WindowsApi.h"
// (WindowsApi.h first: it removes the SDK macros that clash with platform names)
#include <ntsecapi.h>

#include "platform/JoinInformation.h"
#include "platform/win32/WideText.h"

namespace platform {

bool NetGetJoinInformation(std::u16string& name, NetSetupJoinStatus& status) {
    LSA_OBJECT_ATTRIBUTES attributes{};
    LSA_HANDLE policy = nullptr;
    NTSTATUS result = ::LsaOpenPolicy(nullptr, &attributes, POLICY_VIEW_LOCAL_INFORMATION, &policy);
    if (result != 0) {
        ::SetLastError(::LsaNtStatusToWinError(result));
        return false;
    }
    void* buffer = nullptr;
    result = ::LsaQueryInformationPolicy(policy, PolicyPrimaryDomainInformation, &buffer);
    ::LsaClose(policy);
    if (result != 0) {
        ::SetLastError(::LsaNtStatusToWinError(result));
        return false;
    }
    const auto* primary = static_cast<const POLICY_PRIMARY_DOMAIN_INFO*>(buffer);
    name = primary->Name.Buffer != nullptr
               ? win32::ToU16(std::wstring_view(primary->Name.Buffer,
                                                primary->Name.Length / sizeof(wchar_t)))
               : std::u16string();
    status = primary->Sid != nullptr ? NetSetupDomainName
             : name.empty()          ? NetSetupUnjoined
                                     : NetSetupWorkgroupName;
    ::LsaFreeMemory(buffer);
    return true;
}

bool GetJoinedDomainShortName(std::u16string& name) {
    NetSetupJoinStatus status = NetSetupUnknownStatus;
    if (!NetGetJoinInformation(name, status)) {
        return false;
    }
    if (status != NetSetupDomainName) {
        ::SetLastError(ERROR_NO_SUCH_DOMAIN);
        return false;
    }
    return true;
}

bool GetComputerNameW(std::u16string& name) {
    wchar_t buffer[MAX_COMPUTERNAME_LENGTH + 1];
    DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
    if (!::GetComputerNameW(buffer, &size)) {
        return false;
    }
    name = win32::ToU16(std::wstring_view(buffer, size));
    return true;
}

}  // namespace platform
