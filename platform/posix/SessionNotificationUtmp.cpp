// Sessions from the utmp file. The file is a plain array of utmpx records, which the C library
// rewrites in place (pututxline); it is read here directly so that the C library's one
// process-wide utmp cursor stays free for others.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utmpx.h>

#include <cstring>
#include <string>

#include "platform/Log.h"
#include "platform/LoginSession.h"
#include "platform/Process.h"
#include "platform/posix/Descriptor.h"
#include "platform/posix/SessionNotificationSources.h"

namespace platform::sessions {

namespace {

constexpr uint32_t kLogWarning = 2;
constexpr size_t kRecordsPerRead = 64;

std::string Field(const char* field, size_t size) {
    return std::string(field, strnlen(field, size));
}

// A field for the log, control characters replaced so that no entry can forge a log line.
std::string Printable(const char* field, size_t size) {
    std::string text = Field(field, size);
    for (char& c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            c = '?';
        }
    }
    return text;
}

// One entry of the file: the C library finds a login's record again by its id (or its line),
// and a record of a new login in the same place carries a new process.
std::string EntryKey(const utmpx& record) {
    std::string key = Field(record.ut_id, sizeof record.ut_id);
    key.push_back('\0');
    key += Field(record.ut_line, sizeof record.ut_line);
    key.push_back('\0');
    key += std::to_string(record.ut_pid);
    return key;
}

class UtmpSource : public SessionSource {
  public:
    explicit UtmpSource(std::string path) : path_(std::move(path)) {
        const size_t slash = path_.rfind('/');
        directory_ = slash == std::string::npos ? "." : path_.substr(0, slash == 0 ? 1 : slash);
        name_ = slash == std::string::npos ? path_ : path_.substr(slash + 1);
    }

    const std::string& WatchDirectory() const override { return directory_; }
    bool IsRelevant(std::string_view name) const override { return name == name_; }
    bool IsReady() const override {
        struct stat status {};
        return ::stat(path_.c_str(), &status) == 0 && S_ISREG(status.st_mode);
    }

    bool Scan(const SessionSnapshot& known, SessionSnapshot& current) override {
        Descriptor file(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
        if (!file.valid()) {
            return false;
        }
        current.clear();
        utmpx records[kRecordsPerRead];
        size_t carried = 0;  // bytes of a record cut by the previous read
        size_t seen = 0;
        for (;;) {
            const ssize_t length = ::read(file.get(), reinterpret_cast<char*>(records) + carried,
                                          sizeof records - carried);
            if (length < 0 && errno == EINTR) {
                continue;
            }
            if (length < 0) {
                return false;
            }
            if (length == 0) {
                break;  // a cut record at the end is one being written: it comes next time
            }
            const size_t bytes = carried + static_cast<size_t>(length);
            const size_t whole = bytes / sizeof(utmpx);
            for (size_t i = 0; i < whole; ++i) {
                if (++seen > kMaxSessionEntries) {
                    Log(kLogWarning, "[%s] '%s' holds more than %zu entries; the rest is not read.",
                        "UtmpSource::Scan", path_.c_str(), kMaxSessionEntries);
                    return true;
                }
                Take_(records[i], known, current);
            }
            carried = bytes - whole * sizeof(utmpx);
            std::memmove(records, reinterpret_cast<char*>(records) + whole * sizeof(utmpx),
                         carried);
        }
        return true;
    }

  private:
    void Take_(const utmpx& record, const SessionSnapshot& known, SessionSnapshot& current) {
        if (record.ut_type != USER_PROCESS || record.ut_pid <= 0) {
            return;
        }
        std::string key = EntryKey(record);
        if (auto it = known.find(key); it != known.end()) {
            current.emplace(std::move(key), it->second);
            return;
        }
        if (current.find(key) != current.end()) {
            return;
        }
        // The session is that of the login's process, read while the process lives; it is
        // remembered with the entry for the logoff, when the process has gone.
        SessionEntry entry;
        uint32_t sessionId = kNoLoginSession;
        if (ProcessIdToSessionId(static_cast<uint32_t>(record.ut_pid), sessionId) &&
            sessionId != kNoLoginSession) {
            entry.hasSession = true;
            entry.sessionId = sessionId;
        } else {
            Log(kLogWarning,
                "[%s] the login on '%s' (process %d) has no session; it is not reported.",
                "UtmpSource::Scan", Printable(record.ut_line, sizeof record.ut_line).c_str(),
                static_cast<int>(record.ut_pid));
        }
        current.emplace(std::move(key), entry);
    }

    std::string path_;
    std::string directory_;
    std::string name_;
};

}  // namespace

std::unique_ptr<SessionSource> MakeUtmpSource(std::string path) {
    return std::make_unique<UtmpSource>(std::move(path));
}

}  // namespace platform::sessions
