#include "common/channel/DriverChannelWriter.h"

#include <cstdarg>
#include <cstdio>
#include <utility>

#include "platform/SystemError.h"

namespace {

int LastErrorNumber() {
    return static_cast<int>(platform::GetLastError());
}

// Gives the application its last error back when a channel operation ends.
class LastErrorKeeper {
  public:
    LastErrorKeeper() : saved_(platform::GetLastError()) {}
    ~LastErrorKeeper() { platform::SetLastError(saved_); }
    LastErrorKeeper(const LastErrorKeeper&) = delete;
    LastErrorKeeper& operator=(const LastErrorKeeper&) = delete;

  private:
    uint32_t saved_;
};

}  // namespace

// The debug lines of one handshake, held until the writer mutex is released: the debug output
// may be slow (a full pipe on stderr), and a writer must not hold up every other monitored
// process while it waits for it.
class ChannelDebugLines {
  public:
    explicit ChannelDebugLines(bool wanted) : wanted_(wanted) {}

    void Add(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        if (!wanted_ || count_ == kMaxLines) {
            return;
        }
        va_list args;
        va_start(args, format);
        std::vsnprintf(text_[count_++], sizeof text_[0], format, args);
        va_end(args);
    }
    void Emit(DriverChannelWriter::DebugOutput output) const {
        for (int i = 0; i < count_; ++i) {
            output(text_[i]);
        }
    }

  private:
    static constexpr int kMaxLines = 6;
    const bool wanted_;
    int count_ = 0;
    char text_[kMaxLines][160];
};

DriverChannelWriter::DriverChannelWriter(ChannelNames names, DebugOutput output)
    : names_(std::move(names)), output_(output) {}

DriverChannelWriter::~DriverChannelWriter() {
    CloseDriverChannel();
}

void DriverChannelWriter::Debug_(const char* format, ...) const {
    if (output_ == nullptr) {
        return;
    }
    char line[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    output_(line);
}

bool DriverChannelWriter::OpenDriverChannel() {
    LastErrorKeeper keeper;
    CloseDriverChannel();
    // The objects' mode (0666) stands in for the NULL DACL: there is no security descriptor to
    // prepare first.
    bool opened = false;
    if (!writerMutex_.create(names_.writerMutex)) {
        Debug_("Create writable mutex failed, '%d'.", LastErrorNumber());
    } else if (!mapping_.open(names_.mapping)) {
        Debug_("Open file mapping failed, '%d'.", LastErrorNumber());
    } else if (mapping_.mapView(kInternalMsgSize) == nullptr) {
        Debug_("Map view of file failed, '%d'.", LastErrorNumber());
    } else if (!readDone_.create(names_.readDone)) {
        Debug_("Create read done event failed, '%d'.", LastErrorNumber());
    } else if (!writeDone_.create(names_.writeDone)) {
        Debug_("Create write done event failed, '%d'.", LastErrorNumber());
    } else {
        opened = true;
    }
    if (!opened) {
        CloseDriverChannel();
        return false;
    }
    open_.store(true, std::memory_order_release);
    return true;
}

void DriverChannelWriter::CloseDriverChannel() {
    LastErrorKeeper keeper;
    open_.store(false, std::memory_order_release);
    if (writerMutex_.isOpen()) {
        writerMutex_.release();  // fails harmlessly when this thread does not own it
    }
    writerMutex_.close();
    readDone_.close();
    writeDone_.close();
    mapping_.unmapView();
    mapping_.close();
}

ChannelWriteResult DriverChannelWriter::WriteRecord(const INTERNALMSG& record) {
    if (!IsOpen()) {
        return ChannelWriteResult::NotOpen;
    }
    LastErrorKeeper keeper;
    ChannelDebugLines lines(output_ != nullptr);
    ChannelWriteResult result = ChannelWriteResult::Dropped;
    const uint32_t acquired = writerMutex_.wait(kWriterMutexWaitMs);
    if (acquired == platform::WAIT_OBJECT_0 || acquired == platform::WAIT_ABANDONED) {
        if (acquired == platform::WAIT_ABANDONED) {
            // The previous writer ended while holding the mutex; its record was either handed
            // over or is overwritten now, so the channel simply goes on.
            lines.Add("WSPConnect: writable mutex was abandoned by its last owner, taken over.");
        }
        result = Handover_(record, lines);
    } else {
        lines.Add("WSPConnect: Wait for writable mutex failed, '%d'.", LastErrorNumber());
    }
    if (!writerMutex_.release()) {
        lines.Add("WSPConnect: ReleaseMutext failed: %d.", LastErrorNumber());
    }
    if (output_ != nullptr) {
        lines.Emit(output_);
    }
    return result;
}

ChannelWriteResult DriverChannelWriter::Handover_(const INTERNALMSG& record,
                                                  ChannelDebugLines& lines) {
    // A read-done still pending from an earlier round (the agent finished after that writer had
    // stopped waiting) acknowledges an older record. Left in place it would release this writer
    // before the agent has copied this record, and the next writer could overwrite it unread.
    readDone_.wait(0);
    // The agent creates a new mapping each time it starts; writers that opened an earlier one
    // move over to it here.
    if (mapping_.isReplaced()) {
        mapping_.reopen();
    }
    if (!mapping_.write(&record, kInternalMsgSize)) {
        lines.Add("WSPConnect: write to shared memory failed, '%d'.", LastErrorNumber());
        return ChannelWriteResult::Dropped;
    }
    lines.Add("WSPConnect: write to shared memory ok.");
    if (!writeDone_.set()) {
        lines.Add("WSPConnect: Set write done event failed, '%d'.", LastErrorNumber());
        return ChannelWriteResult::Unacknowledged;
    }
    if (readDone_.wait(kReadDoneWaitMs) == platform::WAIT_OBJECT_0) {
        lines.Add("WSPConnect: wait for kivagent read finish ok.");
        return ChannelWriteResult::Delivered;
    }
    lines.Add("WSPConnect: Wait for kivagent read finish event failed, '%d'.", LastErrorNumber());
    return ChannelWriteResult::Unacknowledged;
}
