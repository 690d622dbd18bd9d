#pragma once
// A private utmp file, written as login programs write theirs (pututxline): a login's
// USER_PROCESS entry, later replaced in place by its DEAD_PROCESS entry.
#include <sys/types.h>

#include <string>

namespace testsupport {

class UtmpFile {
  public:
    // Creates the file, empty, if it does not exist.
    explicit UtmpFile(std::string path);

    bool Login(pid_t pid, const std::string& id, const std::string& line, const std::string& user);
    bool Logout(pid_t pid, const std::string& id, const std::string& line);
    // Empties the file, as a reboot does.
    bool Truncate();
    const std::string& path() const { return path_; }

  private:
    bool Put_(short type, pid_t pid, const std::string& id, const std::string& line,
              const std::string& user);

    std::string path_;
};

}  // namespace testsupport
