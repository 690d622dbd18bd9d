/*
 * Delivers the command record once, on the worker thread, to the agent's command port, then waits
 * for the agent to close. NotifyKivAgentThread installs a thread crash guard before any work is
 * done. ExecuteTask_ retries connecting and sending and sets sent_, which the notifier reads after
 * the thread ends.
 */
#include "setting_tool/core/UserThread.h"

#include <chrono>

#include "common/crash/CrashGuard.h"
#include "common/log/Log.h"
#include "common/util/SystemErrorText.h"
#include "platform/Time.h"
#include "setting_tool/core/IpWrapper.h"

namespace {

constexpr uint32_t kRetryPauseMs = 500;
constexpr int kCloseWaitMs = 2000;

}  // namespace

uint32_t CUserThread::NotifyKivAgentThread() {
    CThreadCrashGuard crashGuard;
    if (crashGuard.Result() != 0) {
        printlog(LOG_ERROR, "[%s] Set Thread Exception Handler failed!!!",
                 "CUserThread::NotifyKivAgentThread");
        return static_cast<uint32_t>(-1);
    }
    ExecuteTask_();
    return 0;
}

void CUserThread::ExecuteTask_() {
    static const char* const kName = "CUserThread::ExecuteTask_";
    printlog(LOG_DEBUG, "[%s] thread is running.", kName);
    const KivSetToolCommandBytes bytes = ToBytes(message_);
    platform::SOCKET s = platform::INVALID_SOCKET;
    int failures = 0;
    for (;;) {
        if (s == platform::INVALID_SOCKET) {
            if (ipwrapper::ConnectToTarget(s, kAgentCommandAddress, kAgentCommandPort) != 1) {
                // Only connect failures are counted, and the second one ends the task with sent_
                // left as it was. A failed send is not counted; it reconnects, so repeated send
                // failures loop until a send succeeds or a connect fails.
                if (++failures > 1) {
                    printlog(LOG_DEBUG, "[%s] stopped.", kName);
                    return;
                }
                platform::Sleep(kRetryPauseMs);
                continue;
            }
        }
        int sent = platform::send(s, bytes.data(), static_cast<int>(bytes.size()), 0);
        // A short send counts as a failure, and the whole record is sent again over a new
        // connection.
        if (sent == static_cast<int>(bytes.size())) {
            break;
        }
        sent_ = 0;
        printlog(LOG_ERROR, "[%s] send error, reason: '%s'.", kName,
                 GetSystemErrorText(platform::WSAGetLastError()).c_str());
        platform::closesocket(s);
        s = platform::INVALID_SOCKET;
    }
    printlog(LOG_DEBUG, "[%s] send successful", kName);
    sent_ = WaitForAgentClose_(s) ? 1 : 0;
    platform::closesocket(s);
    printlog(LOG_DEBUG, "[%s] stopped.", kName);
}

bool CUserThread::WaitForAgentClose_(platform::SOCKET s) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kCloseWaitMs);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            // The agent is slow to close; the record was delivered all the same.
            return true;
        }
        bool ready = false;
        int result = platform::select(&s, &ready, 1, static_cast<uint32_t>(left));
        // Zero means nothing arrived within the time left; the loop recomputes that time and ends
        // through the deadline check.
        if (result == 0) {
            continue;
        }
        char discard[64];
        // A select error leaves received at 0, so it is handled like the agent closing, and the
        // record counts as delivered.
        int received = result > 0 ? platform::recv(s, discard, sizeof discard, 0) : 0;
        if (received == 0) {
            return true;
        }
        if (received < 0) {
            printlog(LOG_ERROR, "[%s] the agent refused the command, reason: '%s'.",
                     "CUserThread::WaitForAgentClose_",
                     GetSystemErrorText(platform::WSAGetLastError()).c_str());
            return false;
        }
        // The agent sends nothing; anything that comes anyway is dropped.
    }
}
