#include "agent/net/LineReceiver.h"

#include <string_view>
#include <utility>

#include "common/log/Log.h"
#include "common/util/LogText.h"
#include "common/util/SystemErrorText.h"

namespace {

constexpr const char* kName = "ZQ_recv";
constexpr int kReceiveSize = 1024;
// Received text ends at its first zero byte, so no real partial command holds one: a lone
// zero byte marks "inside an oversized line, skip to its line feed".
const std::string kSkippingLine(1, '\0');
// Received text in the log: enough to recognise a message, never a whole flood.
constexpr size_t kLoggedTextLength = 160;

void LogDropped(size_t length) {
    printlog(LOG_ERROR, "[%s] command of more than '%d' bytes dropped ('%zu' bytes so far).", kName,
             static_cast<int>(kMaxCommandLength), length);
}

}  // namespace

bool ZQ_recv(platform::SOCKET s, std::vector<std::string>& commands, std::string& partial) {
    commands.clear();
    std::string carried = std::move(partial);
    partial.clear();
    if (s == platform::INVALID_SOCKET) {
        return false;
    }

    char buffer[kReceiveSize + 1] = {};
    const int received = platform::recv(s, buffer, kReceiveSize, 0);
    const uint32_t error = platform::WSAGetLastError();
    bool skipping = carried == kSkippingLine;
    // The rest of an oversized line is not worth a line per read.
    if (!skipping && LogEnabled(LOG_DEBUG)) {
        printlog(LOG_DEBUG,
                 "[%s] read data with 1K buffer, and received '%d' bytes. Buffer is '%s'.", kName,
                 received, LogLine(buffer, kLoggedTextLength).c_str());
    }
    if (received <= 0) {
        if (received < 0) {
            printlog(LOG_ERROR, "[%s] recv error! reason: '%s'.", kName,
                     GetSystemErrorText(error).c_str());
        }
        return false;
    }
    buffer[received] = '\0';

    const std::string_view text(buffer);  // up to the first zero byte
    if (skipping) {
        carried.clear();
    }
    size_t start = 0;
    for (size_t lineFeed = text.find('\n'); lineFeed != std::string_view::npos;
         start = lineFeed + 1, lineFeed = text.find('\n', start)) {
        if (skipping) {  // this line feed ends the oversized line
            skipping = false;
            continue;
        }
        std::string command = std::exchange(carried, std::string());
        command.append(text.substr(start, lineFeed - start));
        if (command.size() > kMaxCommandLength) {
            LogDropped(command.size());
            continue;
        }
        commands.push_back(std::move(command));
    }

    if (skipping) {
        partial = kSkippingLine;
        return true;
    }
    carried.append(text.substr(start));
    if (carried.size() > kMaxCommandLength) {
        LogDropped(carried.size());
        partial = kSkippingLine;
        return true;
    }
    if (!carried.empty()) {
        partial = std::move(carried);
        printlog(LOG_ERROR, "Partial command is '%zu' bytes long so far.", partial.size());
    }
    return true;
}
