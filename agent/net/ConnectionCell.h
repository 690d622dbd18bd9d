#pragma once
// The common start of the connection threads #4, #5 and #6.
#include <memory>

#include "common/crash/CrashGuard.h"
#include "platform/Socket.h"

// Logs a failed crash guard under `name`, then takes over the socket cell the monitor handed
// the thread. Null, with the log line, when there is no cell or it holds no socket; the thread
// then ends with -1.
std::unique_ptr<platform::SOCKET> TakeConnectionCell(const char* name,
                                                     const CThreadCrashGuard& crashGuard,
                                                     platform::SOCKET* cell);
