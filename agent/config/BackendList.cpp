/*
 * Keeps the configured backend-service program paths under one mutex and hands each new list to
 * the ListedPrograms member, which answers whether a process runs one of them. clear and
 * readFromIni replace the whole list and call SetPaths while still holding lock_, so the paths and
 * the matcher never disagree. runs asks programs_ directly without taking lock_.
 */
#include "agent/config/BackendList.h"

#include "agent/config/ConfigFile.h"
#include "common/log/Log.h"
#include "common/util/Utils.h"

BackendList& BackendList::instance() {
    static BackendList list;
    return list;
}

void BackendList::clear() {
    std::lock_guard<std::mutex> guard(lock_);
    paths_.clear();
    programs_.SetPaths(paths_);
}

void BackendList::readFromIni(const std::u16string& iniFile) {
    static const char* const kName = "ReadBSAppListFromINI";
    printlog(LOG_DEBUG, "[%s] DAZaver.ini path is '%s'.", kName, WideToNarrow(iniFile).c_str());
    std::lock_guard<std::mutex> guard(lock_);
    // Cleared first, so no entry of an earlier read survives a reread. An index with an empty
    // value is skipped: ProcessNum=3 with only Path0 and Path2 set yields two paths.
    paths_.clear();
    int count = ReadIniCount(iniFile, u"Backend", u"ProcessNum");
    for (int i = 0; i < count; ++i) {
        std::u16string path =
            ReadIniString(iniFile, u"Backend", IndexedKey(u"Path", i).c_str(), u"");
        if (path.empty()) {
            continue;
        }
        printlog(LOG_DEBUG, "[%s] Backend-Service Application '%s' found.", kName,
                 WideToNarrow(path).c_str());
        paths_.push_back(std::move(path));
    }
    programs_.SetPaths(paths_);
}

bool BackendList::runs(uint32_t pid) {
    return programs_.Runs(pid);
}

bool BackendList::empty() const {
    std::lock_guard<std::mutex> guard(lock_);
    return paths_.empty();
}

std::vector<std::u16string> BackendList::snapshot() const {
    std::lock_guard<std::mutex> guard(lock_);
    return paths_;
}

void ReadBSAppListFromINI() {
    BackendList::instance().readFromIni(GetIniFilePath());
}
