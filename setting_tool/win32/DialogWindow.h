#pragma once
// Dialogs and property pages whose messages go to a C++ object: the object's address comes with
// WM_INITDIALOG (directly, or in the page's PROPSHEETPAGE) and is kept in the window's user data.
#include "setting_tool/win32/WindowsUi.h"

class DialogWindow {
  public:
    DialogWindow() = default;
    virtual ~DialogWindow() = default;
    DialogWindow(const DialogWindow&) = delete;
    DialogWindow& operator=(const DialogWindow&) = delete;

    HWND Handle() const { return hwnd_; }
    // Runs the dialog of template `templateId` modally; its EndDialog result.
    INT_PTR RunModal(HWND owner, int templateId);
    // A property sheet page of template `templateId` served by this object; the tab's label is
    // the template's caption.
    PROPSHEETPAGEW Page(int templateId);

  protected:
    // A message of the dialog; FALSE leaves it to the default handling.
    virtual INT_PTR OnMessage(UINT message, WPARAM wParam, LPARAM lParam) = 0;

    HWND Item(int id) const { return ::GetDlgItem(hwnd_, id); }
    // The top-level window, which owns the message boxes of a page.
    HWND Owner() const { return ::GetAncestor(hwnd_, GA_ROOT); }

    HWND hwnd_ = nullptr;

  private:
    static INT_PTR CALLBACK DialogProc_(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
    static INT_PTR CALLBACK PageProc_(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
    static INT_PTR Dispatch_(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam,
                             DialogWindow* created);
};
