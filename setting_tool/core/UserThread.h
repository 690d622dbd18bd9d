#pragma once
// The worker that delivers one command record to the agent.
#include <atomic>
#include <cstdint>

#include "platform/Socket.h"
#include "setting_tool/core/AgentCommand.h"

inline constexpr const char* kAgentCommandAddress = "127.0.0.1";
inline constexpr uint16_t kAgentCommandPort = 4134;

class CUserThread {
  public:
    explicit CUserThread(const KivSetToolCommand& message) : message_(message) {}
    CUserThread(const CUserThread&) = delete;
    CUserThread& operator=(const CUserThread&) = delete;

    // The thread's entry routine: 0, or -1 when the thread's crash handler could not be set.
    uint32_t NotifyKivAgentThread();

    // 1 once the agent has taken the whole record, else 0. Read it after the thread ended.
    int SentFlag() const { return sent_.load(); }

  private:
    void ExecuteTask_();
    // Keeps the connection open until the agent closes it: the agent accepts a sender only
    // while the sender's socket is still open. False when the agent reset the connection,
    // that is closed it without reading the record.
    bool WaitForAgentClose_(platform::SOCKET s);

    KivSetToolCommand message_;
    std::atomic<int> sent_{0};
};
