#pragma once
// Account names by uid for the readers of connect records: a name is looked up (NSS, then the
// subordinate ranges) at most once per uid every few seconds, so a busy account costs no
// directory round trip per record. Full, it forgets the least recently used uid, never all.
#include <sys/types.h>

#include <cstdint>
#include <list>
#include <string>
#include <unordered_map>

#include "platform/posix/MonotonicMs.h"
#include "platform/posix/SubordinateIds.h"

namespace platform {

// The least recently used entries go first once `capacity` is reached.
template <typename Value>
class UidLru {
  public:
    explicit UidLru(size_t capacity) : capacity_(capacity) {}

    Value* Find(uint32_t uid) {
        auto found = index_.find(uid);
        if (found == index_.end()) {
            return nullptr;
        }
        order_.splice(order_.begin(), order_, found->second);
        return &found->second->second;
    }
    Value& Put(uint32_t uid, Value value) {
        if (Value* present = Find(uid)) {
            *present = std::move(value);
            return *present;
        }
        if (index_.size() >= capacity_) {
            index_.erase(order_.back().first);
            order_.pop_back();
        }
        order_.emplace_front(uid, std::move(value));
        index_[uid] = order_.begin();
        return order_.front().second;
    }
    size_t Size() const { return index_.size(); }
    void Clear() {
        index_.clear();
        order_.clear();
    }

  private:
    size_t capacity_;
    std::list<std::pair<uint32_t, Value>> order_;
    std::unordered_map<uint32_t, typename std::list<std::pair<uint32_t, Value>>::iterator> index_;
};

class AccountNameCache {
  public:
    static constexpr int64_t kKeepMs = 5000;
    static constexpr size_t kMaxEntries = 4096;

    // The uid's name as the socket tables name accounts; false when it has none.
    bool Name(uid_t uid, std::u16string& name) {
        const int64_t now = MonotonicMs();
        Entry* entry = entries_.Find(uid);
        if (entry == nullptr || entry->expiresMs <= now) {
            Entry fresh{u"", false, now + kKeepMs};
            fresh.known = NameOfUid(uid, fresh.name);
            entry = &entries_.Put(uid, std::move(fresh));
        }
        name = entry->name;
        return entry->known;
    }

    void Clear() { entries_.Clear(); }

  private:
    struct Entry {
        std::u16string name;
        bool known;
        int64_t expiresMs;
    };
    UidLru<Entry> entries_{kMaxEntries};
};

}  // namespace platform
