#pragma once
// The worker thread table: six slots in fixed order.
//   1 logon/logoff monitor (#1)   2 socket monitor (#2)   3 driver channel reader (#3)
//   4 current web UI connection (#4)   5 current box connection (#5)
//   6 current settings tool connection (#6)
// Slots 4 to 6 are written by the socket monitor only; a new connection's thread replaces the
// previous one, which is no longer tracked.
#include <mutex>
#include <vector>

#include "platform/Thread.h"

class ThreadTable {
  public:
    static constexpr int kSlots = 6;

    static ThreadTable& instance();

    void clear();
    void set(int slot, platform::ThreadHandle thread);
    platform::ThreadHandle get(int slot);
    // The handles of the non-empty slots, in slot order.
    std::vector<platform::ThreadHandle> collect();

  private:
    std::mutex lock_;
    platform::ThreadHandle slots_[kSlots];
};
