// Calls the library's DllMain from the dynamic loader's initialiser and finaliser. Compiled into
// the library itself (not into the platform archive), so only a library that asks for it gets it.
#include "platform/LibraryEntry.h"

namespace {

__attribute__((constructor)) void OnLibraryLoad() {
    DllMain(platform::DLL_PROCESS_ATTACH);
}

__attribute__((destructor)) void OnLibraryUnload() {
    DllMain(platform::DLL_PROCESS_DETACH);
}

}  // namespace
