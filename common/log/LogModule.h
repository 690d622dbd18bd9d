#pragma once
// An output of the logger: receives every finished line.
#include <cstdint>
#include <string_view>

class LogModule {
  public:
    LogModule() = default;
    LogModule(const LogModule&) = delete;
    LogModule& operator=(const LogModule&) = delete;

    // `line` is complete, line feed included; `level` is the level it was logged at.
    virtual void write(std::string_view line, uint32_t level) = 0;
    virtual ~LogModule() = default;
};
