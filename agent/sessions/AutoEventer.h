#pragma once
// Keeps two processings of one user name from running at once: the guard registers the name
// for its lifetime, and a second guard for the name waits until the first is gone (at most
// 6 seconds, after which both run).
#include <cstdint>
#include <string>

#include "agent/sessions/EventRegistry.h"

class AutoEventer {
  public:
    static constexpr uint32_t kWaitMs = 6000;

    // `waitMs` bounds the wait for an earlier processing of the name.
    AutoEventer(std::u16string name, EventRegistry* registry, uint32_t waitMs = kWaitMs);
    ~AutoEventer();
    AutoEventer(const AutoEventer&) = delete;
    AutoEventer& operator=(const AutoEventer&) = delete;

    // Whether Init succeeded: the processing may go on (after a time-out it runs beside the
    // earlier one).
    bool IsInitialized() const { return initialized_; }

  private:
    bool Init();
    void Uninit();

    std::u16string name_;
    EventRegistry* registry_;
    bool initialized_ = false;
    uint32_t waitMs_;
    // The event this guard registered; none after a time-out, when the earlier processing's
    // registration is left to its owner.
    EventRegistry::Event own_;
};
