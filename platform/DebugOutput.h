#pragma once
// The system debugger output (OutputDebugString). Code that runs inside other programs writes its
// diagnostics here rather than to a file. It costs one check while nobody listens: on POSIX it is
// off unless KIV_DEBUG_OUTPUT is "stderr" or "syslog" (setuid programs ignore the variable).
namespace platform {

// True when a line written now would go anywhere.
bool IsDebugOutputEnabled();
// One line of UTF-8 text (a trailing line break is optional). Leaves the last error as it was.
void OutputDebugStringA(const char* text);

}  // namespace platform
