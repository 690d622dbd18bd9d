/*
 * Asks the platform for the process's image file name; success means a non-empty path, and `path`
 * is cleared first so failure leaves it empty.
 */
#include "agent/resolve/ProcessPath.h"

#include <utility>

#include "platform/Process.h"

namespace process {

bool GetProcessFullPath(uint32_t pid, std::u16string& path) {
    path.clear();
    std::u16string image;
    if (platform::GetProcessImageFileName(pid, image)) {
        path = std::move(image);
    }
    return !path.empty();
}

}  // namespace process
