#pragma once
// Loading a shared library by path and finding its exports (LoadLibrary, GetProcAddress).
#include <string_view>

namespace platform {

// How the file of a shared library ends on this platform: "KivDriver" is "KivDriver.dll" on
// Windows and "KivDriver.so" on Linux.
#ifdef _WIN32
inline constexpr std::u16string_view kSharedLibrarySuffix = u".dll";
#else
inline constexpr std::u16string_view kSharedLibrarySuffix = u".so";
#endif

using LibraryHandle = void*;

// Loads the library (all symbols bound now, kept local to it); null with the last error set
// (the loader's message is in the debug output) when it cannot be loaded. Never unloaded.
LibraryHandle LoadLibrary(const char* path);
// The address of an exported name, or null.
void* GetProcAddress(LibraryHandle library, const char* name);

}  // namespace platform
