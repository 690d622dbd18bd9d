/*
 * Command-line parsing in one pass over the arguments. "--name=value" is split first; flags refuse
 * such a value, and value options take it or the next argument. Each value is checked as it is
 * read, and --send text is parsed only to reject bad commands early, then kept as text. After the
 * loop the port defaults by role unless --port was given, and `options` is written only when all
 * arguments passed. UsageText joins the usage head, the command list and the output section into
 * the --help text.
 */
#include "tools/kivbox/Options.h"

#include <string_view>

#include "tools/kivbox/Commands.h"
#include "tools/kivbox/TextParse.h"

namespace kivbox {

namespace {

// One day in milliseconds: 86,400,000.
constexpr uint32_t kMaxExitAfterMs = 24u * 60 * 60 * 1000;

bool Fail(std::string& error, std::string message) {
    error = std::move(message);
    return false;
}

// The value of option `name`: the text after "=" when given as "--name=value", else the next
// argument.
bool TakeValue(const std::vector<std::string>& args, size_t& i, std::string_view name,
               const std::optional<std::string>& inlineValue, std::string& value,
               std::string& error) {
    if (inlineValue) {
        value = *inlineValue;
        return true;
    }
    // A value option as the last argument has nothing to take. Otherwise `i` is advanced so the
    // main loop skips the consumed value.
    if (i + 1 >= args.size()) {
        return Fail(error, "option " + std::string(name) + " needs a value");
    }
    value = args[++i];
    return true;
}

const char* UsageHead() {
    return "Usage: kivbox [OPTIONS]\n"
           "Stands in for the box (its authentication daemon) or for its web UI and talks to a\n"
           "Kiv agent: prints every message received, decoded and raw, answers logon events\n"
           "(128) with a bsid, and sends the commands given with --send or on stdin.\n"
           "\n"
           "Options:\n"
           "  --host ADDR       agent address (default 127.0.0.1)\n"
           "  --box             connect as the box, to port 4132 (default)\n"
           "  --webui           connect as the web UI, to port 4131; the agent takes one\n"
           "                    delivery per web UI connection, so give all lines with --send\n"
           "  --port N          connect to port N instead\n"
           "  --bsid N          assign bsid N to every logon (default: a counter from 100)\n"
           "  --no-answer       do not answer logon events\n"
           "  --send COMMAND    send COMMAND right after connecting; may be repeated, all of\n"
           "                    them go out in one write\n"
           "  --exit-after MS   disconnect and exit MS milliseconds after connecting (default:\n"
           "                    run until the agent closes or 'quit' is read; the end of stdin\n"
           "                    only stops reading commands)\n"
           "  --quiet-raw       do not print the raw text of received lines\n"
           "  -h, --help        this text\n"
           "\n";
}

const char* UsageOutput() {
    return "\n"
           "Output (stdout, one line per event):\n"
           "  CONNECTED ADDR:PORT\n"
           "  RECV raw: LINE\n"
           "  RECV cmd=N (NAME) bsid=N src=ADDR:PORT dst=ADDR:PORT proto=N\n"
           "  RECV userinfo cmd=N (NAME) user=U domain=D groups=G bsid=N src=ADDR\n"
           "  RECV undecodable\n"
           "  RECV dropped: REASON\n"
           "  SENT raw: LINE\n"
           "  CLOSED\n"
           "Control characters and '\\' in LINE are written as \\xHH and \\\\.\n"
           "\n"
           "Exit codes: 0 done, 1 connection failure after connecting, 2 cannot connect,\n"
           "64 bad arguments.\n"
           "\n"
           "Examples:\n"
           "  Connect as the box, answer logons and watch everything the agent sends:\n"
           "    kivbox\n"
           "  Ask who owns the connection 10.0.0.5:49152 -> 192.168.1.1:80 and exit after 2 s:\n"
           "    kivbox --send 'query 10.0.0.5:49152 192.168.1.1:80' --exit-after 2000\n"
           "  Act as the web UI and assign bsid 7 to the connection from source port 50000:\n"
           "    kivbox --webui --send 'create 7 50000'\n"
           "  Talk to an agent on another host, giving every logon bsid 42:\n"
           "    kivbox --host 192.168.10.20 --bsid 42\n";
}

}  // namespace

bool ParseOptions(const std::vector<std::string>& args, Options& options, std::string& error) {
    Options out;
    bool roleGiven = false;
    bool portGiven = false;
    for (size_t i = 0; i < args.size(); ++i) {
        std::string name = args[i];
        std::optional<std::string> inlineValue;
        // Only "--" arguments are split, at the first '=', so values may contain '='. Example:
        // "--send=raw a=b" gives name "--send" and value "raw a=b". "-h=x" is not split and ends
        // as an unknown argument.
        if (size_t equals = name.find('='); name.starts_with("--") && equals != std::string::npos) {
            inlineValue = name.substr(equals + 1);
            name.resize(equals);
        }
        auto flag = [&](bool& target) {
            if (inlineValue) {
                return Fail(error, "option " + name + " takes no value");
            }
            target = true;
            return true;
        };
        std::string value;
        if (name == "--help" || name == "-h") {
            if (!flag(out.help)) {
                return false;
            }
        } else if (name == "--box" || name == "--webui") {
            PeerRole role = name == "--box" ? PeerRole::Box : PeerRole::WebUi;
            bool unused = false;
            if (!flag(unused)) {
                return false;
            }
            // Repeating the same role is allowed; only a mix of --box and --webui fails.
            if (roleGiven && role != out.role) {
                return Fail(error, "--box and --webui exclude each other");
            }
            roleGiven = true;
            out.role = role;
        } else if (name == "--no-answer") {
            bool noAnswer = false;
            if (!flag(noAnswer)) {
                return false;
            }
            out.answerLogons = false;
        } else if (name == "--quiet-raw") {
            if (!flag(out.quietRaw)) {
                return false;
            }
        } else if (name == "--host") {
            if (!TakeValue(args, i, name, inlineValue, value, error)) {
                return false;
            }
            if (!ParseAddress(value, out.hostAddress)) {
                return Fail(error, "bad --host '" + value + "', expected an IPv4 address");
            }
        } else if (name == "--port") {
            uint32_t port = 0;
            if (!TakeValue(args, i, name, inlineValue, value, error)) {
                return false;
            }
            // ParseUnsigned already caps the value at 65535; port 0 is refused separately.
            if (!ParseUnsigned(value, 0xFFFF, port) || port == 0) {
                return Fail(error, "bad --port '" + value + "', expected 1 to 65535");
            }
            out.port = static_cast<uint16_t>(port);
            portGiven = true;
        } else if (name == "--bsid") {
            int32_t bsid = 0;
            if (!TakeValue(args, i, name, inlineValue, value, error)) {
                return false;
            }
            if (!ParseInt32(value, bsid)) {
                return Fail(error, "bad --bsid '" + value + "', expected a 32-bit number");
            }
            out.fixedBsid = bsid;
        } else if (name == "--send") {
            if (!TakeValue(args, i, name, inlineValue, value, error)) {
                return false;
            }
            Command command;
            std::string commandError;
            // Checking here makes a bad --send fail before any connection is made. The session
            // parses the kept text again.
            if (!ParseCommand(value, command, commandError)) {
                return Fail(error, "bad --send '" + value + "': " + commandError);
            }
            out.sends.push_back(value);
        } else if (name == "--exit-after") {
            uint32_t ms = 0;
            if (!TakeValue(args, i, name, inlineValue, value, error)) {
                return false;
            }
            // 0 is allowed and ends the session right after the initial sends.
            if (!ParseUnsigned(value, kMaxExitAfterMs, ms)) {
                return Fail(error, "bad --exit-after '" + value + "', expected 0 to " +
                                       std::to_string(kMaxExitAfterMs) + " ms");
            }
            out.exitAfterMs = ms;
        } else {
            return Fail(error, "unknown argument '" + args[i] + "'");
        }
    }
    // Decided after the loop, so the order of --port and the role flags does not matter. Example:
    // "--webui --port 9000" connects to 9000, "--webui" alone to kWebUiPort.
    if (!portGiven) {
        out.port = out.role == PeerRole::Box ? kBoxPort : kWebUiPort;
    }
    // On any failure this is never reached, so the caller's `options` stays as it was.
    options = std::move(out);
    return true;
}

// The same CommandHelpText that the help command prints sits between the option list and the
// output section.
std::string UsageText() {
    return std::string(UsageHead()) + CommandHelpText() + UsageOutput();
}

}  // namespace kivbox
