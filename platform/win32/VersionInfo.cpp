// Version facts: a file's VERSIONINFO resource and the running Windows release.
#include "platform/win32/WindowsApi.h"
// (WindowsApi.h first: it removes the SDK macros that clash with platform names)
#include "platform/VersionInfo.h"

#include <vector>

#include "platform/win32/WideText.h"

namespace platform {

namespace {

std::wstring ReadRegistryText(const wchar_t* name) {
    wchar_t value[256];
    DWORD size = sizeof value;
    if (::RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", name,
                       RRF_RT_REG_SZ, nullptr, value, &size) != ERROR_SUCCESS) {
        return {};
    }
    return value;
}

}  // namespace

bool ReadFileVersion(const std::u16string& path, uint16_t parts[4]) {
    const std::wstring file = win32::Wide(path);
    DWORD ignored = 0;
    const DWORD size = ::GetFileVersionInfoSizeW(file.c_str(), &ignored);
    if (size == 0) {
        return false;
    }
    std::vector<unsigned char> data(size);
    if (!::GetFileVersionInfoW(file.c_str(), 0, size, data.data())) {
        return false;
    }
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    if (!::VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&fixed), &length) ||
        fixed == nullptr || length < sizeof *fixed || fixed->dwSignature != 0xFEEF04BD) {
        return false;
    }
    parts[0] = HIWORD(fixed->dwFileVersionMS);
    parts[1] = LOWORD(fixed->dwFileVersionMS);
    parts[2] = HIWORD(fixed->dwFileVersionLS);
    parts[3] = LOWORD(fixed->dwFileVersionLS);
    return true;
}

bool GetOperatingSystemDescription(std::string& description) {
    // GetVersionEx reports the version the program's manifest claims; the registry reports the
    // installed release, e.g. "Windows Server 2019 Datacenter, build 17763, 64-bit".
    const std::wstring product = ReadRegistryText(L"ProductName");
    if (product.empty()) {
        ::SetLastError(ERROR_FILE_NOT_FOUND);
        return false;
    }
    const std::wstring build = ReadRegistryText(L"CurrentBuildNumber");
    description = win32::Narrow(product);
    if (!build.empty()) {
        description += ", build " + win32::Narrow(build);
    }
    description += sizeof(void*) == 8 ? ", 64-bit" : ", 32-bit";
    return true;
}

}  // namespace platform
