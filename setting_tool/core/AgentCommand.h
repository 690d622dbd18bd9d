#pragma once
// The 20-byte command record the settings tool sends to the agent on 127.0.0.1 port 4134:
// five 32-bit words in host byte order, zero unless the command uses them.
#include <array>
#include <cstddef>
#include <cstdint>

struct KivSetToolCommand {
    uint32_t command = 0;
    uint32_t flag = 0;     // 1 in commands 3 and 4; not read by the agent
    uint32_t address = 0;  // command 4 only, network byte order; never sent by the tool
    uint32_t reserved = 0;
    uint32_t level = 0;  // command 6 only: the agent's new level threshold
};
static_assert(sizeof(KivSetToolCommand) == 20);

inline constexpr uint32_t kCommandIpListChanged = 3;
inline constexpr uint32_t kCommandBackendListChanged = 5;
inline constexpr uint32_t kCommandAgentLevelChanged = 6;

inline constexpr std::size_t kKivSetToolCommandSize = 20;
using KivSetToolCommandBytes = std::array<char, kKivSetToolCommandSize>;

KivSetToolCommand MakeIpListChangedCommand();
KivSetToolCommand MakeBackendListChangedCommand();
KivSetToolCommand MakeAgentLevelChangedCommand(uint32_t level);

// The record as it goes on the wire.
KivSetToolCommandBytes ToBytes(const KivSetToolCommand& command);
