#pragma once
// The session notifications turned into processing threads: #7 for a logon, #8 for a logoff,
// one detached thread per notification.
#include <cstdint>

// Starts the processing of notification `code` (5 logon, 6 logoff; others are only logged) for
// session `wsid`; true when a thread was started.
bool HandleLogOnOffEvent(uint32_t code, int32_t wsid);

// Thread #7: the logon of the user of session `wsid`. 0 on success, -1 otherwise.
uint32_t ThreadRetrieveLogonUserInfo(int32_t wsid);
// Thread #8: the logoff of the user listed with session `wsid`. 0 when the user was found,
// -1 otherwise.
uint32_t ThreadProcessUserLogoff(int32_t wsid);
