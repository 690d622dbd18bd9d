#pragma once
// Reads command lines from stdin on a thread of its own, so that the session can wait on its
// socket with a short time-out and pick the lines up between waits.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

namespace kivbox {

struct InputEvent {
    enum class Kind { Line, TooLong, End };
    Kind kind = Kind::End;
    std::string line;  // Line: without its line feed (and carriage return)
};

class StdinReader {
  public:
    // Longest command line kept; a longer one becomes a TooLong event.
    static constexpr size_t kMaxLineLength = size_t{64} * 1024;
    // Lines read ahead of the session; the reader waits when the queue is full.
    static constexpr size_t kMaxQueued = 256;

    StdinReader();

    // Starts the reader thread. It is detached: a read blocked on a terminal cannot be cut
    // short, so the thread ends with the process.
    bool Start();

    // The next waiting event, without blocking; false when none is waiting.
    bool TryTake(InputEvent& event);

  private:
    struct Queue {
        std::mutex lock;
        std::condition_variable notFull;
        std::deque<InputEvent> events;
    };

    static void ReadLoop_(const std::shared_ptr<Queue>& queue);
    static void Push_(Queue& queue, InputEvent event);
    static void PushLine_(Queue& queue, std::string& line, bool tooLong);

    // Shared with the detached thread, which may outlive this object.
    std::shared_ptr<Queue> queue_;
};

}  // namespace kivbox
