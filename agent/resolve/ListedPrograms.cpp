#include "agent/resolve/ListedPrograms.h"

#include <algorithm>

#include "common/log/Log.h"
#include "common/util/LogText.h"
#include "common/util/Utils.h"
#include "common/util/WideString.h"
#include "platform/Process.h"
#include "platform/Time.h"

namespace {

constexpr size_t kWarnedPidsKept = 64;

class PlatformFiles : public ListedPrograms::Files {
  public:
    bool PathIdentity(const std::u16string& path, platform::FileIdentity& id) override {
        return platform::GetFileIdentity(path, id);
    }
    bool ProcessImageIdentity(uint32_t pid, platform::FileIdentity& id) override {
        return platform::GetProcessImageFileIdentity(pid, id);
    }
    bool ProcessImagePath(uint32_t pid, std::u16string& path) override {
        return platform::GetProcessImageFileName(pid, path);
    }
    int64_t NowMs() override { return platform::GetTickCount64(); }
};

}  // namespace

ListedPrograms::Files& ListedPrograms::SystemFiles() {
    static PlatformFiles files;
    return files;
}

ListedPrograms::ListedPrograms(const char* logName, Files& files)
    : logName_(logName), files_(files) {}

void ListedPrograms::SetPaths(const std::vector<std::u16string>& paths) {
    std::vector<Entry> entries;
    entries.reserve(paths.size());
    for (const std::u16string& path : paths) {
        entries.push_back(Entry{path, {}, false, false});
    }
    std::lock_guard<std::mutex> guard(lock_);
    entries_ = std::move(entries);
    refreshedMs_ = -1;
}

bool ListedPrograms::Empty() const {
    std::lock_guard<std::mutex> guard(lock_);
    return entries_.empty();
}

void ListedPrograms::RefreshIfDue_(int64_t now) {
    if (refreshedMs_ >= 0 && now - refreshedMs_ < kRefreshMs) {
        return;
    }
    refreshedMs_ = now;
    for (Entry& entry : entries_) {
        const bool wasMissing = entry.looked && !entry.found;
        entry.found = files_.PathIdentity(entry.path, entry.identity);
        entry.looked = true;
        // Said once while it lasts: the agent's view may lack the file (the service's own
        // /tmp and no /home), or the list names a program that is not installed.
        if (!entry.found && !wasMissing) {
            printlog(LOG_WARNING,
                     "[%s] listed path '%s' names no file the agent can see: no process is taken "
                     "for that program.",
                     logName_, LogText(WideToNarrow(entry.path)).c_str());
        }
    }
}

bool ListedPrograms::Runs(uint32_t pid) {
    if (pid == 0 || Empty()) {
        return false;
    }
    platform::FileIdentity running;
    if (!files_.ProcessImageIdentity(pid, running)) {
        return false;
    }
    const int64_t now = files_.NowMs();
    {
        std::lock_guard<std::mutex> guard(lock_);
        RefreshIfDue_(now);
        if (entries_.empty()) {
            return false;
        }
        for (const Entry& entry : entries_) {
            if (entry.found && entry.identity == running) {
                return true;
            }
        }
    }
    // Not a listed file: when the process shows a listed path, that path was bound over or the
    // listed file replaced. Paths compare as the lists always compared them, without case.
    std::u16string shown;
    if (!files_.ProcessImagePath(pid, shown) || shown.empty()) {
        return false;
    }
    std::lock_guard<std::mutex> guard(lock_);
    const bool showsListed = std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) {
        return EqualsIgnoreCase(shown, e.path);
    });
    if (showsListed) {
        WarnOtherFile_(pid, shown, now);
    }
    return false;
}

void ListedPrograms::WarnOtherFile_(uint32_t pid, const std::u16string& shown, int64_t now) {
    if (std::find(warnedPids_.begin(), warnedPids_.end(), pid) != warnedPids_.end()) {
        return;
    }
    if (warnedPids_.size() < kWarnedPidsKept) {
        warnedPids_.push_back(pid);
    } else {
        warnedPids_[nextWarned_] = pid;
        nextWarned_ = (nextWarned_ + 1) % kWarnedPidsKept;
    }
    // Any user can start such processes as fast as she likes: a few lines a minute, then one
    // line with the count.
    uint32_t heldBack = 0;
    const bool write = budget_.Take(now, heldBack);
    if (heldBack > 0) {
        printlog(LOG_WARNING,
                 "[%s] '%u' more processes showed a listed path while running another file.",
                 logName_, heldBack);
    }
    if (!write) {
        return;
    }
    printlog(LOG_WARNING,
             "[%s] PID '%d' shows the listed path '%s' but runs another file: it is not taken "
             "for the listed program.",
             logName_, static_cast<int>(pid), LogText(WideToNarrow(shown)).c_str());
}
