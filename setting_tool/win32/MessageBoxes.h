#pragma once
// Shows the pages' messages as message boxes.
#include "setting_tool/core/ToolStrings.h"
#include "setting_tool/win32/WindowsUi.h"

void ShowUserMessage(HWND owner, const UserMessage& message);
