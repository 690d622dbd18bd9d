#pragma once
// The programs the kernel form leaves alone: the list of SysProc.ini in the system directory, as
// the library form's provider reads it in each program. A held flow of a listed program is
// released without a record, as the provider does nothing in such a program. The file is read
// again when its last-write time changes, checked at most every 2 s. A process runs a listed
// program when it runs the listed file itself (see ListedPrograms.h), not when it only shows
// its path.
#include <cstdint>
#include <string>
#include <vector>

#include "agent/resolve/ListedPrograms.h"

class KernelWhiteList {
  public:
    explicit KernelWhiteList(ListedPrograms::Files& files = ListedPrograms::SystemFiles())
        : programs_("KernelWhiteList", files) {}

    // True when process `pid` runs a listed program (0: not known, never listed).
    bool Leaves(uint32_t pid);
    // Whether any program is listed (then each flow's process must be known).
    bool Active();

  private:
    void RefreshIfDue_();
    ListedPrograms programs_;
    bool active_ = false;  // programs_ not empty, as of its last refresh
    int64_t checkedMs_ = -1;
    int64_t fileTime_ = -1;
};
