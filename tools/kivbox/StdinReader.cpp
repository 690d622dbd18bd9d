/*
 * Reads stdin on a detached thread and hands the lines to the session through a bounded queue that
 * both sides share by shared_ptr. The thread pushes Line and TooLong events, then one End event.
 * The session polls with TryTake, whose pop wakes a reader blocked on a full queue.
 */
#include "tools/kivbox/StdinReader.h"

#include <cstdio>
#include <cstring>
#include <system_error>
#include <thread>

namespace kivbox {

StdinReader::StdinReader() : queue_(std::make_shared<Queue>()) {}

bool StdinReader::Start() {
    try {
        std::thread([queue = queue_] { ReadLoop_(queue); }).detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

bool StdinReader::TryTake(InputEvent& event) {
    std::lock_guard guard(queue_->lock);
    if (queue_->events.empty()) {
        return false;
    }
    event = std::move(queue_->events.front());
    queue_->events.pop_front();
    // Wakes the reader thread if it is waiting in Push_ because the queue holds kMaxQueued events.
    queue_->notFull.notify_one();
    return true;
}

void StdinReader::Push_(Queue& queue, InputEvent event) {
    std::unique_lock guard(queue.lock);
    queue.notFull.wait(guard, [&] { return queue.events.size() < kMaxQueued; });
    queue.events.push_back(std::move(event));
}

void StdinReader::PushLine_(Queue& queue, std::string& line, bool tooLong) {
    if (tooLong) {
        Push_(queue, InputEvent{InputEvent::Kind::TooLong, {}});
        return;
    }
    // Strips one carriage return so that CRLF input yields the same command as LF input.
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    Push_(queue, InputEvent{InputEvent::Kind::Line, std::move(line)});
}

void StdinReader::ReadLoop_(const std::shared_ptr<Queue>& queue) {
    // Read in chunks rather than with getline, so that a line without end cannot grow memory.
    char chunk[4096];
    std::string line;
    bool tooLong = false;
    while (std::fgets(chunk, sizeof chunk, stdin) != nullptr) {
        size_t length = std::strlen(chunk);
        bool complete = length > 0 && chunk[length - 1] == '\n';
        if (complete) {
            --length;
        }
        // Once a line passes kMaxLineLength, its text is dropped and later chunks are skipped up
        // to the line feed; a 70,000-byte line keeps nothing and yields one TooLong event.
        if (!tooLong && line.size() + length > kMaxLineLength) {
            tooLong = true;
            line.clear();
        }
        if (!tooLong) {
            line.append(chunk, length);
        }
        if (!complete) {
            continue;
        }
        PushLine_(*queue, line, tooLong);
        line.clear();
        tooLong = false;
    }
    // A last line without a line feed at end of input is still delivered before End.
    if (tooLong || !line.empty()) {
        PushLine_(*queue, line, tooLong);
    }
    Push_(*queue, InputEvent{InputEvent::Kind::End, {}});
}

}  // namespace kivbox
