#pragma once
// Records the logger's lines while a test runs; lines may come from several threads.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/log/Log.h"
#include "common/log/LogModule.h"
#include "common/log/Logger.h"
#include "platform/Log.h"

namespace testsupport {

// Lines as "LEVEL: message", without time stamp, thread id and line feed.
class LogCapture {
  public:
    LogCapture() {
        Logger::releaseInstance();
        Logger::getInstance().addModule("capture", std::make_unique<Module>(*this));
        Logger::getInstance().setLevel(5);
        // The platform layer's lines too: printlog's file registers this before main, but a
        // test program that never calls printlog does not link that file.
        platform::SetLogHandler(&vprintlog);
    }
    ~LogCapture() { Logger::releaseInstance(); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> Lines() const {
        std::lock_guard<std::mutex> guard(lock_);
        return lines_;
    }
    // The lines so far, which are then forgotten.
    std::vector<std::string> Take() {
        std::lock_guard<std::mutex> guard(lock_);
        return std::move(lines_);
    }
    size_t Count(const std::string& line) const {
        std::lock_guard<std::mutex> guard(lock_);
        return static_cast<size_t>(std::count(lines_.begin(), lines_.end(), line));
    }
    size_t CountPrefix(const std::string& prefix) const {
        std::lock_guard<std::mutex> guard(lock_);
        return static_cast<size_t>(
            std::count_if(lines_.begin(), lines_.end(),
                          [&](const std::string& line) { return line.rfind(prefix, 0) == 0; }));
    }
    // Wait until `line` (or a line starting with `prefix`) has been logged; the limit only
    // keeps a broken test from hanging.
    bool WaitFor(const std::string& line) {
        std::unique_lock<std::mutex> guard(lock_);
        return logged_.wait_for(guard, std::chrono::seconds(20), [&] {
            return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
        });
    }
    bool WaitForPrefix(const std::string& prefix) {
        std::unique_lock<std::mutex> guard(lock_);
        return logged_.wait_for(guard, std::chrono::seconds(20), [&] {
            return std::any_of(lines_.begin(), lines_.end(),
                               [&](const std::string& line) { return line.rfind(prefix, 0) == 0; });
        });
    }

  private:
    class Module : public LogModule {
      public:
        explicit Module(LogCapture& owner) : owner_(owner) {}
        void write(std::string_view line, uint32_t /*level*/) override {
            std::string_view::size_type tid = line.find("[tid:");
            std::string_view::size_type start = line.find("] ", tid);
            line.remove_prefix(start == std::string_view::npos ? 0 : start + 2);
            if (!line.empty() && line.back() == '\n') {
                line.remove_suffix(1);
            }
            {
                std::lock_guard<std::mutex> guard(owner_.lock_);
                owner_.lines_.emplace_back(line);
            }
            owner_.logged_.notify_all();
        }

      private:
        LogCapture& owner_;
    };

    mutable std::mutex lock_;
    std::condition_variable logged_;
    std::vector<std::string> lines_;
};

}  // namespace testsupport
