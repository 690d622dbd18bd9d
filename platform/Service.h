#pragma once
// The service control stand-in: the process is the service. It runs in the foreground; SIGTERM
// and SIGINT from outside are the stop control; status reports go to systemd when the process
// runs under it (NOTIFY_SOCKET), and nowhere otherwise.
#include <cstdint>

namespace platform {

inline constexpr uint32_t SERVICE_WIN32 = 0x30;
inline constexpr uint32_t SERVICE_STOPPED = 1;
inline constexpr uint32_t SERVICE_START_PENDING = 2;
inline constexpr uint32_t SERVICE_STOP_PENDING = 3;
inline constexpr uint32_t SERVICE_RUNNING = 4;
inline constexpr uint32_t SERVICE_CONTROL_STOP = 1;
inline constexpr uint32_t SERVICE_CONTROL_INTERROGATE = 4;
inline constexpr uint32_t SERVICE_CONTROL_SHUTDOWN = 5;
inline constexpr uint32_t SERVICE_ACCEPT_STOP = 1;
inline constexpr uint32_t SERVICE_ACCEPT_SHUTDOWN = 4;

struct ServiceStatus {
    uint32_t serviceType;
    uint32_t currentState;
    uint32_t controlsAccepted;
    uint32_t win32ExitCode;
    uint32_t serviceSpecificExitCode;
    uint32_t checkPoint;
    uint32_t waitHint;
};

using ServiceStatusHandle = uintptr_t;
using ServiceMainFunction = void (*)(uint32_t argc, char16_t** argv);
using HandlerFunction = void (*)(uint32_t control);

// Starts catching the stop signals. Call first thing in main, before any other handler of
// those signals is installed, so that a crash handler installed later can pass them on here.
bool PrepareServiceControl();

// Runs serviceMain on a thread of its own and delivers controls to the registered handler on
// the calling thread until the service reports SERVICE_STOPPED. Fails when no handler was
// registered by serviceMain.
bool StartServiceCtrlDispatcherW(const char16_t* serviceName, ServiceMainFunction serviceMain);
// Returns 0 on failure.
ServiceStatusHandle RegisterServiceCtrlHandlerW(const char16_t* serviceName,
                                                HandlerFunction handler);
bool SetServiceStatus(ServiceStatusHandle handle, const ServiceStatus& status);

// Tells the service manager that the service still does its work: systemd's watchdog keep-alive
// when the manager asked this process for one (WatchdogSec=), nothing otherwise (Windows' service
// manager has no watchdog). Call it, well within half the manager's interval, from a thread
// whose progress shows the service's health.
void ReportServiceAlive();

}  // namespace platform
