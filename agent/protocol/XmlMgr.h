#pragma once
// Encoder and decoder of the one-line messages exchanged with the box and its web UI:
// "<terminal-service>", a flat list of elements in a fixed order, "</terminal-service>" and a
// line feed. Elements are found by plain substring search, in order; there is no escaping.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/protocol/BoxPacket.h"
#include "common/protocol/UserInfoRecord.h"

// Stateless: each user creates a local instance. Every operation logs its failures and returns
// false (or nothing); no exception leaves it.
class CXmlMgr {
  public:
    // The buffer every sender of connection messages uses; a message needs at most 257 bytes.
    static constexpr size_t kPacketBufferSize = 1024;
    // A longer group string is cut to this many UTF-16 units in a user information message.
    static constexpr size_t kMaxGroupChars = 20 * 1024 - 512;

    // Writes the connection message of `pRecvPacket`, line feed and terminating zero included,
    // into `pBuf` of `bufSize` bytes.
    bool StructureToBuf(const BoxPacket* pRecvPacket, char* pBuf,
                        size_t bufSize = kPacketBufferSize) const;

    // Builds the user information message of `info` with `command` (logon or logoff) and the
    // agent's local address `sourceIp` (network byte order) into `buf`, line feed included.
    bool UserInfoToBuf(const UserInfoRecord& info, int32_t command, uint32_t sourceIp,
                       std::string& buf) const;

    // Decodes a connection message; addresses and ports come out in network byte order. `packet`
    // is only written on success.
    bool BufToStructure(const char* pBuf, BoxPacket& packet) const;

    // Decodes a user information message into the bsid and the names of `info` (its wsid is
    // kept), the command and the source address (network byte order). Outputs are only written
    // on success.
    bool BufToUserInfo(const char* pBuf, UserInfoRecord& info, int32_t& command,
                       uint32_t& sourceIp) const;

    // Decodes a web UI message into `record`: command, bsid and source port, all other fields
    // zero. The web UI writes the port's network-order 16-bit value as its number, so the value
    // is stored as it stands. `record` is only written on success.
    bool ParseIntoStruct(const char* pBuf, BoxPacket& record) const;

    // Content of the first element `name` at or after `position`, which then moves past the
    // element's closing tag. Nothing when the element is missing, unclosed or empty.
    std::optional<std::string> ExtractElement(std::string_view text, size_t& position,
                                              std::string_view name) const;
};
