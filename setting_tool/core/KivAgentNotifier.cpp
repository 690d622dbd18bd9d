/*
 * Runs one CUserThread delivery on its own thread and waits for it. NotifyAgent keeps the worker,
 * the thread handle and the wait limit in members. After a failed wait, StopNotify can then wait
 * once more and release them. After a successful wait, NotifyAgent releases them itself and keeps
 * the worker's flag in result_.
 */
#include "setting_tool/core/KivAgentNotifier.h"

#include <new>

#include "common/log/Log.h"
#include "common/util/SystemErrorText.h"

namespace {

// The reason of a wait that did not see the thread end: a time-out sets no system error.
std::string WaitFailureText(uint32_t waitResult) {
    return waitResult == platform::WAIT_TIMEOUT ? GetSystemErrorText(platform::WAIT_TIMEOUT)
                                                : GetLastErrorText();
}

}  // namespace

int KivAgentNotifier::NotifyAgent(uint32_t milliseconds) {
    static const char* const kName = "KivAgentNotifier::NotifyAgent";
    std::shared_ptr<CUserThread> worker(new (std::nothrow) CUserThread(message_));
    if (!worker) {
        printlog(LOG_ERROR, "[%s] allocate memory for CUserThread failed, out of memory.", kName);
        return 0;
    }
    platform::ThreadHandle thread =
        platform::CreateThread([worker] { return worker->NotifyKivAgentThread(); });
    if (!thread) {
        printlog(LOG_ERROR, "[%s] CWinThread::CreateThread failed.", kName);
        return 0;
    }
    worker_ = worker;
    thread_ = thread;
    waitLimit_ = milliseconds;
    const uint32_t waited = platform::WaitForSingleObject(thread_, waitLimit_);
    if (waited != platform::WAIT_OBJECT_0) {
        printlog(LOG_ERROR, "[%s] WaitForSingleObject failed, reason: '%s'.", kName,
                 WaitFailureText(waited).c_str());
        // The members stay set on this path, so StopNotify, finding result_ not 1 and worker_
        // present, waits again before releasing them.
        platform::TerminateThread(thread_, 1);
        return 0;
    }
    result_ = worker_->SentFlag();
    worker_.reset();
    thread_.reset();
    return result_;
}

void KivAgentNotifier::StopNotify() {
    // A result of 1 means NotifyAgent already released everything. A 0 with no worker_ means the
    // thread was never created, or this cleanup already ran.
    if (result_ == 1) {
        return;
    }
    if (!worker_) {
        printlog(LOG_ERROR, "[%s] Thread is ended or not created yet.",
                 "KivAgentNotifier::StopNotify");
        return;
    }
    const uint32_t waited = platform::WaitForSingleObject(thread_, waitLimit_);
    if (waited != platform::WAIT_OBJECT_0) {
        printlog(LOG_ERROR, "[%s] WaitForSingleObject failed, reason: '%s', force kill the thread.",
                 "KivAgentNotifier::StopNotify", WaitFailureText(waited).c_str());
        platform::TerminateThread(thread_, 1);
    }
    worker_.reset();
    thread_.reset();
}
