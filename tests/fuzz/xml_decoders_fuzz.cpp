// libFuzzer target for the box message decoders: any bytes a peer may send as one line.
// Besides crashes and sanitizer reports it checks that whatever decodes re-encodes to a line
// that decodes to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "agent/protocol/XmlMgr.h"

namespace {

void Check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

void RoundTripPacket(const CXmlMgr& xml, const BoxPacket& packet) {
    char buf[CXmlMgr::kPacketBufferSize];
    Check(xml.StructureToBuf(&packet, buf));
    BoxPacket again;
    Check(xml.BufToStructure(buf, again));
    Check(again == packet);
}

void RoundTripUser(const CXmlMgr& xml, const UserInfoRecord& user, int32_t command,
                   uint32_t sourceIp) {
    std::string line;
    // Decoded names may hold a line feed, which the encoder refuses.
    if (!xml.UserInfoToBuf(user, command, sourceIp, line)) {
        return;
    }
    UserInfoRecord again;
    again.wsid = user.wsid;
    int32_t commandAgain = 0;
    uint32_t sourceIpAgain = 0;
    Check(xml.BufToUserInfo(line.c_str(), again, commandAgain, sourceIpAgain));
    Check(commandAgain == command && sourceIpAgain == sourceIp);
    if (user.groups.size() <= CXmlMgr::kMaxGroupChars) {
        Check(again == user);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Lines reach the decoders as zero-terminated copies.
    const std::string text(reinterpret_cast<const char*>(data), size);
    const CXmlMgr xml;

    BoxPacket packet;
    if (xml.BufToStructure(text.c_str(), packet)) {
        RoundTripPacket(xml, packet);
    }

    UserInfoRecord user;
    int32_t command = 0;
    uint32_t sourceIp = 0;
    if (xml.BufToUserInfo(text.c_str(), user, command, sourceIp)) {
        RoundTripUser(xml, user, command, sourceIp);
    }

    BoxPacket record;
    if (xml.ParseIntoStruct(text.c_str(), record)) {
        Check(record.fiveTuple.destIp == 0 && record.fiveTuple.protocol == 0);
    }

    size_t position = 0;
    while (auto element = xml.ExtractElement(text, position, "groups")) {
        Check(!element->empty() && position <= text.size());
    }
    return 0;
}
