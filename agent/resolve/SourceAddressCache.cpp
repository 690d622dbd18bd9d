#include "agent/resolve/SourceAddressCache.h"

#include <chrono>
#include <new>
#include <utility>

namespace {

int64_t SteadyMilliseconds() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

SourceAddressCache::SourceAddressCache(std::function<int64_t()> nowMs)
    : nowMs_(nowMs ? std::move(nowMs) : SteadyMilliseconds) {}

bool SourceAddressCache::Find(uint32_t destination, bool& routed, uint32_t& source) {
    const int64_t now = nowMs_();
    std::lock_guard guard(lock_);
    const auto found = answers_.find(destination);
    if (found == answers_.end() || found->second.expiresMs <= now) {
        return false;
    }
    routed = found->second.routed;
    source = found->second.source;
    return true;
}

void SourceAddressCache::Store(uint32_t destination, bool routed, uint32_t source) {
    const int64_t now = nowMs_();
    std::lock_guard guard(lock_);
    if (answers_.size() >= kCapacity && answers_.find(destination) == answers_.end()) {
        std::erase_if(answers_, [now](const auto& entry) { return entry.second.expiresMs <= now; });
        if (answers_.size() >= kCapacity) {
            // All fresh: a host talking to this many destinations a second gains nothing from
            // keeping them; start over rather than grow.
            answers_.clear();
        }
    }
    try {
        answers_[destination] = Answer{routed, source, now + kLifetimeMs};
    } catch (const std::bad_alloc&) {
        // Not kept: the next connect asks the kernel again.
    }
}
