#pragma once
// Thread #3: the only reader of the driver channel.
#include <cstdint>
#include <functional>
#include <memory>

#include "agent/channel/DriverChannel.h"
#include "common/channel/InternalMsg.h"
#include "platform/RecordChannel.h"

// What the reader does once a record has been processed.
enum class DriverRecordOutcome {
    ReadDone,  // answer the writer and wait for the next record
    Exit,      // the exit flag was seen: end the thread without answering
};
// The work on one record: the reader's own copy, which the work may change, and what the
// kernel said about its writer and socket.
using DriverRecordProcessor = std::function<DriverRecordOutcome(
    INTERNALMSG& record, const platform::ChannelDelivery& sender)>;

// How long one wait for a record lasts before the exit flag is checked again.
inline constexpr uint32_t kRecordWaitMs = 500;

// The thread procedure started by ThreadsInitialize: reads the process-wide channel and hands
// every record to ProcessKivDriverRecord. Returns 0.
uint32_t ThreadTalktoKivDriver();
// The same over the given channel (null: none) and processing; the thread holds the channel
// until it ends.
uint32_t ThreadTalktoKivDriver(std::shared_ptr<DriverChannel> channel,
                               const DriverRecordProcessor& process);

// The processing of one record taken from the channel.
DriverRecordOutcome ProcessKivDriverRecord(INTERNALMSG& record,
                                           const platform::ChannelDelivery& sender);
// "TS_CONNECT", "TS_SENDTO", "TS_CLOSESOCK", or "connect" for any other type.
const char* DriverMsgTypeLabel(uint32_t msgType);
