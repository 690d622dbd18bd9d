#pragma once
// One message to the box as the box reads it: a line, encoded and sent on the box's connection.
// The box's session thread and the notifier both write such lines.
#include <cstddef>

#include "common/protocol/BoxPacket.h"
#include "platform/Socket.h"

// Encodes one connection message, line feed included, into `buffer` of `size` bytes and logs
// it: its length, 0 (logged) when it cannot be encoded.
int EncodePacketForBOXD(const BoxPacket& packet, char* buffer, size_t size);
// Encodes and sends one connection message; an encoding failure sets `encodeFailed` and
// counts as sent.
bool SendPacketToBOXD(platform::SOCKET socket, const BoxPacket& packet, bool& encodeFailed);
