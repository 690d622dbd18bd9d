#pragma once
// "KivSettingTool.exe --screenshots DIR": the documentation's pictures, taken from the running
// program: the main window on each tab, as the screen shows it.
#include <string>

#include "setting_tool/win32/WindowsUi.h"

// Shows each tab of `sheet` in turn and saves the window `window` as
// "windows-settings-<tab>.png" in `directory`; writes each tab's label to standard output.
// False when a picture could not be taken or saved.
bool TakeScreenshots(HWND window, HWND sheet, const std::wstring& directory);

// The window's pixels as the screen shows them, saved as a PNG file.
bool SaveWindowPicture(HWND window, const std::wstring& path);
