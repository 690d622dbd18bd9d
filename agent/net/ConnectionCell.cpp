/*
 * The common start of a connection thread: it reports a failed crash guard and adopts the heap
 * cell the monitor passed in.
 */
#include "agent/net/ConnectionCell.h"

#include "common/log/Log.h"

std::unique_ptr<platform::SOCKET> TakeConnectionCell(const char* name,
                                                     const CThreadCrashGuard& crashGuard,
                                                     platform::SOCKET* cell) {
    if (crashGuard.Result() != 0) {
        printlog(LOG_ERROR, "[%s] Set Thread Exception Handler failed!!!", name);
    }
    // The cell is adopted before it is checked, so it is deleted even when it holds
    // INVALID_SOCKET.
    std::unique_ptr<platform::SOCKET> owned(cell);
    if (!owned || *owned == platform::INVALID_SOCKET) {
        printlog(LOG_DEBUG, "[%s] Invalid socket pointer passed in.", name);
        return nullptr;
    }
    return owned;
}
