// The DLL entry point: passes process attach and detach to the library's LibraryMain. Compiled into
// the DLL itself (not into the platform archive), so only a library that asks for it gets it.
// It runs under the loader's lock, so the library does nothing heavy there.
#include "platform/win32/WindowsApi.h"
// (WindowsApi.h first: it removes the SDK macros that clash with platform names)
#include "platform/LibraryEntry.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID /*reserved*/) {
    if (reason == platform::DLL_PROCESS_ATTACH) {
        // Thread attach and detach are not reported: no call for every thread the program starts.
        ::DisableThreadLibraryCalls(instance);
    }
    if (reason == platform::DLL_PROCESS_ATTACH || reason == platform::DLL_PROCESS_DETACH) {
        ::LibraryMain(static_cast<uint32_t>(reason));
    }
    return TRUE;
}
