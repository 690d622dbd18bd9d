/*
 * Finds the main dialog of another running instance by walking the top-level windows for the
 * tool's property with its value, then restores and activates that window.
 */
#include "setting_tool/win32/WindowsUi.h"

#include "setting_tool/core/ToolContext.h"
#include "setting_tool/win32/SingleInstance.h"

namespace {

struct Search {
    std::wstring property;
    HWND found = nullptr;
};

BOOL CALLBACK FindInstanceWindow(HWND hwnd, LPARAM lParam) {
    auto* search = reinterpret_cast<Search*>(lParam);
    if (reinterpret_cast<INT_PTR>(::GetPropW(hwnd, search->property.c_str())) ==
        kSettingToolWindowPropertyValue) {
        search->found = hwnd;
        // Returning `FALSE` stops `EnumWindows` at the first match.
        return FALSE;
    }
    return TRUE;
}

}  // namespace

bool BringRunningInstanceForward() {
    Search search{WideText(kSettingToolWindowProperty), nullptr};
    ::EnumWindows(&FindInstanceWindow, reinterpret_cast<LPARAM>(&search));
    if (search.found == nullptr) {
        return false;
    }
    ::ShowWindow(search.found, SW_SHOWNORMAL);
    ::SetForegroundWindow(search.found);
    return true;
}
