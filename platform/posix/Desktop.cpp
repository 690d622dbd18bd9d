#include "platform/Desktop.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <thread>

#include "platform/Text.h"

extern char** environ;

namespace platform {

bool ShellOpenFile(const std::u16string& path) {
    // xdg-open hands the file to the desktop's handler for its type and returns.
    std::string file = ToUtf8(path);
    char program[] = "xdg-open";
    char* argv[] = {program, file.data(), nullptr};
    pid_t pid = -1;
    int error = ::posix_spawnp(&pid, program, nullptr, nullptr, argv, environ);
    if (error != 0) {
        errno = error;
        return false;
    }
    // Reaped on the side, so the caller neither waits for the handler nor leaves a zombie.
    try {
        std::thread([pid] {
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (const std::system_error&) {
        // Without a thread the child is reaped when this process ends.
    }
    return true;
}

}  // namespace platform
