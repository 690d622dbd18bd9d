#pragma once
// Programs named by a list of paths (the white list, the backend-service list), recognised by
// the file a process runs rather than the path it shows. The path a process shows is the one of
// its own view of the file system: on Linux any user may bind her own program over a listed path
// in a mount namespace of her own. So a listed path is looked up where the agent sees it, and a
// process runs a listed program when it runs that very file (same volume and file index). A
// process that shows a listed path but runs another file is not the listed program; the log
// says so once per process, at most kWarningsPerMinute lines a minute; a listed path that names
// no file the agent can see is logged once while it lasts.
//
// The listed files' identities are taken again every kRefreshMs, so a listed program replaced
// (installed anew) is recognised in its new file within that time; processes still running the
// replaced file are no longer taken for the listed program.
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "common/log/LineBudget.h"
#include "platform/FileIdentity.h"

class ListedPrograms {
  public:
    static constexpr int64_t kRefreshMs = 2000;
    static constexpr uint32_t kWarningsPerMinute = 10;
    static constexpr int64_t kWarningWindowMs = 60000;

    // The facts the check takes from the system; tests pass a fake.
    class Files {
      public:
        virtual ~Files() = default;
        virtual bool PathIdentity(const std::u16string& path, platform::FileIdentity& id) = 0;
        virtual bool ProcessImageIdentity(uint32_t pid, platform::FileIdentity& id) = 0;
        virtual bool ProcessImagePath(uint32_t pid, std::u16string& path) = 0;
        virtual int64_t NowMs() = 0;
    };
    // The platform layer's answers.
    static Files& SystemFiles();

    // `logName` names the list in log lines ("[logName] ...").
    explicit ListedPrograms(const char* logName, Files& files = SystemFiles());

    // Replaces the list; the files are looked up at the next check.
    void SetPaths(const std::vector<std::u16string>& paths);
    bool Empty() const;
    // True when process `pid` runs the file of a listed path. An unknown process, or one whose
    // program may not be looked at, runs none.
    bool Runs(uint32_t pid);

  private:
    struct Entry {
        std::u16string path;
        platform::FileIdentity identity;
        bool found = false;  // the path names a file the agent can see
        bool looked = false;
    };
    void RefreshIfDue_(int64_t now);
    void WarnOtherFile_(uint32_t pid, const std::u16string& shown, int64_t now);

    const char* const logName_;
    Files& files_;
    mutable std::mutex lock_;
    std::vector<Entry> entries_;
    int64_t refreshedMs_ = -1;
    // Processes already warned about (the latest ones), and the lines of the current minute.
    std::vector<uint32_t> warnedPids_;
    size_t nextWarned_ = 0;
    LineBudget budget_{kWarningsPerMinute, kWarningWindowMs};
};
