/*
 * Turns command text into agent messages in two stages. ParseCommand splits the words, picks the
 * command by its first word, checks the word count and arguments, and fills a Command with its
 * kind and the BoxPacket fields, or the raw text. BuildCommandLine then encodes that Command:
 * connection commands through CXmlMgr's packet encoder, web UI commands as a small XML line, raw
 * text as typed plus a line feed. BuildLogonAnswer produces the reply to a logon event, a copy of
 * the event's record carrying the assigned bsid.
 */
#include "tools/kivbox/Commands.h"

#include "agent/protocol/XmlMgr.h"
#include "common/util/ByteOrder.h"
#include "tools/kivbox/TextParse.h"

namespace kivbox {

namespace {

// Used when a query gives no fourth word.
constexpr int32_t kDefaultProtocol = 6;  // TCP

// Stores the message and returns false, so each caller can fail in a single return statement.
bool Fail(std::string& error, std::string message) {
    error = std::move(message);
    return false;
}

bool ParseBsidWord(std::string_view word, int32_t& bsid, std::string& error) {
    if (!ParseInt32(word, bsid)) {
        return Fail(error, "bad bsid '" + std::string(word) + "'");
    }
    return true;
}

// Both bounds are inclusive and count the command name. For example, query accepts 3 or 4 words.
bool CheckWordCount(const std::vector<std::string_view>& words, size_t min, size_t max,
                    const char* usage, std::string& error) {
    if (words.size() < min || words.size() > max) {
        return Fail(error, std::string("usage: ") + usage);
    }
    return true;
}

bool ParseQuery(const std::vector<std::string_view>& words, Command& command, std::string& error) {
    if (!CheckWordCount(words, 3, 4, "query SRCIP:SRCPORT DSTIP:DSTPORT [PROTO]", error)) {
        return false;
    }
    FiveTuple& tuple = command.packet.fiveTuple;
    if (!ParseEndpoint(words[1], tuple.sourceIp, tuple.sourcePort)) {
        return Fail(error, "bad source '" + std::string(words[1]) + "', expected ADDR:PORT");
    }
    if (!ParseEndpoint(words[2], tuple.destIp, tuple.destPort)) {
        return Fail(error, "bad destination '" + std::string(words[2]) + "', expected ADDR:PORT");
    }
    uint32_t protocol = kDefaultProtocol;
    // The limit is 255 because the protocol number is one byte. Example: "17" is taken, "256" is
    // refused.
    if (words.size() == 4 && !ParseUnsigned(words[3], 255, protocol)) {
        return Fail(error, "bad protocol '" + std::string(words[3]) + "', expected 0 to 255");
    }
    tuple.protocol = static_cast<uint16_t>(protocol);
    command.packet.dwMsgType = BOX_CMD_QUERY;
    return true;
}

bool ParseCreate(const std::vector<std::string_view>& words, Command& command, std::string& error) {
    if (!CheckWordCount(words, 3, 3, "create BSID PORT", error) ||
        !ParseBsidWord(words[1], command.packet.bsid, error)) {
        return false;
    }
    uint32_t port = 0;
    // Port 0 is accepted here, unlike --port. The value is converted to network order below,
    // matching the Command packet rule.
    if (!ParseUnsigned(words[2], 0xFFFF, port)) {
        return Fail(error, "bad port '" + std::string(words[2]) + "', expected 0 to 65535");
    }
    command.packet.fiveTuple.sourcePort = HostToNet16(static_cast<uint16_t>(port));
    command.packet.dwMsgType = BOX_CMD_WEBUI_CREATE;
    return true;
}

}  // namespace

// The caller's `command` is written only on success. After a failure it is unchanged, and `error`
// holds one line.
bool ParseCommand(std::string_view line, Command& command, std::string& error) {
    std::vector<std::string_view> words = SplitWords(line);
    if (words.empty()) {
        return Fail(error, "empty command");
    }
    Command out;
    std::string_view name = words[0];
    bool ok = true;
    if (name == "keepalive") {
        out.kind = CommandKind::KeepAlive;
        out.packet.dwMsgType = BOX_CMD_KEEPALIVE;
        // Without a BSID word the bsid keeps the BoxPacket default.
        ok = CheckWordCount(words, 1, 2, "keepalive [BSID]", error) &&
             (words.size() == 1 || ParseBsidWord(words[1], out.packet.bsid, error));
    } else if (name == "query") {
        out.kind = CommandKind::Query;
        ok = ParseQuery(words, out, error);
    } else if (name == "reset") {
        out.kind = CommandKind::Reset;
        out.packet.dwMsgType = BOX_CMD_RESET_ALL;
        ok = CheckWordCount(words, 1, 1, "reset", error);
    } else if (name == "logout") {
        out.kind = CommandKind::Logout;
        out.packet.dwMsgType = BOX_CMD_LOGOUT;
        ok = CheckWordCount(words, 2, 2, "logout BSID", error) &&
             ParseBsidWord(words[1], out.packet.bsid, error);
    } else if (name == "create") {
        out.kind = CommandKind::Create;
        ok = ParseCreate(words, out, error);
    } else if (name == "timeout") {
        out.kind = CommandKind::Timeout;
        out.packet.dwMsgType = BOX_CMD_WEBUI_LOGOUT_TIMEOUT;
        ok = CheckWordCount(words, 2, 2, "timeout BSID", error) &&
             ParseBsidWord(words[1], out.packet.bsid, error);
    } else if (name == "raw") {
        out.kind = CommandKind::Raw;
        // Everything after "raw" and one separator, blanks kept.
        size_t start = static_cast<size_t>(name.data() - line.data()) + name.size();
        out.text = std::string(line.substr(start < line.size() ? start + 1 : start));
    } else if (name == "quit") {
        out.kind = CommandKind::Quit;
        ok = CheckWordCount(words, 1, 1, "quit", error);
    } else if (name == "help") {
        out.kind = CommandKind::Help;
    } else {
        // Returns before the `ok` check: an unknown name never assigns `command`.
        return Fail(error, "unknown command '" + std::string(name) + "' (try 'help')");
    }
    if (ok) {
        command = std::move(out);
    }
    return ok;
}

// Quit and Help fall through to the error at the end, as they have no message.
bool BuildCommandLine(const Command& command, std::string& line, std::string& error) {
    switch (command.kind) {
        case CommandKind::KeepAlive:
        case CommandKind::Query:
        case CommandKind::Reset:
        case CommandKind::Logout: {
            // The buffer is zeroed so the encoder's output ends in a NUL. The assignment below
            // copies up to that NUL.
            char buf[CXmlMgr::kPacketBufferSize] = {};
            if (!CXmlMgr().StructureToBuf(&command.packet, buf, sizeof buf)) {
                return Fail(error, "the message encoder refused the packet");
            }
            line = buf;
            return true;
        }
        case CommandKind::Create:
        case CommandKind::Timeout:
            // Web UI commands bypass CXmlMgr and use the terminal-service form.
            line = WebUiMessageToBuf(command.packet);
            return true;
        case CommandKind::Raw:
            // Raw text gets the line feed every other encoder ends its line with.
            line = command.text + "\n";
            return true;
        case CommandKind::Quit:
        case CommandKind::Help:
            break;
    }
    return Fail(error, "the command sends no message");
}

// Worked example on a little-endian host: "create 7 50000" stores 50000 (0xC350) as the bytes C3
// 50. Read as a number that is 0x50C3, so the line carries bsid 7 and source-port 20675.
std::string WebUiMessageToBuf(const BoxPacket& record) {
    // The port's bytes as they lie in memory, read as a number: the agent stores that number
    // back into a network-order port field without conversion.
    return "<terminal-service><ts-command>" + std::to_string(record.dwMsgType) +
           "</ts-command><bsid>" + std::to_string(record.bsid) + "</bsid><source-port>" +
           std::to_string(record.fiveTuple.sourcePort) + "</source-port></terminal-service>\n";
}

// Copies the whole event record and replaces only the bsid. A negative bsid such as -1 becomes
// 4294967295 in the unsigned field.
bool BuildLogonAnswer(const UserInfoRecord& logon, int32_t command, uint32_t sourceIp, int32_t bsid,
                      std::string& line) {
    UserInfoRecord answer = logon;
    answer.bsid = static_cast<uint32_t>(bsid);
    return CXmlMgr().UserInfoToBuf(answer, command, sourceIp, line);
}

// The numbers in parentheses are the message types each command sends, as listed in the
// CommandKind comments.
const char* CommandHelpText() {
    return "Commands (with --send, or one per line on stdin):\n"
           "  keepalive [BSID]                           keep-alive probe (1024), bsid 0 by "
           "default\n"
           "  query SRCIP:SRCPORT DSTIP:DSTPORT [PROTO]  QUERY (4), protocol 6 by default\n"
           "  reset                                      forget all sessions (0)\n"
           "  logout BSID                                logout of one session (512)\n"
           "  create BSID PORT                           web UI create event (32): bsid BSID for "
           "the\n"
           "                                             owner of TCP source port PORT\n"
           "  timeout BSID                               web UI logout time-out (64) of BSID\n"
           "  raw TEXT                                   send TEXT as one line, as typed\n"
           "  help                                       this list (on stderr)\n"
           "  quit                                       disconnect and exit\n"
           "Empty lines and lines starting with '#' are skipped.\n";
}

}  // namespace kivbox
