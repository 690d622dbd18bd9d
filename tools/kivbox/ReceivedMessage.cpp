/*
 * Decodes one line received from the agent and turns it into an event line. DecodeReceivedLine
 * tries the connection format and falls back to the user information format.
 * DescribeReceivedMessage then formats the fields that the kind selects, naming the command
 * through CommandName and escaping names before they are printed.
 */
#include "tools/kivbox/ReceivedMessage.h"

#include "agent/protocol/XmlMgr.h"
#include "common/util/ByteOrder.h"
#include "platform/Net.h"
#include "platform/Text.h"
#include "tools/kivbox/Output.h"

namespace kivbox {

namespace {

std::string Endpoint(uint32_t address, uint16_t port) {
    // Both values are in network byte order, but only the port must be converted to print as a
    // decimal number; unconverted, port 4132 would read as 9232 on a little-endian host.
    return platform::InetNtoa(address) + ":" + std::to_string(NetToHost16(port));
}

std::string Name(const std::u16string& text) {
    return EscapeForDisplay(platform::ToUtf8(text));
}

}  // namespace

ReceivedMessage DecodeReceivedLine(const std::string& line) {
    ReceivedMessage message;
    // An empty line is reported as Undecodable without invoking either parser.
    if (line.empty()) {
        return message;
    }
    CXmlMgr xml;
    // Only a line the connection parser rejects reaches BufToUserInfo; one that fails both parsers
    // keeps the default kind Undecodable.
    if (xml.BufToStructure(line.c_str(), message.packet)) {
        message.kind = ReceivedMessage::Kind::Connection;
    } else if (xml.BufToUserInfo(line.c_str(), message.userInfo, message.command,
                                 message.sourceIp)) {
        message.kind = ReceivedMessage::Kind::UserInfo;
    }
    return message;
}

std::string DescribeReceivedMessage(const ReceivedMessage& message) {
    switch (message.kind) {
        case ReceivedMessage::Kind::Connection: {
            const BoxPacket& packet = message.packet;
            const FiveTuple& tuple = packet.fiveTuple;
            return "RECV cmd=" + std::to_string(packet.dwMsgType) + " (" +
                   CommandName(packet.dwMsgType) + ") bsid=" + std::to_string(packet.bsid) +
                   " src=" + Endpoint(tuple.sourceIp, tuple.sourcePort) +
                   " dst=" + Endpoint(tuple.destIp, tuple.destPort) +
                   " proto=" + std::to_string(tuple.protocol);
        }
        case ReceivedMessage::Kind::UserInfo: {
            const UserInfoRecord& info = message.userInfo;
            return "RECV userinfo cmd=" + std::to_string(message.command) + " (" +
                   CommandName(message.command) + ") user=" + Name(info.userName) +
                   " domain=" + Name(info.domain) + " groups=" + Name(info.groups) +
                   " bsid=" + std::to_string(static_cast<int32_t>(info.bsid)) +
                   " src=" + platform::InetNtoa(message.sourceIp);
        }
        case ReceivedMessage::Kind::Undecodable:
            break;
    }
    // Undecodable, and any value outside the three named kinds, ends up with this fixed text after
    // the switch.
    return "RECV undecodable";
}

const char* CommandName(int32_t command) {
    switch (command) {
        case BOX_CMD_RESET_ALL:
            return "reset";
        case BOX_CMD_NOTIFY:
            return "notify";
        case BOX_CMD_QUERY:
            return "query";
        case BOX_CMD_USER_FOUND:
            return "found";
        case BOX_CMD_USER_NOT_FOUND:
            return "not found";
        case BOX_CMD_WEBUI_CREATE:
            return "create";
        case BOX_CMD_WEBUI_LOGOUT_TIMEOUT:
            return "time-out";
        case BOX_CMD_LOGON:
            return "logon";
        case BOX_CMD_LOGOFF:
            return "logoff";
        case BOX_CMD_LOGOUT:
            return "logout";
        case BOX_CMD_KEEPALIVE:
            return "keep-alive";
        case BOX_CMD_KEEPALIVE_ANSWER:
            return "keep-alive answer";
        default:
            return "unknown";
    }
}

}  // namespace kivbox
