// The desktop's file opener (shell32): used by the settings tool, kept apart from the files the
// provider links so that shell32 is never loaded into a monitored program.
#include "platform/win32/WindowsApi.h"
// (WindowsApi.h first: it removes the SDK macros that clash with platform names)
#include <shellapi.h>

#include "platform/Desktop.h"
#include "platform/win32/WideText.h"

namespace platform {

bool ShellOpenFile(const std::u16string& path) {
    const HINSTANCE result = ::ShellExecuteW(nullptr, L"open", win32::Wide(path).c_str(), nullptr,
                                             nullptr, SW_SHOWNORMAL);
    return reinterpret_cast<intptr_t>(result) > 32;
}

}  // namespace platform
