/*
 * Maps user names to shared manual-reset events under one mutex. A name counts as registered while
 * its event is in the map, and removal sets the event so every waiter wakes and looks again.
 * Events are shared pointers, so a waiter still holds its event after it leaves the map.
 */
#include "agent/sessions/EventRegistry.h"

#include <chrono>
#include <new>

// The flag is set under the lock before notifying, so a waiter checking it cannot miss the signal;
// once set it stays set.
void ManualResetEvent::Set() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        set_ = true;
    }
    signalled_.notify_all();
}

bool ManualResetEvent::Wait(uint32_t milliseconds) {
    std::unique_lock<std::mutex> guard(lock_);
    // True when the event is set within the time; the predicate also covers spurious wake-ups and
    // an event set before the call.
    return signalled_.wait_for(guard, std::chrono::milliseconds(milliseconds),
                               [this] { return set_; });
}

EventRegistry& EventRegistry::Instance() {
    // Never destroyed: threads #7 run detached and may still be inside a guard at exit.
    static EventRegistry* const registry = new EventRegistry;
    return *registry;
}

EventRegistry::Event EventRegistry::find(const std::u16string& name) {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = events_.find(name);
    return it == events_.end() ? nullptr : it->second;
}

// True when the name is registered afterwards, whether added here or already present.
bool EventRegistry::add(const std::u16string& name) {
    Event event;
    return addIfAbsent(name, event) != AddResult::Failed;
}

// The lookup and the insert happen under one lock hold, so of several callers racing for one name
// exactly one gets Added.
EventRegistry::AddResult EventRegistry::addIfAbsent(const std::u16string& name, Event& event) {
    try {
        std::lock_guard<std::mutex> guard(lock_);
        auto it = events_.find(name);
        if (it != events_.end()) {
            event = it->second;
            return AddResult::Present;
        }
        Event created = std::make_shared<ManualResetEvent>();
        events_.emplace(name, created);
        event = std::move(created);
        return AddResult::Added;
    } catch (const std::bad_alloc&) {
        return AddResult::Failed;
    }
}

bool EventRegistry::remove(const std::u16string& name) {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = events_.find(name);
    if (it == events_.end()) {
        return false;
    }
    it->second->Set();
    events_.erase(it);
    return true;
}

// Removes only when the registered event is this one, so a stale holder cannot drop a newer
// registration under the same name.
bool EventRegistry::remove(const std::u16string& name, const Event& event) {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = events_.find(name);
    if (it == events_.end() || it->second != event) {
        return false;
    }
    it->second->Set();
    events_.erase(it);
    return true;
}

size_t EventRegistry::size() {
    std::lock_guard<std::mutex> guard(lock_);
    return events_.size();
}
