/*
 * Turns the agent's status file into the text printed by "kivconfig status". ShowAgentStatus reads
 * and parses the file, decides whether the recorded process is still alive by comparing its start
 * time, and prints what DescribeAgentStatus builds: the agent's state, the box connection, users
 * with a bsid, provider counters, and connect-record and query figures. Small helpers format
 * times, durations and addresses through a fixed-size printf buffer.
 */
#include "setting_tool/kivconfig/StatusView.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "common/util/SystemErrorText.h"
#include "platform/FileSystem.h"
#include "platform/ProcessStart.h"
#include "platform/ReplaceFile.h"
#include "platform/Time.h"

namespace {

// The agent rewrites the file every kAgentStatusPeriodMs; three missed rewrites mean it hangs.
constexpr int64_t kStaleSeconds = 3 * kAgentStatusPeriodMs / 1000;

// The format attribute lets the compiler check each call's arguments against its format string.
std::string Printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Printf(const char* format, ...) {
    char buffer[512];
    va_list args;
    va_start(args, format);
    int length = std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    // Output is cut to fit the buffer, so a 600-character result keeps its first 511 characters;
    // an encoding error gives an empty string.
    return length < 0 ? std::string()
                      : std::string(buffer, std::min<size_t>(static_cast<size_t>(length),
                                                             sizeof buffer - 1));
}

std::string LocalTime(int64_t unixSeconds) {
    const platform::SystemTime t = platform::UnixTimeToLocal(unixSeconds);
    return Printf("%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute,
                  t.second);
}

std::string Elapsed(int64_t seconds) {
    // Negative differences are shown as 0 s.
    if (seconds < 0) {
        seconds = 0;
    }
    // Units grow coarser as the value grows and the remainder below the second unit is dropped:
    // 3725 s gives "1 h 2 min" and 90000 s gives "1 d 1 h".
    if (seconds < 60) {
        return Printf("%lld s", static_cast<long long>(seconds));
    }
    if (seconds < 3600) {
        return Printf("%lld min", static_cast<long long>(seconds / 60));
    }
    if (seconds < 86400) {
        return Printf("%lld h %lld min", static_cast<long long>(seconds / 3600),
                      static_cast<long long>(seconds % 3600 / 60));
    }
    return Printf("%lld d %lld h", static_cast<long long>(seconds / 86400),
                  static_cast<long long>(seconds % 86400 / 3600));
}

// "2026-12-13 06:10:02 (5 min ago)"
std::string When(int64_t unixSeconds, int64_t now) {
    return LocalTime(unixSeconds) + " (" + Elapsed(now - unixSeconds) + " ago)";
}

std::string Address(uint32_t networkOrder) {
    // Bytes are read in memory order, so an address held in network order prints its first number
    // first.
    const auto* octets = reinterpret_cast<const uint8_t*>(&networkOrder);
    return Printf("%u.%u.%u.%u", octets[0], octets[1], octets[2], octets[3]);
}

unsigned long long Count(uint64_t value) {
    return static_cast<unsigned long long>(value);
}

}  // namespace

std::string DescribeAgentStatus(const AgentStatusSnapshot& status, bool running, int64_t now) {
    std::string out;
    // The agent counts as running only when no stop time is recorded and the process check
    // succeeded.
    if (running && status.stoppedAt == 0) {
        out += "Agent:    running since " + When(status.startedAt, now) +
               Printf(", pid %u\n", status.pid);
        // A status older than three rewrite periods means the process exists but no longer updates
        // its file.
        if (now - status.updatedAt > kStaleSeconds) {
            out += "          but its status was last written " + When(status.updatedAt, now) +
                   ": the agent does not respond\n";
        }
    } else if (status.stoppedAt != 0) {
        out += "Agent:    not running: stopped " + When(status.stoppedAt, now) + "\n";
    } else {
        // With no stop recorded and no live process, the agent ended without its orderly stop, so
        // only its last update time can be shown.
        out += "Agent:    not running: ended without stopping; last seen " +
               When(status.updatedAt, now) + "\n";
    }
    // current decides below whether the box connection and the figures are described as live.
    const bool current = running && status.stoppedAt == 0;
    if (status.boxConnected && current) {
        out += "Box:      connected from " + Address(status.boxAddress) + " since " +
               When(status.boxSince, now) + "\n";
    } else if (status.boxSince != 0) {
        out += "Box:      not connected";
        // If the flag still says connected but the agent is not current, only "not connected" is
        // printed, with no time or address.
        out += status.boxConnected ? "\n"
                                   : " since " + When(status.boxSince, now) + " (last from " +
                                         Address(status.boxAddress) + ")\n";
    } else {
        out += "Box:      not connected since the agent started\n";
    }
    out += Printf("Users with a bsid: %u\n", status.userCount);
    if (!status.users.empty()) {
        out += Printf("  %-24s %-24s %10s %8s\n", "user", "domain", "bsid", "session");
    }
    for (const AgentStatusUser& user : status.users) {
        out += Printf("  %-24s %-24s %10u %8s\n", user.name.c_str(),
                      user.domain.empty() ? "-" : user.domain.c_str(), user.bsid,
                      user.wsid < 0 ? "-" : std::to_string(user.wsid).c_str());
    }
    // users may hold fewer entries than userCount; the difference is printed as "... and N more".
    if (status.users.size() < status.userCount) {
        out += Printf("  ... and %u more\n",
                      status.userCount - static_cast<uint32_t>(status.users.size()));
    }
    if (status.provider == "kernel") {
        out += Printf(
            "Provider: kernel form: %llu flows held and handed to the agent, %llu packets "
            "released (%llu retransmitted SYNs), %llu flows without a named process\n",
            Count(status.flowsHeld), Count(status.flowsReleased), Count(status.flowsRetransmitted),
            Count(status.flowsWithoutProcess));
        out += Printf(
            "  %llu flows notified after their release, %llu releases by the guard, %llu uids "
            "without an account name\n",
            Count(status.flowsLate), Count(status.guardReleases), Count(status.unnamedUids));
        // Rule states other than these two print no Rules line.
        if (status.kernelRules == "in place") {
            out += Printf("  Rules: in place (set again %llu times after they were gone)\n",
                          Count(status.kernelRulesRestored));
        } else if (status.kernelRules == "missing") {
            out += Printf(
                "  Rules: MISSING, and they cannot be set: new flows are not held (set again "
                "%llu times before; the agent's log says why)\n",
                Count(status.kernelRulesRestored));
        }
    } else if (status.provider == "library") {
        out += "Provider: library form (the provider inside each program)\n";
    }
    uint64_t dropped = 0;
    // The total is summed over every drop reason, and the reasons below are listed only when they
    // are nonzero.
    for (uint64_t value : status.recordsDropped) {
        dropped += value;
    }
    out += Printf("Connect records: %llu received, %llu notified to the box, %llu dropped\n",
                  Count(status.recordsReceived), Count(status.recordsNotified), Count(dropped));
    if (status.recordsWaiting != 0) {
        out +=
            Printf("  %10llu  more waiting to be sent or checked\n", Count(status.recordsWaiting));
    }
    for (size_t i = 0; i < kRecordDropCount; ++i) {
        if (status.recordsDropped[i] != 0) {
            out += Printf("  %10llu  %s\n", Count(status.recordsDropped[i]),
                          RecordDropText(static_cast<RecordDrop>(i)));
        }
    }
    // The answered count is computed as found plus not found rather than read from the file.
    out +=
        Printf("QUERYs:   %llu received, %llu answered (%llu found, %llu not found)\n",
               Count(status.queriesReceived), Count(status.queriesFound + status.queriesNotFound),
               Count(status.queriesFound), Count(status.queriesNotFound));
    out += std::string(current ? "Figures since the agent started" : "Figures of its last run") +
           "; written " + When(status.updatedAt, now) + ".\n";
    return out;
}

int ShowAgentStatus(const std::string& path) {
    std::string text;
    AgentStatusSnapshot status;
    // The file is read with a size cap, and a failure is reported as either a missing file or an
    // unreadable one.
    if (!platform::ReadSmallFile(path, kAgentStatusMaxFileSize, text)) {
        // The error text is captured right away, before GetFileAttributes can replace the last
        // error.
        const std::string reason = GetLastErrorText();
        if (platform::GetFileAttributes(path) == platform::kInvalidFileAttributes) {
            std::printf("Agent:    not running (no status file '%s')\n", path.c_str());
        } else {
            std::printf("Agent:    unknown: cannot read '%s', reason: '%s'\n", path.c_str(),
                        reason.c_str());
        }
        return kKivConfigAgentNotRunning;
    }
    if (!ParseAgentStatus(text, status)) {
        std::printf("Agent:    unknown: '%s' is no status file\n", path.c_str());
        return kKivConfigAgentNotRunning;
    }
    uint64_t start = 0;
    // A pid alone could by now belong to another process; equal start times show it is the same
    // process that wrote the file.
    const bool running = status.stoppedAt == 0 &&
                         platform::GetProcessStartTime(status.pid, start) &&
                         start == status.processStart;
    std::fputs(DescribeAgentStatus(status, running, platform::CurrentUnixTime()).c_str(), stdout);
    // A hanging agent still counts as running here and gives exit 0, with the warning appearing
    // only in the text.
    return running ? 0 : kKivConfigAgentNotRunning;
}
