/*
 * Maps a service-control interface onto a POSIX process run under systemd.
 * StartServiceCtrlDispatcherW runs the service main on a thread and waits for it to return; by
 * then the main must have registered a handler. The dispatcher then turns each SIGTERM or SIGINT,
 * passed through a self-pipe, into SERVICE_CONTROL_STOP for that handler, until SetServiceStatus
 * reports SERVICE_STOPPED. Status changes and watchdog pings go to systemd's notification socket
 * when one is given.
 */
#include "platform/Service.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "platform/Text.h"

namespace platform {

namespace {

// Written by the signal handler, read by the dispatcher: the only async-signal-safe path.
int g_signalPipe[2] = {-1, -1};

// Guards g_handler and g_serviceName, which the registering thread writes and the dispatcher
// reads.
std::mutex g_lock;
HandlerFunction g_handler = nullptr;
std::u16string g_serviceName;
// Set by SetServiceStatus(SERVICE_STOPPED) from any thread; the dispatcher notices it within one
// poll timeout.
std::atomic<bool> g_stopped{false};

void OnStopSignal(int signal) {
    int saved = errno;
    unsigned char byte = static_cast<unsigned char>(signal);
    ssize_t ignored = write(g_signalPipe[1], &byte, 1);
    (void)ignored;
    errno = saved;
}

// Tells systemd about the state when it started us with NOTIFY_SOCKET.
void NotifySystemd(const char* message) {
    const char* path = getenv("NOTIFY_SOCKET");
    // Only absolute paths and '@' abstract names shorter than sun_path are used; anything else
    // means nothing is sent.
    if (path == nullptr || (path[0] != '/' && path[0] != '@') ||
        strlen(path) >= sizeof(sockaddr_un::sun_path)) {
        return;
    }
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    size_t length = strlen(path);
    memcpy(address.sun_path, path, length);
    if (address.sun_path[0] == '@') {
        address.sun_path[0] = '\0';  // abstract socket
    }
    // The address length counts exactly the name's bytes and no terminator, which an abstract name
    // needs because each of its bytes is significant.
    sendto(fd, message, strlen(message), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&address),
           static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length));
    close(fd);
}

// Whether systemd watches this process: WATCHDOG_USEC set and WATCHDOG_PID, when set, ours (a
// child that inherited the variables is not watched).
bool WatchdogRequested() {
    const char* interval = getenv("WATCHDOG_USEC");
    // A missing, zero or non-numeric interval means there is no watchdog.
    if (interval == nullptr || strtoull(interval, nullptr, 10) == 0) {
        return false;
    }
    const char* pid = getenv("WATCHDOG_PID");
    return pid == nullptr || strtoll(pid, nullptr, 10) == static_cast<long long>(getpid());
}

void DeliverControl(uint32_t control) {
    HandlerFunction handler;
    {
        // The handler is copied under the lock and called outside it, so it may itself register or
        // set status without deadlocking on the non-recursive mutex.
        std::lock_guard<std::mutex> guard(g_lock);
        handler = g_handler;
    }
    if (handler != nullptr) {
        handler(control);
    }
}

}  // namespace

bool PrepareServiceControl() {
    // Repeated calls keep the first pipe and its handlers.
    if (g_signalPipe[0] >= 0) {
        return true;
    }
    // Both ends are non-blocking. The handler's write never stalls: on a full pipe the byte is
    // dropped, but the bytes already queued still deliver a stop. The read loop ends on EAGAIN.
    if (pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        return false;
    }
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    return sigaction(SIGTERM, &action, nullptr) == 0 && sigaction(SIGINT, &action, nullptr) == 0;
}

bool StartServiceCtrlDispatcherW(const char16_t* serviceName, ServiceMainFunction serviceMain) {
    if (serviceName == nullptr || serviceMain == nullptr || !PrepareServiceControl()) {
        errno = EINVAL;
        return false;
    }
    g_stopped = false;
    std::u16string name = serviceName;
    std::thread mainThread([&] {
        char16_t* argv[] = {name.data(), nullptr};
        serviceMain(1, argv);
    });
    // Stop signals that arrive before serviceMain returns wait in the pipe and are delivered once
    // the loop starts.
    mainThread.join();
    {
        std::lock_guard<std::mutex> guard(g_lock);
        if (g_handler == nullptr) {
            errno = ESRCH;  // serviceMain registered no control handler
            return false;
        }
    }
    while (!g_stopped.load()) {
        pollfd wait{g_signalPipe[0], POLLIN, 0};
        // The one-second timeout bounds how late a stop set through g_stopped is noticed.
        int ready = poll(&wait, 1, 1000);
        if (ready < 0 && errno != EINTR) {
            return false;
        }
        unsigned char signal;
        // Each queued byte becomes one stop control, so two signals deliver two stops.
        while (ready > 0 && read(g_signalPipe[0], &signal, 1) == 1) {
            DeliverControl(SERVICE_CONTROL_STOP);
        }
    }
    return true;
}

ServiceStatusHandle RegisterServiceCtrlHandlerW(const char16_t* serviceName,
                                                HandlerFunction handler) {
    if (serviceName == nullptr || handler == nullptr) {
        errno = EINVAL;
        return 0;
    }
    std::lock_guard<std::mutex> guard(g_lock);
    g_handler = handler;
    g_serviceName = serviceName;
    // There is one service per process, so the handle is always 1 and a later registration
    // replaces the handler.
    return 1;
}

bool SetServiceStatus(ServiceStatusHandle handle, const ServiceStatus& status) {
    if (handle != 1) {
        errno = EBADF;
        return false;
    }
    switch (status.currentState) {
        case SERVICE_RUNNING:
            NotifySystemd("READY=1\nSTATUS=running");
            break;
        case SERVICE_STOP_PENDING:
            NotifySystemd("STOPPING=1");
            break;
        case SERVICE_STOPPED:
            NotifySystemd("STOPPING=1\nSTATUS=stopped");
            g_stopped = true;
            break;
        default:
            break;
    }
    return true;
}

void ReportServiceAlive() {
    if (WatchdogRequested()) {
        NotifySystemd("WATCHDOG=1");
    }
}

}  // namespace platform
