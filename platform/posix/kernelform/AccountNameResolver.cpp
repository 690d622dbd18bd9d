/*
 * Answers uid-to-name queries from a cache without waiting, and queues missing or stale uids for
 * one detached thread that looks them up and stores the results. The caller's side and the thread
 * share one Shared object through a shared_ptr. If a lookup hangs, the thread keeps that object
 * alive after the resolver is gone. Destruction only sets stopping and wakes the thread.
 */
#include "platform/posix/kernelform/AccountNameResolver.h"

#include <thread>

#include "platform/Log.h"
#include "platform/Text.h"
#include "platform/posix/MonotonicMs.h"

namespace platform::kernelform {

namespace {

constexpr uint32_t kLogError = 1;
// Lines for uids without a name per minute, then silence until the next minute.
constexpr uint32_t kUnnamedLinesPerMinute = 10;

}  // namespace

AccountNameResolver::AccountNameResolver(Lookup lookup)
    : shared_(std::make_shared<Shared>(lookup)) {
    // The thread holds its own reference to shared_, so a running lookup never uses freed state.
    std::thread(Run, shared_).detach();
}

AccountNameResolver::~AccountNameResolver() {
    {
        std::lock_guard<std::mutex> guard(shared_->lock);
        shared_->stopping = true;
    }
    shared_->wake.notify_all();
}

AccountNameResolver::Answer AccountNameResolver::Find(uint32_t uid, std::u16string& name) {
    Shared& s = *shared_;
    Answer answer = Answer::Pending;
    bool stale = false;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        const Entry* entry = s.entries.Find(uid);
        // An entry fetched at 1000 ms counts as fresh until 5999 ms. From 6000 ms on it is still
        // answered but also queued again.
        stale = entry == nullptr || MonotonicMs() - entry->fetchedMs >= kFreshMs;
        if (stale) {
            s.Ask(uid);
        }
        if (entry != nullptr) {
            name = entry->name;
            answer = entry->known ? Answer::Named : Answer::NoName;
        }
    }
    if (stale) {
        // Notifying after the lock is released lets the woken thread take the lock at once.
        s.wake.notify_one();
    }
    return answer;
}

uint64_t AccountNameResolver::Unnamed() const {
    return shared_->unnamed.load(std::memory_order_relaxed);
}

void AccountNameResolver::Shared::Ask(uint32_t uid) {
    // askedSet keeps each uid in the queue at most once.
    if (askedSet.count(uid) != 0 || asked.size() >= kMaxAsked) {
        return;  // a full list asks again at the uid's next flow
    }
    asked.push_back(uid);
    askedSet.insert(uid);
}

void AccountNameResolver::Run(std::shared_ptr<Shared> shared) {
    Shared& s = *shared;
    int64_t minuteStart = 0;
    uint32_t lines = 0;
    std::unique_lock<std::mutex> guard(s.lock);
    for (;;) {
        s.wake.wait(guard, [&] { return s.stopping || !s.asked.empty(); });
        if (s.stopping) {
            return;
        }
        const uint32_t uid = s.asked.front();
        // The lock is released during the lookup, so Find never waits on a slow name service.
        guard.unlock();
        Entry entry;
        entry.known = s.lookup(uid, entry.name);
        entry.fetchedMs = MonotonicMs();
        guard.lock();
        if (s.stopping) {
            return;
        }
        s.asked.pop_front();
        s.askedSet.erase(uid);
        if (!entry.known) {
            s.unnamed.fetch_add(1, std::memory_order_relaxed);
            // minuteStart starts at 0, so the first nameless uid opens a new minute.
            if (entry.fetchedMs - minuteStart >= 60000) {
                minuteStart = entry.fetchedMs;
                lines = 0;
            }
            if (++lines <= kUnnamedLinesPerMinute) {
                Log(kLogError,
                    "[KernelFlowQueue] uid '%u' has no account name and lies in no subordinate "
                    "range: its connects are counted, not notified.",
                    uid);
            }
        }
        s.entries.Put(uid, std::move(entry));
    }
}

}  // namespace platform::kernelform
