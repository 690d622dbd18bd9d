#include "agent/channel/DriverChannel.h"

#include <mutex>
#include <utility>

#include "common/log/Log.h"
#include "common/util/SystemErrorText.h"
#include "platform/RuntimeDirectory.h"

namespace {

std::mutex g_channelLock;
std::shared_ptr<DriverChannel> g_channel;

}  // namespace

DriverChannel::DriverChannel(std::u16string prefix) : receiver_(std::move(prefix)) {}

bool DriverChannel::Initialize() {
    static const char* const kName = "ShareMemoryInitialize";
    Uninitialize();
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
    return true;
}

void DriverChannel::Uninitialize() {
    receiver_.Close();
}

bool ShareMemoryInitialize(const std::u16string& prefix) {
    auto channel = std::make_shared<DriverChannel>(prefix);
    bool ok = channel->Initialize();
    std::lock_guard<std::mutex> guard(g_channelLock);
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
