#pragma once
// A notification of the agent under the wait cursor: the page's thread blocks while it runs,
// so the cursor stays until it returns.
#include "setting_tool/core/AgentNotify.h"

class WaitCursorNotify : public AgentNotify {
  public:
    explicit WaitCursorNotify(AgentNotify& inner) : inner_(inner) {}
    bool Notify(const KivSetToolCommand& command) override;

  private:
    AgentNotify& inner_;
};
