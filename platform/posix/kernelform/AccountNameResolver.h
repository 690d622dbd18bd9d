#pragma once
// Account names for the thread that holds connects, which must never wait for a name service
// or a directory: it asks here and gets the cached name at once, or "pending" while a thread
// of this resolver asks NSS (and the subordinate ranges). A cached name older than a few
// seconds is still answered while it is asked again in the background, so only a uid's first
// flow waits for its name.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>

#include "platform/posix/AccountNameCache.h"

namespace platform::kernelform {

class AccountNameResolver {
  public:
    static constexpr int64_t kFreshMs = 5000;
    static constexpr size_t kMaxEntries = 4096;
    static constexpr size_t kMaxAsked = 1024;  // uids waiting to be looked up

    // `lookup` names a uid (NameOfUid; tests give another).
    using Lookup = bool (*)(uint32_t uid, std::u16string& name);
    explicit AccountNameResolver(Lookup lookup = NameOfUid);
    ~AccountNameResolver();
    AccountNameResolver(const AccountNameResolver&) = delete;
    AccountNameResolver& operator=(const AccountNameResolver&) = delete;

    enum class Answer { Named, NoName, Pending };
    // Never waits.
    Answer Find(uint32_t uid, std::u16string& name);
    // Uids found without a name so far (each counted once per lookup).
    uint64_t Unnamed() const;

  private:
    struct Entry {
        std::u16string name;
        bool known = false;
        int64_t fetchedMs = 0;
    };
    // Shared with the lookup thread, which may outlive this object while a lookup hangs.
    struct Shared {
        explicit Shared(Lookup function) : lookup(function) {}
        const Lookup lookup;
        std::mutex lock;
        std::condition_variable wake;
        UidLru<Entry> entries{kMaxEntries};
        std::deque<uint32_t> asked;
        std::unordered_set<uint32_t> askedSet;
        std::atomic<uint64_t> unnamed{0};  // read per pass, without the lock
        bool stopping = false;
        void Ask(uint32_t uid);  // with lock held
    };
    static void Run(std::shared_ptr<Shared> shared);
    std::shared_ptr<Shared> shared_;
};

}  // namespace platform::kernelform
