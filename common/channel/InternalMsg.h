#pragma once
// The record of the driver channel: one connection as the provider hands it to the agent. The
// provider is a 64-bit library and the agent may be a 32-bit program, so the layout is made of
// fixed-width fields only and is checked below (and by a 32-bit build of this header).
#include <bit>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>

#include "common/protocol/FiveTuple.h"

// msgType values. The provider writes only TS_CONNECT.
inline constexpr uint32_t TS_CONNECT = 1;
inline constexpr uint32_t TS_SENDTO = 4;
inline constexpr uint32_t TS_CLOSESOCK = 8;

inline constexpr uint32_t kInternalMsgSize = 556;
inline constexpr size_t kInternalMsgNameChars = 128;

// A Windows SYSTEMTIME.
struct ChannelSystemTime {
    uint16_t year;
    uint16_t month;
    uint16_t dayOfWeek;
    uint16_t day;
    uint16_t hour;
    uint16_t minute;
    uint16_t second;
    uint16_t milliseconds;
};

// Integers little-endian except where the five-tuple says network order. The writer zeroes the
// whole record before filling it, so unused name characters and the padding are zero.
struct INTERNALMSG {
    uint32_t index;    // per-process sequence number, from 0
    uint32_t msgType;  // TS_CONNECT, TS_SENDTO, TS_CLOSESOCK
    FiveTuple fiveTuple;
    uint32_t pid;                               // the writing process
    char16_t userName[kInternalMsgNameChars];   // account of the writing process, NUL-terminated
    char16_t groupName[kInternalMsgNameChars];  // domain or workgroup of the computer
    ChannelSystemTime systemTime;               // UTC time the record was built
};

static_assert(std::endian::native == std::endian::little, "the record is copied byte for byte");
static_assert(std::is_standard_layout_v<INTERNALMSG> && std::is_trivially_copyable_v<INTERNALMSG>);
static_assert(sizeof(char16_t) == 2);
static_assert(sizeof(ChannelSystemTime) == 16);
static_assert(offsetof(INTERNALMSG, index) == 0);
static_assert(offsetof(INTERNALMSG, msgType) == 4);
static_assert(offsetof(INTERNALMSG, fiveTuple) == 8);
static_assert(offsetof(INTERNALMSG, fiveTuple) + offsetof(FiveTuple, sourceIp) == 8);
static_assert(offsetof(INTERNALMSG, fiveTuple) + offsetof(FiveTuple, destIp) == 12);
static_assert(offsetof(INTERNALMSG, fiveTuple) + offsetof(FiveTuple, sourcePort) == 16);
static_assert(offsetof(INTERNALMSG, fiveTuple) + offsetof(FiveTuple, destPort) == 18);
static_assert(offsetof(INTERNALMSG, fiveTuple) + offsetof(FiveTuple, protocol) == 20);
static_assert(offsetof(INTERNALMSG, fiveTuple) + offsetof(FiveTuple, padding) == 22);
static_assert(offsetof(INTERNALMSG, pid) == 24);
static_assert(offsetof(INTERNALMSG, userName) == 28);
static_assert(offsetof(INTERNALMSG, groupName) == 284);
static_assert(offsetof(INTERNALMSG, systemTime) == 540);
static_assert(sizeof(INTERNALMSG) == kInternalMsgSize);

// The text of a name field: up to its NUL, or all 128 characters when a writer left none.
inline std::u16string_view RecordName(const char16_t (&field)[kInternalMsgNameChars]) {
    size_t length = 0;
    while (length < kInternalMsgNameChars && field[length] != u'\0') {
        ++length;
    }
    return std::u16string_view(field, length);
}
