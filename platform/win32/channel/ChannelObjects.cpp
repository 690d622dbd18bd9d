#include "platform/win32/channel/ChannelObjects.h"

#include <cwchar>

#include "platform/win32/WideText.h"

namespace platform::win32 {

ChannelNames MakeChannelNames(const std::u16string& prefix) {
    const std::wstring base = Wide(prefix);
    return ChannelNames{base + L"File_Mapping", base + L"Read_Data_Done", base + L"Write_Data_Done",
                        base + L"Write_One_Allowed_At_Same_Time_Mutex"};
}

PSECURITY_DESCRIPTOR MakeChannelSecurity(DWORD everyoneAccess) {
    // Protected DACL (no inherited entries): SYSTEM and Administrators full control, Everyone
    // only the writer's rights. The owner is the creating agent.
    wchar_t text[128];
    std::swprintf(text, sizeof text / sizeof text[0], L"D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x%lx;;;WD)",
                  static_cast<unsigned long>(everyoneAccess));
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(text, SDDL_REVISION_1, &descriptor,
                                                                nullptr)) {
        return nullptr;
    }
    return descriptor;
}

}  // namespace platform::win32
