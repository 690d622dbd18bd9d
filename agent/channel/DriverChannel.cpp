#include "agent/channel/DriverChannel.h"

#include <mutex>
#include <utility>

#include "common/log/Log.h"
#include "common/util/SystemErrorText.h"

namespace {

std::mutex g_channelLock;
std::shared_ptr<DriverChannel> g_channel;

}  // namespace

DriverChannel::DriverChannel(ChannelNames names) : names_(std::move(names)) {}

DriverChannel::~DriverChannel() {
    Uninitialize();
}

bool DriverChannel::Initialize() {
    static const char* const kName = "ShareMemoryInitialize";
    Uninitialize();
    // The objects' mode (0666) stands in for the NULL DACL that lets every user's processes
    // open them: there is no security descriptor to prepare first.
    if (!mapping_.createFresh(names_.mapping, kInternalMsgSize)) {
        printlog(LOG_ERROR, "[%s] Create file mapping failed: '%s'.", kName,
                 GetLastErrorText().c_str());
    } else if (mapping_.mapView(kInternalMsgSize) == nullptr) {
        printlog(LOG_ERROR, "[%s] Map view of file failed: '%s'.", kName,
                 GetLastErrorText().c_str());
    } else if (!readDone_.create(names_.readDone)) {
        printlog(LOG_ERROR, "[%s] Create read done event failed: '%s'.", kName,
                 GetLastErrorText().c_str());
    } else if (!writeDone_.create(names_.writeDone)) {
        printlog(LOG_ERROR, "[%s] Create write done event failed: '%s'.", kName,
                 GetLastErrorText().c_str());
    } else {
        // A write-done still pending was set by a writer of an earlier mapping; its record is
        // not in this one.
        writeDone_.wait(0);
        return true;
    }
    Uninitialize();
    return false;
}

void DriverChannel::Uninitialize() {
    readDone_.close();
    writeDone_.close();
    mapping_.unmapView();
    mapping_.close();
}

bool DriverChannel::CopyRecord(INTERNALMSG& out) const {
    // Through the handle, not the view: any user may shrink the mapping, and reading a view
    // past the end of its object would kill the agent.
    return mapping_.read(&out, kInternalMsgSize);
}

bool ShareMemoryInitialize(const ChannelNames& names) {
    auto channel = std::make_shared<DriverChannel>(names);
    bool ok = channel->Initialize();
    std::lock_guard<std::mutex> guard(g_channelLock);
    g_channel = ok ? std::move(channel) : nullptr;
    return ok;
}

void ShareMemoryUninitialize() {
    // The objects close with the last reference: at once, or when a reader that outlived the
    // stop wait ends.
    std::lock_guard<std::mutex> guard(g_channelLock);
    g_channel = nullptr;
}

std::shared_ptr<DriverChannel> GetDriverChannel() {
    std::lock_guard<std::mutex> guard(g_channelLock);
    return g_channel;
}
