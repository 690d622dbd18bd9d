// Where the system's own files live on Windows (the Windows directory) and the handle limit.
#include "platform/win32/WindowsApi.h"
// (WindowsApi.h first: it removes the SDK macros that clash with platform names)
#include "platform/DescriptorLimit.h"
#include "platform/SystemDirectory.h"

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

}  // namespace platform
