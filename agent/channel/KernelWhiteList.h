#pragma once
// The programs the kernel form leaves alone: the list of SysProc.ini in the system directory, as
// the library form's provider reads it in each program. A held flow of a listed program is
// released without a record, as the provider does nothing in such a program. The file is read
// again when its last-write time changes, checked at most every 2 s.
#include <cstdint>
#include <string>
#include <vector>

class KernelWhiteList {
  public:
    // True when process `pid` runs a listed program (0: not known, never listed).
    bool Leaves(uint32_t pid);

  private:
    void RefreshIfDue_();
    std::vector<std::u16string> list_;
    int64_t checkedMs_ = -1;
    int64_t fileTime_ = -1;
};
