/*
 * Takes the documentation pictures from the running dialog. For each page, it selects the tab,
 * lets the windows settle, copies the window's screen pixels, turns them from BGRX into RGB,
 * encodes them as PNG and writes the file. The entry dialog's picture is taken from a timer that
 * fires inside the dialog's own modal loop. The timer callback reaches the owner and path only
 * through the global `gEntryPicture`, and reports back through it. A failed picture is logged and
 * the run goes on, and the result is false when any picture failed.
 */
#include "setting_tool/win32/Screenshots.h"

#include <cstdio>
#include <vector>

#include "common/log/Log.h"
#include "setting_tool/core/ToolOptions.h"
#include "setting_tool/win32/AddIPDlg.h"
#include "setting_tool/win32/PngFile.h"
#include "setting_tool/win32/ResourceIds.h"

namespace {

// Indexed by page number, in the sheet's page order.
constexpr const wchar_t* kPictureNames[kToolPageCount] = {L"windows-settings-exceptions.png",
                                                          L"windows-settings-backend.png",
                                                          L"windows-settings-diagnostic.png"};

void Pump(ULONGLONG milliseconds) {
    // Keeps dispatching every queued message in 20 ms rounds until the time is up, so painting and
    // the pages' work go on while this code waits.
    const ULONGLONG until = ::GetTickCount64() + milliseconds;
    while (::GetTickCount64() < until) {
        MSG message;
        while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            ::TranslateMessage(&message);
            ::DispatchMessageW(&message);
        }
        ::Sleep(20);
    }
}

// Lets the windows handle what is queued (painting, a page's first work, which may block for a
// while) and then draws the whole window afresh.
void Settle(HWND window) {
    Pump(700);
    ::RedrawWindow(window, nullptr, nullptr,
                   RDW_INVALIDATE | RDW_ERASE | RDW_FRAME | RDW_ALLCHILDREN | RDW_UPDATENOW);
    Pump(300);
    ::GdiFlush();
}

std::wstring TabLabel(HWND sheet, int index) {
    // Tab labels longer than 127 characters are cut off.
    wchar_t text[128] = {};
    TCITEMW item{};
    item.mask = TCIF_TEXT;
    item.pszText = text;
    item.cchTextMax = static_cast<int>(std::size(text));
    const auto tabs = reinterpret_cast<HWND>(::SendMessageW(sheet, PSM_GETTABCONTROL, 0, 0));
    ::SendMessageW(tabs, TCM_GETITEMW, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(&item));
    return text;
}

bool WriteWholeFile(const std::wstring& path, const std::string& bytes) {
    FILE* file = ::_wfopen(path.c_str(), L"wb");
    if (file == nullptr) {
        return false;
    }
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    // The close counts too, since buffered data is written only then, and a failure there also
    // makes the result false.
    return std::fclose(file) == 0 && written;
}

// The entry dialog's picture: taken from a timer while the dialog runs modally, then the
// dialog is cancelled.
struct EntryPicture {
    HWND owner = nullptr;
    std::wstring path;
    bool saved = false;
};
EntryPicture gEntryPicture;

void CALLBACK TakeEntryPicture(HWND owner, UINT, UINT_PTR timer, DWORD) {
    ::KillTimer(owner, timer);
    // While the entry dialog runs modally, it is the owner's last active popup. If the owner comes
    // back instead, there is no dialog, and `saved` stays false.
    const HWND dialog = ::GetLastActivePopup(gEntryPicture.owner);
    if (dialog == nullptr || dialog == gEntryPicture.owner) {
        return;
    }
    // A network with its mask, as a user would enter one.
    ::SendDlgItemMessageW(dialog, IDC_EXCEPTION_TYPE, CB_SETCURSEL, kNetworkIp, 0);
    ::SendMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDC_EXCEPTION_TYPE, CBN_SELCHANGE),
                   reinterpret_cast<LPARAM>(::GetDlgItem(dialog, IDC_EXCEPTION_TYPE)));
    ::SendDlgItemMessageW(dialog, IDC_FIRST_ADDRESS, IPM_SETADDRESS, 0,
                          static_cast<LPARAM>(MAKEIPADDRESS(192, 168, 10, 0)));
    ::SendDlgItemMessageW(dialog, IDC_SECOND_ADDRESS, IPM_SETADDRESS, 0,
                          static_cast<LPARAM>(MAKEIPADDRESS(255, 255, 255, 0)));
    Settle(dialog);
    gEntryPicture.saved = SaveWindowPicture(dialog, gEntryPicture.path);
    ::PostMessageW(dialog, WM_COMMAND, IDCANCEL, 0);
}

}  // namespace

bool SaveWindowPicture(HWND window, const std::wstring& path) {
    RECT bounds{};
    // The window's whole rectangle in screen coordinates, frame included.
    if (!::GetWindowRect(window, &bounds)) {
        return false;
    }
    const int width = bounds.right - bounds.left;
    const int height = bounds.bottom - bounds.top;
    if (width <= 0 || height <= 0) {
        return false;
    }
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(info.bmiHeader);
    info.bmiHeader.biWidth = width;
    // A negative height makes a top-down bitmap, so row 0 of `bits` is the top row, as
    // `EncodePngRgb` expects.
    info.bmiHeader.biHeight = -height;  // top row first
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    const HDC screen = ::GetDC(nullptr);
    const HDC memory = ::CreateCompatibleDC(screen);
    void* bits = nullptr;
    const HBITMAP bitmap = ::CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    bool copied = false;
    std::vector<uint8_t> rgb;
    if (memory != nullptr && bitmap != nullptr && bits != nullptr) {
        const HGDIOBJ previous = ::SelectObject(memory, bitmap);
        // The copy is taken from the screen, so it is what is visible there, including layered
        // windows through `CAPTUREBLT`.
        copied = ::BitBlt(memory, 0, 0, width, height, screen, bounds.left, bounds.top,
                          SRCCOPY | CAPTUREBLT) != FALSE;
        ::GdiFlush();
        if (copied) {
            const auto* pixels = static_cast<const uint8_t*>(bits);  // blue, green, red, unused
            rgb.reserve(static_cast<size_t>(width) * static_cast<size_t>(height) * 3);
            // Each pixel takes 4 bytes; for example, the bytes 10, 20, 30, 0 become the RGB 30,
            // 20, 10.
            for (size_t i = 0; i < static_cast<size_t>(width) * static_cast<size_t>(height); ++i) {
                rgb.push_back(pixels[i * 4 + 2]);
                rgb.push_back(pixels[i * 4 + 1]);
                rgb.push_back(pixels[i * 4]);
            }
        }
        ::SelectObject(memory, previous);
    }
    // The bitmap, memory DC and screen DC are released whether or not the copy worked.
    if (bitmap != nullptr) {
        ::DeleteObject(bitmap);
    }
    if (memory != nullptr) {
        ::DeleteDC(memory);
    }
    ::ReleaseDC(nullptr, screen);
    if (!copied) {
        return false;
    }
    const std::string png =
        EncodePngRgb(static_cast<uint32_t>(width), static_cast<uint32_t>(height), rgb);
    return !png.empty() && WriteWholeFile(path, png);
}

bool TakeScreenshots(HWND window, HWND sheet, const std::wstring& directory) {
    static const char* const kName = "TakeScreenshots";
    bool saved = true;
    for (int page = 0; page < kToolPageCount; ++page) {
        ::SendMessageW(sheet, PSM_SETCURSEL, static_cast<WPARAM>(page), 0);
        // Waits until the newly selected page has done its first work and been painted before the
        // picture is taken.
        Settle(window);
        const std::wstring path = directory + L"\\" + kPictureNames[page];
        if (!SaveWindowPicture(window, path)) {
            printlog(LOG_ERROR, "[%s] Saving the picture '%s' failed.", kName,
                     NarrowText(path).c_str());
            saved = false;
        }
        // The label is printed even when the picture failed, one line per tab, and stdout is
        // flushed after the loop.
        std::printf("tab %d: %s\n", page, NarrowText(TabLabel(sheet, page)).c_str());
    }
    std::fflush(stdout);
    ::SendMessageW(sheet, PSM_SETCURSEL, 0, 0);

    // Must be set before the timer, since the callback reads it.
    gEntryPicture = EntryPicture{window, directory + L"\\windows-settings-add-exception.png"};
    ::SetTimer(window, 1, 500, &TakeEntryPicture);
    // Empty collections and no row: the dialog for a new entry.
    CAddIPDlg entry(ExceptionCollections{}, std::nullopt);
    entry.RunModal(window, IDD_ADDIP);
    if (!gEntryPicture.saved) {
        printlog(LOG_ERROR, "[%s] Saving the picture '%s' failed.", kName,
                 NarrowText(gEntryPicture.path).c_str());
        saved = false;
    }
    return saved;
}
