#pragma once
// The agent's alive mark for the queueing rule (see KernelRules.h): the entry 0.0.0.0 of the
// xt_recent list, refreshed by writing to its /proc file, taken out at a clean stop.
#include <cstdint>

namespace platform::kernelform {

// Writes the mark once (false when the list is not there).
bool WriteAliveMark();

class AliveMark {
  public:
    // Refreshes the mark when a second has passed since the last refresh. The list comes with
    // the rules, which may be set after the agent started: a refresh without it does nothing.
    void RefreshIfDue(int64_t nowMs);
    // Takes the mark out (when it was set): the rule stops queueing at once.
    void Clear();

  private:
    int64_t refreshedMs_ = 0;
    bool set_ = false;
};

}  // namespace platform::kernelform
