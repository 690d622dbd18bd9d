#pragma once
// The provider's side of the driver channel: opened once when the library is attached, then
// used by every thread of the process that intercepts a connect. It runs inside applications,
// so it never fails a caller, never blocks longer than its two bounded waits, leaves the
// caller's last error as it found it, and allocates nothing after opening. The provider keeps
// its writer for the life of the process: closing it (or a static writer's destructor, which
// runs at exit while other threads may still be connecting) must happen only when no thread
// of the process can be inside WriteRecord.
#include <atomic>
#include <cstdint>

#include "common/channel/ChannelNames.h"
#include "common/channel/InternalMsg.h"
#include "platform/NamedEvent.h"
#include "platform/NamedMutexLock.h"
#include "platform/SharedMemory.h"

class ChannelDebugLines;

// What became of one record.
enum class ChannelWriteResult {
    NotOpen,         // no channel: nothing was done
    Dropped,         // the writer mutex was not acquired in time (or writing failed)
    Unacknowledged,  // written, but the agent did not signal read-done in time
    Delivered,       // written and read-done signalled
};

class DriverChannelWriter {
  public:
    // The provider's debug output: one finished line, without line break, per call.
    using DebugOutput = void (*)(const char* line);

    static constexpr uint32_t kWriterMutexWaitMs = 250;
    static constexpr uint32_t kReadDoneWaitMs = 250;

    explicit DriverChannelWriter(ChannelNames names = ChannelNames::Default(),
                                 DebugOutput output = nullptr);
    ~DriverChannelWriter();
    DriverChannelWriter(const DriverChannelWriter&) = delete;
    DriverChannelWriter& operator=(const DriverChannelWriter&) = delete;

    // Opens the writer mutex, the agent's mapping and the two events; on failure logs the
    // step, closes what was opened and returns false (the process then stays unmonitored).
    bool OpenDriverChannel();
    // Releases and closes everything; safe to call twice. No other thread may be writing.
    void CloseDriverChannel();
    // Checked before every use: while false, connects are passed on untouched.
    bool IsOpen() const { return open_.load(std::memory_order_acquire); }

    // The write handshake, in the thread that intercepted the connect.
    ChannelWriteResult WriteRecord(const INTERNALMSG& record);

  private:
    void Debug_(const char* format, ...) const __attribute__((format(printf, 2, 3)));
    // Under the writer mutex: copies the record in, signals write-done, waits for read-done.
    ChannelWriteResult Handover_(const INTERNALMSG& record, ChannelDebugLines& lines);

    const ChannelNames names_;
    const DebugOutput output_;
    platform::NamedWaitableMutex writerMutex_;
    platform::SharedMemory mapping_;
    platform::NamedEvent readDone_;
    platform::NamedEvent writeDone_;
    std::atomic<bool> open_{false};
};
