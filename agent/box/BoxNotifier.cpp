/*
 * Delivers notifications to the box, either on the posting thread or on a lazily started sender
 * thread. Post either holds packets in the calling thread's open Batch or passes them to PostAll_.
 * PostAll_ sends at once through SendNow_ when nothing is queued, sending or left unsent;
 * otherwise it queues them up to capacity_ for Run_, which drains up to kBatch per pass through
 * SendBatch_. lock_ guards the queue, sending_, restPending_, stopping_ and the counters. Sends
 * run with the lock released, and sending_ keeps them visible to Flush. Each notification ends
 * either in AddSent_ or in one RecordDropped call.
 */
#include "agent/box/BoxNotifier.h"

#include <chrono>
#include <memory>

#include "agent/box/BoxLine.h"
#include "agent/net/OneConnection.h"
#include "agent/protocol/XmlMgr.h"
#include "agent/status/AgentStatus.h"
#include "common/crash/CrashGuard.h"
#include "common/log/Log.h"
#include "common/util/SystemErrorText.h"

namespace {

constexpr const char* kName = "BoxNotifier";

}  // namespace

BoxNotifier::~BoxNotifier() {
    // Waits one second beyond the send time limit, so a send already in progress can end before
    // the object goes.
    Stop(kBoxSendTimeLimitMs + 1000);
}

BoxNotifier& BoxNotifier::Instance() {
    // Never destroyed: the sender may still be finishing a send when static objects go.
    static BoxNotifier* const instance = new BoxNotifier();
    return *instance;
}

namespace {

// The batch open on this thread, if any.
thread_local BoxNotifier::Batch* t_batch = nullptr;

}  // namespace

// Batches form a per-thread stack: outer_ remembers the enclosing batch, so a nested batch
// collects on its own and posts when it closes.
BoxNotifier::Batch::Batch(BoxNotifier& notifier) : notifier_(notifier), outer_(t_batch) {
    t_batch = this;
}

BoxNotifier::Batch::~Batch() {
    // t_batch is restored before posting, so the closing batch no longer collects anything.
    t_batch = outer_;
    notifier_.PostAll_(packets_, count_);
}

bool BoxNotifier::Post(const BoxPacket& packet) {
    Batch* batch = t_batch;
    // Only a batch opened on this notifier collects; a Post to another notifier goes straight to
    // PostAll_.
    if (batch != nullptr && &batch->notifier_ == this) {
        // A full batch is posted before the new packet is stored: the 65th Post in one batch sends
        // the first 64, then becomes the first of a new run. The result of that post is not passed
        // back, because Post returns true inside a batch.
        if (batch->count_ == kBatch) {
            PostAll_(batch->packets_, batch->count_);
            batch->count_ = 0;
        }
        batch->packets_[batch->count_++] = packet;
        return true;
    }
    return PostAll_(&packet, 1);
}

bool BoxNotifier::PostAll_(const BoxPacket* packets, size_t count) {
    if (count == 0) {
        return true;
    }
    std::unique_lock<std::mutex> guard(lock_);
    // After Stop, every notification is dropped and counted as Stopped.
    if (stopping_) {
        AgentStatus::Instance().RecordDropped(RecordDrop::Stopped, count);
        return false;
    }
    // The first post that finds room after a run of drops logs the run and resets droppedInRun_,
    // so the next full queue warns again.
    if (queue_.size() < capacity_ && droppedInRun_ != 0) {
        printlog(LOG_INFO, "[%s] '%u' notifications were dropped, '%u' since start.", kName,
                 droppedInRun_, dropped_);
        droppedInRun_ = 0;
    }
    // At once when nothing waits before them: notifications keep their order.
    if (queue_.empty() && sending_ == 0 && !restPending_) {
        // sending_ is raised before unlocking, so concurrent posters take the queue path instead
        // of overtaking this send, and Flush does not report idle.
        ++sending_;
        guard.unlock();
        const Direct direct = SendNow_(packets, count);
        guard.lock();
        --sending_;
        switch (direct) {
            // The connection could not take the bytes without waiting, so control leaves the
            // switch and the packets are queued like any others.
            case Direct::NotNow:
                break;  // queued below
            case Direct::SentButRest:
                // Counted when their rest has gone out (RestSettled_), which the sender sees to.
                restPending_ = true;
                // The sender thread sees restPending_ in its wait predicate and runs a pass that
                // pushes the unsent remainder out.
                if (StartThread_()) {
                    guard.unlock();
                    wake_.notify_one();
                }
                return true;
            case Direct::Sent:
            case Direct::Failed:
            case Direct::NoBox:
                if (direct == Direct::Sent) {
                    AddSent_(static_cast<uint32_t>(count));
                } else {
                    AgentStatus::Instance().RecordDropped(
                        direct == Direct::NoBox ? RecordDrop::NoBox : RecordDrop::SendFailed,
                        count);
                }
                // Flush waiters are woken only when some exist and nothing else is in flight.
                if (sending_ == 0 && queue_.empty() && idleWaiters_ > 0) {
                    idle_.notify_all();
                }
                return direct == Direct::Sent;
        }
    }
    // Queued packets need the sender thread; if it cannot be started, the whole call is counted as
    // SendFailed.
    if (!StartThread_()) {
        AgentStatus::Instance().RecordDropped(RecordDrop::SendFailed, count);
        return false;
    }
    size_t queued = 0;
    // Fills only up to capacity_: with capacity 4096, 4090 already queued and count 10, six are
    // queued and four are dropped as QueueFull.
    for (; queued < count && queue_.size() < capacity_; ++queued) {
        queue_.push_back(packets[queued]);
    }
    if (queued < count) {
        const auto lost = static_cast<uint32_t>(count - queued);
        AgentStatus::Instance().RecordDropped(RecordDrop::QueueFull, lost);
        dropped_ += lost;
        if (droppedInRun_ == 0) {
            printlog(LOG_WARNING,
                     "[%s] '%zu' notifications wait for the box already: new ones are dropped "
                     "until it takes them.",
                     kName, queue_.size());
        }
        droppedInRun_ += lost;
    }
    guard.unlock();
    // The sender is woken only when something was actually added.
    if (queued != 0) {
        wake_.notify_one();
    }
    return queued == count;
}

// Under lock_.
bool BoxNotifier::StartThread_() {
    // The thread is created once, on first need; later calls return true at once.
    if (!thread_) {
        thread_ = platform::CreateThread([this] { return Run_(); });
        if (!thread_) {
            printlog(LOG_ERROR, "[%s] start the sender thread failed: '%s'.", kName,
                     GetLastErrorText().c_str());
            return false;
        }
    }
    return true;
}

BoxNotifier::Direct BoxNotifier::SendNow_(const BoxPacket* packets, size_t count) {
    // The box may have gone, or come back on another connection, since the record came.
    const std::shared_ptr<BoxConnection> connection = OneConnection::Instance().Get();
    if (!connection) {
        printlog(LOG_ERROR, "[%s] socket boxd<-->kivagent is invalid, notification dropped.",
                 kName);
        return Direct::NoBox;
    }
    // The caller's own buffer: sends on callers' threads run concurrently with the sender's.
    thread_local std::string lines;
    // The thread-local buffer is cleared each call but keeps its capacity across calls.
    lines.clear();
    for (size_t i = 0; i < count; ++i) {
        char line[CXmlMgr::kPacketBufferSize];
        const int length = EncodePacketForBOXD(packets[i], line, sizeof line);
        // A single packet that cannot be encoded fails the whole call, and PostAll_ counts all
        // `count` packets as SendFailed.
        if (length == 0) {
            return Direct::Failed;
        }
        lines.append(line, static_cast<size_t>(length));
    }
    // If only part of the bytes goes out, the connection later reports through the callback
    // whether the rest did; RestSettled_ then counts these `count` packets.
    switch (
        connection->TrySend(lines.data(), static_cast<int>(lines.size()),
                            [this, count](bool delivered) { RestSettled_(delivered, count); })) {
        case BoxConnection::QuickSend::Sent:
            return Direct::Sent;
        case BoxConnection::QuickSend::SentButRest:
            return Direct::SentButRest;
        case BoxConnection::QuickSend::NotNow:
            return Direct::NotNow;
        case BoxConnection::QuickSend::Failed:
            break;
    }
    printlog(LOG_DEBUG, "[%s] send failed!!!!!!", kName);
    return Direct::Failed;
}

bool BoxNotifier::Flush(uint32_t timeoutMs) {
    // idleWaiters_ is raised under the lock, so any send that ends after this sees the waiter and
    // notifies idle_.
    std::unique_lock<std::mutex> guard(lock_);
    ++idleWaiters_;
    const bool idle = idle_.wait_for(guard, std::chrono::milliseconds(timeoutMs), [this] {
        // This is the same condition PostAll_ uses for a direct send: nothing queued, nothing
        // sending, no remainder left.
        return queue_.empty() && sending_ == 0 && !restPending_;
    });
    --idleWaiters_;
    return idle;
}

void BoxNotifier::Stop(uint32_t timeoutMs) {
    platform::ThreadHandle thread;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // stopping_ is set under the lock, so any PostAll_ after this drops its packets. Queued
        // packets are counted as Stopped here, and restPending_ is cleared so the sender wakes
        // only to end.
        stopping_ = true;
        AgentStatus::Instance().RecordDropped(RecordDrop::Stopped, queue_.size());
        queue_.clear();
        restPending_ = false;
        // The handle is copied under the lock and waited on without it, so Run_ can take lock_ and
        // leave.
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
    // A failed crash guard is logged, but the thread keeps running.
    if (crashGuard.Result() != 0) {
        printlog(LOG_ERROR, "[%s] Set Thread Exception Handler failed!!!", kName);
    }
    std::unique_lock<std::mutex> guard(lock_);
    for (;;) {
        // Wakes for a stop, for queued packets, or for a remainder left by a direct send; a
        // remainder-only pass takes no packets and sends count 0.
        wake_.wait(guard, [this] { return stopping_ || !queue_.empty() || restPending_; });
        if (stopping_) {
            break;
        }
        size_t count = 0;
        // Takes up to kBatch packets from the front, so they go out in the order they were posted.
        while (count < kBatch && !queue_.empty()) {
            batch_[count++] = queue_.front();
            queue_.pop_front();
        }
        restPending_ = false;  // the send below sends the rest first
        // Raised before unlocking for the same reason as the direct path: Flush must not see idle
        // while this send runs.
        ++sending_;
        guard.unlock();
        const uint32_t sent = SendBatch_(count);
        guard.lock();
        --sending_;
        // Only delivered packets are added here; SendBatch_ has already counted its drops.
        AddSent_(sent);
        if (queue_.empty() && sending_ == 0 && !restPending_) {
            idle_.notify_all();
        }
    }
    // Wakes Flush waiters on exit so they can re-check instead of waiting out their timeout.
    idle_.notify_all();
    return 0;
}

uint32_t BoxNotifier::SendBatch_(size_t count) {
    // The box may have gone, or come back on another connection, since the notifications were
    // queued: they go to the connection current now.
    const std::shared_ptr<BoxConnection> connection = OneConnection::Instance().Get();
    if (!connection) {
        // A remainder-only pass with count 0 logs and counts nothing.
        if (count != 0) {
            printlog(LOG_ERROR, "[%s] socket boxd<-->kivagent is invalid, notification dropped.",
                     kName);
            AgentStatus::Instance().RecordDropped(RecordDrop::NoBox, count);
        }
        return 0;
    }
    lines_.clear();
    uint32_t encoded = 0;
    for (size_t i = 0; i < count; ++i) {
        char line[CXmlMgr::kPacketBufferSize];
        const int length = EncodePacketForBOXD(batch_[i], line, sizeof line);
        if (length > 0) {
            lines_.append(line, static_cast<size_t>(length));
            ++encoded;
        }
    }
    // One that cannot be encoded cannot be sent.
    AgentStatus::Instance().RecordDropped(RecordDrop::SendFailed, count - encoded);
    // Nothing is left to send but a possible remainder, which is how a count-0 pass pushes out the
    // rest of an earlier direct send.
    if (lines_.empty()) {
        connection->SendRest();
        return 0;
    }
    // On failure, every encoded packet of the pass is dropped as SendFailed and none is counted as
    // sent.
    if (!connection->Send(lines_.data(), static_cast<int>(lines_.size()))) {
        printlog(LOG_DEBUG, "[%s] send failed!!!!!!", kName);
        AgentStatus::Instance().RecordDropped(RecordDrop::SendFailed, encoded);
        return 0;
    }
    return encoded;
}

void BoxNotifier::RestSettled_(bool delivered, size_t count) {
    // Called from the connection's callback, possibly on another thread, so it takes lock_ itself.
    std::lock_guard<std::mutex> guard(lock_);
    if (delivered) {
        AddSent_(static_cast<uint32_t>(count));
    } else {
        AgentStatus::Instance().RecordDropped(RecordDrop::SendFailed, count);
    }
}

// Under lock_.
void BoxNotifier::AddSent_(uint32_t count) {
    AgentStatus::Instance().RecordNotified(count);
    sent_ += count;
    // Logs when sent_ crosses a multiple of 100: sent_ going from 98 to 103 gives 1 against 0, and
    // the line is written.
    if (sent_ / 100 != (sent_ - count) / 100) {
        printlog(LOG_DEBUG, "[%s] NotifyNum:'%d'.", kName, static_cast<int>(sent_));
    }
}
