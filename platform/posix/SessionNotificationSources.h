#pragma once
// The two places the sessions of a Linux host are recorded: systemd-logind's session files and
// the utmp file. Each is read whole into a snapshot; the watcher compares snapshots.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/SessionNotification.h"

namespace platform::sessions {

// One recorded session. Entries without a kernel session id (a logind session of another
// class, a utmp entry whose process had already ended) are remembered but never reported.
struct SessionEntry {
    bool hasSession = false;
    uint32_t sessionId = 0;
};

// By the source's own key for the entry.
using SessionSnapshot = std::map<std::string, SessionEntry>;

// A snapshot holds at most this many entries; the rest of a larger source is not read.
inline constexpr size_t kMaxSessionEntries = 65536;

class SessionSource {
  public:
    virtual ~SessionSource() = default;

    // The directory to watch and whether an event for `name` in it can change the sessions.
    virtual const std::string& WatchDirectory() const = 0;
    virtual bool IsRelevant(std::string_view name) const = 0;
    // True once the source exists.
    virtual bool IsReady() const = 0;
    // Reads the sessions now recorded into `current`. Entries already in `known` are copied
    // from there, so an ended process does not change what was learnt about its session.
    // False with errno set when the source cannot be read; nothing is to be concluded then.
    virtual bool Scan(const SessionSnapshot& known, SessionSnapshot& current) = 0;
};

// Logind's session directory ("/run/systemd/sessions"): one file per session, named by the
// session, holding "AUDIT=" (the kernel session id) and "CLASS=".
std::unique_ptr<SessionSource> MakeLogindSource(std::string directory);
// The utmp file: a USER_PROCESS entry is a session of the kernel session of its process.
std::unique_ptr<SessionSource> MakeUtmpSource(std::string path);
// Logind's when systemd runs the host, utmp otherwise; paths through HostPath.
std::unique_ptr<SessionSource> ChooseSessionSource();

// The notifications that lead from `before` to `after`, by session: a logoff for a session none
// of whose entries is left, a logon for a session that had none; logoffs first, then logons,
// each in the key order of the session's first entry.
void CompareSnapshots(const SessionSnapshot& before, const SessionSnapshot& after,
                      std::vector<SessionChange>& changes);

}  // namespace platform::sessions
