#include "driver_register/ConsoleLog.h"

#include <cstdio>

void ConsoleLog::write(std::string_view line, uint32_t /*level*/) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}
