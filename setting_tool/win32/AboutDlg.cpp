/*
 * Serves the About dialog: on creation it writes the version line, only when a version text was
 * given, and the notice text. Ok or Cancel ends the dialog, which returns the pressed button's id.
 */
#include "setting_tool/win32/WindowsUi.h"

#include "setting_tool/core/ToolStrings.h"
#include "setting_tool/win32/AboutDlg.h"
#include "setting_tool/win32/ResourceIds.h"

INT_PTR CAboutDlg::OnMessage(UINT message, WPARAM wParam, LPARAM) {
    switch (message) {
        case WM_INITDIALOG:
            if (!versionText_.empty()) {
                ::SetDlgItemTextW(hwnd_, IDC_VERSION_TEXT, versionText_.c_str());
            }
            ::SetDlgItemTextW(hwnd_, IDC_NOTICE_TEXT, WideText(kAboutNotice).c_str());
            return TRUE;
        case WM_COMMAND:
            if (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL) {
                ::EndDialog(hwnd_, LOWORD(wParam));
                return TRUE;
            }
            break;
        default:
            break;
    }
    return FALSE;
}
