#pragma once
// The agent's alive mark for the queueing rule (see KernelRules.h): the entry 0.0.0.0 of the
// xt_recent list, refreshed by writing to its /proc file, taken out at a clean stop.
#include <cstdint>

namespace platform::kernelform {

class AliveMark {
  public:
    AliveMark() = default;
    ~AliveMark();
    AliveMark(const AliveMark&) = delete;
    AliveMark& operator=(const AliveMark&) = delete;

    // False with errno set when the list does not exist (no rules in this namespace).
    bool Open();
    // Refreshes the mark when a second has passed since the last refresh (opening the list
    // first when it was not there yet).
    void RefreshIfDue(int64_t nowMs);
    // Takes the mark out: the rule stops queueing at once.
    void Clear();

  private:
    int fd_ = -1;
    int64_t refreshedMs_ = 0;
};

}  // namespace platform::kernelform
