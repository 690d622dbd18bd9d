#pragma once
// Thread #3: the only reader of the driver channel.
#include <cstdint>
#include <functional>
#include <memory>

#include "agent/channel/DriverChannel.h"
#include "common/channel/InternalMsg.h"

// What the reader does once a record has been processed.
enum class DriverRecordOutcome {
    ReadDone,  // signal read-done and wait for the next record
    Exit,      // the exit flag was seen: end the thread without signalling read-done
};
// The work on one record: the reader's own copy, which the work may change.
using DriverRecordProcessor = std::function<DriverRecordOutcome(INTERNALMSG& record)>;

inline constexpr uint32_t kWriteDoneWaitMs = 500;

// The thread procedure started by ThreadsInitialize: reads the process-wide channel and hands
// every record to ProcessKivDriverRecord. Returns 0.
uint32_t ThreadTalktoKivDriver();
// The same over the given channel (null: none) and processing; the thread holds the channel
// until it ends.
uint32_t ThreadTalktoKivDriver(std::shared_ptr<DriverChannel> channel,
                               const DriverRecordProcessor& process);

// The processing of one record copied out of the channel.
DriverRecordOutcome ProcessKivDriverRecord(INTERNALMSG& record);
// "TS_CONNECT", "TS_SENDTO", "TS_CLOSESOCK", or "connect" for any other type.
const char* DriverMsgTypeLabel(uint32_t msgType);
