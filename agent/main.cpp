/*
 * Entry point: everything the agent does runs inside AgentMain.
 */
#include "agent/service/AgentService.h"

int main() {
    return AgentMain();
}
