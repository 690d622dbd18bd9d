#pragma once
// The provider's side of the driver channel: opened once when the library is attached, then
// used by every thread of the process that intercepts a connect. It runs inside applications,
// so it never fails a caller, never blocks longer than its two bounded waits, and leaves the
// caller's last error as it found it. A process started before the agent is monitored once the
// agent runs: handovers reach for the agent again, at most once a second. The provider keeps
// its writer for the life of the process: closing it must happen only when no thread of the
// process can be inside WriteRecord.
#include <atomic>
#include <cstdint>
#include <string>

#include "common/channel/ChannelNames.h"
#include "common/channel/InternalMsg.h"
#include "platform/RecordChannel.h"

// What became of one record.
enum class ChannelWriteResult {
    NotOpen,         // no agent to hand it to: nothing was waited for
    Dropped,         // not handed over in time
    Unacknowledged,  // handed over, but the agent did not answer in time
    Delivered,       // handed over and answered
};

class DriverChannelWriter {
  public:
    // The provider's debug output: one finished line, without line break, per call.
    using DebugOutput = void (*)(const char* line);

    static constexpr uint32_t kHandoverWaitMs = 250;
    static constexpr uint32_t kReadDoneWaitMs = 250;

    explicit DriverChannelWriter(std::u16string prefix = kDriverChannelPrefix,
                                 DebugOutput output = nullptr);
    ~DriverChannelWriter();
    DriverChannelWriter(const DriverChannelWriter&) = delete;
    DriverChannelWriter& operator=(const DriverChannelWriter&) = delete;

    // Prepares the writer and tries to reach the agent; false (logged) when it is not there
    // yet. The writer is usable either way.
    bool OpenDriverChannel();
    // Drops the connection; safe to call twice. No other thread may be writing.
    void CloseDriverChannel();
    // Checked before every use: while false, connects are passed on untouched.
    bool IsOpen() const { return open_.load(std::memory_order_acquire); }
    // False while the agent is known to be absent (it is looked for at most once a second):
    // no record is built then, so an absent agent costs a connect almost nothing.
    bool MayReachAgent() const { return IsOpen() && sender_.MayReach(); }

    // Hands the record over with `socket`, the socket it describes, in the thread that
    // intercepted the connect.
    ChannelWriteResult WriteRecord(const INTERNALMSG& record, platform::SOCKET socket);

  private:
    void Debug_(const char* format, ...) const __attribute__((format(printf, 2, 3)));

    const DebugOutput output_;
    platform::RecordChannelSender sender_;
    std::atomic<bool> open_{false};
};
