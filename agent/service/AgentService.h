#pragma once
// KivAgent's entry, start-up sequence, service control handler and orderly stop.
#include <cstdint>

// The process entry: start-up, then the service dispatcher. Returns 0 in every case.
int AgentMain();

void serviceMain(uint32_t argc, char16_t** argv);
void serviceCtrl(uint32_t control);
void setTheServiceStatus(uint32_t currentState, uint32_t win32ExitCode, uint32_t checkPoint,
                         uint32_t waitHint);

bool Initialize();
bool WinsockInit();
bool ThreadsInitialize();
void ThreadsUninitialize();
