#pragma once
// Whether a process runs one of the configured backend-service programs.
#include <cstdint>

// True when the process runs the file a path of the backend-service list names (as the agent
// sees the path; see ListedPrograms.h). An empty list answers false without looking at the
// process.
bool IsBackendServiceApp(uint32_t pid);
