#pragma once
// Lets the platform layer report through the program's logger without depending on it:
// the logger registers itself as the handler; with none registered, lines are dropped.
#include <cstdarg>
#include <cstdint>

namespace platform {

using LogHandler = void (*)(uint32_t level, const char* format, va_list args);

void SetLogHandler(LogHandler handler);
void Log(uint32_t level, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace platform
