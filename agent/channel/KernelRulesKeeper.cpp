/*
 * Runs one background thread that wakes every check period, reads the rules' generation and looks
 * at the kernel provider's rules only when the generation moved, is 0, or kLookAnywayMs passed
 * since the last look. Start, Stop and the thread's wait share one mutex and condition variable,
 * so Stop's flag wakes the thread at once. CheckOnce reports every look to the status, but logs
 * rules that cannot be set again only when that first happens, not on each look.
 */
#include "agent/channel/KernelRulesKeeper.h"

#include <chrono>
#include <string>

#include "agent/status/AgentStatus.h"
#include "common/crash/CrashGuard.h"
#include "common/log/Log.h"
#include "common/util/LogText.h"
#include "platform/KernelProvider.h"
#include "platform/Time.h"

namespace {

constexpr const char* kThreadName = "ThreadKeepKernelRules";

}  // namespace

KernelRulesKeeper::~KernelRulesKeeper() {
    Stop();
}

bool KernelRulesKeeper::Start() {
    std::lock_guard<std::mutex> guard(lock_);
    // A second Start while the thread exists changes nothing and succeeds.
    if (thread_) {
        return true;
    }
    stopping_ = false;
    thread_ = platform::CreateThread([this] { return Run_(); });
    return static_cast<bool>(thread_);
}

void KernelRulesKeeper::Stop() {
    platform::ThreadHandle thread;
    {
        std::lock_guard<std::mutex> guard(lock_);
        stopping_ = true;
        // The handle is moved out under the lock so the wait below runs without it, since the
        // thread must take the lock to leave its wait.
        thread = std::move(thread_);
    }
    wake_.notify_all();
    // Waits up to three check periods, 6000 ms; a thread still running then is only logged.
    if (thread && platform::WaitForSingleObject(thread, 3 * kCheckMs) != platform::WAIT_OBJECT_0) {
        printlog(LOG_ERROR, "[%s] the rules keeper did not end.", kThreadName);
    }
}

bool KernelRulesKeeper::CheckOnce(bool& failing) {
    if (!platform::KernelProviderRegistered()) {
        return false;  // taken out by the administrator: nothing to keep
    }
    std::string error;
    bool restored = false;
    const bool inPlace = platform::RestoreKernelProviderRules(error, &restored);
    AgentStatus::Instance().KernelRules(inPlace, restored);
    if (restored) {
        printlog(LOG_ERROR,
                 "[%s] The kernel provider's rules were gone (a flush or a reload of the "
                 "firewall took them out): set again.",
                 kThreadName);
    } else if (!inPlace && !failing) {
        printlog(LOG_ERROR,
                 "[%s] The kernel provider's rules are gone and cannot be set again: '%s'; new "
                 "flows are not held until they are.",
                 kThreadName, LogText(error).c_str());
    }
    // failing carries over between looks, so the line about rules that cannot be set appears once
    // per outage and again only after they were seen in place.
    failing = !inPlace;
    // A look that had to restore the rules returns false, so the next period looks again instead
    // of trusting the generation the restore just changed.
    return inPlace && !restored;
}

uint32_t KernelRulesKeeper::Run_() {
    CThreadCrashGuard crashGuard;
    bool failing = false;
    // The rules' generation taken just before a look found them in place (0: none such).
    uint64_t foundInPlace = 0;
    int64_t lookedMs = platform::GetTickCount64();
    std::unique_lock<std::mutex> guard(lock_);
    // The channel set the rules at start: the first look comes one period later.
    while (!wake_.wait_for(guard, std::chrono::milliseconds(kCheckMs), [&] { return stopping_; })) {
        // The lock is dropped while looking, as running iptables may wait; Stop can set the flag
        // meanwhile and the next wait sees it.
        guard.unlock();
        const uint64_t generation = platform::KernelProviderRulesGeneration();
        const int64_t nowMs = platform::GetTickCount64();
        // E.g. generation 7 found in place: later periods skip the look until the generation is no
        // longer 7 or 60000 ms passed; a host that reports 0 gets a look every 2000 ms.
        if (generation == 0 || generation != foundInPlace || nowMs - lookedMs >= kLookAnywayMs) {
            foundInPlace = CheckOnce(failing) ? generation : 0;
            lookedMs = nowMs;
        }
        guard.lock();
    }
    return 0;
}
