#pragma once
// The entry point of a shared library (what a DLL's DllMain does): a library that links the
// backend's entry file defines LibraryMain and is called once when it is loaded into a process
// and once when it is unloaded or the process ends. Thread attach and detach are not reported.
// (Not named DllMain: on Windows that is the entry file's own C function, which calls this.)
#include <cstdint>

namespace platform {

inline constexpr uint32_t DLL_PROCESS_DETACH = 0;
inline constexpr uint32_t DLL_PROCESS_ATTACH = 1;

}  // namespace platform

// Defined by the library. The result is ignored, as the loader ignores a failed process detach;
// a library that must not fail its attach returns true.
bool LibraryMain(uint32_t reason);

// Marks a function a library exports by name.
#if defined(_WIN32)
#define KIV_EXPORT __declspec(dllexport)
#else
#define KIV_EXPORT __attribute__((visibility("default")))
#endif
