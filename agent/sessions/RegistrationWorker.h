#pragma once
// Registrations of users first seen through a connection or a QUERY (DealAllForCurrentUser) run
// here, one after another, instead of on the thread that found the user: a registration can
// wait seconds for another logon of the same user and for the directory, while the driver
// channel's reader must release every monitored connect within its time limit.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string>

#include "platform/Thread.h"

class RegistrationWorker {
  public:
    static constexpr size_t kDefaultCapacity = 256;

    explicit RegistrationWorker(size_t capacity = kDefaultCapacity) : capacity_(capacity) {}
    ~RegistrationWorker();
    RegistrationWorker(const RegistrationWorker&) = delete;
    RegistrationWorker& operator=(const RegistrationWorker&) = delete;

    // The process-wide worker; it lives until the process ends.
    static RegistrationWorker& Instance();

    // Queues the registration of `userName`, starting the worker on first use. A user whose
    // registration is queued or running already is not queued again (true). False when the queue is
    // full or the worker is stopped (logged).
    bool Post(const std::u16string& userName, std::function<void()> registration);
    // Waits until every queued registration has run; false after `timeoutMs`.
    bool Flush(uint32_t timeoutMs);
    // Ends the worker (queued registrations are dropped), waiting at most `timeoutMs` for it.
    void Stop(uint32_t timeoutMs);

  private:
    struct Job {
        std::u16string userName;
        std::function<void()> registration;
    };
    uint32_t Run_();

    const size_t capacity_;
    std::mutex lock_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<Job> queue_;
    std::set<std::u16string> queued_;  // queued or running
    bool running_ = false;
    bool stopping_ = false;
    platform::ThreadHandle thread_;
};
