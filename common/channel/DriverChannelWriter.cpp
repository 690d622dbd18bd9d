/*
 * Marks the writer open whether or not the agent was reached, then hands each record to the
 * channel sender with two bounded waits and maps the sender's result onto ChannelWriteResult. Each
 * outcome writes its lines through the optional debug callback once the handover is over. Every
 * step that touches the sender saves and restores the caller's last error with LastErrorKeeper.
 */
#include "common/channel/DriverChannelWriter.h"

#include <cstdarg>
#include <cstdio>
#include <utility>

#include "platform/SystemError.h"

namespace {

// Gives the application its last error back when a channel operation ends.
class LastErrorKeeper {
  public:
    // Saves the thread's last error on construction and sets it back on destruction, so sender
    // calls and debug lines inside the scope leave the caller's value as it was.
    LastErrorKeeper() : saved_(platform::GetLastError()) {}
    ~LastErrorKeeper() { platform::SetLastError(saved_); }
    LastErrorKeeper(const LastErrorKeeper&) = delete;
    LastErrorKeeper& operator=(const LastErrorKeeper&) = delete;

  private:
    uint32_t saved_;
};

}  // namespace

DriverChannelWriter::DriverChannelWriter(std::u16string prefix, DebugOutput output)
    : output_(output), sender_(std::move(prefix)) {}

DriverChannelWriter::~DriverChannelWriter() {
    CloseDriverChannel();
}

void DriverChannelWriter::Debug_(const char* format, ...) const {
    if (output_ == nullptr) {
        return;
    }
    // Lines longer than 255 characters are cut: vsnprintf truncates to the buffer and still ends
    // it with a NUL.
    char line[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    output_(line);
}

bool DriverChannelWriter::OpenDriverChannel() {
    LastErrorKeeper keeper;
    const bool reached = sender_.Open();
    if (!reached) {
        Debug_("Connect to kivagent failed, '%d'.", static_cast<int>(platform::GetLastError()));
    }
    // Marked open even when the agent was not reached, so WriteRecord keeps handing records to the
    // sender, which looks for the agent again.
    open_.store(true, std::memory_order_release);
    return reached;
}

void DriverChannelWriter::CloseDriverChannel() {
    LastErrorKeeper keeper;
    // Cleared first, so IsOpen turns false before the sender closes.
    open_.store(false, std::memory_order_release);
    sender_.Close();
}

ChannelWriteResult DriverChannelWriter::WriteRecord(const INTERNALMSG& record,
                                                    platform::SOCKET socket) {
    // Checked before the keeper is made: a closed writer returns without touching the last error.
    if (!IsOpen()) {
        return ChannelWriteResult::NotOpen;
    }
    LastErrorKeeper keeper;
    uint32_t error = 0;
    const platform::HandoverResult result = sender_.Handover(
        &record, sizeof record, record.index, socket, kHandoverWaitMs, kReadDoneWaitMs, error);
    // Lines are written after the handover: the debug output may be slow (a full pipe), and
    // nothing is held while it runs.
    switch (result) {
        case platform::HandoverResult::NotOpen:
            Debug_("WSPConnect: kivagent not reachable, '%d'.", static_cast<int>(error));
            return ChannelWriteResult::NotOpen;
        case platform::HandoverResult::Dropped:
            Debug_("WSPConnect: Hand over to kivagent failed, '%d'.", static_cast<int>(error));
            return ChannelWriteResult::Dropped;
        case platform::HandoverResult::Unacknowledged:
            // An unacknowledged record did reach the agent, so both the handover line and the
            // failed wait are logged.
            Debug_("WSPConnect: record handed over to kivagent.");
            Debug_("WSPConnect: Wait for kivagent read finish event failed, '%d'.",
                   static_cast<int>(error));
            return ChannelWriteResult::Unacknowledged;
        case platform::HandoverResult::Delivered:
            Debug_("WSPConnect: record handed over to kivagent.");
            Debug_("WSPConnect: wait for kivagent read finish ok.");
            return ChannelWriteResult::Delivered;
    }
    // Reached only for a value outside the four cases, which is reported as Dropped.
    return ChannelWriteResult::Dropped;
}
