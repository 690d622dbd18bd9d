/*
 * Answers whether a process runs a backend-service program. An empty list returns false before any
 * timing or lookup. Otherwise it logs the process's full path when debug logging is on and leaves
 * the decision to the list's file-identity check.
 */
#include "agent/resolve/BackendServiceApp.h"

#include <string>

#include "agent/config/BackendList.h"
#include "agent/resolve/ProcessPath.h"
#include "common/log/Log.h"
#include "common/util/CpuTimer.h"
#include "common/util/Utils.h"

bool IsBackendServiceApp(uint32_t pid) {
    static const char* const kName = "IsBackendServiceApp";
    BackendList& list = BackendList::instance();
    if (list.empty()) {
        return false;
    }
    KIV_CPU_TIMER(kName);
    if (LogEnabled(LOG_DEBUG)) {
        std::u16string path;
        if (process::GetProcessFullPath(pid, path)) {
            printlog(LOG_DEBUG, "[%s] PID '%d' is process '%s'.", kName, static_cast<int>(pid),
                     WideToNarrow(path).c_str());
        }
    }
    // The file the process runs, not the path it shows, tells a backend service.
    return list.runs(pid);
}
