#pragma once
// The commands kivbox takes (from --send and stdin) and the message lines they send.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/protocol/BoxPacket.h"
#include "common/protocol/UserInfoRecord.h"

namespace kivbox {

enum class CommandKind {
    KeepAlive,  // box: keep-alive probe (1024)
    Query,      // box: who owns this connection (4)
    Reset,      // box: forget all sessions (0)
    Logout,     // box: logout of one bsid (512)
    Create,     // web UI: the owner of a TCP source port gets a bsid (32)
    Timeout,    // web UI: logout time-out of a bsid (64)
    Raw,        // a line sent as typed
    Quit,       // disconnect and exit
    Help,       // list the commands on stderr
};

struct Command {
    CommandKind kind = CommandKind::Quit;
    BoxPacket packet;  // connection and web UI messages; ports in network byte order
    std::string text;  // the line of a raw command
};

// Parses one command line ("query 10.0.0.5:49152 192.168.1.1:80", "keepalive", ...). False
// with a one-line `error` for an unknown command or bad arguments.
bool ParseCommand(std::string_view line, Command& command, std::string& error);

// The message line of a command that sends one, line feed included; false (and an `error`)
// when the encoder refuses it or the command sends nothing (quit, help).
bool BuildCommandLine(const Command& command, std::string& line, std::string& error);

// A web UI message: command, bsid and source port. The web UI writes the port's network-order
// 16-bit value as its decimal number; `record.fiveTuple.sourcePort` is in network byte order.
std::string WebUiMessageToBuf(const BoxPacket& record);

// The box's answer to a logon event: the user information message of the event with the
// assigned `bsid`, echoing its command and source address.
bool BuildLogonAnswer(const UserInfoRecord& logon, int32_t command, uint32_t sourceIp, int32_t bsid,
                      std::string& line);

// The command list, for --help and the help command.
const char* CommandHelpText();

}  // namespace kivbox
