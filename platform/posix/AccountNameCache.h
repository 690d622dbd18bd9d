#pragma once
// Account names by uid for the readers of connect records: a name is looked up (NSS) at most
// once per uid every few seconds, so a busy account costs no directory round trip per record.
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <unordered_map>

#include "platform/posix/AccountUid.h"
#include "platform/posix/MonotonicMs.h"

namespace platform {

class AccountNameCache {
  public:
    static constexpr int64_t kKeepMs = 5000;
    static constexpr size_t kMaxEntries = 4096;

    // The uid's name as the socket tables name accounts; false when it has none.
    bool Name(uid_t uid, std::u16string& name) {
        const int64_t now = MonotonicMs();
        auto found = entries_.find(uid);
        if (found == entries_.end() || found->second.expiresMs <= now) {
            if (entries_.size() >= kMaxEntries) {
                entries_.clear();
            }
            Entry entry{u"", false, now + kKeepMs};
            entry.known = LookupAccountUid(uid, entry.name);
            found = entries_.insert_or_assign(uid, std::move(entry)).first;
        }
        name = found->second.name;
        return found->second.known;
    }

    void Clear() { entries_.clear(); }

  private:
    struct Entry {
        std::u16string name;
        bool known;
        int64_t expiresMs;
    };
    std::unordered_map<uid_t, Entry> entries_;
};

}  // namespace platform
