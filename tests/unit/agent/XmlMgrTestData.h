/*
 * Ip and Port lay their bytes out in network order and copy them into the integer, so Ip(10, 0, 0,
 * 5) and Port(80) hold the same bytes on either endianness. Packet fills a BoxPacket from such
 * values.
 */
#pragma once
// Values for the message coder tests, built from their wire bytes so they hold on any host.
#include <cstdint>
#include <cstring>

#include "common/protocol/BoxPacket.h"

namespace xmlmgrtest {

inline uint32_t Ip(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    const uint8_t bytes[4] = {a, b, c, d};
    uint32_t value;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

inline uint16_t Port(uint16_t host) {
    const uint8_t bytes[2] = {static_cast<uint8_t>(host >> 8), static_cast<uint8_t>(host & 0xFF)};
    uint16_t value;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

// Takes bsid before the command, and the command lands in dwMsgType.
inline BoxPacket Packet(int32_t bsid, int32_t command, uint32_t srcIp, uint16_t srcPort,
                        uint32_t dstIp, uint16_t dstPort, uint16_t protocol) {
    BoxPacket packet;
    packet.bsid = bsid;
    packet.dwMsgType = command;
    packet.fiveTuple.sourceIp = srcIp;
    packet.fiveTuple.sourcePort = srcPort;
    packet.fiveTuple.destIp = dstIp;
    packet.fiveTuple.destPort = dstPort;
    packet.fiveTuple.protocol = protocol;
    return packet;
}

}  // namespace xmlmgrtest
