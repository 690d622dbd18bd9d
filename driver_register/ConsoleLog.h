#pragma once
// The registrar's log module: lines go to stderr, so that standard output carries only the
// program's own texts.
#include "common/log/LogModule.h"

class ConsoleLog : public LogModule {
  public:
    void write(std::string_view line, uint32_t level) override;
};
