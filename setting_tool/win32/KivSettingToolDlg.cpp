/*
 * Builds the main dialog. Its three pages sit in a modeless property sheet, which the pre-create
 * callback turns into a child window of the dialog. At `WM_INITDIALOG` the dialog marks its window
 * with the tool's property, so a second start can find it, and then builds the sheet, adds About
 * to the system menu and sets both icons. When a picture directory is given, it posts itself a
 * message so the pictures are taken only once it is on screen; that handler then ends the dialog.
 * `Run` destroys the icons after the modal loop returns, and `WM_DESTROY` removes the property.
 */
#include "setting_tool/win32/KivSettingToolDlg.h"

#include "common/log/Log.h"
#include "setting_tool/core/ToolContext.h"
#include "setting_tool/win32/AboutDlg.h"
#include "setting_tool/win32/ResourceIds.h"
#include "setting_tool/win32/Screenshots.h"

namespace {

// Posted at the end of the set-up when pictures are asked for: they are taken once the
// dialog is on the screen.
constexpr UINT kTakeScreenshots = WM_APP + 2;

// The property sheet control's "Apply" button; the sheet is made without it.
constexpr int kApplyNowButton = 0x3021;

// The head of an extended dialog template (DLGTEMPLATEEX): what the sheet's pre-create
// callback changes.
struct ExtendedTemplateHead {
    WORD dlgVer;
    WORD signature;  // 0xFFFF for the extended form
    DWORD helpID;
    DWORD exStyle;
    DWORD style;
};

// Makes the sheet a child window of the dialog instead of a window of its own.
int CALLBACK SheetCallback(HWND, UINT message, LPARAM lParam) {
    // Only `PSCB_PRECREATE` carries a template pointer in `lParam`. Every other notice is ignored.
    if (message != PSCB_PRECREATE || lParam == 0) {
        return 0;
    }
    constexpr DWORD kRemoved =
        WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | DS_MODALFRAME | DS_CONTEXTHELP;
    auto* plain = reinterpret_cast<DLGTEMPLATE*>(lParam);
    auto* extended = reinterpret_cast<ExtendedTemplateHead*>(lParam);
    // The extended template has 0xFFFF in its second WORD. Otherwise the plain layout applies,
    // whose style fields sit at other offsets, so each form is written through its own struct.
    if (extended->signature == 0xFFFF) {
        // Without the caption, frame and popup bits, and with `WS_CHILD`, the sheet draws inside
        // the dialog. `WS_EX_CONTROLPARENT` lets Tab move into the pages' controls.
        extended->style = (extended->style & ~kRemoved) | WS_CHILD | WS_VISIBLE;
        extended->exStyle = (extended->exStyle & ~WS_EX_DLGMODALFRAME) | WS_EX_CONTROLPARENT;
    } else {
        plain->style = (plain->style & ~kRemoved) | WS_CHILD | WS_VISIBLE;
        plain->dwExtendedStyle =
            (plain->dwExtendedStyle & ~WS_EX_DLGMODALFRAME) | WS_EX_CONTROLPARENT;
    }
    return 0;
}

// The size comes from the system metrics passed in, so the same resource gives both the large and
// the small icon. These handles are not shared, and `Run` destroys them.
HICON LoadAppIcon(int metricX, int metricY) {
    return static_cast<HICON>(
        ::LoadImageW(::GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDR_MAINFRAME), IMAGE_ICON,
                     ::GetSystemMetrics(metricX), ::GetSystemMetrics(metricY), LR_DEFAULTCOLOR));
}

}  // namespace

CKivSettingToolDlg::CKivSettingToolDlg(const std::u16string& iniFile,
                                       const std::u16string& moduleDirectory,
                                       std::wstring versionText, AgentNotify& notify,
                                       ToolOptions options)
    : exceptions_(iniFile, notify),
      backend_(iniFile, notify),
      diagnostic_(iniFile, moduleDirectory, notify),
      versionText_(std::move(versionText)),
      options_(std::move(options)) {}

int CKivSettingToolDlg::Run() {
    // The value given to `EndDialog`: 0 from Close, Escape or the window's close, and 0 or 1 from
    // the picture run.
    const INT_PTR result = RunModal(nullptr, IDD_KIVSETTINGTOOL_DIALOG);
    if (icon_ != nullptr) {
        ::DestroyIcon(icon_);
    }
    if (smallIcon_ != nullptr) {
        ::DestroyIcon(smallIcon_);
    }
    // The result is 1 only on a picture run; a plain run ends with 0.
    return result == 1 && !options_.screenshotDirectory.empty() ? 1 : 0;
}

INT_PTR CKivSettingToolDlg::OnMessage(UINT message, WPARAM wParam, LPARAM) {
    switch (message) {
        case WM_INITDIALOG:
            OnInitDialog_();
            return TRUE;
        case WM_SYSCOMMAND:
            // The system uses the low four bits of `WM_SYSCOMMAND` values, so they are masked off
            // before comparing with the About id.
            if ((wParam & 0xFFF0) == IDM_ABOUTBOX) {
                OnAbout_();
                return TRUE;
            }
            break;
        case WM_COMMAND:
            if (LOWORD(wParam) == IDCANCEL) {  // "Close", Escape
                ::EndDialog(hwnd_, 0);
                return TRUE;
            }
            break;
        case WM_CLOSE:
            ::EndDialog(hwnd_, 0);
            return TRUE;
        case WM_PAINT:
            // Only the minimised window is painted here, as its icon. Otherwise the default dialog
            // painting runs.
            if (::IsIconic(hwnd_)) {
                OnPaint_();
                return TRUE;
            }
            break;
        case WM_QUERYDRAGICON:
            ::SetWindowLongPtrW(hwnd_, DWLP_MSGRESULT, reinterpret_cast<LONG_PTR>(icon_));
            return TRUE;
        case kTakeScreenshots:
            OnScreenshots_();
            return TRUE;
        case WM_DESTROY:
            ::RemovePropW(hwnd_, WideText(kSettingToolWindowProperty).c_str());
            break;
        default:
            break;
    }
    return FALSE;
}

void CKivSettingToolDlg::OnInitDialog_() {
    ::SetPropW(hwnd_, WideText(kSettingToolWindowProperty).c_str(),
               reinterpret_cast<HANDLE>(static_cast<INT_PTR>(kSettingToolWindowPropertyValue)));
    CreateSheet_();

    const HMENU systemMenu = ::GetSystemMenu(hwnd_, FALSE);
    const std::wstring about = LoadResourceString(IDS_ABOUTBOX);
    if (systemMenu != nullptr && !about.empty()) {
        ::AppendMenuW(systemMenu, MF_SEPARATOR, 0, nullptr);
        ::AppendMenuW(systemMenu, MF_STRING, IDM_ABOUTBOX, about.c_str());
    }

    icon_ = LoadAppIcon(SM_CXICON, SM_CYICON);
    smallIcon_ = LoadAppIcon(SM_CXSMICON, SM_CYSMICON);
    ::SendMessageW(hwnd_, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon_));
    ::SendMessageW(hwnd_, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(smallIcon_));

    // Posted, not called: it is handled after `WM_INITDIALOG` returns and the dialog is visible.
    if (!options_.screenshotDirectory.empty()) {
        ::PostMessageW(hwnd_, kTakeScreenshots, 0, 0);
    }
}

bool CKivSettingToolDlg::CreateSheet_() {
    static const char* const kName = "CKivSettingToolDlg::OnInitDialog";
    // Each tab's label is its page template's caption.
    PROPSHEETPAGEW pages[kToolPageCount] = {exceptions_.Page(IDD_IPEXCEPLIST),
                                            backend_.Page(IDD_BACKEND_SERVICE),
                                            diagnostic_.Page(IDD_DIAGNOSTIC)};
    PROPSHEETHEADERW header{};
    header.dwSize = sizeof(header);
    header.dwFlags =
        PSH_PROPSHEETPAGE | PSH_MODELESS | PSH_NOAPPLYNOW | PSH_NOCONTEXTHELP | PSH_USECALLBACK;
    header.hwndParent = hwnd_;
    header.hInstance = ::GetModuleHandleW(nullptr);
    header.nPages = kToolPageCount;
    header.nStartPage = static_cast<UINT>(options_.startPage);
    header.ppsp = pages;
    header.pfnCallback = &SheetCallback;
    // With `PSH_MODELESS`, `PropertySheetW` returns the sheet's window handle. On failure,
    // `sheet_` stays null, which `OnScreenshots_` checks.
    sheet_ = reinterpret_cast<HWND>(::PropertySheetW(&header));
    if (sheet_ == nullptr) {
        printlog(LOG_ERROR, "[%s] Creating the property sheet failed.", kName);
        return false;
    }
    // A sheet inside a dialog has no buttons of its own: it ends below its tabs.
    for (int button : {IDOK, IDCANCEL, IDHELP, kApplyNowButton}) {
        if (const HWND item = ::GetDlgItem(sheet_, button)) {
            ::ShowWindow(item, SW_HIDE);
            ::EnableWindow(item, FALSE);
        }
    }
    RECT tabs{};
    const auto tabControl = reinterpret_cast<HWND>(::SendMessageW(sheet_, PSM_GETTABCONTROL, 0, 0));
    ::GetWindowRect(tabControl, &tabs);
    ::MapWindowPoints(nullptr, sheet_, reinterpret_cast<POINT*>(&tabs), 2);
    ::SetWindowPos(sheet_, nullptr, 0, 0, tabs.right + tabs.left, tabs.bottom + tabs.top,
                   SWP_NOZORDER | SWP_NOACTIVATE);
    return true;
}

void CKivSettingToolDlg::OnPaint_() {
    PAINTSTRUCT paint;
    const HDC dc = ::BeginPaint(hwnd_, &paint);
    ::SendMessageW(hwnd_, WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc), 0);
    RECT client{};
    ::GetClientRect(hwnd_, &client);
    // This centres the icon; for example, a client area 36 wide and an icon 32 wide give (36 − 32
    // + 1) / 2 = 2.
    const int x = (client.right - ::GetSystemMetrics(SM_CXICON) + 1) / 2;
    const int y = (client.bottom - ::GetSystemMetrics(SM_CYICON) + 1) / 2;
    ::DrawIcon(dc, x, y, icon_);
    ::EndPaint(hwnd_, &paint);
}

void CKivSettingToolDlg::OnAbout_() {
    CAboutDlg about(versionText_);
    // Modal and owned by the main dialog, so the main dialog is disabled until About closes.
    about.RunModal(hwnd_, IDD_ABOUTBOX);
}

void CKivSettingToolDlg::OnScreenshots_() {
    // The code is 0 only when every picture was saved. A missing sheet counts as a failure.
    const bool saved =
        sheet_ != nullptr && TakeScreenshots(hwnd_, sheet_, WideText(options_.screenshotDirectory));
    ::EndDialog(hwnd_, saved ? 0 : 1);
}
