#pragma once
// The agent's side of the provider, created at start in one of two forms. The kernel form, when
// it is registered and the kernel lets the agent bind its queue: the kernel holds each new
// outbound flow and hands it to thread #3 with the connecting process and account. Otherwise the
// library form: the driver channel, through which the provider inside each monitored program
// hands over one record per connect with the writer's socket. Only one form serves at a time, so
// no connect is reported twice: while the kernel form serves, the driver channel is not created
// and the library (where a program still loads it) finds no agent and costs nothing.
#include <memory>
#include <string>

#include "agent/channel/KernelRulesKeeper.h"
#include "common/channel/ChannelNames.h"
#include "platform/KernelProvider.h"
#include "platform/RecordChannel.h"

class DriverChannel {
  public:
    enum class Form { None, Library, Kernel };

    explicit DriverChannel(std::u16string prefix = kDriverChannelPrefix);
    DriverChannel(const DriverChannel&) = delete;
    DriverChannel& operator=(const DriverChannel&) = delete;

    // The kernel form when it is registered and opens, else the driver channel in the runtime
    // directory (replacing whatever had its name). Logs the failed step.
    bool Initialize();
    // Safe to call twice.
    void Uninitialize();

    Form form() const { return form_; }
    bool IsOpen() const;
    platform::RecordChannelReceiver& Receiver() { return receiver_; }
    platform::KernelFlowQueue& Kernel() { return kernel_; }

  private:
    bool OpenKernelForm_();
    bool OpenLibraryForm_();
    platform::RecordChannelReceiver receiver_;
    platform::KernelFlowQueue kernel_;
    KernelRulesKeeper rulesKeeper_;
    Form form_ = Form::None;
};

// The process-wide channel, set up at start and torn down at stop, while thread #3 is not
// running. Thread #3 holds its own reference, so a reader that outlives the stop wait never
// uses a closed channel.
bool ShareMemoryInitialize(const std::u16string& prefix = kDriverChannelPrefix);
void ShareMemoryUninitialize();
// Null when the channel does not exist.
std::shared_ptr<DriverChannel> GetDriverChannel();
