// The library's attach and detach: attach decides once whether the process is monitored and
// gathers what every record carries; detach closes the channel when that is safe. Attach does not
// run in the library's entry point: the system loader holds its lock there, and attach loads
// libraries (adapters, join information), reads SysProc.ini and opens named objects, none of
// which may wait for that lock. It runs once, at the first start-up or connect in the process.
#include <algorithm>
#include <mutex>
#include <new>

#include "common/provider/WhiteList.h"
#include "common/util/Utils.h"
#include "driver/DriverCrashFilter.h"
#include "driver/DriverLog.h"
#include "driver/DriverState.h"
#include "platform/AdapterInfo.h"
#include "platform/JoinInformation.h"
#include "platform/LibraryEntry.h"
#include "platform/Module.h"
#include "platform/Process.h"
#include "platform/SystemError.h"
#include "platform/Time.h"

namespace {

DriverState* g_state = nullptr;

void CopyName(char16_t (&field)[kInternalMsgNameChars], std::u16string_view value) {
    std::fill(std::begin(field), std::end(field), u'\0');
    const size_t length = std::min(value.size(), kInternalMsgNameChars - 1);
    std::copy_n(value.begin(), length, field);
}

void ReadIdentity(DriverState& state) {
    std::u16string joinName;
    platform::NetSetupJoinStatus status = platform::NetSetupUnknownStatus;
    if (!platform::NetGetJoinInformation(joinName, status)) {
        DriverLog("NetGetJoinInformation failed: %u!", platform::GetLastError());
        return;
    }
    DriverLog(
        "NetSetupUnknownStatus=0,NetSetupUnjoined=1,NetSetupWorkgroupName=2,NetSetupDomainName=3, "
        "Real status = %d. ",
        static_cast<int>(status));
    if (!joinName.empty()) {
        DriverLog("Join info name = [%s].", WideToNarrow(joinName).c_str());
        CopyName(state.groupName, joinName);
    }
    std::u16string user;
    if (platform::GetUserNameW(user)) {
        CopyName(state.userName, user);
        DriverLog("Current user name : [%s].", WideToNarrow(user).c_str());
    } else {
        DriverLog("Get user name error: %u.", platform::GetLastError());
    }
}

}  // namespace

DriverState* Driver() {
    static std::once_flag attached;
    std::call_once(attached, ProcessAttach);
    return g_state;
}

bool IsLocalHostIPAddrs(const char* address) {
    return g_state != nullptr && address != nullptr && g_state->localAddresses.Contains(address);
}

void ProcessAttach() {
    auto* state = new (std::nothrow) DriverState;
    if (state == nullptr) {
        return;  // no state: every connect passes straight on
    }
    InstallDriverCrashFilter();
    DriverLog("Enter DLL_PROCESS_ATTACH!");
    state->processPath = platform::GetModuleFileName();
    if (state->processPath.size() > 259) {
        state->processPath.resize(259);
    }
    std::vector<platform::IpAdapterInfo> adapters;
    if (platform::GetAdaptersInfo(adapters)) {
        state->localAddresses.Build(adapters);
    }
    state->processPathText = WideToNarrow(state->processPath);
    state->pid = platform::GetCurrentProcessId();
    uint32_t listed = 0;
    state->whiteList = ReadWhiteList(WhiteListPath(), listed);
    if (listed > kWhiteListMaxEntries) {
        DriverLog("ProcessNum '%u' in SysProc.ini is cut to %u entries.", listed,
                  kWhiteListMaxEntries);
    }
    state->doNothing = IsWhiteListed(state->processPath, state->whiteList);
    const std::string& path = state->processPathText;
    if (state->doNothing) {
        DriverLog("[DLL_PROCESS_ATTACH] Kiv Driver will do nothing to [%s]!", path.c_str());
    } else {
        state->recordCounter = 0;
        DriverLog("[DLL_PROCESS_ATTACH] KivDriver will monitor traffic from '%s'!", path.c_str());
        state->channel.OpenDriverChannel();
        ReadIdentity(*state);
    }
    g_state = state;
}

void ProcessDetach() {
    DriverState* state = g_state;
    if (state == nullptr) {
        return;
    }
    if (!state->doNothing) {
        // Threads of an exiting process may still be inside a connect: they see the flag and
        // leave the channel alone; when one is inside, the channel stays open for the kernel
        // to tear down with the process.
        state->detached.store(true);
        if (state->connectsInFlight.load() == 0) {
            state->channel.CloseDriverChannel();
        }
    }
    if (!state->processPath.empty()) {
        DriverLog("DLL_PROCESS_DETACH [%s] Exit.", state->processPathText.c_str());
    }
}

bool LibraryMain(uint32_t reason) {
    // Nothing at load (see above); a process that never started the provider has nothing to
    // close at detach.
    if (reason == platform::DLL_PROCESS_DETACH) {
        ProcessDetach();
    }
    return true;
}
