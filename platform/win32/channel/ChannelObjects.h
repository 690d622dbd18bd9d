#pragma once
// The driver channel's kernel objects on Windows: a named mapping holding one record and what
// goes with it, two auto-reset events (a record was written; a record was read) and the writers'
// mutex. The agent creates all four, so their security is the agent's; every other process
// opens them with the rights a writer needs and no more.
//
// The mapping holds the record at offset 0 as the provider built it, and beside it the facts the
// agent checks the record against: the writing process's id and the handle of the socket the
// record is about. The agent duplicates that handle out of that process to read the socket's
// state from the kernel, so what a record claims about a socket is checked against a socket the
// named process really holds. The agent's answer names the writer's process and the record's
// index, so a late answer to a writer that stopped waiting does not acknowledge the next record.
#include "platform/win32/WindowsApi.h"
// (WindowsApi.h first: it removes the SDK macros that clash with platform names)
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace platform::win32 {

// The record area: one driver record.
inline constexpr size_t kChannelRecordBytes = 556;

// Everything in the view may be written by any process that can open the channel: the agent
// copies what it needs once and trusts none of it without the kernel's word.
struct ChannelView {
    uint8_t record[kChannelRecordBytes];
    uint32_t reserved0;
    // Written by the writer under the writers' mutex.
    std::atomic<uint64_t> socket;  // the writer's socket handle, a value in its own process
    // Written by the agent: the answered record's writer (high half) and index (low half).
    std::atomic<uint64_t> answer;
    // Odd while a writer copies, so the agent can tell a torn copy (a writer that gave up
    // waiting and the next one writing).
    std::atomic<uint32_t> sequence;
    std::atomic<uint32_t> recordSize;
    std::atomic<uint32_t> writerPid;
    // Written by the agent.
    std::atomic<uint32_t> readerPid;  // not 0 while an agent serves the channel
    std::atomic<uint32_t> heartbeat;  // counted up by the agent at every wait for a record
    uint32_t reserved1;
};
static_assert(std::atomic<uint32_t>::is_always_lock_free &&
                  std::atomic<uint64_t>::is_always_lock_free,
              "the view is shared between processes");
static_assert(offsetof(ChannelView, record) == 0);
static_assert(offsetof(ChannelView, socket) % 8 == 0);
inline constexpr size_t kChannelViewBytes = sizeof(ChannelView);

inline uint64_t ChannelAnswer(uint32_t writerPid, uint32_t index) {
    return (static_cast<uint64_t>(writerPid) << 32) | index;
}

// Object names: the channel's name (a prefix, "Global\..." for the real channel) and a suffix.
struct ChannelNames {
    std::wstring mapping;
    std::wstring readDone;
    std::wstring writeDone;
    std::wstring writerMutex;
};
ChannelNames MakeChannelNames(const std::u16string& prefix);

// Rights a writer opens the objects with; the agent's security descriptors grant every user
// exactly these: no right to change an object's security or owner or to delete it, no right to
// wait on the agent's wake-up event nor to signal the writers' one.
inline constexpr DWORD kWriterMappingAccess = FILE_MAP_READ | FILE_MAP_WRITE;
inline constexpr DWORD kWriterWriteDoneAccess = EVENT_MODIFY_STATE;
inline constexpr DWORD kWriterReadDoneAccess = SYNCHRONIZE;
inline constexpr DWORD kWriterMutexAccess = SYNCHRONIZE | MUTEX_MODIFY_STATE;

// The agent's objects: full control for SYSTEM and Administrators, the writer's rights for
// everyone else. Null with the last error set when it cannot be built; LocalFree it.
PSECURITY_DESCRIPTOR MakeChannelSecurity(DWORD everyoneAccess);

}  // namespace platform::win32
