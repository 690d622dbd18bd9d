/*
 * Windows entry point; the tool's whole run and its exit code come from `CKivSettingToolApp::Run`.
 */
#include "setting_tool/win32/WindowsUi.h"

#include "setting_tool/win32/KivSettingToolApp.h"

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    return CKivSettingToolApp::Run();
}
