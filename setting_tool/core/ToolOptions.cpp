/*
 * Reads the command line into ToolOptions in a single pass. Each known option takes the following
 * argument as its value when one exists, even if that value is refused.
 */
#include "setting_tool/core/ToolOptions.h"

#include "common/log/Log.h"

namespace {

constexpr const char* kName = "ParseToolOptions";

// A page number: one decimal digit of an existing page.
bool ParsePage(const std::string& text, int& page) {
    // With three pages only "0", "1" and "2" pass. "3", "01" or empty text fail, and startPage
    // keeps its earlier value.
    if (text.size() != 1 || text[0] < '0' || text[0] >= '0' + kToolPageCount) {
        return false;
    }
    page = text[0] - '0';
    return true;
}

}  // namespace

ToolOptions ParseToolOptions(const std::vector<std::string>& arguments) {
    ToolOptions options;
    for (size_t i = 0; i < arguments.size(); ++i) {
        const std::string& option = arguments[i];
        const bool hasValue = i + 1 < arguments.size();
        if (option == "--page") {
            if (!hasValue || !ParsePage(arguments[i + 1], options.startPage)) {
                printlog(LOG_ERROR, "[%s] Option '--page' needs a page number from 0 to %d.", kName,
                         kToolPageCount - 1);
            }
            // Skipping the value even when it was bad keeps "--page x" from logging x a second
            // time as an unknown option.
            i += hasValue ? 1 : 0;
        } else if (option == "--screenshots") {
            if (!hasValue || arguments[i + 1].empty()) {
                printlog(LOG_ERROR, "[%s] Option '--screenshots' needs a directory.", kName);
            } else {
                options.screenshotDirectory = arguments[i + 1];
            }
            i += hasValue ? 1 : 0;
        } else {
            printlog(LOG_ERROR, "[%s] Unknown option '%s' ignored.", kName, option.c_str());
        }
    }
    return options;
}
