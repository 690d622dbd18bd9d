#pragma once
// What thread #3 does with one connect record: complete it, check it against the kernel, find
// the user's box session and send the box the connection notification (command 2); a user the
// box does not know yet is registered instead.
#include <cstdint>
#include <string>

#include "common/channel/InternalMsg.h"
#include "common/protocol/UserInfoRecord.h"
#include "platform/RecordChannel.h"

// Registers the user of a session as logged on and announces it to the box
// (DealAllForCurrentUser); set at start-up. Without one, registration fails.
using UserRegistration = bool (*)(uint32_t wsid, const std::u16string& userName,
                                  UserInfoRecord& record);
void SetUserRegistration(UserRegistration registration);

// Processes a record for the bsid found for it (0: none); false when nothing was sent.
bool ProcessDataFromKivDriver(INTERNALMSG& record, uint32_t bsid);
// Finds the session of the record's process and queues the registration of its user on the
// registration worker; true when it was queued (or is queued already).
bool ProcessUserInformation(const INTERNALMSG& record);
// Checks the connection notification and hands it to the box notifier; true when it was
// queued for sending.
bool PrepareNotifyAndSendToBOXD(const INTERNALMSG& record, uint32_t bsid);

// The record's claims held against what the kernel says about its writer: the record names the
// process and account that sent it, and came with the writer's own TCP socket, bound to the
// record's source port and to `boundAddress` (the source address as the provider sent it), not
// listening and not connected. Any local user can write to the channel; a record that does not
// match is not attributed, with an ERROR naming the sender's process.
bool IsRecordFromItsProcess(const INTERNALMSG& record, uint32_t boundAddress,
                            const platform::ChannelDelivery& sender);

// Connect records processed, and notifications sent by the box notifier, since start.
uint32_t DriverConnectionCount();
uint32_t DriverNotifyCount();
