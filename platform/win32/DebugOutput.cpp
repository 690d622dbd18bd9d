// The system debugger output. Windows drops a line cheaply when no debugger listens, so it is
// always on.
#include "platform/win32/WindowsApi.h"
// (WindowsApi.h first: it removes the SDK macros that clash with platform names)
#include "platform/DebugOutput.h"

#include "platform/win32/WideText.h"

namespace platform {

bool IsDebugOutputEnabled() {
    return true;
}

void OutputDebugStringA(const char* text) {
    if (text == nullptr) {
        return;
    }
    const DWORD error = ::GetLastError();
    ::OutputDebugStringW(win32::Wide(text).c_str());
    ::SetLastError(error);
}

}  // namespace platform
