/*
 * Opens the agent's provider side in its kernel form when that works and falls back to the library
 * form, recording in the status which one serves. The process-wide channel lives in one shared
 * pointer guarded by one mutex. Initialize always tears down first, then tries the kernel form and
 * tries the library form only when the kernel form returns false. ShareMemoryInitialize opens a
 * fresh channel outside the lock and publishes it only on success, so GetDriverChannel returns an
 * opened channel or null. A caller that copied the pointer keeps its channel alive after
 * ShareMemoryUninitialize drops the global one.
 */
#include "agent/channel/DriverChannel.h"

#include <mutex>
#include <utility>

#include "agent/status/AgentStatus.h"
#include "common/log/Log.h"
#include "common/util/LogText.h"
#include "common/util/SystemErrorText.h"
#include "platform/RuntimeDirectory.h"

namespace {

// Guards only the swap and copy of g_channel; opening and closing the channel run outside it.
std::mutex g_channelLock;
std::shared_ptr<DriverChannel> g_channel;

}  // namespace

DriverChannel::DriverChannel(std::u16string prefix) : receiver_(std::move(prefix)) {}

bool DriverChannel::Initialize() {
    // Clears any earlier form, including a running rules keeper, so calling Initialize again never
    // leaves both forms open.
    Uninitialize();
    return OpenKernelForm_() || OpenLibraryForm_();
}

bool DriverChannel::OpenKernelForm_() {
    static const char* const kName = "ShareMemoryInitialize";
    if (!platform::KernelProviderRegistered()) {
        return false;
    }
    std::string error;
    // A failure to set the rules is logged but does not stop the kernel form from opening; the
    // status records whether they are in place.
    const bool rulesInPlace = platform::RestoreKernelProviderRules(error);
    AgentStatus::Instance().KernelRules(rulesInPlace, false);
    if (!rulesInPlace) {
        printlog(LOG_ERROR, "[%s] Set the kernel provider's rules failed: '%s'.", kName,
                 LogText(error).c_str());
    }
    std::string step;
    std::string warning;
    if (!kernel_.Open(step, warning)) {
        printlog(LOG_ERROR, "[%s] Kernel provider: %s failed: '%s'; the library provider serves.",
                 kName, step.c_str(), GetLastErrorText().c_str());
        return false;
    }
    if (!warning.empty()) {
        printlog(LOG_WARNING, "[%s] Kernel provider: %s.", kName, LogText(warning).c_str());
    }
    printlog(LOG_INFO, "[%s] Kernel provider serves: new outbound flows are held until handled.",
             kName);
    form_ = Form::Kernel;
    AgentStatus::Instance().ProviderForm("kernel");
    // The keeper starts only once the kernel form serves, and a keeper that fails to start leaves
    // the form serving without anyone putting its rules back.
    if (!rulesKeeper_.Start()) {
        printlog(LOG_ERROR, "[%s] Start the kernel provider's rules keeper failed: '%s'.", kName,
                 GetLastErrorText().c_str());
    }
    return true;
}

bool DriverChannel::OpenLibraryForm_() {
    static const char* const kName = "ShareMemoryInitialize";
    if (!platform::PrepareRuntimeDirectory()) {
        printlog(LOG_ERROR, "[%s] Prepare runtime directory '%s' failed: '%s'.", kName,
                 platform::RuntimeDirectoryPath().c_str(), GetLastErrorText().c_str());
        return false;
    }
    if (!receiver_.Create()) {
        printlog(LOG_ERROR, "[%s] Create driver channel failed: '%s'.", kName,
                 GetLastErrorText().c_str());
        return false;
    }
    form_ = Form::Library;
    AgentStatus::Instance().ProviderForm("library");
    return true;
}

bool DriverChannel::IsOpen() const {
    // With Form::None this asks the receiver, which Initialize and Uninitialize have closed.
    return form_ == Form::Kernel ? kernel_.IsOpen() : receiver_.IsOpen();
}

void DriverChannel::Uninitialize() {
    // The keeper's thread is stopped first; Stop waits up to three check periods for it.
    rulesKeeper_.Stop();
    kernel_.Close();
    receiver_.Close();
    form_ = Form::None;
}

bool ShareMemoryInitialize(const std::u16string& prefix) {
    auto channel = std::make_shared<DriverChannel>(prefix);
    bool ok = channel->Initialize();
    std::lock_guard<std::mutex> guard(g_channelLock);
    // A failed channel is discarded, so a failed re-initialize also removes the channel that was
    // set before.
    g_channel = ok ? std::move(channel) : nullptr;
    return ok;
}

void ShareMemoryUninitialize() {
    // The channel closes with the last reference: at once, or when a reader that outlived the
    // stop wait ends.
    std::lock_guard<std::mutex> guard(g_channelLock);
    g_channel = nullptr;
}

std::shared_ptr<DriverChannel> GetDriverChannel() {
    std::lock_guard<std::mutex> guard(g_channelLock);
    return g_channel;
}
