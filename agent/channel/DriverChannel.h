#pragma once
// The agent's side of the driver channel, created at start. Thread #3 is its only reader: it
// takes the next record of any writer together with what the kernel says about the writer and
// its socket, and answers it.
#include <memory>
#include <string>

#include "common/channel/ChannelNames.h"
#include "platform/RecordChannel.h"

class DriverChannel {
  public:
    explicit DriverChannel(std::u16string prefix = kDriverChannelPrefix);
    DriverChannel(const DriverChannel&) = delete;
    DriverChannel& operator=(const DriverChannel&) = delete;

    // Creates the channel in the runtime directory, replacing whatever had its name. Logs the
    // failed step.
    bool Initialize();
    // Safe to call twice.
    void Uninitialize();

    bool IsOpen() const { return receiver_.IsOpen(); }
    platform::RecordChannelReceiver& Receiver() { return receiver_; }

  private:
    platform::RecordChannelReceiver receiver_;
};

// The process-wide channel, set up at start and torn down at stop, while thread #3 is not
// running. Thread #3 holds its own reference, so a reader that outlives the stop wait never
// uses a closed channel.
bool ShareMemoryInitialize(const std::u16string& prefix = kDriverChannelPrefix);
void ShareMemoryUninitialize();
// Null when the channel does not exist.
std::shared_ptr<DriverChannel> GetDriverChannel();
