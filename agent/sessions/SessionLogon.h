#pragma once
// Logon processing of one user: gather the session's domain and groups, enter the user into
// the user list and announce it to the box. Runs on thread #7 for a session logon and on the
// driver channel reader for a user whose box session is not known yet.
#include <cstdint>
#include <string>

#include "common/protocol/UserInfoRecord.h"

// The whole processing of the user `name` of session `wsid` under the user's guard; `record`
// comes back as entered into the list. True for a service account (nothing to do).
bool DealAllForCurrentUser(uint32_t wsid, const std::u16string& name, UserInfoRecord& record);

// The same for a caller that holds the user's guard: the session's facts, then the user
// entered and announced, unless the session's logoff has been handled meanwhile (then nothing
// is stored and the result is true).
bool ProcessLogonOfSession(uint32_t wsid, const std::u16string& name, UserInfoRecord& record);

// Fills `record` with the session's facts: wsid, name, the DNS domain and the groups (empty
// for a local account). Always true.
bool PrepareForSavedUserInfo(uint32_t wsid, const std::u16string& name, UserInfoRecord& record);

// Adds or refreshes the user in the list and sends the logon event (128) unless the user
// already has a bsid. False only when an event was due and could not be sent.
bool SessionLogonProcess(UserInfoRecord& record);
