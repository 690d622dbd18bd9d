#pragma once
// Bounds every hold, whatever happens to the agent's process: a small child process that shares
// the queue socket (any holder of the socket may give verdicts) and a page of memory with the
// thread that serves the queue. It releases every held packet when
// - the kernel holds a packet of the queue (read or not: its queue table says) and the serving
//   thread has not finished a pass for kStallMs (stuck thread, stopped process), or
// - the agent's process has ended (killed, crashed): at once, then it ends too.
// A release is one batch verdict for every id up to far past the highest read, so packets not
// yet read go too; the serving thread still reads and reports them (late), and its own verdicts
// for them are answered with an error the socket ignores.
#include <sys/types.h>

#include <atomic>
#include <cstdint>

namespace platform::kernelform {

class FlowGuard {
  public:
    // A held or unread packet waits at most about this long plus one tick for a stuck thread.
    static constexpr int kStallMs = 150;
    static constexpr int kTickMs = 20;

    FlowGuard() = default;
    ~FlowGuard();
    FlowGuard(const FlowGuard&) = delete;
    FlowGuard& operator=(const FlowGuard&) = delete;

    // Starts the guard for queue `queue` on socket `fd`; false with errno set.
    bool Start(int fd, uint16_t queue);
    // Ends the guard (it releases nothing: the caller released what it held).
    void Stop();
    // Whether the guard process still runs (reaps it when it ended).
    bool Running();

    // The serving thread's side. Each is one store to the shared page.
    void Read(uint32_t highestId);  // packets up to this id were read
    void Holding(bool holding);     // flows are held (read, not yet released)
    void PassDone();                // a pass ended (its flows released, or a wait timed out)
    // The guard's releases so far.
    uint64_t Releases() const;

  private:
    struct Page {
        std::atomic<uint64_t> passes;
        std::atomic<uint32_t> holding;
        std::atomic<uint32_t> highestId;
        std::atomic<uint32_t> anyRead;
        std::atomic<uint64_t> releases;
    };
    static_assert(std::atomic<uint64_t>::is_always_lock_free, "shared between processes");
    [[noreturn]] static void Run(int fd, uint16_t queue, int agent, Page* page);
    Page* page_ = nullptr;
    pid_t pid_ = -1;
};

}  // namespace platform::kernelform
