/*
 * Serializes processing per user name through a shared EventRegistry. Construction registers an
 * event under the name, or, if one is present, waits on it until it is signalled or the time runs
 * out, then tries again. Destruction removes only the event this guard registered, which wakes its
 * waiters.
 */
#include "agent/sessions/AutoEventer.h"

#include <chrono>

#include "common/log/Log.h"
#include "common/util/SystemErrorText.h"
#include "common/util/Utils.h"
#include "platform/Thread.h"

AutoEventer::AutoEventer(std::u16string name, EventRegistry* registry, uint32_t waitMs)
    : name_(std::move(name)), registry_(registry), waitMs_(waitMs) {
    initialized_ = Init();
}

AutoEventer::~AutoEventer() {
    if (initialized_) {
        Uninit();
    }
}

bool AutoEventer::Init() {
    static const char* const kName = "AutoEventer::Init";
    // Without a registry the guard is not initialized and the destructor does nothing.
    if (registry_ == nullptr) {
        return false;
    }
    const std::string name = WideToNarrow(name_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs_);
    bool waitedOut = false;
    bool added = false;
    // Looking up and registering is one step, and a waiter that is woken looks again: of the
    // processings that waited for one name, only one goes on at a time.
    for (;;) {
        EventRegistry::Event event;
        // Added hands back the new event to own; Present hands back the current holder's event to
        // wait on; Failed means memory ran out.
        const EventRegistry::AddResult result = registry_->addIfAbsent(name_, event);
        if (result == EventRegistry::AddResult::Added) {
            own_ = std::move(event);
            added = true;
            break;
        }
        if (result == EventRegistry::AddResult::Failed || waitedOut) {
            // After the time-out the name counts as registered and both processings run.
            added = result == EventRegistry::AddResult::Present;
            break;
        }
        printlog(LOG_DEBUG, "[%s] another process for '%s' is ongoing.", kName, name.c_str());
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // The time left is recomputed on each turn, so a waiter that wakes but loses the race to
        // another still stops at the one deadline. After the time-out it looks up the name once
        // more.
        if (left.count() <= 0 || !event->Wait(static_cast<uint32_t>(left.count()))) {
            printlog(LOG_DEBUG, "[%s] Wait for 6 second timeout, Error: '%s'.", kName,
                     GetSystemErrorText(platform::WAIT_TIMEOUT).c_str());
            waitedOut = true;
        }
    }
    printlog(LOG_DEBUG, "[%s] Now add new EVENT for '%s', result '%s'.", kName, name.c_str(),
             added ? "success" : "failed");
    return added;
}

void AutoEventer::Uninit() {
    // Removal is by event, not only by name: after a time-out own_ is empty, and a later
    // registration under the same name is left alone.
    if (own_ != nullptr && registry_->remove(name_, own_)) {
        printlog(LOG_DEBUG, "[%s] EVENT for '%s' is removed.", "AutoEventer::Uninit",
                 WideToNarrow(name_).c_str());
    }
    own_.reset();
}
