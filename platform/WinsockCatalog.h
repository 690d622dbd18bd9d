#pragma once
// The Winsock 2 protocol catalog: its entries and the catalog functions that read and change it,
// with the Windows shapes and error codes.
//
// On POSIX the catalog is a file in the system directory (see SystemDirectory.h), shared by the
// registrar that changes it and by the loader that reads it in every process. Until a first
// change writes it, the catalog holds this host's base entries: IPv4 TCP, UDP and raw, and IPv6
// TCP and UDP when the host has IPv6. Their provider is the C library. A catalog file that is
// not owned by root (or by the calling account) or that others may write is never trusted: a
// provider path from it would let its writer run code in every process.
//
// Address family, socket type and protocol numbers in the entries are the host's (AF_INET is 2
// everywhere; AF_INET6 is the host's value).
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/Socket.h"

namespace platform {

struct GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
    bool operator==(const GUID&) const = default;
};

inline constexpr int MAX_PROTOCOL_CHAIN = 7;
inline constexpr int WSAPROTOCOL_LEN = 255;
// Chain lengths with a meaning of their own; longer chains are protocol chains.
inline constexpr int LAYERED_PROTOCOL = 0;
inline constexpr int BASE_PROTOCOL = 1;

struct WSAPROTOCOLCHAIN {
    int ChainLen;
    uint32_t ChainEntries[MAX_PROTOCOL_CHAIN];
};

// One catalog entry, 628 bytes as in the 64-bit catalog.
struct WSAPROTOCOL_INFOW {
    uint32_t dwServiceFlags1;
    uint32_t dwServiceFlags2;
    uint32_t dwServiceFlags3;
    uint32_t dwServiceFlags4;
    uint32_t dwProviderFlags;
    GUID ProviderId;
    uint32_t dwCatalogEntryId;
    WSAPROTOCOLCHAIN ProtocolChain;
    int iVersion;
    int iAddressFamily;
    int iMaxSockAddr;
    int iMinSockAddr;
    int iSocketType;
    int iProtocol;
    int iProtocolMaxOffset;
    int iNetworkByteOrder;
    int iSecurityScheme;
    uint32_t dwMessageSize;
    uint32_t dwProviderReserved;
    char16_t szProtocol[WSAPROTOCOL_LEN + 1];
};
static_assert(sizeof(WSAPROTOCOL_INFOW) == 628);

// Service flags (dwServiceFlags1).
inline constexpr uint32_t XP1_CONNECTIONLESS = 0x00000001;
inline constexpr uint32_t XP1_GUARANTEED_DELIVERY = 0x00000002;
inline constexpr uint32_t XP1_GUARANTEED_ORDER = 0x00000004;
inline constexpr uint32_t XP1_MESSAGE_ORIENTED = 0x00000008;
inline constexpr uint32_t XP1_GRACEFUL_CLOSE = 0x00000020;
inline constexpr uint32_t XP1_EXPEDITED_DATA = 0x00000040;
inline constexpr uint32_t XP1_SUPPORT_BROADCAST = 0x00000200;
inline constexpr uint32_t XP1_SUPPORT_MULTIPOINT = 0x00000400;
inline constexpr uint32_t XP1_IFS_HANDLES = 0x00020000;
// Provider flags.
inline constexpr uint32_t PFL_HIDDEN = 0x00000004;
inline constexpr uint32_t PFL_MATCHES_PROTOCOL_ZERO = 0x00000008;

// Error codes of the catalog functions.
inline constexpr int WSA_NOT_ENOUGH_MEMORY = 8;
inline constexpr int WSAEFAULT = 10014;
inline constexpr int WSAEINVAL = 10022;
inline constexpr int WSAENOBUFS = 10055;
inline constexpr int WSAVERNOTSUPPORTED = 10092;
inline constexpr int WSAEPROVIDERFAILEDINIT = 10106;
// Also what a caller without the right to change the catalog gets.
inline constexpr int WSANO_RECOVERY = 11003;

// Provider paths are at most this many units, the terminating zero included.
inline constexpr uint32_t kMaxProviderPath = 260;

// The provider of the base entries: the C library, reached through the loader's WSPStartup.
inline constexpr GUID kBaseProviderGuid = {
    0x5F0A7C3E, 0x2B91, 0x4D6A, {0x8E, 0x14, 0xC7, 0x39, 0xA2, 0x5B, 0x60, 0xD8}};

// Copies the entries for the zero-terminated list of protocols (null: all) into `buffer` in
// catalog order and returns their number. When `buffer` is null or `*bufferLength` bytes are too
// few: SOCKET_ERROR with WSAENOBUFS and the needed size in `*bufferLength`. Other failures
// (unreadable, damaged or untrusted catalog): SOCKET_ERROR with WSANO_RECOVERY.
int WSCEnumProtocols(const int* protocols, WSAPROTOCOL_INFOW* buffer, uint32_t* bufferLength,
                     int* errorCode);

// Adds the entries under `providerId` with the provider path, at the end of the catalog order,
// each with a new catalog entry id. 0 or SOCKET_ERROR with WSAEINVAL (bad arguments, a provider
// already installed under that id, a chain naming unknown entries), WSANO_RECOVERY (the catalog
// cannot be read or written, e.g. without the right to) or WSA_NOT_ENOUGH_MEMORY.
int WSCInstallProvider(const GUID* providerId, const char16_t* providerDllPath,
                       const WSAPROTOCOL_INFOW* protocolInfoList, uint32_t numberOfEntries,
                       int* errorCode);

// Removes every entry of the provider. 0 or SOCKET_ERROR with WSAEINVAL (no such provider) or
// WSANO_RECOVERY.
int WSCDeinstallProvider(const GUID* providerId, int* errorCode);

// Sets the catalog order. `catalogEntryIds` must hold every entry id once. Returns 0 (success),
// WSAEINVAL, WSANO_RECOVERY or WSA_NOT_ENOUGH_MEMORY.
int WSCWriteProviderOrder(const uint32_t* catalogEntryIds, uint32_t numberOfEntries);

// Copies the provider's path with its terminating zero into `providerDllPath`, which holds
// `*providerDllPathLength` units; sets the length to the units copied without the zero. 0 or
// SOCKET_ERROR with WSAEINVAL (no such provider), WSAEFAULT (buffer too small) or
// WSANO_RECOVERY.
int WSCGetProviderPath(const GUID* providerId, char16_t* providerDllPath,
                       int* providerDllPathLength, int* errorCode);

// Whether the loader of every program, whatever its account, will load the provider file at
// `providerDllPath`: owned by root (or by the calling account) and writable by no one else,
// the rule the loader applies. False with `reason` saying why not.
bool IsProviderFileTrusted(std::u16string_view providerDllPath, std::string& reason);

inline constexpr int32_t RPC_S_OK = 0;
inline constexpr int32_t RPC_S_UUID_NO_ADDRESS = 1739;

// A new random (version 4) GUID. RPC_S_OK, or RPC_S_UUID_NO_ADDRESS with the system error left
// for GetLastError.
int32_t UuidCreate(GUID* uuid);

// Where the catalog lives: the catalog file in the system directory.
std::string GetCatalogFilePath();

}  // namespace platform
