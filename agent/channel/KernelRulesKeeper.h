#pragma once
// Keeps the kernel form's rules in place while it serves: a reload of the host's firewall
// (iptables-restore, nftables' "flush ruleset", firewalld) or a flush takes them out without a
// word. A thread of its own reads the rules' generation every kCheckMs and, when it moved (or
// kLookAnywayMs passed, or the host gives no generation), looks at the rules (running iptables,
// which may wait for the firewall's lock: never on thread #3) and sets them again, with an ERROR
// line, when any part is gone; the status file shows whether they are in place and how often
// they were restored.
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "platform/Thread.h"

class KernelRulesKeeper {
  public:
    static constexpr uint32_t kCheckMs = 2000;
    static constexpr int64_t kLookAnywayMs = 60000;

    KernelRulesKeeper() = default;
    ~KernelRulesKeeper();
    KernelRulesKeeper(const KernelRulesKeeper&) = delete;
    KernelRulesKeeper& operator=(const KernelRulesKeeper&) = delete;

    bool Start();
    void Stop();
    // One look (the thread's step; tests): sets the rules again when they are gone. True when
    // they were found in place.
    static bool CheckOnce(bool& failing);

  private:
    uint32_t Run_();
    std::mutex lock_;
    std::condition_variable wake_;
    bool stopping_ = false;
    platform::ThreadHandle thread_;
};
