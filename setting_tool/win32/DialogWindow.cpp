/*
 * Routes the messages of dialogs and property pages to a DialogWindow object. RunModal and Page
 * pass the object's address as creation data, and the two static procedures take it out of
 * WM_INITDIALOG's lParam. Dispatch_ stores the address in DWLP_USER and the handle in hwnd_, and
 * each later message is looked up there and passed to OnMessage. The object must outlive its
 * window.
 */
#include "setting_tool/win32/DialogWindow.h"

INT_PTR DialogWindow::RunModal(HWND owner, int templateId) {
    return ::DialogBoxParamW(::GetModuleHandleW(nullptr), MAKEINTRESOURCEW(templateId), owner,
                             &DialogWindow::DialogProc_, reinterpret_cast<LPARAM>(this));
}

PROPSHEETPAGEW DialogWindow::Page(int templateId) {
    PROPSHEETPAGEW page{};
    page.dwSize = sizeof(page);
    page.dwFlags = PSP_DEFAULT;
    page.hInstance = ::GetModuleHandleW(nullptr);
    page.pszTemplate = MAKEINTRESOURCEW(templateId);
    page.pfnDlgProc = &DialogWindow::PageProc_;
    page.lParam = reinterpret_cast<LPARAM>(this);
    return page;
}

INT_PTR CALLBACK DialogWindow::DialogProc_(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    DialogWindow* created =
        message == WM_INITDIALOG ? reinterpret_cast<DialogWindow*>(lParam) : nullptr;
    return Dispatch_(hwnd, message, wParam, lParam, created);
}

INT_PTR CALLBACK DialogWindow::PageProc_(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    DialogWindow* created = nullptr;
    if (message == WM_INITDIALOG) {
        // For a page, lParam points at the PROPSHEETPAGE, whose own lParam holds the object set by
        // Page.
        created = reinterpret_cast<DialogWindow*>(
            reinterpret_cast<const PROPSHEETPAGEW*>(lParam)->lParam);
    }
    return Dispatch_(hwnd, message, wParam, lParam, created);
}

INT_PTR DialogWindow::Dispatch_(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam,
                                DialogWindow* created) {
    if (created != nullptr) {
        created->hwnd_ = hwnd;
        ::SetWindowLongPtrW(hwnd, DWLP_USER, reinterpret_cast<LONG_PTR>(created));
    }
    // Messages before WM_INITDIALOG (WM_SETFONT) have no object yet.
    auto* self = reinterpret_cast<DialogWindow*>(::GetWindowLongPtrW(hwnd, DWLP_USER));
    if (self == nullptr) {
        return FALSE;
    }
    const INT_PTR result = self->OnMessage(message, wParam, lParam);
    // After WM_NCDESTROY, the window's last message, the link is cut both ways so neither the
    // window nor the object points at the other.
    if (message == WM_NCDESTROY) {
        ::SetWindowLongPtrW(hwnd, DWLP_USER, 0);
        self->hwnd_ = nullptr;
    }
    return result;
}
