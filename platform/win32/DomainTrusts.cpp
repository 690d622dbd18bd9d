// The domains the host knows, over netapi32 (DsEnumerateDomainTrustsW): the agent's only, kept
// apart from the join information the provider links.
#include "platform/win32/WindowsApi.h"
// (WindowsApi.h first: it removes the SDK macros that clash with platform names)
#include "platform/JoinInformation.h"
#include "platform/win32/WideText.h"

namespace platform {

namespace {

// Lower case by the invariant locale's rules (kernel32; user32's CharLowerBuffW is not needed).
std::wstring LowerCase(const wchar_t* text) {
    std::wstring lower = text;
    if (!lower.empty()) {
        ::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, text,
                        static_cast<int>(lower.size()), lower.data(),
                        static_cast<int>(lower.size()), nullptr, nullptr, 0);
    }
    return lower;
}

}  // namespace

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
            trust.dnsDomainName = win32::ToU16(LowerCase(trusts[i].DnsDomainName));
        }
        trust.flags = trusts[i].Flags;
        domains.push_back(std::move(trust));
    }
    ::NetApiBufferFree(trusts);
    return ERROR_SUCCESS;
}

}  // namespace platform
