/*
 * Writes a whole buffer to a socket, repeating send over partial sends and logging the system
 * error text when one fails.
 */
#include "agent/net/BoxSend.h"

#include "common/log/Log.h"
#include "common/util/SystemErrorText.h"

bool ZQ_Send(platform::SOCKET s, const char* bytes, int length) {
    // A null buffer with zero length passes; the loop then sends nothing and the call returns
    // true.
    if (length < 0 || (bytes == nullptr && length > 0)) {
        printlog(LOG_ERROR, "[%s] send error! reason = '%s'.", "ZQ_Send",
                 "invalid buffer or length");
        return false;
    }
    int sent = 0;
    while (sent < length) {
        const int result = platform::send(s, bytes + sent, length - sent, 0);
        // A zero result also counts as failure, so the loop cannot spin without progress.
        if (result <= 0) {
            printlog(LOG_ERROR, "[%s] send error! reason = '%s'.", "ZQ_Send",
                     GetSystemErrorText(platform::WSAGetLastError()).c_str());
            return false;
        }
        sent += result;
    }
    return true;
}
