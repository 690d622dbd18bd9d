#include "agent/resolve/BackendServiceApp.h"

#include <string>

#include "agent/config/BackendList.h"
#include "agent/resolve/ProcessPath.h"
#include "common/log/Log.h"
#include "common/util/CpuTimer.h"
#include "common/util/Utils.h"

bool IsBackendServiceApp(uint32_t pid) {
    static const char* const kName = "IsBackendServiceApp";
    const BackendList& list = BackendList::instance();
    if (list.snapshot().empty()) {
        return false;
    }
    KIV_CPU_TIMER(kName);
    // The list lock is not held here: the process lookup may take a while.
    std::u16string path;
    if (!process::GetProcessFullPath(pid, path)) {
        return false;
    }
    if (LogEnabled(LOG_DEBUG)) {
        printlog(LOG_DEBUG, "[%s] PID '%d' is process '%s'.", kName, static_cast<int>(pid),
                 WideToNarrow(path).c_str());
    }
    return list.contains(path);
}
