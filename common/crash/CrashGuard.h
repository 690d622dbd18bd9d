#pragma once
// Scoped installation of the crash handler: the programs hold a process guard for their whole
// run, and every worker thread a thread guard for the length of its routine.
#include <cstdint>

#include "common/crash/CrashHandlerSettings.h"

class CProcessCrashGuard {
  public:
    explicit CProcessCrashGuard(const CrashHandlerSettings* settings);
    ~CProcessCrashGuard();
    CProcessCrashGuard(const CProcessCrashGuard&) = delete;
    CProcessCrashGuard& operator=(const CProcessCrashGuard&) = delete;

    // The install result: 0 when the handler is in place.
    int Result() const { return result_; }

  private:
    int result_;
};

class CThreadCrashGuard {
  public:
    // flags 0 = all handlers.
    explicit CThreadCrashGuard(uint32_t flags = 0);
    ~CThreadCrashGuard();
    CThreadCrashGuard(const CThreadCrashGuard&) = delete;
    CThreadCrashGuard& operator=(const CThreadCrashGuard&) = delete;

    int Result() const { return result_; }

  private:
    int result_;
};
