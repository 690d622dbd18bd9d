/*
 * Thin helpers for the front end. They convert text between UTF-8, UTF-16 and wide strings through
 * the platform layer, read the string table, read dialog control text and list a list view's
 * selected rows.
 */
#include "setting_tool/win32/WindowsUi.h"

#include "platform/win32/WideText.h"

std::wstring WideText(std::string_view utf8) {
    return platform::win32::Wide(utf8);
}

std::wstring WideText(std::u16string_view text) {
    return platform::win32::Wide(text);
}

std::string NarrowText(std::wstring_view text) {
    return platform::win32::Narrow(text);
}

std::u16string U16Text(std::wstring_view text) {
    return platform::win32::ToU16(text);
}

std::wstring LoadResourceString(UINT id) {
    // A zero buffer size returns a pointer into the resource itself, so any length fits.
    const wchar_t* text = nullptr;
    const int length =
        ::LoadStringW(::GetModuleHandleW(nullptr), id, reinterpret_cast<LPWSTR>(&text), 0);
    // A resource string need not end with a null character, so the text is built from `length`. A
    // missing string gives 0 and an empty result.
    return length > 0 && text != nullptr ? std::wstring(text, static_cast<size_t>(length))
                                         : std::wstring();
}

std::wstring GetItemText(HWND dialog, int id) {
    const HWND item = ::GetDlgItem(dialog, id);
    // A missing control, or an empty text, gives an empty string without reading.
    const int length = item != nullptr ? ::GetWindowTextLengthW(item) : 0;
    if (length <= 0) {
        return {};
    }
    std::wstring text(static_cast<size_t>(length) + 1, L'\0');
    // There is room for the terminating null. The string is then cut to the count actually copied,
    // in case the text got shorter in between.
    const int copied = ::GetWindowTextW(item, text.data(), length + 1);
    text.resize(copied > 0 ? static_cast<size_t>(copied) : 0);
    return text;
}

std::vector<int> SelectedListRows(HWND list) {
    std::vector<int> rows;
    int row = -1;
    // Starting at −1 finds the first selected row. Each call searches after the last row found,
    // and −1 ends the loop, so the rows come out in ascending order.
    while ((row = static_cast<int>(::SendMessageW(list, LVM_GETNEXTITEM, static_cast<WPARAM>(row),
                                                  MAKELPARAM(LVNI_SELECTED, 0)))) >= 0) {
        rows.push_back(row);
    }
    return rows;
}
