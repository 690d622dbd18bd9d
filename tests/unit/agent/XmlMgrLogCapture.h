/*
 * Replaces the Logger with a fresh one for the lifetime of one capture object. Its only module
 * collects each logged line, stripped as the class comment states, into a vector that Take hands
 * back.
 */
#pragma once
// Records the logger's lines while a message coder test runs.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/log/LogModule.h"
#include "common/log/Logger.h"

namespace xmlmgrtest {

// Lines as "LEVEL: message", without time stamp, thread id and line feed.
class XmlMgrLogCapture {
  public:
    XmlMgrLogCapture() {
        // Releasing first drops modules added by earlier tests, so only this capture receives the
        // lines.
        Logger::releaseInstance();
        Logger::getInstance().addModule("capture", std::make_unique<Module>(lines_));
        Logger::getInstance().setLevel(5);
    }
    ~XmlMgrLogCapture() { Logger::releaseInstance(); }
    XmlMgrLogCapture(const XmlMgrLogCapture&) = delete;
    XmlMgrLogCapture& operator=(const XmlMgrLogCapture&) = delete;

    std::vector<std::string> Take() { return std::move(lines_); }

  private:
    class Module : public LogModule {
      public:
        explicit Module(std::vector<std::string>& lines) : lines_(lines) {}
        void write(std::string_view line, uint32_t /*level*/) override {
            // Drops everything up to the "] " after "[tid:"; when "[tid:" is absent the second
            // find starts at npos and fails too, so the line is kept whole.
            std::string_view::size_type tid = line.find("[tid:");
            std::string_view::size_type start = line.find("] ", tid);
            line.remove_prefix(start == std::string_view::npos ? 0 : start + 2);
            if (!line.empty() && line.back() == '\n') {
                line.remove_suffix(1);
            }
            lines_.emplace_back(line);
        }

      private:
        // Refers to the owner's vector; the owner's destructor releases the Logger before that
        // vector is destroyed.
        std::vector<std::string>& lines_;
    };

    std::vector<std::string> lines_;
};

}  // namespace xmlmgrtest
