/*
 * Shows a page's message in an OK-only message box, with its title and the icon flag mapped from
 * its `MessageIcon`.
 */
#include "setting_tool/win32/MessageBoxes.h"

namespace {

UINT BoxIcon(MessageIcon icon) {
    switch (icon) {
        case MessageIcon::Information:
            return MB_ICONINFORMATION;
        case MessageIcon::Exclamation:
            return MB_ICONEXCLAMATION;
        case MessageIcon::Stop:
            return MB_ICONSTOP;
        case MessageIcon::None:
            break;
    }
    // `None`, and any value not listed, gives no icon flag.
    return 0;
}

}  // namespace

void ShowUserMessage(HWND owner, const UserMessage& message) {
    ::MessageBoxW(owner, WideText(message.text).c_str(), WideText(message.title).c_str(),
                  MB_OK | BoxIcon(message.icon));
}
