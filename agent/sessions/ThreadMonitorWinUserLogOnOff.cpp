/*
 * Runs the session-monitor thread. It polls until the session source is ready, registers for the
 * notifications of all sessions, then hands each notification to HandleLogOnOffEvent until the
 * exit flag is set. Both the ready wait and the loop check IsExiting between passes of
 * kMonitorPassMs, so a stop is noticed within about one pass.
 */
#include "agent/sessions/ThreadMonitorWinUserLogOnOff.h"

#include <chrono>

#include "agent/service/ExitFlag.h"
#include "agent/sessions/SessionThreads.h"
#include "common/crash/CrashGuard.h"
#include "common/log/Log.h"
#include "common/util/SystemErrorText.h"
#include "platform/SessionNotification.h"
#include "platform/Thread.h"
#include "platform/Time.h"

namespace {

constexpr const char* kThreadName = "ThreadMonitorWinUserLogOnOff";
constexpr uint32_t kThreadFailed = static_cast<uint32_t>(-1);

enum class ReadyWait { Ready, TimedOut, Exiting };

// The terminal services' ready event: the session source appears. The exit flag is watched as
// well, since a POSIX thread cannot be terminated at the stop.
ReadyWait WaitForSessionSource(uint32_t milliseconds) {
    // The deadline uses the steady clock, so changes to the wall clock neither shorten nor stretch
    // the wait.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    // Readiness is checked before the exit flag and the deadline, so a source that is ready at the
    // deadline still counts. With readyWaitMs 0, exactly one check is made.
    for (;;) {
        if (platform::IsSessionSourceReady()) {
            return ReadyWait::Ready;
        }
        if (IsExiting()) {
            return ReadyWait::Exiting;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return ReadyWait::TimedOut;
        }
        platform::Sleep(kMonitorPassMs);
    }
}

}  // namespace

uint32_t ThreadMonitorWinUserLogOnOff(uint32_t readyWaitMs) {
    CThreadCrashGuard crashGuard;
    if (crashGuard.Result() != 0) {
        printlog(LOG_ERROR, "[%s] Set Thread Exception Handler failed!!!", kThreadName);
    }
    const auto threadId = static_cast<int>(platform::GetCurrentThreadId());
    printlog(LOG_DEBUG, "[%s] #1 id[%d], Monitor WinUser LogOnOff Thread running.", kThreadName,
             threadId);

    // A stop during the wait ends the thread with 0, as a normal stop; only a timeout returns
    // kThreadFailed.
    switch (WaitForSessionSource(readyWaitMs)) {
        case ReadyWait::Ready:
            break;
        case ReadyWait::TimedOut:
            printlog(LOG_ERROR,
                     "[%s] Wait for Microsoft TS server timeout<return: %d> or other error.",
                     kThreadName, static_cast<int>(platform::WAIT_TIMEOUT));
            return kThreadFailed;
        case ReadyWait::Exiting:
            printlog(LOG_DEBUG, "[%s] #1 id[%d], Monitor WinUser LogOnOff Thread stopped.",
                     kThreadName, threadId);
            return 0;
    }

    platform::SessionNotification notifications;
    // Without this registration no notification ever arrives, so the thread ends rather than loop
    // idly.
    if (!notifications.Register(platform::NOTIFY_FOR_ALL_SESSIONS)) {
        printlog(LOG_ERROR,
                 "[%s] Register for Session event(logon/logoff) failed!!!!!! reason: '%s'.",
                 kThreadName, GetLastErrorText().c_str());
        return kThreadFailed;
    }
    printlog(LOG_DEBUG, "[%s] Register for Session event(logon/logoff) ok.", kThreadName);

    for (;;) {
        platform::SessionChange change;
        // At most one notification is handled per pass, and the result of HandleLogOnOffEvent is
        // not used.
        if (notifications.Peek(change)) {
            HandleLogOnOffEvent(change.code, static_cast<int32_t>(change.sessionId));
        }
        // The exit flag is checked after handling, so a notification already taken is still
        // processed before the thread stops.
        if (IsExiting()) {
            printlog(LOG_DEBUG,
                     "[%s] WM_DESTROY message's come, now unregister session event and quit "
                     "message loop.",
                     kThreadName);
            notifications.Unregister();
            break;
        }
        // The pass ends early when a notification is waiting, so none waits a whole pass.
        if (notifications.Wait(kMonitorPassMs) == platform::WAIT_FAILED) {
            // When the wait fails, it returns at once; the sleep keeps the loop from spinning.
            platform::Sleep(kMonitorPassMs);
        }
    }
    printlog(LOG_DEBUG, "[%s] #1 id[%d], Monitor WinUser LogOnOff Thread stopped.", kThreadName,
             threadId);
    return 0;
}
