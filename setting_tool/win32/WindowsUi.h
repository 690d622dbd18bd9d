#pragma once
// The SDK headers of the Windows front end: the platform backend's set (with the macros that
// clash with platform names removed), then the common controls, common dialogs and shell.
// Every file of the front end includes this header first.
#include "platform/win32/WindowsApi.h"

#include <commctrl.h>
#include <commdlg.h>
#include <shellapi.h>

#include <string>
#include <string_view>
#include <vector>

// UTF-8 (the settings core's text) as the W entry points take it.
std::wstring WideText(std::string_view utf8);
std::wstring WideText(std::u16string_view text);
std::string NarrowText(std::wstring_view text);
std::u16string U16Text(std::wstring_view text);

// A string of the program's string table; empty when it holds none under `id`.
std::wstring LoadResourceString(UINT id);

// The text of a dialog control.
std::wstring GetItemText(HWND dialog, int id);

// The selected rows of a list view, in list order.
std::vector<int> SelectedListRows(HWND list);
