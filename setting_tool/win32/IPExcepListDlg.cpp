/*
 * Serves the destination-exception page: a two-column list view of type label and address text,
 * with Add, Edit and Delete buttons. Add and Edit open CAddIPDlg on a copy of the model's
 * collections and, after Ok, commit the changed copy through the model. Delete passes the rows
 * read back from the selected list cells. After each change the list is rebuilt from
 * model_.Rows(), and the buttons follow the selection: Edit needs exactly one selected row, Delete
 * at least one.
 */
#include "setting_tool/win32/IPExcepListDlg.h"

#include "setting_tool/win32/AddIPDlg.h"
#include "setting_tool/win32/MessageBoxes.h"
#include "setting_tool/win32/ResourceIds.h"

namespace {

constexpr int kTypeColumnWidth = 120;
constexpr int kAddressColumnWidth = 240;

// LVCF_SUBITEM ties column `index` to subitem `index`, the number CellText and RebuildList_ use to
// reach the address column.
void AddColumn(HWND list, int index, const wchar_t* title, int width) {
    LVCOLUMNW column{};
    column.mask = LVCF_TEXT | LVCF_WIDTH | LVCF_SUBITEM;
    column.pszText = const_cast<wchar_t*>(title);
    column.cx = width;
    column.iSubItem = index;
    ::SendMessageW(list, LVM_INSERTCOLUMNW, static_cast<WPARAM>(index),
                   reinterpret_cast<LPARAM>(&column));
}

// Reads one cell into a fixed 260-character buffer; longer text comes back cut short, and a failed
// read leaves the zeroed buffer, giving an empty string.
std::wstring CellText(HWND list, int row, int column) {
    wchar_t text[260] = {};
    LVITEMW item{};
    item.iSubItem = column;
    item.pszText = text;
    item.cchTextMax = static_cast<int>(std::size(text));
    ::SendMessageW(list, LVM_GETITEMTEXTW, static_cast<WPARAM>(row),
                   reinterpret_cast<LPARAM>(&item));
    return text;
}

}  // namespace

INT_PTR CIPExcepListDlg::OnMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_INITDIALOG:
            OnInitDialog_();
            return TRUE;
        case WM_COMMAND:
            if (HIWORD(wParam) != BN_CLICKED) {
                break;
            }
            switch (LOWORD(wParam)) {
                case IDC_EXCEPTION_ADD:
                    OnAdd_();
                    return TRUE;
                case IDC_EXCEPTION_EDIT:
                    OnEdit_();
                    return TRUE;
                case IDC_EXCEPTION_DELETE:
                    OnDelete_();
                    return TRUE;
                default:
                    break;
            }
            break;
        case WM_NOTIFY: {
            const auto* header = reinterpret_cast<const NMHDR*>(lParam);
            // Notifications from other controls, such as the list's header, are ignored.
            if (header->idFrom != IDC_EXCEPTION_LIST) {
                break;
            }
            if (header->code == LVN_ITEMCHANGED) {
                OnSelectionChange_();
            } else if (header->code == NM_DBLCLK) {
                OnEdit_();
            }
            break;
        }
        default:
            break;
    }
    return FALSE;
}

void CIPExcepListDlg::OnInitDialog_() {
    ::SetDlgItemTextW(hwnd_, IDC_EXCEPTION_DESCRIPTION,
                      LoadResourceString(IDS_EXCEPTION_DESCRIPTION).c_str());
    ::EnableWindow(Item(IDC_EXCEPTION_EDIT), FALSE);
    ::EnableWindow(Item(IDC_EXCEPTION_DELETE), FALSE);
    const HWND list = Item(IDC_EXCEPTION_LIST);
    // Header drag lets the user reorder columns on screen; subitem numbers stay as set, so cells
    // are still read by subitem.
    const DWORD extended = LVS_EX_FULLROWSELECT | LVS_EX_GRIDLINES | LVS_EX_HEADERDRAGDROP;
    ::SendMessageW(list, LVM_SETEXTENDEDLISTVIEWSTYLE, extended, extended);
    AddColumn(list, 0, L"Type", kTypeColumnWidth);
    AddColumn(list, 1, L"IP Address", kAddressColumnWidth);
    model_.Load();
    RebuildList_();
}

void CIPExcepListDlg::RebuildList_() {
    const HWND list = Item(IDC_EXCEPTION_LIST);
    ::SendMessageW(list, LVM_DELETEALLITEMS, 0, 0);
    int index = 0;
    for (const ExceptionRow& row : model_.Rows()) {
        std::wstring label = WideText(ExceptionTypeLabel(row.type));
        std::wstring address = WideText(row.text);
        LVITEMW item{};
        item.mask = LVIF_TEXT;
        item.iItem = index;
        item.pszText = label.data();
        const auto inserted = static_cast<int>(
            ::SendMessageW(list, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item)));
        // A row that fails to insert is skipped without advancing index, so later rows stay
        // contiguous.
        if (inserted < 0) {
            continue;
        }
        LVITEMW cell{};
        cell.iSubItem = 1;
        cell.pszText = address.data();
        ::SendMessageW(list, LVM_SETITEMTEXTW, static_cast<WPARAM>(inserted),
                       reinterpret_cast<LPARAM>(&cell));
        ++index;
    }
    // Freshly inserted rows carry no selection, so this disables Edit and Delete.
    OnSelectionChange_();
}

void CIPExcepListDlg::OnSelectionChange_() {
    const auto selected =
        static_cast<int>(::SendMessageW(Item(IDC_EXCEPTION_LIST), LVM_GETSELECTEDCOUNT, 0, 0));
    ::EnableWindow(Item(IDC_EXCEPTION_EDIT), selected == 1);
    ::EnableWindow(Item(IDC_EXCEPTION_DELETE), selected >= 1);
}

// Selected rows are rebuilt from the screen text, not from model indices: the type from its label
// and the address from column 1. A row whose label maps to no type is skipped.
std::vector<ExceptionRow> CIPExcepListDlg::SelectedRows_() const {
    const HWND list = Item(IDC_EXCEPTION_LIST);
    std::vector<ExceptionRow> selected;
    for (int row : SelectedListRows(list)) {
        ExceptionRow entry;
        // The type is known by its label, as the list shows it.
        if (!ExceptionTypeFromLabel(NarrowText(CellText(list, row, 0)), entry.type)) {
            continue;
        }
        entry.text = U16Text(CellText(list, row, 1));
        selected.push_back(std::move(entry));
    }
    return selected;
}

void CIPExcepListDlg::OnAdd_() {
    // The dialog works on a copy, so the model changes only when the copy is committed after Ok.
    CAddIPDlg dialog(model_.Collections(), std::nullopt);
    if (dialog.RunModal(Owner(), IDD_ADDIP) != IDOK) {
        return;
    }
    // Add always reports an outcome, whereas Edit and Delete report only failures.
    const UserMessage outcome = model_.CommitAdd(dialog.Collections());
    RebuildList_();
    ShowUserMessage(Owner(), outcome);
}

void CIPExcepListDlg::OnEdit_() {
    const std::vector<ExceptionRow> selected = SelectedRows_();
    if (selected.size() != 1) {
        return;
    }
    // The dialog opens in edit mode, filled from the one selected row.
    CAddIPDlg dialog(model_.Collections(), selected.front());
    if (dialog.RunModal(Owner(), IDD_ADDIP) != IDOK) {
        return;
    }
    const std::optional<UserMessage> failure = model_.CommitEdit(dialog.Collections());
    RebuildList_();
    if (failure) {
        ShowUserMessage(Owner(), *failure);
    }
}

void CIPExcepListDlg::OnDelete_() {
    const std::optional<UserMessage> failure = model_.Delete(SelectedRows_());
    RebuildList_();
    if (failure) {
        ShowUserMessage(Owner(), *failure);
    }
}
