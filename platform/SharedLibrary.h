#pragma once
// Loading a shared library by path and finding its exports (LoadLibrary, GetProcAddress).
namespace platform {

using LibraryHandle = void*;

// Loads the library (all symbols bound now, kept local to it); null with the last error set
// (the loader's message is in the debug output) when it cannot be loaded. Never unloaded.
LibraryHandle LoadLibrary(const char* path);
// The address of an exported name, or null.
void* GetProcAddress(LibraryHandle library, const char* name);

}  // namespace platform
