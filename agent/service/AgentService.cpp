/*
 * Runs the agent process. AgentMain sets up logging, claims a single-instance lock and installs a
 * crash guard. Initialize then resets shared state, loads configuration and starts the worker
 * threads before the service dispatcher takes over. serviceMain registers serviceCtrl and reports
 * the service running. A stop or shutdown control sets the exit flag, waits for or terminates the
 * threads recorded in ThreadTable, and closes the shared modules in turn. This file fills slots 1
 * to 3; the socket monitor fills the others through the thread starter handed to it.
 */
#include "agent/service/AgentService.h"

#include <atomic>
#include <cstdlib>
#include <functional>
#include <string>

#include "agent/box/BoxNotifier.h"
#include "agent/box/BoxSession.h"
#include "agent/channel/DriverChannel.h"
#include "agent/channel/DriverEventProcessing.h"
#include "agent/channel/ThreadTalktoKivDriver.h"
#include "agent/config/BackendList.h"
#include "agent/config/KestrixIp.h"
#include "agent/config/WriteIni.h"
#include "agent/local/ThreadTalktoKivSetTool.h"
#include "agent/local/ThreadTalktoZqcgiOnlyRecv.h"
#include "agent/net/MonitorSockets.h"
#include "agent/net/OneConnection.h"
#include "agent/resolve/Port2Username.h"
#include "agent/service/AgentLogging.h"
#include "agent/service/BoxAddress.h"
#include "agent/service/ExitFlag.h"
#include "agent/service/ThreadTable.h"
#include "agent/sessions/EventSender.h"
#include "agent/sessions/ProcessUserRegistration.h"
#include "agent/sessions/RegistrationWorker.h"
#include "agent/sessions/SessionLogon.h"
#include "agent/sessions/ThreadMonitorWinUserLogOnOff.h"
#include "agent/status/StatusPublisher.h"
#include "agent/users/UserInfoList.h"
#include "common/crash/CrashGuard.h"
#include "common/log/Log.h"
#include "common/log/Logger.h"
#include "common/util/FileVersion.h"
#include "common/util/SystemErrorText.h"
#include "common/util/Utils.h"
#include "platform/InstanceLock.h"
#include "platform/Module.h"
#include "platform/Net.h"
#include "platform/RuntimeDirectory.h"
#include "platform/Service.h"

namespace {

// The name given to the dispatcher, and the name used for handler registration when serviceMain
// gets no argument.
constexpr char16_t kServiceName[] = u"KIV AGENT SVC";
// The single-instance guard, in the runtime directory only the agent's account may write: a
// guard any user could create or lock would let that user keep the agent from starting.
constexpr char kInstanceLockName[] = "agent.lock";
// How long ThreadsUninitialize waits for all tracked threads together before terminating those
// still running.
constexpr uint32_t kThreadStopWaitMs = 7000;
// Exit code of a start that could not make sure it is the only instance.
constexpr int kGuardFailedExitCode = 1;

// Held from start-up until serviceCtrl's stop path closes it.
platform::InstanceLock g_instanceLock;
// Stays 0 until serviceMain registers the handler; setTheServiceStatus reads it from whichever
// thread reports, hence the atomic.
std::atomic<platform::ServiceStatusHandle> g_statusHandle{0};

void LogAlwaysLines() {
    // The build line names the agent's own version note: the settings tool that would carry
    // it on Windows need not be installed next to the agent here.
    std::string version = WideToNarrow(FileVersion::GetFileVersion(platform::GetModuleFileName()));
    std::string build = "Version:" + version + ", Build" + KIV_BUILD_NUMBER;
    printlog(LOG_ERROR, "[%s][Always log] The running build for this KivAgent is '%s'.", "wmain",
             build.c_str());
    std::u16string os;
    // The OS line is written only when GetOSVersionString returns 1.
    if (FileVersion::GetOSVersionString(os) == 1) {
        printlog(LOG_ERROR, "[%s][Always log] Operating System is '%s'.", "wmain",
                 WideToNarrow(os).c_str());
    }
}

}  // namespace

// While START_PENDING is reported no controls are accepted; in any other state stop and shutdown
// are. A failed report is only logged.
void setTheServiceStatus(uint32_t currentState, uint32_t win32ExitCode, uint32_t checkPoint,
                         uint32_t waitHint) {
    platform::ServiceStatus status{};
    status.serviceType = platform::SERVICE_WIN32;
    status.currentState = currentState;
    status.controlsAccepted =
        currentState == platform::SERVICE_START_PENDING
            ? 0
            : platform::SERVICE_ACCEPT_STOP | platform::SERVICE_ACCEPT_SHUTDOWN;
    status.win32ExitCode = win32ExitCode;
    status.serviceSpecificExitCode = 0;
    status.checkPoint = checkPoint;
    status.waitHint = waitHint;
    if (!platform::SetServiceStatus(g_statusHandle.load(), status)) {
        printlog(LOG_ERROR, "[%s] try to set The Service Status to '%d' Failed, reason '%s'",
                 "setTheServiceStatus", static_cast<int>(currentState), GetLastErrorText().c_str());
    }
}

bool WinsockInit() {
    // Sockets need no library start-up on POSIX; Winsock 2.2 is what every caller expects.
    return true;
}

namespace {

// Builds the socket monitor's configuration. It holds the routines for its three connection kinds,
// a thread starter, and the box address as a getter rather than a value, so later SetBoxAddress
// calls are seen. The starter records each new thread in the given ThreadTable slot and returns
// false, leaving the slot unchanged, when creation fails.
MonitorSocketsSetup SocketMonitorSetup() {
    MonitorSocketsSetup setup;
    setup.routines.zqcgi = ThreadTalktoZqcgiOnlyRecv;
    setup.routines.boxd = ThreadTalktoBOXD;
    setup.routines.kivSetTool = ThreadTalktoKivSetTool;
    setup.startThread = [](int slot, std::function<uint32_t()> routine) {
        platform::ThreadHandle thread = platform::CreateThread(std::move(routine));
        if (!thread) {
            return false;
        }
        ThreadTable::instance().set(slot, std::move(thread));
        return true;
    };
    setup.boxAddress = GetBoxAddress;
    return setup;
}

}  // namespace

// Starts the logon monitor in slot 1, the socket monitor in slot 2 and, only when a driver channel
// exists, the driver reader in slot 3. A missing channel still returns true and start-up goes on
// without the reader. A thread that cannot be created fails the whole start, but threads already
// started keep running and stay in the table.
bool ThreadsInitialize() {
    static const char* const kName = "ThreadsInitialize";
    platform::ThreadHandle logonMonitor =
        platform::CreateThread([] { return ThreadMonitorWinUserLogOnOff(); });
    if (!logonMonitor) {
        printlog(LOG_ERROR, "[%s] Create monitor win user logon/off thread failed: '%s'.", kName,
                 GetLastErrorText().c_str());
        return false;
    }
    ThreadTable::instance().set(1, std::move(logonMonitor));
    platform::ThreadHandle monitor =
        platform::CreateThread([] { return ThreadMonitorSockets(SocketMonitorSetup()); });
    if (!monitor) {
        printlog(LOG_ERROR, "[%s] Create monitor sockets Thread failed: '%s'.", kName,
                 GetLastErrorText().c_str());
        return false;
    }
    ThreadTable::instance().set(2, std::move(monitor));
    if (!GetDriverChannel()) {
        printlog(LOG_ERROR, "[%s] Shared memory is NULL.", kName);
        return true;
    }
    platform::ThreadHandle reader = platform::CreateThread([] { return ThreadTalktoKivDriver(); });
    if (!reader) {
        printlog(LOG_ERROR, "[%s] Create Kiv Driver Thread failed: '%s'.", kName,
                 GetLastErrorText().c_str());
        return false;
    }
    ThreadTable::instance().set(3, std::move(reader));
    return true;
}

// Waits up to kThreadStopWaitMs for every tracked thread at once. If not all have ended, each one
// still running (checked with a zero wait) is terminated. Log numbers follow collect's order, so
// #n is the nth non-empty slot, not slot n.
void ThreadsUninitialize() {
    static const char* const kName = "ThreadsUninitialize";
    std::vector<platform::ThreadHandle> threads = ThreadTable::instance().collect();
    printlog(LOG_DEBUG, "[%s] wait for '%d' thread(s) to stop.", kName,
             static_cast<int>(threads.size()));
    if (platform::WaitForAllThreads(threads, kThreadStopWaitMs) != platform::WAIT_OBJECT_0) {
        for (size_t i = 0; i < threads.size(); ++i) {
            if (platform::WaitForSingleObject(threads[i], 0) != platform::WAIT_OBJECT_0) {
                printlog(LOG_DEBUG, "[%s] Terminate thread #%d", kName, static_cast<int>(i + 1));
                platform::TerminateThread(threads[i], 0);
            }
        }
    }
    ThreadTable::instance().clear();
}

// Resets the box address, exit flag, thread table and backend list before reading configuration.
// The box address is set before ThreadsInitialize, so the threads see the configured value from
// their first turn.
bool Initialize() {
    BackendList::instance().clear();
    SetBoxAddress(0);
    SetExiting(0);
    ThreadTable::instance().clear();
    // A failed shared memory set-up is only logged and start-up continues.
    if (!ShareMemoryInitialize()) {
        printlog(LOG_ERROR, "ShareMemoryInitialize failed...");
    }

    if (!WinsockInit()) {
        return false;
    }
    ReadBSAppListFromINI();
    WriteIni::instance().ReadIpRules();
    UserInfoList::getInstance().Init();
    // The socket tables are opened once here rather than by the first connection or QUERY.
    Port2Username::getInstance().Init();
    // Connections and QUERYs of users without a bsid register them, keeping the session a user
    // logged on with.
    SetUserRegistration(DealAllForUserOfProcess);
    uint32_t box = GetKestrixIpFromINI();
    SetBoxAddress(box);
    LogBoxAddressInForce(box);
    return ThreadsInitialize();
}

// Called by the dispatcher; the first argument, when given, names the service for handler
// registration. Without a handle no status can be reported, so it returns without one. Otherwise
// it reports RUNNING directly.
void serviceMain(uint32_t argc, char16_t** argv) {
    const char16_t* name =
        argc > 0 && argv != nullptr && argv[0] != nullptr ? argv[0] : kServiceName;
    platform::ServiceStatusHandle handle = platform::RegisterServiceCtrlHandlerW(name, serviceCtrl);
    if (handle == 0) {
        printlog(LOG_ERROR, "[%s] RegisterServiceCtrlHandler failed, reason: '%s'.", "serviceMain",
                 GetLastErrorText().c_str());
        return;
    }
    g_statusHandle = handle;
    setTheServiceStatus(platform::SERVICE_RUNNING, 0, 0, 0);
}

// Any control other than stop or shutdown only reports RUNNING again. On stop, sessions are logged
// off first, and threads are stopped before the modules they use are closed. The logger and the
// instance lock are released last, just before STOPPED is reported.
void serviceCtrl(uint32_t control) {
    if (control != platform::SERVICE_CONTROL_STOP &&
        control != platform::SERVICE_CONTROL_SHUTDOWN) {
        setTheServiceStatus(platform::SERVICE_RUNNING, 0, 0, 0);
        return;
    }
    printlog(LOG_DEBUG, "[%s] Service going to stop ...", "serviceCtrl");
    LogoffAllValidSessions();
    // Worker loops poll this flag, so it must be set before ThreadsUninitialize starts waiting;
    // otherwise they would run into the time-out and be terminated.
    SetExiting(1);
    ThreadsUninitialize();
    UserInfoList::getInstance().userInfoClose();
    StopStatusPublisher();
    ShareMemoryUninitialize();
    // Neither waits for long: a send has its time limit, and a registration waiting on the
    // directory ends with the process.
    BoxNotifier::Instance().Stop(kBoxSendTimeLimitMs + 1000);
    RegistrationWorker::Instance().Stop(1000);
    Logger::releaseInstance();
    // Releasing the lock lets a later instance start.
    g_instanceLock.close();
    setTheServiceStatus(platform::SERVICE_STOPPED, 0, 0, 0);
}

// Logging is set up first, so every later failure, the instance guard's included, reaches the log.
// A second instance finds the lock held and returns 0. A runtime directory or lock that cannot be
// set up returns kGuardFailedExitCode.
int AgentMain() {
    platform::PrepareServiceControl();
    const std::u16string moduleDirectory = platform::GetModuleDirectory();
    SetUpAgentLogger(moduleDirectory);
    LogAlwaysLines();

    bool alreadyRunning = false;
    if (!platform::PrepareRuntimeDirectory()) {
        printlog(LOG_ERROR, "[%s] Prepare runtime directory '%s' failed, reason: '%s'.", "wmain",
                 platform::RuntimeDirectoryPath().c_str(), GetLastErrorText().c_str());
        return kGuardFailedExitCode;
    }
    const std::string lockPath = platform::RuntimeFilePath(kInstanceLockName);
    if (!g_instanceLock.create(lockPath, alreadyRunning)) {
        printlog(LOG_ERROR, "[%s] Create single instance guard '%s' failed, reason: '%s'.", "wmain",
                 lockPath.c_str(), GetLastErrorText().c_str());
        return kGuardFailedExitCode;
    }
    if (alreadyRunning) {
        printlog(LOG_ERROR, "[%s] Service already running, new install now existing...", "wmain");
        return 0;
    }

    // Static, so the string the crash settings point to lives as long as the process.
    static const std::u16string kBuildNumber = NarrowToWide(KIV_BUILD_NUMBER);
    const CrashHandlerSettings crashSettings{kCrashHandlerSettingsSize, u"KivAgent",
                                             kBuildNumber.c_str(), 0, 0};
    CProcessCrashGuard crashGuard(&crashSettings);
    // A crash guard that did not install is logged, not fatal.
    if (crashGuard.Result() != 0) {
        printlog(LOG_ERROR, "[%s] Install Exception Handler for Process failed.", "wmain");
    }

    // A failed Initialize also returns 0, without starting the dispatcher.
    if (!Initialize()) {
        return 0;
    }
    StartStatusPublisher();
    printlog(LOG_INFO, "[%s] SERVICE STARTED", "wmain");
    if (!platform::StartServiceCtrlDispatcherW(kServiceName, serviceMain)) {
        printlog(LOG_ERROR, "[%s] StartServiceCtrlDispatcher failed, reason: '%s'.", "wmain",
                 GetLastErrorText().c_str());
        // The workers started above still run on the process's objects: the process ends with
        // them, as returning from main would not (it destroys those objects first).
        std::_Exit(0);
    }
    return 0;
}
