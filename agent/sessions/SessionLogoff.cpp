/*
 * Logs off one listed user. A user holding a bsid is first reported to the box with a logoff
 * event, and the list entry is deleted only after that send succeeds or when there was no bsid.
 */
#include "agent/sessions/SessionLogoff.h"

#include "agent/sessions/EventSender.h"
#include "agent/users/UserInfoList.h"
#include "common/log/Log.h"
#include "common/util/Utils.h"

void SessionLogoffProcess(const UserInfoRecord& record) {
    static const char* const kName = "SessionLogoffProcess";
    const std::string name = WideToNarrow(record.userName);
    printlog(LOG_DEBUG,
             "[%s] user '%s' found, try to delete its nodes, and then send logoff event to box if "
             "bsid > 0.",
             kName, name.c_str());
    if (record.bsid != DEFAULT_BSID && !GenerateEventAndSend(record, BOX_CMD_LOGOFF)) {
        return;
    }
    printlog(LOG_DEBUG, "[%s] try to delete user '%s'.", kName, name.c_str());
    UserInfoList::getInstance().userInfoDelete(record.userName);
}
