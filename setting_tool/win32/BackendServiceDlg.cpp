/*
 * Serves the Backend-Service page. A single-column list view shows the program paths held by a
 * BackendListModel. Add picks an .exe with the system file dialog and Delete removes the selected
 * rows. Each change goes through the model, after which the list is rebuilt from model_.Paths() so
 * row numbers match model positions, and any message the model returns is shown over the top-level
 * window.
 */
#include "setting_tool/win32/BackendServiceDlg.h"

#include <vector>

#include "setting_tool/win32/MessageBoxes.h"
#include "setting_tool/win32/ResourceIds.h"

std::wstring ChooseProgramFile(HWND owner) {
    // Long paths fit: the dialog writes at most the buffer's size.
    std::wstring path(32768, L'\0');
    OPENFILENAMEW dialog{};
    dialog.lStructSize = sizeof(dialog);
    dialog.hwndOwner = owner;
    // The filter holds description and pattern pairs, each ended by a NUL, and the literal's own
    // terminator closes the list.
    dialog.lpstrFilter = L"Execution Files (*.exe)\0*.exe\0";
    dialog.lpstrFile = path.data();
    dialog.nMaxFile = static_cast<DWORD>(path.size());
    dialog.Flags = OFN_HIDEREADONLY | OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST | OFN_NOCHANGEDIR;
    if (!::GetOpenFileNameW(&dialog)) {
        return {};
    }
    // On success the buffer holds the path followed by NULs; cutting at the first NUL gives the
    // path's true length.
    path.resize(wcsnlen(path.c_str(), path.size()));
    return path;
}

INT_PTR BackendServiceDlg::OnMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_INITDIALOG:
            OnInitDialog_();
            return TRUE;
        case WM_COMMAND:
            // Only button clicks count; other notifications from these ids go to default handling.
            if (HIWORD(wParam) != BN_CLICKED) {
                break;
            }
            if (LOWORD(wParam) == IDC_BACKEND_ADD) {
                OnAdd_();
                return TRUE;
            }
            if (LOWORD(wParam) == IDC_BACKEND_DELETE) {
                OnDelete_();
                return TRUE;
            }
            break;
        case WM_NOTIFY: {
            const auto* header = reinterpret_cast<const NMHDR*>(lParam);
            if (header->idFrom == IDC_BACKEND_LIST && header->code == LVN_ITEMCHANGED) {
                // On every item change, selection included, Delete is enabled when at least one
                // row is selected.
                const LRESULT selected =
                    ::SendMessageW(Item(IDC_BACKEND_LIST), LVM_GETSELECTEDCOUNT, 0, 0);
                ::EnableWindow(Item(IDC_BACKEND_DELETE), selected > 0);
            }
            break;
        }
        default:
            break;
    }
    return FALSE;
}

void BackendServiceDlg::OnInitDialog_() {
    ::SetDlgItemTextW(hwnd_, IDC_BACKEND_NOTE, LoadResourceString(IDS_BACKEND_NOTE).c_str());
    ::SetDlgItemTextW(hwnd_, IDC_BACKEND_TITLE, LoadResourceString(IDS_BACKEND_TITLE).c_str());
    const HWND list = Item(IDC_BACKEND_LIST);
    const DWORD extended = LVS_EX_FULLROWSELECT | LVS_EX_GRIDLINES | LVS_EX_INFOTIP;
    ::SendMessageW(list, LVM_SETEXTENDEDLISTVIEWSTYLE, extended, extended);
    RECT bounds{};
    ::GetWindowRect(list, &bounds);
    LVCOLUMNW column{};
    column.mask = LVCF_TEXT | LVCF_WIDTH;
    column.pszText = const_cast<wchar_t*>(L"Invisible Column");
    // The single column takes 99% of the list's outer width; a list 400 pixels wide gives a
    // 396-pixel column.
    column.cx = (bounds.right - bounds.left) * 99 / 100;
    ::SendMessageW(list, LVM_INSERTCOLUMNW, 0, reinterpret_cast<LPARAM>(&column));
    model_.Load();
    RebuildList_();
}

void BackendServiceDlg::RebuildList_() {
    const HWND list = Item(IDC_BACKEND_LIST);
    ::SendMessageW(list, LVM_DELETEALLITEMS, 0, 0);
    int index = 0;
    // Rows are appended in model order, so row n stands for the n-th path of the model.
    for (const std::u16string& path : model_.Paths()) {
        std::wstring text = WideText(path);
        LVITEMW item{};
        item.mask = LVIF_TEXT;
        item.iItem = index++;
        item.pszText = text.data();
        ::SendMessageW(list, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item));
    }
    ::EnableWindow(Item(IDC_BACKEND_DELETE), FALSE);
}

void BackendServiceDlg::OnAdd_() {
    const std::wstring path = ChooseProgramFile(Owner());
    if (path.empty()) {
        return;
    }
    // The list is rebuilt before any message box opens, so it already shows the model's state
    // while the box is up.
    const std::optional<UserMessage> message = model_.Add(U16Text(path));
    RebuildList_();
    if (message) {
        ShowUserMessage(Owner(), *message);
    }
}

void BackendServiceDlg::OnDelete_() {
    std::vector<size_t> rows;
    // Selected row numbers can be passed as model indices because RebuildList_ inserts in model
    // order.
    for (int row : SelectedListRows(Item(IDC_BACKEND_LIST))) {
        rows.push_back(static_cast<size_t>(row));
    }
    const std::optional<UserMessage> message = model_.Delete(rows);
    RebuildList_();
    if (message) {
        ShowUserMessage(Owner(), *message);
    }
}
