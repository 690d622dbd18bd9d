#pragma once
// The 20-byte command record the settings tool sends to the agent on 127.0.0.1 port 4134:
// five 32-bit words in host byte order, zero unless the command uses them.
#include <array>
#include <cstddef>
#include <cstdint>

#include "common/protocol/KivSetToolRecord.h"

using KivSetToolCommand = KivSetToolRecord;

inline constexpr uint32_t kCommandIpListChanged = kSetToolIpListChanged;
inline constexpr uint32_t kCommandBoxAddressChanged = kSetToolBoxAddressChanged;
inline constexpr uint32_t kCommandBackendListChanged = kSetToolBackendListChanged;
inline constexpr uint32_t kCommandAgentLevelChanged = kSetToolLogLevelChanged;

inline constexpr std::size_t kKivSetToolCommandSize = kKivSetToolRecordSize;
using KivSetToolCommandBytes = std::array<char, kKivSetToolCommandSize>;

KivSetToolCommand MakeIpListChangedCommand();
// `address` in network byte order; 0 lets any remote host be the box.
KivSetToolCommand MakeBoxAddressChangedCommand(uint32_t address);
KivSetToolCommand MakeBackendListChangedCommand();
KivSetToolCommand MakeAgentLevelChangedCommand(uint32_t level);

// The record as it goes on the wire.
KivSetToolCommandBytes ToBytes(const KivSetToolCommand& command);
