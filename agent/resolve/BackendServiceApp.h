#pragma once
// Whether a process runs one of the configured backend-service programs.
#include <cstdint>

// True when the process's program file is in the backend-service list (paths compared with
// the ASCII letters in either case). An empty list answers false without looking at the process.
bool IsBackendServiceApp(uint32_t pid);
