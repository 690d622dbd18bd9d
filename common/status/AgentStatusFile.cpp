/*
 * Turns an AgentStatusSnapshot into the status file's Key=Value text and reads such text back.
 * FormatAgentStatus writes every field in a fixed order, one line each. It adds one RecordsDropped
 * line per drop reason, named from kDropNames, and at most kAgentStatusMaxUsers User lines.
 * ParseAgentStatus walks the lines, matches the known keys into a fresh snapshot and hands it out
 * only when a Pid line parsed. kDropNames is shared by both sides and by RecordDropKey and
 * RecordDropText.
 */
#include "common/status/AgentStatusFile.h"

#include <charconv>
#include <type_traits>

namespace {

struct DropName {
    const char* key;
    const char* text;
};

// Indexed by RecordDrop's numeric value, so entry i must describe enumerator i. The keys are both
// written by FormatAgentStatus and matched by ParseAgentStatus.
constexpr std::array<DropName, kRecordDropCount> kDropNames{{
    {"Incomplete", "incomplete record (no source port or account)"},
    {"CheckFailed", "record not matching its process's socket"},
    {"NoBsid", "user without a bsid yet (registered instead)"},
    {"Exempt", "exempt destination or no source address"},
    {"NoBox", "no box connection"},
    {"SendFailed", "sending to the box failed"},
    {"QueueFull", "the box took them too slowly (sender's queue full)"},
    {"Stopped", "the agent stopped before sending them"},
    {"NotConnect", "not a connect record"},
}};

// Prefix of each drop-count key, giving lines such as "RecordsDropped.QueueFull=2".
constexpr std::string_view kDropPrefix = "RecordsDropped.";

// Names go into one line and one tab-separated field: control characters would break both.
std::string Field(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        // Bytes below 0x20 and DEL become '?', while bytes from 0x80 up pass unchanged, so UTF-8
        // names survive. A tab in a name would otherwise split the User field into extra parts,
        // and a line feed would start a new key.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            c = '?';
        }
    }
    return out;
}

// Succeeds only when the whole text is one number of type T. An empty text, "12x", a leading '+'
// or space, a minus sign for an unsigned T, or a value out of T's range all fail and leave `value`
// unchanged, so the snapshot keeps its default.
template <typename T>
bool ParseNumber(std::string_view text, T& value) {
    T parsed{};
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed);
    if (error != std::errc() || end != text.data() + text.size()) {
        return false;
    }
    value = parsed;
    return true;
}

// "bsid<TAB>wsid<TAB>domain<TAB>name"
bool ParseUser(std::string_view text, AgentStatusUser& user) {
    std::string_view parts[4];
    for (size_t i = 0; i < 3; ++i) {
        size_t tab = text.find('\t');
        if (tab == std::string_view::npos) {
            return false;
        }
        parts[i] = text.substr(0, tab);
        text.remove_prefix(tab + 1);
    }
    parts[3] = text;
    user.domain = std::string(parts[2]);
    user.name = std::string(parts[3]);
    return ParseNumber(parts[0], user.bsid) && ParseNumber(parts[1], user.wsid);
}

}  // namespace

// A value outside the table, such as Count or a cast number, yields an empty string instead of
// reading past the array.
const char* RecordDropKey(RecordDrop reason) {
    const auto index = static_cast<size_t>(reason);
    return index < kRecordDropCount ? kDropNames[index].key : "";
}

const char* RecordDropText(RecordDrop reason) {
    const auto index = static_cast<size_t>(reason);
    return index < kRecordDropCount ? kDropNames[index].text : "";
}

std::string FormatAgentStatus(const AgentStatusSnapshot& status) {
    std::string out;
    // Appends "key=value\n". String values are written as they are, so provider and kernelRules
    // must hold no line feed; numbers go through std::to_string.
    auto line = [&out](std::string_view key, const auto& value) {
        out.append(key).append("=");
        if constexpr (std::is_convertible_v<decltype(value), std::string_view>) {
            out.append(value);
        } else {
            out.append(std::to_string(value));
        }
        out.append("\n");
    };
    line("Pid", status.pid);
    line("ProcessStart", status.processStart);
    line("StartedAt", status.startedAt);
    line("UpdatedAt", status.updatedAt);
    line("StoppedAt", status.stoppedAt);
    line("BoxConnected", status.boxConnected ? 1 : 0);
    line("BoxAddress", status.boxAddress);
    line("BoxSince", status.boxSince);
    line("Provider", status.provider);
    line("FlowsHeld", status.flowsHeld);
    line("FlowsReleased", status.flowsReleased);
    line("FlowsRetransmitted", status.flowsRetransmitted);
    line("FlowsWithoutProcess", status.flowsWithoutProcess);
    line("FlowsLate", status.flowsLate);
    line("GuardReleases", status.guardReleases);
    line("UnnamedUids", status.unnamedUids);
    line("KernelRules", status.kernelRules);
    line("KernelRulesRestored", status.kernelRulesRestored);
    line("RecordsReceived", status.recordsReceived);
    line("RecordsNotified", status.recordsNotified);
    // Writes one line per reason in table order, even when the count is zero, for example
    // "RecordsDropped.NoBox=0".
    for (size_t i = 0; i < kRecordDropCount; ++i) {
        line(std::string(kDropPrefix) + kDropNames[i].key, status.recordsDropped[i]);
    }
    line("RecordsWaiting", status.recordsWaiting);
    line("QueriesReceived", status.queriesReceived);
    line("QueriesFound", status.queriesFound);
    line("QueriesNotFound", status.queriesNotFound);
    line("UserCount", status.userCount);
    // Only the first kAgentStatusMaxUsers users are written, while UserCount still reports the
    // full count, so a reader may see fewer User lines than UserCount says.
    size_t listed = 0;
    for (const AgentStatusUser& user : status.users) {
        if (++listed > kAgentStatusMaxUsers) {
            break;
        }
        // Domain and name pass through Field so that neither can add a tab or a line break; the
        // two numbers cannot contain either.
        line("User", std::to_string(user.bsid) + "\t" + std::to_string(user.wsid) + "\t" +
                         Field(user.domain) + "\t" + Field(user.name));
    }
    return out;
}

bool ParseAgentStatus(std::string_view text, AgentStatusSnapshot& status) {
    // Text larger than the limit is refused before any parsing, which bounds the work a damaged or
    // foreign file can cause.
    if (text.size() > kAgentStatusMaxFileSize) {
        return false;
    }
    // Parsing fills a fresh snapshot and moves it out only on success, so `status` is untouched
    // whenever false is returned.
    AgentStatusSnapshot parsed;
    bool havePid = false;
    while (!text.empty()) {
        // The last line need not end in a line feed. A "\r" before the line feed is kept in the
        // value, so CRLF text fails every numeric parse and every string match.
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        size_t equals = line.find('=');
        // Lines without '=' are skipped. The key ends at the first '=', so a value may itself
        // contain '='.
        if (equals == std::string_view::npos) {
            continue;
        }
        std::string_view key = line.substr(0, equals);
        std::string_view value = line.substr(equals + 1);
        if (key == "Pid") {
            // Only Pid decides success. A later Pid line that fails to parse clears havePid again,
            // even after an earlier one parsed.
            havePid = ParseNumber(value, parsed.pid);
        } else if (key == "ProcessStart") {
            ParseNumber(value, parsed.processStart);
        } else if (key == "StartedAt") {
            ParseNumber(value, parsed.startedAt);
        } else if (key == "UpdatedAt") {
            ParseNumber(value, parsed.updatedAt);
        } else if (key == "StoppedAt") {
            ParseNumber(value, parsed.stoppedAt);
        } else if (key == "BoxConnected") {
            // Any value other than exactly "1" reads as false.
            parsed.boxConnected = value == "1";
        } else if (key == "BoxAddress") {
            ParseNumber(value, parsed.boxAddress);
        } else if (key == "BoxSince") {
            ParseNumber(value, parsed.boxSince);
        } else if (key == "Provider") {
            // Only the two known forms are kept; any other value reads as no provider.
            parsed.provider = value == "kernel" || value == "library" ? value : "";
        } else if (key == "FlowsHeld") {
            ParseNumber(value, parsed.flowsHeld);
        } else if (key == "FlowsReleased") {
            ParseNumber(value, parsed.flowsReleased);
        } else if (key == "FlowsRetransmitted") {
            ParseNumber(value, parsed.flowsRetransmitted);
        } else if (key == "FlowsWithoutProcess") {
            ParseNumber(value, parsed.flowsWithoutProcess);
        } else if (key == "FlowsLate") {
            ParseNumber(value, parsed.flowsLate);
        } else if (key == "GuardReleases") {
            ParseNumber(value, parsed.guardReleases);
        } else if (key == "UnnamedUids") {
            ParseNumber(value, parsed.unnamedUids);
        } else if (key == "KernelRules") {
            parsed.kernelRules = value == "in place" || value == "missing" ? value : "";
        } else if (key == "KernelRulesRestored") {
            ParseNumber(value, parsed.kernelRulesRestored);
        } else if (key == "RecordsReceived") {
            ParseNumber(value, parsed.recordsReceived);
        } else if (key == "RecordsNotified") {
            ParseNumber(value, parsed.recordsNotified);
        } else if (key == "RecordsWaiting") {
            ParseNumber(value, parsed.recordsWaiting);
        } else if (key.starts_with(kDropPrefix)) {
            for (size_t i = 0; i < kRecordDropCount; ++i) {
                if (key.substr(kDropPrefix.size()) == kDropNames[i].key) {
                    ParseNumber(value, parsed.recordsDropped[i]);
                }
            }
        } else if (key == "QueriesReceived") {
            ParseNumber(value, parsed.queriesReceived);
        } else if (key == "QueriesFound") {
            ParseNumber(value, parsed.queriesFound);
        } else if (key == "QueriesNotFound") {
            ParseNumber(value, parsed.queriesNotFound);
        } else if (key == "UserCount") {
            ParseNumber(value, parsed.userCount);
        } else if (key == "User" && parsed.users.size() < kAgentStatusMaxUsers) {
            AgentStatusUser user;
            if (ParseUser(value, user)) {
                parsed.users.push_back(std::move(user));
            }
        }
    }
    // Text without a parseable Pid line is not treated as a status file.
    if (!havePid) {
        return false;
    }
    status = std::move(parsed);
    return true;
}
