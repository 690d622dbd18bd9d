// File identities over GetFileInformationByHandle: the volume serial number and the file index.
#include "platform/win32/WindowsApi.h"
// (WindowsApi.h first: it removes the SDK macros that clash with platform names)
#include "platform/FileIdentity.h"

#include "platform/Process.h"
#include "platform/win32/WideText.h"

namespace platform {

bool GetFileIdentity(const std::u16string& path, FileIdentity& identity) {
    // Attributes only, every sharing mode: a running program or an open log stays reachable.
    HANDLE file =
        ::CreateFileW(win32::Wide(std::u16string_view(path)).c_str(), FILE_READ_ATTRIBUTES,
                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    BY_HANDLE_FILE_INFORMATION information{};
    const bool ok = ::GetFileInformationByHandle(file, &information) != 0;
    const DWORD error = ::GetLastError();
    ::CloseHandle(file);
    if (!ok) {
        ::SetLastError(error);
        return false;
    }
    identity.volume = information.dwVolumeSerialNumber;
    identity.index =
        (static_cast<uint64_t>(information.nFileIndexHigh) << 32) | information.nFileIndexLow;
    return true;
}

bool GetProcessImageFileIdentity(uint32_t pid, FileIdentity& identity) {
    // Windows has no per-process view of the file system: the image path names the file.
    std::u16string path;
    return GetProcessImageFileName(pid, path) && GetFileIdentity(path, identity);
}

}  // namespace platform
