#pragma once
// kivbox's command line.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/util/ByteOrder.h"

namespace kivbox {

// Which peer of the agent kivbox plays: the box's daemon or its web UI.
enum class PeerRole { Box, WebUi };

inline constexpr uint16_t kBoxPort = 4132;
inline constexpr uint16_t kWebUiPort = 4131;
// Process exit codes.
inline constexpr int kExitOk = 0;
inline constexpr int kExitConnectionFailed = 1;  // send or receive failed after connecting
inline constexpr int kExitCannotConnect = 2;
inline constexpr int kExitUsage = 64;

// First bsid handed out when no fixed one is given.
inline constexpr int32_t kFirstCounterBsid = 100;

struct Options {
    uint32_t hostAddress = HostToNet32(0x7F000001);  // network byte order
    PeerRole role = PeerRole::Box;
    uint16_t port = kBoxPort;
    std::optional<int32_t> fixedBsid;  // assigned to every logon; a counter when unset
    bool answerLogons = true;
    std::vector<std::string> sends;       // commands sent right after connecting, in order
    std::optional<uint32_t> exitAfterMs;  // run until the peer closes or "quit" when unset
    bool quietRaw = false;
    bool help = false;
};

// Fills `options` from the arguments (without the program name). False with a one-line
// `error` for an unknown option, a missing or bad value, or a --send command that does not
// parse.
bool ParseOptions(const std::vector<std::string>& args, Options& options, std::string& error);

// The --help text: options, commands and examples.
std::string UsageText();

}  // namespace kivbox
