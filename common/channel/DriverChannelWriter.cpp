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
    ChannelWriteResult result = ChannelWriteResult::Dropped;
    const uint32_t acquired = writerMutex_.wait(kWriterMutexWaitMs);
    if (acquired == platform::WAIT_OBJECT_0 || acquired == platform::WAIT_ABANDONED) {
        if (acquired == platform::WAIT_ABANDONED) {
            // The previous writer ended while holding the mutex; its record was either handed
            // over or is overwritten now, so the channel simply goes on.
            Debug_("WSPConnect: writable mutex was abandoned by its last owner, taken over.");
        }
        result = Handover_(record);
    } else {
        Debug_("WSPConnect: Wait for writable mutex failed, '%d'.", LastErrorNumber());
    }
    if (!writerMutex_.release()) {
        Debug_("WSPConnect: ReleaseMutext failed: %d.", LastErrorNumber());
    }
    return result;
}

ChannelWriteResult DriverChannelWriter::Handover_(const INTERNALMSG& record) {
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
        Debug_("WSPConnect: write to shared memory failed, '%d'.", LastErrorNumber());
        return ChannelWriteResult::Dropped;
    }
    Debug_("WSPConnect: write to shared memory ok.");
    if (!writeDone_.set()) {
        Debug_("WSPConnect: Set write done event failed, '%d'.", LastErrorNumber());
        return ChannelWriteResult::Unacknowledged;
    }
    if (readDone_.wait(kReadDoneWaitMs) == platform::WAIT_OBJECT_0) {
        Debug_("WSPConnect: wait for kivagent read finish ok.");
        return ChannelWriteResult::Delivered;
    }
    Debug_("WSPConnect: Wait for kivagent read finish event failed, '%d'.", LastErrorNumber());
    return ChannelWriteResult::Unacknowledged;
}
