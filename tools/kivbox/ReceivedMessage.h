#pragma once
// A line received from the agent, decoded the way the agent's own receiver tries it: first as a
// connection message, then as a user information message.
#include <cstdint>
#include <string>

#include "common/protocol/BoxPacket.h"
#include "common/protocol/UserInfoRecord.h"

namespace kivbox {

struct ReceivedMessage {
    enum class Kind { Connection, UserInfo, Undecodable };
    Kind kind = Kind::Undecodable;
    BoxPacket packet;         // Connection
    UserInfoRecord userInfo;  // UserInfo
    int32_t command = 0;      // UserInfo: its ts-command
    uint32_t sourceIp = 0;    // UserInfo: network byte order
};

ReceivedMessage DecodeReceivedLine(const std::string& line);

// The decoded event line: "RECV cmd=...", "RECV userinfo ..." or "RECV undecodable".
std::string DescribeReceivedMessage(const ReceivedMessage& message);

// "logon", "keep-alive answer", ... for a ts-command value; "unknown" for others.
const char* CommandName(int32_t command);

}  // namespace kivbox
