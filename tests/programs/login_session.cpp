// A login as a login program makes one, for demonstrations and tests on hosts without a
// display manager: runs PROGRAM in a new kernel login session (audit session) as the account
// UID with the groups GID[,GID...] (the first is the primary group), and records the login in
// the utmp file UTMP as USER_PROCESS under USER; when PROGRAM ends, the entry becomes
// DEAD_PROCESS (the logoff).
//   login_session UTMP UID GID[,GID...] USER -- PROGRAM [ARGS...]
// With UTMP "-", PROGRAM runs as the account outside any login session (its login uid unset,
// as for processes of a service manager or cron) and nothing is recorded.
// Needs root. Exit code: PROGRAM's, or 2 on bad arguments, 1 when the login failed.
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/UtmpFile.h"

namespace {

std::vector<gid_t> ParseGroups(const char* text) {
    std::vector<gid_t> groups;
    for (const char* at = text; *at != '\0';) {
        char* end = nullptr;
        groups.push_back(static_cast<gid_t>(std::strtoul(at, &end, 10)));
        at = *end == ',' ? end + 1 : end;
        if (end == at && *at != '\0') {
            break;
        }
    }
    return groups;
}

// In the child: a new login session for `uid` (none at all when `outside`), then that
// account's identity.
bool BecomeUser(uid_t uid, const std::vector<gid_t>& groups, bool outside) {
    // Writing the unset value leaves the process without a session, whatever it had.
    const unsigned loginUid = outside ? 4294967295u : static_cast<unsigned>(uid);
    FILE* loginuid = std::fopen("/proc/self/loginuid", "w");
    if (loginuid == nullptr || std::fprintf(loginuid, "%u", loginUid) < 0 ||
        std::fclose(loginuid) != 0) {
        std::perror("login_session: /proc/self/loginuid");
        return false;
    }
    if (setgroups(groups.size(), groups.data()) != 0 || setgid(groups.front()) != 0 ||
        setuid(uid) != 0) {
        std::perror("login_session: becoming the user");
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 7 || std::strcmp(argv[5], "--") != 0) {
        std::fprintf(stderr,
                     "usage: login_session UTMP UID GID[,GID...] USER -- PROGRAM [ARGS...]\n");
        return 2;
    }
    const uid_t uid = static_cast<uid_t>(std::strtoul(argv[2], nullptr, 10));
    const std::vector<gid_t> groups = ParseGroups(argv[3]);
    if (groups.empty()) {
        return 2;
    }
    const bool outside = std::strcmp(argv[1], "-") == 0;
    std::optional<testsupport::UtmpFile> utmp;
    if (!outside) {
        utmp.emplace(argv[1]);
    }
    int ready[2];
    if (pipe(ready) != 0) {
        return 1;
    }
    const pid_t child = fork();
    if (child < 0) {
        return 1;
    }
    if (child == 0) {
        close(ready[0]);
        if (!BecomeUser(uid, groups, outside)) {
            _exit(1);
        }
        close(ready[1]);  // the session exists: the login can be recorded
        execvp(argv[6], argv + 6);
        std::perror("login_session: exec");
        _exit(127);
    }
    close(ready[1]);
    char byte;
    const bool started = read(ready[0], &byte, 1) == 0;  // closed on exec, or by a failed child
    close(ready[0]);
    const std::string id = std::to_string(child % 10000);
    const std::string line = "pts/kiv" + id;
    if (started && !outside) {
        utmp->Login(child, id, line, argv[4]);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
    }
    if (started && !outside) {
        utmp->Logout(child, id, line);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
