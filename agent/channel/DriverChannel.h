#pragma once
// The agent's side of the driver channel: the mapping it creates at start and the two events
// it shares with the provider. Thread #3 is its only reader.
#include <memory>

#include "common/channel/ChannelNames.h"
#include "common/channel/InternalMsg.h"
#include "platform/NamedEvent.h"
#include "platform/SharedMemory.h"

class DriverChannel {
  public:
    explicit DriverChannel(ChannelNames names = ChannelNames::Default());
    ~DriverChannel();
    DriverChannel(const DriverChannel&) = delete;
    DriverChannel& operator=(const DriverChannel&) = delete;

    // Creates a new mapping (replacing whatever had its name, so nothing left there by an
    // earlier run or another user is read), maps its view and creates or opens the events.
    // Logs the failed step and closes everything on failure.
    bool Initialize();
    // Closes the events, unmaps the view, closes the mapping; safe to call twice.
    void Uninitialize();

    bool HasView() const { return mapping_.view() != nullptr; }
    // Copies the record out of the mapping; false (last error set, `out` zero-filled) when the
    // mapping no longer holds a whole record.
    bool CopyRecord(INTERNALMSG& out) const;
    platform::NamedEvent& ReadDone() { return readDone_; }
    platform::NamedEvent& WriteDone() { return writeDone_; }

  private:
    const ChannelNames names_;
    platform::SharedMemory mapping_;
    platform::NamedEvent readDone_;
    platform::NamedEvent writeDone_;
};

// The process-wide channel, set up at start and torn down at stop, while thread #3 is not
// running. Thread #3 holds its own reference, so a reader that outlives the stop wait never
// uses closed objects.
bool ShareMemoryInitialize(const ChannelNames& names = ChannelNames::Default());
void ShareMemoryUninitialize();
// Null when the channel does not exist.
std::shared_ptr<DriverChannel> GetDriverChannel();
