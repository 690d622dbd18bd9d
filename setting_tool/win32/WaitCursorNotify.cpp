/*
 * Shows the wait cursor for the time the inner notifier takes, then puts back the previous cursor
 * and returns the inner result unchanged.
 */
#include "setting_tool/win32/WindowsUi.h"

#include "setting_tool/win32/WaitCursorNotify.h"

bool WaitCursorNotify::Notify(const KivSetToolCommand& command) {
    const HCURSOR previous =
        ::SetCursor(::LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_WAIT)));
    const bool notified = inner_.Notify(command);
    ::SetCursor(previous);
    return notified;
}
