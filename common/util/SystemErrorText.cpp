/*
 * Puts the error code in brackets before the system's message for it, after trimming the message's
 * line ending.
 */
#include "common/util/SystemErrorText.h"

#include "platform/SystemError.h"

std::string GetSystemErrorText(uint32_t code) {
    std::string message = platform::SystemMessage(code);
    // Line feeds are trimmed first, then carriage returns, so a message ending in "\r\n" comes out
    // clean.
    while (!message.empty() && message.back() == '\n') {
        message.pop_back();
    }
    while (!message.empty() && message.back() == '\r') {
        message.pop_back();
    }
    return "[" + std::to_string(code) + "]" + message;
}

std::string GetLastErrorText() {
    return GetSystemErrorText(platform::GetLastError());
}
