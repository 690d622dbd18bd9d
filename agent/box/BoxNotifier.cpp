#include "agent/box/BoxNotifier.h"

#include <chrono>

#include "agent/box/BoxSession.h"
#include "agent/net/OneConnection.h"
#include "common/crash/CrashGuard.h"
#include "common/log/Log.h"
#include "common/util/SystemErrorText.h"

namespace {

constexpr const char* kName = "BoxNotifier";

}  // namespace

BoxNotifier::~BoxNotifier() {
    Stop(kBoxSendTimeLimitMs + 1000);
}

BoxNotifier& BoxNotifier::Instance() {
    // Never destroyed: the sender may still be finishing a send when static objects go.
    static BoxNotifier* const instance = new BoxNotifier();
    return *instance;
}

bool BoxNotifier::Post(const BoxPacket& packet) {
    std::unique_lock<std::mutex> guard(lock_);
    if (stopping_) {
        return false;
    }
    if (queue_.size() >= capacity_) {
        ++dropped_;
        if (droppedInRun_++ == 0) {
            printlog(LOG_WARNING,
                     "[%s] '%zu' notifications wait for the box already: new ones are dropped "
                     "until it takes them.",
                     kName, queue_.size());
        }
        return false;
    }
    if (droppedInRun_ != 0) {
        printlog(LOG_INFO, "[%s] '%u' notifications were dropped, '%u' since start.", kName,
                 droppedInRun_, dropped_);
        droppedInRun_ = 0;
    }
    if (!thread_) {
        thread_ = platform::CreateThread([this] { return Run_(); });
        if (!thread_) {
            printlog(LOG_ERROR, "[%s] start the sender thread failed: '%s'.", kName,
                     GetLastErrorText().c_str());
            return false;
        }
    }
    queue_.push_back(packet);
    guard.unlock();
    wake_.notify_one();
    return true;
}

bool BoxNotifier::Flush(uint32_t timeoutMs) {
    std::unique_lock<std::mutex> guard(lock_);
    return idle_.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                          [this] { return queue_.empty() && !sending_; });
}

void BoxNotifier::Stop(uint32_t timeoutMs) {
    platform::ThreadHandle thread;
    {
        std::lock_guard<std::mutex> guard(lock_);
        stopping_ = true;
        queue_.clear();
        thread = thread_;
    }
    wake_.notify_all();
    if (thread && platform::WaitForSingleObject(thread, timeoutMs) != platform::WAIT_OBJECT_0) {
        printlog(LOG_ERROR, "[%s] the sender did not end within '%u' ms.", kName, timeoutMs);
    }
}

uint32_t BoxNotifier::Sent() const {
    std::lock_guard<std::mutex> guard(lock_);
    return sent_;
}

uint32_t BoxNotifier::Dropped() const {
    std::lock_guard<std::mutex> guard(lock_);
    return dropped_;
}

uint32_t BoxNotifier::Run_() {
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
        const BoxPacket packet = queue_.front();
        queue_.pop_front();
        sending_ = true;
        guard.unlock();
        Send_(packet);
        guard.lock();
        sending_ = false;
        if (queue_.empty()) {
            idle_.notify_all();
        }
    }
    idle_.notify_all();
    return 0;
}

void BoxNotifier::Send_(const BoxPacket& packet) {
    // The box may have gone, or come back on another connection, since the notification was
    // queued: it goes to the connection current now.
    platform::SOCKET socket = platform::INVALID_SOCKET;
    uint32_t address = 0;
    if (!OneConnection::Instance().Get(socket, address)) {
        printlog(LOG_ERROR, "[%s] socket boxd<-->kivagent is invalid, notification dropped.",
                 kName);
        return;
    }
    bool encodeFailed = false;
    if (!SendPacketToBOXD(socket, packet, encodeFailed) || encodeFailed) {
        printlog(LOG_DEBUG, "[%s] send failed!!!!!!", kName);
        return;
    }
    uint32_t sent = 0;
    {
        std::lock_guard<std::mutex> guard(lock_);
        sent = ++sent_;
    }
    if (sent % 100 == 0) {
        printlog(LOG_DEBUG, "[%s] NotifyNum:'%d'.", kName, static_cast<int>(sent));
    }
}
