#pragma once
// How the pages tell the agent what changed. The pages take the interface, so a front end can
// wrap the notification (a wait cursor) and tests can record it.
#include "setting_tool/core/AgentCommand.h"

class AgentNotify {
  public:
    virtual ~AgentNotify() = default;
    // True when the agent received the command.
    virtual bool Notify(const KivSetToolCommand& command) = 0;
};

// The real notification: one KivAgentNotifier, waited for at most 30 seconds.
class KivAgentNotify : public AgentNotify {
  public:
    bool Notify(const KivSetToolCommand& command) override;
};
