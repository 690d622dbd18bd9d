#pragma once
// Command numbers (`ts-command`) of the box protocol and the reserved bsid values.
#include <cstdint>

// bsid of a user without a box session.
inline constexpr int32_t DEFAULT_BSID = 0;
// bsid carried by the service accounts and reported for backend-service programs.
inline constexpr int32_t SERVICE_BSID = 1;

// box -> agent, connection message: every user's bsid becomes DEFAULT_BSID.
inline constexpr int32_t BOX_CMD_RESET_ALL = 0;
// agent -> box, connection message: a connection of a user with a bsid was made.
inline constexpr int32_t BOX_CMD_NOTIFY = 2;
// box -> agent, connection message: who owns this connection.
inline constexpr int32_t BOX_CMD_QUERY = 4;
// agent -> box, answer to a query: user found, the packet carries its bsid.
inline constexpr int32_t BOX_CMD_USER_FOUND = 8;
// agent -> box, answer to a query: user not found, bsid DEFAULT_BSID.
inline constexpr int32_t BOX_CMD_USER_NOT_FOUND = 16;
// web UI -> agent: the owner of TCP source port `source-port` now has bsid `bsid`.
inline constexpr int32_t BOX_CMD_WEBUI_CREATE = 32;
// web UI -> agent: every user with bsid `bsid` gets DEFAULT_BSID.
inline constexpr int32_t BOX_CMD_WEBUI_LOGOUT_TIMEOUT = 64;
// agent -> box, user information message: a user logged on.
inline constexpr int32_t BOX_CMD_LOGON = 128;
// agent -> box, user information message: a user logged off.
inline constexpr int32_t BOX_CMD_LOGOFF = 256;
// box -> agent, connection message: every user with bsid `bsid` gets DEFAULT_BSID.
inline constexpr int32_t BOX_CMD_LOGOUT = 512;
// box -> agent, connection message: keep-alive probe.
inline constexpr int32_t BOX_CMD_KEEPALIVE = 1024;
// agent -> box: the probe returned with this command and its other fields unchanged.
inline constexpr int32_t BOX_CMD_KEEPALIVE_ANSWER = 2048;
