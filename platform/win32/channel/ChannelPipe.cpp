#include "platform/win32/channel/ChannelPipe.h"

#include <cwchar>

#include "platform/AccountId.h"
#include "platform/win32/ProcessToken.h"
#include "platform/win32/Sid.h"
#include "platform/win32/WideText.h"

namespace platform::win32 {

std::wstring ChannelPipeName(const std::u16string& prefix) {
    static constexpr std::u16string_view kGlobal = u"Global\\";
    std::u16string_view name = prefix;
    if (name.substr(0, kGlobal.size()) == kGlobal) {
        name.remove_prefix(kGlobal.size());
    }
    std::wstring pipe = L"\\\\.\\pipe\\" + Wide(name) + L"Channel";
    // Backslashes inside a pipe's name are allowed, but the name stays one flat word.
    for (size_t i = 9; i < pipe.size(); ++i) {
        if (pipe[i] == L'\\') {
            pipe[i] = L'_';
        }
    }
    return pipe;
}

PSECURITY_DESCRIPTOR MakeChannelPipeSecurity() {
    // Owned by the agent's own account (SYSTEM for the service), whatever its token names as the
    // default owner: writers trust the instance by its owner. Protected DACL (no inherited
    // entries).
    AccountId user;
    wchar_t* owner = nullptr;
    if (!ReadCurrentProcessUser(user) || SidOf(user) == nullptr ||
        !::ConvertSidToStringSidW(SidOf(user), &owner)) {
        return nullptr;
    }
    wchar_t text[256];
    std::swprintf(text, sizeof text / sizeof text[0],
                  L"O:%lsD:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x%lx;;;WD)", owner,
                  static_cast<unsigned long>(kWriterPipeAccess));
    ::LocalFree(owner);
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(text, SDDL_REVISION_1, &descriptor,
                                                                nullptr)) {
        return nullptr;
    }
    return descriptor;
}

}  // namespace platform::win32
