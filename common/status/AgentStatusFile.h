#pragma once
// The agent's status file: what `kivconfig status` shows. The agent rewrites it whole every
// kAgentStatusPeriodMs in its runtime directory; every user may read it, so it holds figures,
// the box's address and the names of users with a bsid, nothing secret. One "Key=Value" per
// line; a reader skips keys it does not know, so both sides may grow apart by a version.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

inline constexpr char kAgentStatusFileName[] = "KivAgent.status";
inline constexpr uint32_t kAgentStatusPeriodMs = 2000;
// Users listed by name; the count covers all of them.
inline constexpr size_t kAgentStatusMaxUsers = 200;
// A larger file is not read (the list above stays far below it).
inline constexpr size_t kAgentStatusMaxFileSize = 256 * 1024;

// Why a connect record of the driver channel was not notified to the box.
enum class RecordDrop : uint32_t {
    Incomplete,   // no source port or no account in the record
    CheckFailed,  // the record does not match the socket its process holds
    NoBsid,       // the user has no bsid yet (a logon event registers them instead)
    Exempt,       // exempt destination, or no source address to report
    NoBox,        // no box connection
    SendFailed,   // the box connection failed while sending
    QueueFull,    // the sender's queue was full: the box took notifications too slowly
    Stopped,      // the agent stopped before sending it
    NotConnect,   // a record of another kind than a connect
    Count
};
inline constexpr size_t kRecordDropCount = static_cast<size_t>(RecordDrop::Count);

// The key of a reason in the file ("CheckFailed") and the words kivconfig shows for it.
const char* RecordDropKey(RecordDrop reason);
const char* RecordDropText(RecordDrop reason);

struct AgentStatusUser {
    std::string name;  // account, without domain
    std::string domain;
    uint32_t bsid = 0;
    int32_t wsid = -1;
    bool operator==(const AgentStatusUser&) const = default;
};

struct AgentStatusSnapshot {
    uint32_t pid = 0;
    uint64_t processStart = 0;  // the process's start time as the system counts it (with the
                                // pid, tells this agent from a later process with its number)
    int64_t startedAt = 0;      // Unix seconds
    int64_t updatedAt = 0;
    int64_t stoppedAt = 0;  // 0 while the agent runs

    bool boxConnected = false;
    uint32_t boxAddress = 0;  // network byte order; the last box's address when not connected
    int64_t boxSince = 0;     // connected since, or not connected since; 0: no box since start

    // Which form of the provider serves: "kernel" (held flows), "library" (the driver channel),
    // empty when none does.
    std::string provider;
    uint64_t flowsHeld = 0;            // kernel form: flows held and handed out as records
    uint64_t flowsReleased = 0;        // packets released (records, retransmitted SYNs, strays)
    uint64_t flowsRetransmitted = 0;   // SYNs of flows already handed out: released at once
    uint64_t flowsWithoutProcess = 0;  // flows the kernel named no process for
    uint64_t flowsLate = 0;            // flows notified after their release (name or agent late)
    uint64_t guardReleases = 0;        // times the guard released what a stuck agent held
    uint64_t unnamedUids = 0;          // uids found without an account name
    // The kernel form's rules: "in place", "missing" (and could not be set), empty: not checked.
    std::string kernelRules;
    uint64_t kernelRulesRestored = 0;  // times they were found gone and set again

    // Records whose handling ended: received = notified + the sum of recordsDropped, always.
    uint64_t recordsReceived = 0;
    uint64_t recordsNotified = 0;
    std::array<uint64_t, kRecordDropCount> recordsDropped{};
    uint64_t recordsWaiting = 0;  // taken from the channel, not yet notified or dropped

    uint64_t queriesReceived = 0;
    uint64_t queriesFound = 0;     // answered 8 (found)
    uint64_t queriesNotFound = 0;  // answered 16 (not found)

    uint32_t userCount = 0;  // users with a bsid, service accounts not counted
    std::vector<AgentStatusUser> users;

    bool operator==(const AgentStatusSnapshot&) const = default;
};

std::string FormatAgentStatus(const AgentStatusSnapshot& status);
// False when the text is no status file (no "Pid" line) or too large. Unknown keys and
// malformed values are skipped; the users list is cut at kAgentStatusMaxUsers.
bool ParseAgentStatus(std::string_view text, AgentStatusSnapshot& status);
