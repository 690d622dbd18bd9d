/*
 * Binds the exception-entry dialog to an AddIpModel. The type combo decides how the two address
 * fields are labelled and whether the second one shows. The IP address controls are read into and
 * written from optional octet arrays. Ok hands the type and both fields to the model, which either
 * refuses with a message while the dialog stays open, or accepts so the dialog ends with IDOK and
 * the caller can take Collections().
 */
#include "setting_tool/win32/AddIPDlg.h"

#include "setting_tool/win32/MessageBoxes.h"
#include "setting_tool/win32/ResourceIds.h"

namespace {

// Picks the model's constructor: edit mode when an existing row is given, add mode otherwise.
AddIpModel MakeModel(const ExceptionCollections& collections,
                     const std::optional<ExceptionRow>& edited) {
    return edited ? AddIpModel(collections, *edited) : AddIpModel(collections);
}

}  // namespace

CAddIPDlg::CAddIPDlg(const ExceptionCollections& collections,
                     const std::optional<ExceptionRow>& edited)
    : model_(MakeModel(collections, edited)) {}

INT_PTR CAddIPDlg::OnMessage(UINT message, WPARAM wParam, LPARAM) {
    switch (message) {
        case WM_INITDIALOG:
            OnInitDialog_();
            return TRUE;
        case WM_COMMAND:
            switch (LOWORD(wParam)) {
                case IDC_EXCEPTION_TYPE:
                    if (HIWORD(wParam) == CBN_SELCHANGE) {
                        const LRESULT type =
                            ::SendMessageW(Item(IDC_EXCEPTION_TYPE), CB_GETCURSEL, 0, 0);
                        // CB_GETCURSEL gives CB_ERR when nothing is selected; the range check
                        // keeps such a value from being cast to an ExceptionType.
                        if (type >= kHostIp && type <= kRangeIp) {
                            OnTypeChange_(static_cast<ExceptionType>(type));
                        }
                    }
                    return TRUE;
                case IDC_ADDIP_OK:
                case IDOK:  // Enter where no button has the focus
                    OnOk_();
                    return TRUE;
                case IDCANCEL:
                    ::EndDialog(hwnd_, IDCANCEL);
                    return TRUE;
                default:
                    break;
            }
            break;
        default:
            break;
    }
    return FALSE;
}

void CAddIPDlg::OnInitDialog_() {
    const HWND combo = Item(IDC_EXCEPTION_TYPE);
    // The labels go in as host, network, range, so a combo index is read back directly as the
    // ExceptionType value; a sorted combo would break this.
    for (ExceptionType type : {kHostIp, kNetworkIp, kRangeIp}) {
        ::SendMessageW(combo, CB_ADDSTRING, 0,
                       reinterpret_cast<LPARAM>(WideText(ExceptionTypeLabel(type)).c_str()));
    }
    ::SendMessageW(combo, CB_SETCURSEL, kHostIp, 0);
    ::ShowWindow(Item(IDC_SECOND_ADDRESS), SW_HIDE);
    ::ShowWindow(Item(IDC_SECOND_LABEL), SW_HIDE);
    ::SetWindowTextW(hwnd_, LoadResourceString(IDS_EXCEPTION_CAPTION).c_str());
    // The type change runs before the fields are written, because OnTypeChange_ clears both
    // fields; writing the initial addresses afterwards keeps them.
    if (model_.IsEditMode()) {
        ::SendMessageW(combo, CB_SETCURSEL, model_.InitialType(), 0);
        OnTypeChange_(model_.InitialType());
        WriteField_(IDC_FIRST_ADDRESS, model_.InitialFirst());
        WriteField_(IDC_SECOND_ADDRESS, model_.InitialSecond());
    } else {
        OnTypeChange_(kHostIp);
    }
}

void CAddIPDlg::OnTypeChange_(ExceptionType type) {
    const AddressFieldLabels labels = FieldLabelsFor(type);
    ::SetDlgItemTextW(hwnd_, IDC_FIRST_LABEL, WideText(labels.first).c_str());
    ::SetDlgItemTextW(hwnd_, IDC_SECOND_LABEL, WideText(labels.second).c_str());
    const int show = labels.secondShown ? SW_SHOW : SW_HIDE;
    ::ShowWindow(Item(IDC_SECOND_LABEL), show);
    ::ShowWindow(Item(IDC_SECOND_ADDRESS), show);
    // Any address typed so far is dropped; a hidden second field is cleared too, so OnOk_ reads it
    // as blank.
    WriteField_(IDC_SECOND_ADDRESS, std::nullopt);
    WriteField_(IDC_FIRST_ADDRESS, std::nullopt);
}

void CAddIPDlg::OnOk_() {
    const LRESULT selected = ::SendMessageW(Item(IDC_EXCEPTION_TYPE), CB_GETCURSEL, 0, 0);
    // An out-of-range selection falls back to the type with value 0.
    const auto type =
        static_cast<ExceptionType>(selected >= kHostIp && selected <= kRangeIp ? selected : 0);
    // A returned message means the model refused the input; the dialog stays open so the user can
    // correct it.
    if (std::optional<UserMessage> refused =
            model_.Accept(type, ReadField_(IDC_FIRST_ADDRESS), ReadField_(IDC_SECOND_ADDRESS))) {
        ShowUserMessage(hwnd_, *refused);
        return;
    }
    ::EndDialog(hwnd_, IDOK);
}

AddressField CAddIPDlg::ReadField_(int id) const {
    const HWND field = Item(id);
    // A fully blank control reads as no address, which differs from 0.0.0.0.
    if (::SendMessageW(field, IPM_ISBLANK, 0, 0) != 0) {
        return std::nullopt;
    }
    // Parts left empty in a partly filled field read as 0.
    DWORD address = 0;
    ::SendMessageW(field, IPM_GETADDRESS, 0, reinterpret_cast<LPARAM>(&address));
    return Ipv4Octets{static_cast<uint8_t>(FIRST_IPADDRESS(address)),
                      static_cast<uint8_t>(SECOND_IPADDRESS(address)),
                      static_cast<uint8_t>(THIRD_IPADDRESS(address)),
                      static_cast<uint8_t>(FOURTH_IPADDRESS(address))};
}

void CAddIPDlg::WriteField_(int id, const AddressField& address) const {
    const HWND field = Item(id);
    // No address clears the control; otherwise the octets are packed with MAKEIPADDRESS in the
    // same order ReadField_ unpacks them.
    if (!address) {
        ::SendMessageW(field, IPM_CLEARADDRESS, 0, 0);
        return;
    }
    const Ipv4Octets& octets = *address;
    ::SendMessageW(field, IPM_SETADDRESS, 0,
                   static_cast<LPARAM>(MAKEIPADDRESS(octets[0], octets[1], octets[2], octets[3])));
}
