/*
 * Sends one command through a fresh KivAgentNotifier, stops it, and treats only result 1 as
 * received.
 */
#include "setting_tool/core/AgentNotify.h"

#include "setting_tool/core/KivAgentNotifier.h"

bool KivAgentNotify::Notify(const KivSetToolCommand& command) {
    KivAgentNotifier notifier(command);
    const int result = notifier.NotifyAgent(kNotifyWaitMs);
    notifier.StopNotify();
    return result == 1;
}
