#pragma once
// Logoff processing of one user, on thread #8.
#include "common/protocol/UserInfoRecord.h"

// Sends the logoff event (256) when the user has a bsid, then forgets the user. When the event
// cannot be sent the user stays in the list, to be logged off again at the service stop.
void SessionLogoffProcess(const UserInfoRecord& record);
