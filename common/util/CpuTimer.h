#pragma once
// Diagnostic wall and CPU time of a named block, switched on by [Debug] EnableCPUTimer.
#include <cstdint>
#include <memory>
#include <string>

// The process-wide switch, read once at start.
void SetCpuTimerEnabled(bool enabled);
bool IsCpuTimerEnabled();

class cputimer {
  public:
    explicit cputimer(std::string name);
    virtual ~cputimer();
    cputimer(const cputimer&) = delete;
    cputimer& operator=(const cputimer&) = delete;

    // Measures from construction to now, logs the line at DEBUG and returns it.
    std::string report();
    // Ends the timer explicitly: logs "CPU Timer: %s." then the final report.
    std::string stop();

  private:
    std::string measure_() const;

    std::string name_;
    int64_t frequency_;
    int64_t startCounter_;
    int64_t startKernel_ = 0;
    int64_t startUser_ = 0;
    bool stopped_ = false;
};

// Times the rest of the enclosing block when the switch is on; placed first in a function,
// it spans the whole function rather than only the test of the switch.
#define KIV_CPU_TIMER(name) \
    std::unique_ptr<cputimer> kivCpuTimer_(IsCpuTimerEnabled() ? new cputimer(name) : nullptr)
