/*
 * Measures a cputimer's wall time with the performance counter, and its CPU time from the
 * process's kernel and user times, from construction to each report. The process-wide atomic
 * switch only tells KIV_CPU_TIMER whether to build a timer at all.
 */
#include "common/util/CpuTimer.h"

#include <atomic>
#include <cstdio>

#include "common/log/Log.h"
#include "platform/Time.h"

namespace {
std::atomic<bool> g_cpuTimerEnabled{false};
}

void SetCpuTimerEnabled(bool enabled) {
    g_cpuTimerEnabled.store(enabled);
}

bool IsCpuTimerEnabled() {
    return g_cpuTimerEnabled.load();
}

cputimer::cputimer(std::string name)
    : name_(std::move(name)),
      frequency_(platform::QueryPerformanceFrequency()),
      startCounter_(platform::QueryPerformanceCounter()) {
    // When the process times cannot be read, the start stays at zero. Later user and system
    // figures then show all of the process's CPU time so far, not just this block's.
    if (!platform::GetProcessTimes(startKernel_, startUser_)) {
        startKernel_ = startUser_ = 0;
    }
}

cputimer::~cputimer() {
    // A timer already ended with stop() does not report again when it is destroyed.
    if (!stopped_) {
        report();
    }
}

std::string cputimer::measure_() const {
    int64_t counter = platform::QueryPerformanceCounter();
    int64_t kernel = 0, user = 0;
    if (!platform::GetProcessTimes(kernel, user)) {
        kernel = user = 0;
    }
    double wall = frequency_ > 0 ? static_cast<double>(counter - startCounter_) / frequency_ : 0.0;
    // Process times count 100-nanosecond units, so a difference of 25,000,000 prints as 2.500s.
    double userSeconds = static_cast<double>(user - startUser_) / 1e7;
    double systemSeconds = static_cast<double>(kernel - startKernel_) / 1e7;
    char line[512];
    std::snprintf(line, sizeof line, "%s: %.3fs wall, %.3fs user + %.3fs system = %.3fs",
                  name_.c_str(), wall, userSeconds, systemSeconds, userSeconds + systemSeconds);
    return line;
}

std::string cputimer::report() {
    std::string line = measure_();
    printlog(LOG_DEBUG, "%s", line.c_str());
    return line;
}

// Logs two DEBUG lines, this prefixed one and report's own, measured moments apart; only the
// second one is returned.
std::string cputimer::stop() {
    printlog(LOG_DEBUG, "CPU Timer: %s.", measure_().c_str());
    stopped_ = true;
    return report();
}
