// Loading a library by path: LoadLibraryW of the UTF-16 form of the UTF-8 path.
#include "platform/win32/WindowsApi.h"

#include <string>

#include "platform/SharedLibrary.h"
#include "platform/win32/WideText.h"

namespace platform {

LibraryHandle LoadLibrary(const char* path) {
    if (path == nullptr) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return ::LoadLibraryW(win32::Wide(path).c_str());
}

void* GetProcAddress(LibraryHandle library, const char* name) {
    if (library == nullptr || name == nullptr) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(library), name));
}

}  // namespace platform
