// The service control manager: the platform's service functions are thin forwards to the real
// ones. The platform's callbacks take char16_t text and 32-bit counts, so each is called through
// a WINAPI trampoline (wchar_t is UTF-16 here, the same bytes).
#include "platform/win32/WindowsApi.h"
// (WindowsApi.h first: it removes the SDK macros that clash with platform names)
#include "platform/Service.h"

#include <atomic>

#include "platform/win32/WideText.h"

namespace platform {

namespace {

std::atomic<ServiceMainFunction> g_serviceMain{nullptr};
std::atomic<HandlerFunction> g_handler{nullptr};

void WINAPI ServiceMainTrampoline(DWORD argc, LPWSTR* argv) {
    ServiceMainFunction serviceMain = g_serviceMain.load();
    if (serviceMain != nullptr) {
        serviceMain(argc, reinterpret_cast<char16_t**>(argv));
    }
}

void WINAPI HandlerTrampoline(DWORD control) {
    HandlerFunction handler = g_handler.load();
    if (handler != nullptr) {
        handler(control);
    }
}

}  // namespace

bool PrepareServiceControl() {
    return true;  // the service control manager delivers stop requests; no signals to catch
}

bool StartServiceCtrlDispatcherW(const char16_t* serviceName, ServiceMainFunction serviceMain) {
    g_serviceMain.store(serviceMain);
    std::wstring name = win32::Wide(std::u16string_view(serviceName));
    SERVICE_TABLE_ENTRYW table[] = {{name.data(), ServiceMainTrampoline}, {nullptr, nullptr}};
    return ::StartServiceCtrlDispatcherW(table) != 0;
}

ServiceStatusHandle RegisterServiceCtrlHandlerW(const char16_t* serviceName,
                                                HandlerFunction handler) {
    g_handler.store(handler);
    const std::wstring name = win32::Wide(std::u16string_view(serviceName));
    return reinterpret_cast<ServiceStatusHandle>(
        ::RegisterServiceCtrlHandlerW(name.c_str(), HandlerTrampoline));
}

bool SetServiceStatus(ServiceStatusHandle handle, const ServiceStatus& status) {
    SERVICE_STATUS native{};
    native.dwServiceType = status.serviceType;
    native.dwCurrentState = status.currentState;
    native.dwControlsAccepted = status.controlsAccepted;
    native.dwWin32ExitCode = status.win32ExitCode;
    native.dwServiceSpecificExitCode = status.serviceSpecificExitCode;
    native.dwCheckPoint = status.checkPoint;
    native.dwWaitHint = status.waitHint;
    return ::SetServiceStatus(reinterpret_cast<SERVICE_STATUS_HANDLE>(handle), &native) != 0;
}

void ReportServiceAlive() {}

}  // namespace platform
