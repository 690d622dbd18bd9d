// Where the system's own files live on Windows: the Windows directory, and the runtime directory
// under ProgramData; plus the handle limit and the desktop's file opener.
#include "platform/win32/WindowsApi.h"
// (WindowsApi.h first: it removes the SDK macros that clash with platform names)
#include <shellapi.h>
#include <shlobj.h>

#include "platform/DescriptorLimit.h"
#include "platform/Desktop.h"
#include "platform/FileSystem.h"
#include "platform/Module.h"
#include "platform/RuntimeDirectory.h"
#include "platform/SystemDirectory.h"
#include "platform/win32/WideText.h"

namespace platform {

uint32_t GetWindowsDirectoryW(char16_t* buffer, uint32_t size) {
    return ::GetSystemWindowsDirectoryW(reinterpret_cast<wchar_t*>(buffer), size);
}

size_t GetWindowsDirectoryUtf8(char* buffer, size_t size) {
    wchar_t wide[MAX_PATH + 1];
    const UINT length = ::GetSystemWindowsDirectoryW(wide, MAX_PATH + 1);
    if (length == 0 || length > MAX_PATH) {
        return 0;
    }
    const int needed = ::WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(length), nullptr, 0,
                                             nullptr, nullptr);
    if (needed <= 0) {
        return 0;
    }
    if (buffer == nullptr || size <= static_cast<size_t>(needed)) {
        return static_cast<size_t>(needed) + 1;
    }
    ::WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(length), buffer, needed, nullptr,
                          nullptr);
    buffer[needed] = '\0';
    return static_cast<size_t>(needed);
}

uint32_t OpenDescriptorLimit() {
    // Windows sets no small per-process handle limit (millions of handles); sockets are bounded
    // by memory. The figure only sizes the agent's connection reserve.
    return 16384;
}

bool ShellOpenFile(const std::u16string& path) {
    const HINSTANCE result = ::ShellExecuteW(nullptr, L"open", win32::Wide(path).c_str(), nullptr,
                                             nullptr, SW_SHOWNORMAL);
    return reinterpret_cast<intptr_t>(result) > 32;
}

std::string RuntimeDirectoryPath() {
    std::string root;
    if (GetSecureEnvironment("KIV_RUN_DIR", root) && !root.empty()) {
        return root;
    }
    // The known folder, not the %ProgramData% variable: a service's environment and a user's
    // may name different directories (Wine gives services C:\users\Public), and the agent and
    // the tools that read its status must meet in one place.
    std::string base = "C:\\ProgramData";
    PWSTR folder = nullptr;
    if (SUCCEEDED(
            ::SHGetKnownFolderPath(FOLDERID_ProgramData, KF_FLAG_DONT_VERIFY, nullptr, &folder))) {
        base = win32::Narrow(folder);
    }
    ::CoTaskMemFree(folder);
    return base + "\\Kiv";
}

bool PrepareRuntimeDirectory() {
    // ProgramData's inherited ACL lets users create files but not change the agent's.
    return CreateDirectory(RuntimeDirectoryPath());
}

std::string RuntimeFilePath(const char* name) {
    return RuntimeDirectoryPath() + "\\" + name;
}

}  // namespace platform
