#pragma once
// Registration of the user of a process that connects (thread #3) or that the box asks about
// (thread #5) while the user has no bsid. Such a process need not run in the user's login
// session: the user manager, cron and at start processes outside any session or in sessions
// of their own. Its session must not replace the one the user logged on with, or the box's
// bsid lands on an entry that the session's logoff never finds.
#include <cstdint>
#include <string>

#include "common/protocol/UserInfoRecord.h"

// `wsid` is the process's session (kNoLoginSession for none). A listed user whose session is
// another one that still belongs to the user keeps that entry's session, domain and groups
// (and is announced again while without a bsid). A user seen only outside any session is
// registered once, without a session, until a logon replaces the entry. Otherwise the user is
// processed as at a logon of `wsid`. True for a service account and for a user already
// registered without a session.
bool DealAllForUserOfProcess(uint32_t wsid, const std::u16string& name, UserInfoRecord& record);
