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
    // Notifications one pass of the sender thread, or one batch, sends together.
    static constexpr size_t kBatch = 64;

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
    // While a batch is open on a thread, Post on that thread holds its notifications (and
    // returns true); closing the batch posts them together: at once in one send when nothing
    // waits before them, otherwise into the queue, each counted as Post counts it. Thread #3
    // opens one per pass over the records ready.
    class Batch {
      public:
        explicit Batch(BoxNotifier& notifier);
        ~Batch();
        Batch(const Batch&) = delete;
        Batch& operator=(const Batch&) = delete;

      private:
        friend class BoxNotifier;
        BoxNotifier& notifier_;
        Batch* outer_;
        BoxPacket packets_[kBatch];
        size_t count_ = 0;
    };

    // Waits until every queued notification has been sent or dropped; false after `timeoutMs`.
    bool Flush(uint32_t timeoutMs);
    // Ends the sender (queued notifications are dropped), waiting at most `timeoutMs` for it.
    void Stop(uint32_t timeoutMs);

    // Notifications handed whole to the box's socket, and dropped because the queue was full,
    // since start.
    uint32_t Sent() const;
    uint32_t Dropped() const;

  private:
    enum class Direct { Sent, SentButRest, NotNow, Failed, NoBox };
    // Posts `count` notifications; false when any was dropped.
    bool PostAll_(const BoxPacket* packets, size_t count);
    // Tries to send them on the caller's thread, in one send, without waiting.
    Direct SendNow_(const BoxPacket* packets, size_t count);
    bool StartThread_();
    uint32_t Run_();
    // Sends `count` notifications of batch_ in one message; how many went out.
    uint32_t SendBatch_(size_t count);
    void AddSent_(uint32_t count);
    // `count` notifications whose first part went out on the caller's thread: their rest went
    // out too, or was lost with the connection.
    void RestSettled_(bool delivered, size_t count);

    const size_t capacity_;
    mutable std::mutex lock_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    int idleWaiters_ = 0;  // in Flush: a send that ends tells idle_ only when someone waits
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
