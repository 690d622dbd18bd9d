#pragma once
// The process-wide registry of the user names whose logon processing is running, each with
// the manual-reset event that its waiters wait on.
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

// An unnamed manual-reset event, created not signalled.
class ManualResetEvent {
  public:
    void Set();
    // True once the event is signalled, false when `milliseconds` passed first.
    bool Wait(uint32_t milliseconds);

  private:
    std::mutex lock_;
    std::condition_variable signalled_;
    bool set_ = false;
};

class EventRegistry {
  public:
    // Waiters hold their own reference, so a removal never pulls an event from under a wait.
    using Event = std::shared_ptr<ManualResetEvent>;

    enum class AddResult { Added, Present, Failed };

    // The instance of the process; it lives to the end of the process, so that detached
    // processing threads may still use it while the process exits.
    static EventRegistry& Instance();

    // The event registered for `name` (compared case-sensitively), null when none is.
    Event find(const std::u16string& name);
    // True when `name` is registered afterwards: a new event when it was absent, nothing changed
    // when it was present. False when no event could be made.
    bool add(const std::u16string& name);
    // Looks up and registers in one step: Added with the new event, Present with the event
    // registered before, or Failed.
    AddResult addIfAbsent(const std::u16string& name, Event& event);
    // Signals the event of `name`, so that every waiter goes on, and forgets it. False when
    // `name` was not registered.
    bool remove(const std::u16string& name);
    // The same, only when the registered event is `event`.
    bool remove(const std::u16string& name, const Event& event);
    size_t size();

  private:
    std::mutex lock_;
    std::map<std::u16string, Event> events_;
};
