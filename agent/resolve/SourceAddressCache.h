#pragma once
// The kernel's answers about the source address of connections to a destination, kept for a
// moment: a burst of connects to one server asks the kernel once. Bounded, safe to share
// between threads.
#include <cstdint>
#include <functional>
#include <mutex>
#include <unordered_map>

class SourceAddressCache {
  public:
    static constexpr int64_t kLifetimeMs = 1000;
    static constexpr size_t kCapacity = 1024;

    // `nowMs` is a monotonic clock in milliseconds (the steady clock unless a test sets one).
    explicit SourceAddressCache(std::function<int64_t()> nowMs = {});

    // The answer for `destination` given less than kLifetimeMs ago: `routed` false when there was
    // no route, else `source`. False when there is no such answer.
    bool Find(uint32_t destination, bool& routed, uint32_t& source);
    void Store(uint32_t destination, bool routed, uint32_t source);

  private:
    struct Answer {
        bool routed;
        uint32_t source;
        int64_t expiresMs;
    };

    std::function<int64_t()> nowMs_;
    std::mutex lock_;
    std::unordered_map<uint32_t, Answer> answers_;
};
