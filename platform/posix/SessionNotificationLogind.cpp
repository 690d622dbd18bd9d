// Sessions from systemd-logind's state files, read directly (no libsystemd). Logind writes
// each file under a temporary name and renames it into place, so a file that is there is whole.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "platform/Log.h"
#include "platform/LoginSession.h"
#include "platform/posix/AsciiText.h"
#include "platform/posix/Descriptor.h"
#include "platform/posix/SessionNotificationSources.h"

namespace platform::sessions {

namespace {

constexpr uint32_t kLogWarning = 2;
constexpr uint32_t kLogDebug = 4;
// A session file is a few hundred bytes; more is not read.
constexpr size_t kMaxSessionFileBytes = 64 * 1024;
constexpr size_t kMaxSessionNameLength = 64;

// Session names are letters and digits; the directory also holds the sessions' ".ref" pipes
// and logind's temporary files, which are no sessions.
bool IsSessionName(std::string_view name) {
    if (name.empty() || name.size() > kMaxSessionNameLength) {
        return false;
    }
    for (char c : name) {
        const bool alnum =
            (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!alnum) {
            return false;
        }
    }
    return true;
}

// Only the sessions of people logging in are logons: cron jobs, the user manager, greeters and
// lock screens get sessions of their own classes ("background", "manager", "greeter", ...).
bool IsUserClass(std::string_view sessionClass) {
    return sessionClass.empty() || sessionClass.substr(0, 4) == "user";
}

bool ParseSessionId(std::string_view text, uint32_t& value) {
    uint32_t number = 0;
    if (!ParseDecimalUint32(text, number) || number == 0 || number >= kNoLoginSession) {
        return false;
    }
    value = number;
    return true;
}

// The value of "KEY=" in a session file; empty when absent.
std::string_view Value(std::string_view text, std::string_view key) {
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        std::string_view line = text.substr(pos, end - pos);
        if (line.size() > key.size() && line.substr(0, key.size()) == key &&
            line[key.size()] == '=') {
            return line.substr(key.size() + 1);
        }
        pos = end + 1;
    }
    return {};
}

bool ReadSmallFile(const std::string& path, std::string& text) {
    Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!file.valid()) {
        return false;
    }
    struct stat status {};
    if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        errno = EINVAL;
        return false;
    }
    text.clear();
    char chunk[4096];
    while (text.size() < kMaxSessionFileBytes) {
        const ssize_t length = ::read(file.get(), chunk, sizeof chunk);
        if (length < 0 && errno == EINTR) {
            continue;
        }
        if (length < 0) {
            return false;
        }
        if (length == 0) {
            break;
        }
        text.append(chunk, static_cast<size_t>(length));
    }
    return true;
}

class LogindSource : public SessionSource {
  public:
    explicit LogindSource(std::string directory) : directory_(std::move(directory)) {}

    const std::string& WatchDirectory() const override { return directory_; }
    bool IsRelevant(std::string_view name) const override { return IsSessionName(name); }
    bool IsReady() const override {
        struct stat status {};
        return ::stat(directory_.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
    }

    bool Scan(const SessionSnapshot& known, SessionSnapshot& current) override {
        DIR* directory = ::opendir(directory_.c_str());
        if (directory == nullptr) {
            return false;
        }
        current.clear();
        for (;;) {
            errno = 0;
            const dirent* item = ::readdir(directory);
            if (item == nullptr) {
                break;
            }
            const std::string_view name = item->d_name;
            if (!IsSessionName(name)) {
                continue;
            }
            if (current.size() >= kMaxSessionEntries) {
                Log(kLogWarning, "[%s] '%s' holds more than %zu sessions; the rest is not read.",
                    "LogindSource::Scan", directory_.c_str(), kMaxSessionEntries);
                errno = 0;
                break;
            }
            std::string key(name);
            if (auto it = known.find(key); it != known.end()) {
                current.emplace(std::move(key), it->second);
                continue;
            }
            SessionEntry entry;
            if (!Read_(key, entry)) {
                continue;  // removed while the directory was read
            }
            current.emplace(std::move(key), entry);
        }
        const int error = errno;
        ::closedir(directory);
        if (error != 0) {
            errno = error;
            return false;
        }
        return true;
    }

  private:
    bool Read_(const std::string& name, SessionEntry& entry) const {
        std::string text;
        if (!ReadSmallFile(directory_ + "/" + name, text)) {
            return false;
        }
        const std::string_view sessionClass = Value(text, "CLASS");
        uint32_t sessionId = 0;
        if (!IsUserClass(sessionClass)) {
            Log(kLogDebug, "[%s] session '%s' of class '%.*s' is no logon.", "LogindSource::Scan",
                name.c_str(), static_cast<int>(std::min<size_t>(sessionClass.size(), 32)),
                sessionClass.data());
        } else if (!ParseSessionId(Value(text, "AUDIT"), sessionId)) {
            Log(kLogWarning, "[%s] session '%s' has no kernel session id; it is not reported.",
                "LogindSource::Scan", name.c_str());
        } else {
            entry.hasSession = true;
            entry.sessionId = sessionId;
        }
        return true;
    }

    std::string directory_;
};

}  // namespace

std::unique_ptr<SessionSource> MakeLogindSource(std::string directory) {
    return std::make_unique<LogindSource>(std::move(directory));
}

}  // namespace platform::sessions
