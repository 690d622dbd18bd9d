#pragma once
// "KivSettingTool.exe --screenshots DIR": the documentation's pictures, taken from the running
// program: the main window on each tab and the exception entry dialog, as the screen shows them.
#include <string>

#include "setting_tool/win32/WindowsUi.h"

// Shows each tab of `sheet` in turn and saves the window `window` as
// "windows-settings-<tab>.png" in `directory`, writing each tab's label to standard output;
// then the entry dialog with a network as "windows-settings-add-exception.png". False when a
// picture could not be taken or saved.
bool TakeScreenshots(HWND window, HWND sheet, const std::wstring& directory);

// The window's pixels as the screen shows them, saved as a PNG file.
bool SaveWindowPicture(HWND window, const std::wstring& path);
