#pragma once
// One notification of the agent: a worker thread delivers the command record while the caller
// waits for it, at most the given time.
#include <cstdint>
#include <memory>

#include "platform/Thread.h"
#include "setting_tool/core/AgentCommand.h"
#include "setting_tool/core/UserThread.h"

inline constexpr uint32_t kNotifyWaitMs = 30000;

class KivAgentNotifier {
  public:
    explicit KivAgentNotifier(const KivSetToolCommand& message) : message_(message) {}
    ~KivAgentNotifier() = default;
    KivAgentNotifier(const KivAgentNotifier&) = delete;
    KivAgentNotifier& operator=(const KivAgentNotifier&) = delete;

    // 1 when the agent received the message, else 0.
    int NotifyAgent(uint32_t milliseconds);
    // Clean-up after NotifyAgent, whatever its result.
    void StopNotify();

  private:
    KivSetToolCommand message_;
    // Shared with the worker's thread: a thread that cannot be ended from outside keeps the
    // object alive until it ends by itself.
    std::shared_ptr<CUserThread> worker_;
    platform::ThreadHandle thread_;
    uint32_t waitLimit_ = kNotifyWaitMs;
    int result_ = 0;
};
