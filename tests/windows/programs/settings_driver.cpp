// Drives a running KivSettingTool.exe as a user would, for the Wine settings stage: finds its
// main window by the window property, then on the exception tab enters an invalid host (the
// message refuses it) and a valid one (the list grows, the save is reported), opens the About
// box from the system menu's command, sets the tool's own level to Debug on the diagnostic tab
// and applies it, and closes the dialog with "Close".
// Prints each step; exit code 0 when every step showed what it should, 1 otherwise.
#include "setting_tool/win32/WindowsUi.h"

#include <cstdio>
#include <string>

#include "setting_tool/core/ToolContext.h"
#include "setting_tool/core/ToolStrings.h"
#include "setting_tool/win32/ResourceIds.h"

namespace {

constexpr int kWaitSteps = 300;  // of 100 ms
HWND gMain = nullptr;

BOOL CALLBACK FindMain(HWND hwnd, LPARAM) {
    if (reinterpret_cast<INT_PTR>(::GetPropW(hwnd, WideText(kSettingToolWindowProperty).c_str())) ==
        kSettingToolWindowPropertyValue) {
        gMain = hwnd;
        return FALSE;
    }
    return TRUE;
}

std::wstring Text(HWND hwnd) {
    wchar_t text[1024] = {};
    ::GetWindowTextW(hwnd, text, static_cast<int>(std::size(text)));
    return text;
}

bool Check(bool ok, const char* step) {
    std::printf("%s: %s\n", ok ? "ok" : "FAILED", step);
    std::fflush(stdout);
    return ok;
}

// The main window's popup with `title`, once it is there.
HWND WaitForPopup(const std::wstring& title) {
    for (int i = 0; i < kWaitSteps; ++i) {
        const HWND popup = ::GetLastActivePopup(gMain);
        if (popup != nullptr && popup != gMain && Text(popup) == title) {
            return popup;
        }
        ::Sleep(100);
    }
    return nullptr;
}

bool WaitGone(HWND window) {
    for (int i = 0; i < kWaitSteps && ::IsWindow(window); ++i) {
        ::Sleep(100);
    }
    return !::IsWindow(window);
}

// A message box's text (its static control) before it is answered with Ok.
std::wstring AnswerBox(HWND box) {
    const std::wstring text = Text(::GetDlgItem(box, 0xFFFF));
    ::PostMessageW(box, WM_COMMAND, IDOK, 0);
    WaitGone(box);
    return text;
}

void Click(HWND dialog, int id) {
    ::PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED),
                   reinterpret_cast<LPARAM>(::GetDlgItem(dialog, id)));
}

HWND CurrentPage(HWND sheet) {
    return reinterpret_cast<HWND>(::SendMessageW(sheet, PSM_GETCURRENTPAGEHWND, 0, 0));
}

int Rows(HWND page) {
    return static_cast<int>(
        ::SendDlgItemMessageW(page, IDC_EXCEPTION_LIST, LVM_GETITEMCOUNT, 0, 0));
}

}  // namespace

int main() {
    for (int i = 0; i < kWaitSteps && gMain == nullptr; ++i) {
        ::EnumWindows(&FindMain, 0);
        if (gMain == nullptr) {
            ::Sleep(100);
        }
    }
    if (!Check(gMain != nullptr && Text(gMain) == L"Kiv Agent Settings", "main window")) {
        return 1;
    }
    bool ok = true;
    const HWND sheet = ::FindWindowExW(gMain, nullptr, L"#32770", nullptr);
    ::SendMessageW(sheet, PSM_SETCURSEL, 0, 0);
    HWND page = CurrentPage(sheet);
    const int rows = Rows(page);
    ok &= Check(rows == 4 && !::IsWindowEnabled(::GetDlgItem(page, IDC_EXCEPTION_EDIT)) &&
                    !::IsWindowEnabled(::GetDlgItem(page, IDC_EXCEPTION_DELETE)),
                "exception list loaded, Edit and Delete disabled");

    Click(page, IDC_EXCEPTION_ADD);
    const HWND entry = WaitForPopup(WideText(LoadToolString(IDS_EXCEPTION_CAPTION)));
    if (!Check(entry != nullptr, "entry dialog opens")) {
        return 1;
    }
    ::SendDlgItemMessageW(entry, IDC_FIRST_ADDRESS, IPM_SETADDRESS, 0,
                          static_cast<LPARAM>(MAKEIPADDRESS(10, 0, 0, 0)));
    Click(entry, IDC_ADDIP_OK);
    HWND box = WaitForPopup(WideText(kApplicationTitle));
    ok &= Check(box != nullptr && AnswerBox(box) == WideText(LoadToolString(IDS_INVALID_IP)),
                "host 10.0.0.0 refused as not valid");
    ::SendDlgItemMessageW(entry, IDC_FIRST_ADDRESS, IPM_SETADDRESS, 0,
                          static_cast<LPARAM>(MAKEIPADDRESS(10, 1, 2, 3)));
    Click(entry, IDC_ADDIP_OK);
    ok &= Check(WaitGone(entry), "host 10.1.2.3 taken");
    // The outcome box comes after the notification (refused or not: no agent needs to run).
    box = WaitForPopup(WideText(kApplicationTitle));
    const std::wstring outcome = box != nullptr ? AnswerBox(box) : std::wstring();
    ok &= Check(outcome.rfind(WideText(LoadToolString(IDS_SAVE_SUCCESS)), 0) == 0, "save reported");
    ok &= Check(Rows(page) == rows + 1, "the list shows the new host");

    ::PostMessageW(gMain, WM_SYSCOMMAND, 0x10, 0);
    const HWND about = WaitForPopup(L"About KivSettingTool");
    ok &= Check(about != nullptr &&
                    Text(::GetDlgItem(about, IDC_VERSION_TEXT)).rfind(L"Version: ", 0) == 0 &&
                    Text(::GetDlgItem(about, IDC_NOTICE_TEXT)) == WideText(kAboutNotice),
                "About box with version and notice");
    if (about != nullptr) {
        Click(about, IDOK);
        WaitGone(about);
    }

    ::SendMessageW(sheet, PSM_SETCURSEL, 2, 0);
    page = CurrentPage(sheet);
    ::SendDlgItemMessageW(page, IDC_LEVEL_PROGRAM, CB_SETCURSEL, 1, 0);
    ::SendMessageW(page, WM_COMMAND, MAKEWPARAM(IDC_LEVEL_PROGRAM, CBN_SELCHANGE),
                   reinterpret_cast<LPARAM>(::GetDlgItem(page, IDC_LEVEL_PROGRAM)));
    ok &= Check(Text(::GetDlgItem(page, IDC_LEVEL_NAME)) == L"Error", "tool entry at Error");
    ::SendDlgItemMessageW(page, IDC_LEVEL_SLIDER, TBM_SETPOS, TRUE, 0);
    ::SendMessageW(page, WM_VSCROLL, MAKEWPARAM(TB_ENDTRACK, 0),
                   reinterpret_cast<LPARAM>(::GetDlgItem(page, IDC_LEVEL_SLIDER)));
    ok &= Check(Text(::GetDlgItem(page, IDC_LEVEL_NAME)) == L"Debug" &&
                    ::IsWindowEnabled(::GetDlgItem(page, IDC_LEVEL_APPLY)),
                "slider at Debug, Apply enabled");
    ::SendMessageW(page, WM_COMMAND, MAKEWPARAM(IDC_LEVEL_APPLY, BN_CLICKED),
                   reinterpret_cast<LPARAM>(::GetDlgItem(page, IDC_LEVEL_APPLY)));
    ok &= Check(!::IsWindowEnabled(::GetDlgItem(page, IDC_LEVEL_APPLY)), "applied");

    Click(gMain, IDCANCEL);
    ok &= Check(WaitGone(gMain), "closed");
    return ok ? 0 : 1;
}
