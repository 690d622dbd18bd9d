/*
 * Loads shared libraries and resolves symbols through dlopen and dlsym, reporting failures through
 * errno.
 */
#include "platform/SharedLibrary.h"

#include <dlfcn.h>
#include <errno.h>

#include "platform/DebugOutput.h"

namespace platform {

LibraryHandle LoadLibrary(const char* path) {
    // RTLD_NOW resolves every symbol at load time; RTLD_LOCAL keeps the library's symbols out of
    // later lookups.
    void* library = path != nullptr ? ::dlopen(path, RTLD_NOW | RTLD_LOCAL) : nullptr;
    if (library == nullptr) {
        const char* reason = ::dlerror();
        OutputDebugStringA(reason != nullptr ? reason : "dlopen failed");
        errno = ENOENT;  // dlopen reports its reason as text only
    }
    return library;
}

void* GetProcAddress(LibraryHandle library, const char* name) {
    if (library == nullptr || name == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    void* address = ::dlsym(library, name);
    // A symbol whose address is null cannot be told apart from a missing one.
    if (address == nullptr) {
        errno = ENOENT;
    }
    return address;
}

}  // namespace platform
