#pragma once
// The driver channel's pipe on Windows: one message-mode named pipe, "\\.\pipe\" and the
// channel's name (without "Global\") and "Channel". Only the agent creates instances of it: it
// creates the first one (so the name is the agent's, or the agent does not start its channel),
// and its DACL lets every other account connect, read and write, and nothing more (no
// FILE_CREATE_PIPE_INSTANCE: no user can add an instance of the agent's pipe). Each writing
// process connects once and has an instance of its own.
//
// A writer's message is the handle value of the socket the record is about (8 bytes, a value in
// the writer's process) followed by the record as the provider built it. The agent's answer is
// the record's index (4 bytes).
#include "platform/win32/WindowsApi.h"
// (WindowsApi.h first: it removes the SDK macros that clash with platform names)
#include <cstddef>
#include <cstdint>
#include <string>

namespace platform::win32 {

inline constexpr size_t kChannelSocketBytes = sizeof(uint64_t);
inline constexpr size_t kChannelAnswerBytes = sizeof(uint32_t);

// The pipe's name for the channel's name ("Global\KivDriver_KivAgent_Use_" gives
// "\\.\pipe\KivDriver_KivAgent_Use_Channel").
std::wstring ChannelPipeName(const std::u16string& prefix);

// What a writer opens its instance with, and all the DACL grants every account: read its
// answers, write records, set the message read mode (FILE_WRITE_ATTRIBUTES) and read the
// instance's owner (READ_CONTROL, in FILE_GENERIC_READ).
inline constexpr DWORD kWriterPipeAccess =
    FILE_GENERIC_READ | FILE_WRITE_DATA | FILE_WRITE_ATTRIBUTES;

// The agent's instances: owned by the agent's account, full control for SYSTEM and
// Administrators, the writer's rights for everyone else. Null with the last error set when it
// cannot be built; LocalFree it.
PSECURITY_DESCRIPTOR MakeChannelPipeSecurity();

}  // namespace platform::win32
