#pragma once
// An agent that records what the pages tell it and answers with a chosen result.
#include <vector>

#include "setting_tool/core/AgentNotify.h"

class RecordingNotify : public AgentNotify {
  public:
    bool Notify(const KivSetToolCommand& command) override {
        commands.push_back(command);
        return result;
    }

    bool result = true;
    std::vector<KivSetToolCommand> commands;
};

inline bool operator==(const KivSetToolCommand& a, const KivSetToolCommand& b) {
    return ToBytes(a) == ToBytes(b);
}
