#pragma once
// The desktop the user works in.
#include <string>

namespace platform {

// Opens a file with the desktop's default handler for its type (ShellExecute with the "open"
// verb, in a normal window). Returns once the handler has been started, without waiting for
// it; false when it could not be started.
bool ShellOpenFile(const std::u16string& path);

}  // namespace platform
