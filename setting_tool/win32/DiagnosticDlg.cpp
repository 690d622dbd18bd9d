/*
 * Serves the Diagnostic Log Level page over a DiagnosticModel. A combo picks the agent or the tool
 * entry, a vertical slider sets that entry's position, and two labels show the position's name and
 * description. The model holds the pending levels: ending a slider move updates it, and the Apply
 * button is enabled as model_.ApplyEnabled() says. Apply shows each message the model returns. The
 * page creates a tooltip window and a bold font and frees both on WM_DESTROY.
 */
#include "setting_tool/win32/DiagnosticDlg.h"

#include "setting_tool/win32/MessageBoxes.h"
#include "setting_tool/win32/ResourceIds.h"

namespace {

// Posted by the set-up: the agent is told its level once the page has been drawn, since the
// notification blocks the page for a moment.
constexpr UINT kSendConfiguredLevel = WM_APP + 1;

}  // namespace

INT_PTR DiagnosticDlg::OnMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_INITDIALOG:
            OnInitDialog_();
            return TRUE;
        // Only OnInitDialog_ posts this message, so the configured level is sent once per set-up.
        case kSendConfiguredLevel:
            model_.SendConfiguredLevel();
            return TRUE;
        case WM_VSCROLL:
            // Only the end of a slider move counts; the positions passed through while dragging
            // are not sent to the model.
            if (reinterpret_cast<HWND>(lParam) == Item(IDC_LEVEL_SLIDER) &&
                LOWORD(wParam) == TB_ENDTRACK) {
                OnEndScroll_();
                return TRUE;
            }
            break;
        case WM_COMMAND:
            if (LOWORD(wParam) == IDC_LEVEL_PROGRAM && HIWORD(wParam) == CBN_SELCHANGE) {
                OnSelectionChange_();
                return TRUE;
            }
            if (LOWORD(wParam) == IDC_LEVEL_APPLY && HIWORD(wParam) == BN_CLICKED) {
                OnApply_();
                return TRUE;
            }
            if (LOWORD(wParam) == IDC_VIEW_LOG && HIWORD(wParam) == BN_CLICKED) {
                model_.ViewLog();
                return TRUE;
            }
            break;
        case WM_NOTIFY: {
            auto* header = reinterpret_cast<NMHDR*>(lParam);
            // The tooltip asks for its text each time it shows and gets the name of the slider's
            // current position.
            if (header->hwndFrom == toolTip_ && header->code == TTN_GETDISPINFOW) {
                const auto position =
                    static_cast<int>(::SendMessageW(Item(IDC_LEVEL_SLIDER), TBM_GETPOS, 0, 0));
                // The text is kept in a member so the pointer handed back stays valid after this
                // handler returns.
                toolTipText_ = WideText(PositionName(position));
                reinterpret_cast<NMTTDISPINFOW*>(header)->lpszText = toolTipText_.data();
                return TRUE;
            }
            break;
        }
        // The tooltip and the bold font belong to this page, so it frees them here as the window
        // goes away.
        case WM_DESTROY:
            if (toolTip_ != nullptr) {
                ::DestroyWindow(toolTip_);
                toolTip_ = nullptr;
            }
            if (boldFont_ != nullptr) {
                ::DeleteObject(boldFont_);
                boldFont_ = nullptr;
            }
            break;
        default:
            break;
    }
    return FALSE;
}

void DiagnosticDlg::OnInitDialog_() {
    ::SendMessageW(Item(IDC_LEVEL_SLIDER), TBM_SETRANGE, TRUE, MAKELPARAM(0, kSliderPositions - 1));
    CreateToolTip_();

    const HWND name = Item(IDC_LEVEL_NAME);
    LOGFONTW font{};
    const auto current = reinterpret_cast<HFONT>(::SendMessageW(name, WM_GETFONT, 0, 0));
    // The bold font copies the label's current font with only the weight changed; if that font
    // cannot be read, the label keeps its normal one.
    if (current != nullptr && ::GetObjectW(current, sizeof(font), &font) == sizeof(font)) {
        font.lfWeight = FW_BOLD;
        boldFont_ = ::CreateFontIndirectW(&font);
        if (boldFont_ != nullptr) {
            ::SendMessageW(name, WM_SETFONT, reinterpret_cast<WPARAM>(boldFont_), FALSE);
        }
    }

    const HWND combo = Item(IDC_LEVEL_PROGRAM);
    // Entries go in as agent, then tool, so a combo index is used directly as the model's entry
    // value.
    for (int entry : {kAgentEntry, kToolEntry}) {
        ::SendMessageW(combo, CB_ADDSTRING, 0,
                       reinterpret_cast<LPARAM>(WideText(LevelEntryName(entry)).c_str()));
    }
    // The levels are read first so the combo and slider can be set from them; Apply starts
    // disabled because nothing has changed yet.
    model_.Load();
    ::SendMessageW(combo, CB_SETCURSEL, static_cast<WPARAM>(model_.CurrentEntry()), 0);
    ShowPosition_(model_.SliderPosition());
    ::EnableWindow(Item(IDC_LEVEL_APPLY), FALSE);
    ::PostMessageW(hwnd_, kSendConfiguredLevel, 0, 0);
}

void DiagnosticDlg::CreateToolTip_() {
    // The tooltip is owned by the page, and a failed creation only loses the hint over the slider.
    toolTip_ = ::CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr, WS_POPUP | TTS_ALWAYSTIP,
                                 CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, hwnd_,
                                 nullptr, ::GetModuleHandleW(nullptr), nullptr);
    if (toolTip_ == nullptr) {
        return;
    }
    TTTOOLINFOW tool{};
    tool.cbSize = sizeof(tool);
    // TTF_IDISHWND makes uId the slider's handle, and TTF_SUBCLASS lets the tooltip watch the
    // slider's mouse messages itself.
    tool.uFlags = TTF_IDISHWND | TTF_SUBCLASS;
    tool.hwnd = hwnd_;
    tool.uId = reinterpret_cast<UINT_PTR>(Item(IDC_LEVEL_SLIDER));
    // The text is asked for through TTN_GETDISPINFOW, which OnMessage answers.
    tool.lpszText = LPSTR_TEXTCALLBACKW;
    ::SendMessageW(toolTip_, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&tool));
    ::SendMessageW(toolTip_, TTM_ACTIVATE, TRUE, 0);
}

void DiagnosticDlg::ShowPosition_(int position) {
    ::SendMessageW(Item(IDC_LEVEL_SLIDER), TBM_SETPOS, TRUE, position);
    ::SetDlgItemTextW(hwnd_, IDC_LEVEL_NAME, WideText(PositionName(position)).c_str());
    ::SetDlgItemTextW(hwnd_, IDC_LEVEL_DESCRIPTION,
                      WideText(PositionDescription(position)).c_str());
}

void DiagnosticDlg::OnSelectionChange_() {
    const auto entry =
        static_cast<int>(::SendMessageW(Item(IDC_LEVEL_PROGRAM), CB_GETCURSEL, 0, 0));
    // Reselecting the current entry, or a CB_ERR result, changes nothing.
    if (entry == model_.CurrentEntry() || (entry != kAgentEntry && entry != kToolEntry)) {
        return;
    }
    model_.Select(entry);
    ShowPosition_(model_.SliderPosition());
}

void DiagnosticDlg::OnEndScroll_() {
    const auto position =
        static_cast<int>(::SendMessageW(Item(IDC_LEVEL_SLIDER), TBM_GETPOS, 0, 0));
    // The slider and labels are then set from the model's position, not from the raw slider value.
    model_.EndScroll(position);
    ShowPosition_(model_.SliderPosition());
    ::EnableWindow(Item(IDC_LEVEL_APPLY), model_.ApplyEnabled());
}

void DiagnosticDlg::OnApply_() {
    // Each message from Apply gets its own box, in order; afterwards the Apply button follows the
    // model again.
    for (const UserMessage& message : model_.Apply()) {
        ShowUserMessage(Owner(), message);
    }
    ::EnableWindow(Item(IDC_LEVEL_APPLY), model_.ApplyEnabled());
}
