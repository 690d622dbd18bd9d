#pragma once
// The record the settings tool sends the agent on 127.0.0.1 port 4134 after saving DAZaver.ini:
// what changed. One definition for both sides.
#include <cstddef>
#include <cstdint>
#include <cstring>

// Five 32-bit words in this host's byte order (little-endian on every supported host); the
// tool zeroes the record before setting the words a command uses.
struct KivSetToolRecord {
    uint32_t command = 0;
    uint32_t flag = 0;     // 1 in commands 3 and 4; not read by the agent
    uint32_t address = 0;  // command 4: the new box address, network byte order
    uint32_t reserved = 0;
    uint32_t level = 0;  // command 6: the agent's new log level
};
static_assert(sizeof(KivSetToolRecord) == 20);

inline constexpr size_t kKivSetToolRecordSize = sizeof(KivSetToolRecord);

inline constexpr uint32_t kSetToolIpListChanged = 3;
inline constexpr uint32_t kSetToolBoxAddressChanged = 4;  // sent by kivconfig box
inline constexpr uint32_t kSetToolBackendListChanged = 5;
inline constexpr uint32_t kSetToolLogLevelChanged = 6;

// The record as the tool wrote it; `bytes` holds kKivSetToolRecordSize bytes.
inline KivSetToolRecord KivSetToolRecordFromBytes(const char* bytes) {
    KivSetToolRecord record;
    std::memcpy(&record, bytes, sizeof record);
    return record;
}
