#pragma once
// A flow the kernel holds, as the record the provider would have written for its connect, with
// the kernel's facts as the sender's: thread #3 processes both forms alike.
#include <cstdint>

#include "common/channel/InternalMsg.h"
#include "platform/KernelProvider.h"
#include "platform/RecordChannel.h"

// Fills `record` (index, TS_CONNECT, five-tuple, pid, account, the computer's domain) and
// `facts` from `flow`.
void KernelFlowToRecord(const platform::HeldFlow& flow, uint32_t index, INTERNALMSG& record,
                        platform::ChannelDelivery& facts);
