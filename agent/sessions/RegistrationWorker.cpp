#include "agent/sessions/RegistrationWorker.h"

#include <chrono>
#include <utility>

#include "common/crash/CrashGuard.h"
#include "common/log/Log.h"
#include "common/util/LogText.h"
#include "common/util/SystemErrorText.h"
#include "common/util/Utils.h"

namespace {

constexpr const char* kName = "RegistrationWorker";
// What a registration may take at most: the wait for another logon of the user and the
// directory's time limits.
constexpr uint32_t kStopWaitMs = 1000;

}  // namespace

RegistrationWorker::~RegistrationWorker() {
    Stop(kStopWaitMs);
}

RegistrationWorker& RegistrationWorker::Instance() {
    // Never destroyed: a registration may still be running when static objects go.
    static RegistrationWorker* const instance = new RegistrationWorker();
    return *instance;
}

bool RegistrationWorker::Post(const std::u16string& userName, std::function<void()> registration) {
    std::unique_lock<std::mutex> guard(lock_);
    if (stopping_) {
        return false;
    }
    if (queued_.count(userName) != 0) {
        return true;
    }
    if (queue_.size() >= capacity_) {
        printlog(LOG_WARNING, "[%s] '%zu' registrations wait already, user '%s' not registered.",
                 kName, queue_.size(), LogText(WideToNarrow(userName)).c_str());
        return false;
    }
    if (!thread_) {
        thread_ = platform::CreateThread([this] { return Run_(); });
        if (!thread_) {
            printlog(LOG_ERROR, "[%s] start the worker thread failed: '%s'.", kName,
                     GetLastErrorText().c_str());
            return false;
        }
    }
    queued_.insert(userName);
    queue_.push_back({userName, std::move(registration)});
    guard.unlock();
    wake_.notify_one();
    return true;
}

bool RegistrationWorker::Flush(uint32_t timeoutMs) {
    std::unique_lock<std::mutex> guard(lock_);
    return idle_.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                          [this] { return queue_.empty() && !running_; });
}

void RegistrationWorker::Stop(uint32_t timeoutMs) {
    platform::ThreadHandle thread;
    {
        std::lock_guard<std::mutex> guard(lock_);
        stopping_ = true;
        queue_.clear();
        queued_.clear();
        thread = thread_;
    }
    wake_.notify_all();
    if (thread && platform::WaitForSingleObject(thread, timeoutMs) != platform::WAIT_OBJECT_0) {
        // A registration waiting on the directory ends with the process.
        printlog(LOG_DEBUG, "[%s] a registration is still running.", kName);
    }
}

uint32_t RegistrationWorker::Run_() {
    CThreadCrashGuard crashGuard;
    if (crashGuard.Result() != 0) {
        printlog(LOG_ERROR, "[%s] Set Thread Exception Handler failed!!!", kName);
    }
    std::unique_lock<std::mutex> guard(lock_);
    for (;;) {
        wake_.wait(guard, [this] { return stopping_ || !queue_.empty(); });
        if (stopping_) {
            break;
        }
        Job job = std::move(queue_.front());
        queue_.pop_front();
        running_ = true;
        guard.unlock();
        job.registration();
        guard.lock();
        running_ = false;
        // Connections of the user seen until now are covered by this registration; a later
        // one without a bsid (the box refused the logon event) registers the user again.
        queued_.erase(job.userName);
        if (queue_.empty()) {
            idle_.notify_all();
        }
    }
    idle_.notify_all();
    return 0;
}
