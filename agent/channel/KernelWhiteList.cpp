/*
 * Keeps the listed programs in step with the list file by checking its last-write time at most
 * every kCheckEveryMs, and both queries refresh first. A missing path or file counts as write time
 * -1, which empties the list.
 */
#include "agent/channel/KernelWhiteList.h"

#include "common/log/Log.h"
#include "common/provider/WhiteList.h"
#include "platform/FileSystem.h"
#include "platform/Text.h"
#include "platform/Time.h"

namespace {

constexpr int64_t kCheckEveryMs = 2000;

}  // namespace

void KernelWhiteList::RefreshIfDue_() {
    const int64_t now = platform::GetTickCount64();
    // checkedMs_ starts at -1, so the first query always reads the file.
    if (checkedMs_ >= 0 && now - checkedMs_ < kCheckEveryMs) {
        return;
    }
    checkedMs_ = now;
    const std::u16string path = WhiteListPath();
    int64_t created = 0;
    int64_t written = -1;
    if (path.empty() || !platform::GetFileTimes(platform::ToUtf8(path), created, written)) {
        written = -1;  // no file: no list
    }
    // An unchanged write time, including -1 for a file still missing, keeps the list as it is.
    if (written == fileTime_) {
        return;
    }
    fileTime_ = written;
    uint32_t listed = 0;
    programs_.SetPaths(written < 0 ? std::vector<std::u16string>() : ReadWhiteList(path, listed));
    active_ = !programs_.Empty();
    // listed is the entry count the file gives; this only logs that more were listed than are
    // kept.
    if (listed > kWhiteListMaxEntries) {
        printlog(LOG_WARNING, "[%s] ProcessNum '%u' in SysProc.ini is cut to %u entries.",
                 "KernelWhiteList", listed, kWhiteListMaxEntries);
    }
}

bool KernelWhiteList::Active() {
    RefreshIfDue_();
    return active_;
}

bool KernelWhiteList::Leaves(uint32_t pid) {
    RefreshIfDue_();
    return programs_.Runs(pid);
}
