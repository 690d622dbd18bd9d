// Calls the library's LibraryMain from the dynamic loader's initialiser and finaliser. Compiled
// into the library itself (not into the platform archive), so only a library that asks for it gets
// it.
#include "platform/LibraryEntry.h"

namespace {

__attribute__((constructor)) void OnLibraryLoad() {
    LibraryMain(platform::DLL_PROCESS_ATTACH);
}

__attribute__((destructor)) void OnLibraryUnload() {
    LibraryMain(platform::DLL_PROCESS_DETACH);
}

}  // namespace
