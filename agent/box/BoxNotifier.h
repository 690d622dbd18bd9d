#pragma once
// The one sender of connection notifications (command 2) to the box. The driver channel's
// reader hands each notification over without waiting: a box that reads slowly, or not at all,
// must not hold up the connects of every monitored program. What the sender cannot keep up with
// is dropped and counted.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>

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

    // Queues one notification for the current box connection, starting the sender thread on
    // first use. False when the queue is full or the sender is stopped: the notification is
    // dropped and counted, with one WARNING when a run of drops starts.
    bool Post(const BoxPacket& packet);
    // Waits until every queued notification has been sent or dropped; false after `timeoutMs`.
    bool Flush(uint32_t timeoutMs);
    // Ends the sender (queued notifications are dropped), waiting at most `timeoutMs` for it.
    void Stop(uint32_t timeoutMs);

    // Notifications sent, and dropped because the queue was full, since start.
    uint32_t Sent() const;
    uint32_t Dropped() const;

  private:
    uint32_t Run_();
    void Send_(const BoxPacket& packet);

    const size_t capacity_;
    mutable std::mutex lock_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<BoxPacket> queue_;
    bool sending_ = false;
    bool stopping_ = false;
    platform::ThreadHandle thread_;
    uint32_t sent_ = 0;
    uint32_t dropped_ = 0;
    uint32_t droppedInRun_ = 0;
};
