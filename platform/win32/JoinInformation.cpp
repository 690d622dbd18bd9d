// Domain membership and trusts over netapi32 (NetGetJoinInformation, DsEnumerateDomainTrustsW).
#include "platform/win32/WindowsApi.h"
// (WindowsApi.h first: it removes the SDK macros that clash with platform names)
#include "platform/JoinInformation.h"
#include "platform/win32/WideText.h"

namespace platform {

bool NetGetJoinInformation(std::u16string& name, NetSetupJoinStatus& status) {
    wchar_t* buffer = nullptr;
    NETSETUP_JOIN_STATUS joined = ::NetSetupUnknownStatus;
    const NET_API_STATUS result = ::NetGetJoinInformation(nullptr, &buffer, &joined);
    if (result != NERR_Success) {
        ::SetLastError(result);
        return false;
    }
    name = buffer != nullptr ? win32::ToU16(buffer) : std::u16string();
    status = static_cast<NetSetupJoinStatus>(joined);
    ::NetApiBufferFree(buffer);
    return true;
}

uint32_t DsEnumerateDomainTrustsW(uint32_t flags, std::vector<DomainTrust>& domains) {
    domains.clear();
    DS_DOMAIN_TRUSTSW* trusts = nullptr;
    ULONG count = 0;
    const DWORD result = ::DsEnumerateDomainTrustsW(nullptr, flags, &trusts, &count);
    if (result != ERROR_SUCCESS) {
        return result;
    }
    for (ULONG i = 0; i < count; ++i) {
        DomainTrust trust;
        if (trusts[i].NetbiosDomainName != nullptr) {
            trust.netbiosDomainName = win32::ToU16(trusts[i].NetbiosDomainName);
        }
        if (trusts[i].DnsDomainName != nullptr) {
            std::wstring dns = trusts[i].DnsDomainName;
            ::CharLowerBuffW(dns.data(), static_cast<DWORD>(dns.size()));
            trust.dnsDomainName = win32::ToU16(dns);
        }
        trust.flags = trusts[i].Flags;
        domains.push_back(std::move(trust));
    }
    ::NetApiBufferFree(trusts);
    return ERROR_SUCCESS;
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
