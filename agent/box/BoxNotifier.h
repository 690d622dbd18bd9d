#pragma once
// The sender of connection notifications (command 2) to the box. The driver channel's reader
// hands each notification over without waiting: a box that reads slowly, or not at all, must
// not hold up the connects of every monitored program. A notification goes out at once on the
// caller's thread when nothing waits before it and the connection takes it without waiting (no
// thread switch per connect); otherwise the sender thread sends it, with whatever else waits,
// in one send. What the sender cannot keep up with is dropped and counted.
//
// Each notification posted ends in the agent's status figures exactly once: notified when its
// bytes were handed whole to the box's socket, otherwise dropped under its reason (no box, the
// send failed, the queue was full, the agent stopped).
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "common/protocol/BoxPacket.h"
#include "platform/Thread.h"

class BoxNotifier {
  public:
    static constexpr size_t kDefaultCapacity = 4096;

    explicit BoxNotifier(size_t capacity = kDefaultCapacity) : capacity_(capacity) {}
    ~BoxNotifier();
    BoxNotifier(const BoxNotifier&) = delete;
    BoxNotifier& operator=(const BoxNotifier&) = delete;

    // The process-wide sender; it lives until the process ends.
    static BoxNotifier& Instance();

    // Sends one notification on the current box connection at once, or queues it for the
    // sender thread (started on first need). False when it was dropped (and counted): no box,
    // the immediate send failed, the queue is full (one WARNING when a run of such drops
    // starts) or the sender is stopped.
    bool Post(const BoxPacket& packet);
    // Waits until every queued notification has been sent or dropped; false after `timeoutMs`.
    bool Flush(uint32_t timeoutMs);
    // Ends the sender (queued notifications are dropped), waiting at most `timeoutMs` for it.
    void Stop(uint32_t timeoutMs);

    // Notifications handed whole to the box's socket, and dropped because the queue was full,
    // since start.
    uint32_t Sent() const;
    uint32_t Dropped() const;

    // Notifications one pass of the sender thread sends together.
    static constexpr size_t kBatch = 64;

  private:
    enum class Direct { Sent, SentButRest, NotNow, Failed, NoBox };
    // Tries to send on the caller's thread without waiting.
    Direct SendNow_(const BoxPacket& packet);
    bool StartThread_();
    uint32_t Run_();
    // Sends `count` notifications of batch_ in one message; how many went out.
    uint32_t SendBatch_(size_t count);
    void AddSent_(uint32_t count);
    // A notification whose first part went out on the caller's thread: its rest went out too,
    // or was lost with the connection.
    void RestSettled_(bool delivered);

    const size_t capacity_;
    mutable std::mutex lock_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<BoxPacket> queue_;
    int sending_ = 0;           // sends in progress, on the callers' threads or the sender's
    bool restPending_ = false;  // a send on a caller's thread left the rest of its message
    bool stopping_ = false;
    // The sender thread's own: the notifications of one pass and their encoded lines.
    BoxPacket batch_[kBatch];
    std::string lines_;
    platform::ThreadHandle thread_;
    uint32_t sent_ = 0;
    uint32_t dropped_ = 0;
    uint32_t droppedInRun_ = 0;
};
