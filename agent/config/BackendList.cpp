#include "agent/config/BackendList.h"

#include "agent/config/ConfigFile.h"
#include "common/log/Log.h"
#include "common/util/Utils.h"

std::u16string ToUpperAscii(std::u16string text) {
    for (char16_t& c : text) {
        if (c >= u'a' && c <= u'z') {
            c = static_cast<char16_t>(c - u'a' + u'A');
        }
    }
    return text;
}

BackendList& BackendList::instance() {
    static BackendList list;
    return list;
}

void BackendList::clear() {
    std::lock_guard<std::mutex> guard(lock_);
    paths_.clear();
}

void BackendList::readFromIni(const std::u16string& iniFile) {
    static const char* const kName = "ReadBSAppListFromINI";
    printlog(LOG_DEBUG, "[%s] DAZaver.ini path is '%s'.", kName, WideToNarrow(iniFile).c_str());
    std::lock_guard<std::mutex> guard(lock_);
    paths_.clear();
    int count = ReadIniCount(iniFile, u"Backend", u"ProcessNum");
    for (int i = 0; i < count; ++i) {
        std::u16string path =
            ReadIniString(iniFile, u"Backend", IndexedKey(u"Path", i).c_str(), u"");
        if (path.empty()) {
            continue;
        }
        paths_.push_back(ToUpperAscii(path));
        printlog(LOG_DEBUG, "[%s] Backend-Service Application '%s' found.", kName,
                 WideToNarrow(path).c_str());
    }
}

bool BackendList::contains(const std::u16string& imagePath) const {
    std::u16string upper = ToUpperAscii(imagePath);
    std::lock_guard<std::mutex> guard(lock_);
    for (const std::u16string& path : paths_) {
        if (path == upper) {
            return true;
        }
    }
    return false;
}

std::vector<std::u16string> BackendList::snapshot() const {
    std::lock_guard<std::mutex> guard(lock_);
    return paths_;
}

void ReadBSAppListFromINI() {
    BackendList::instance().readFromIni(GetIniFilePath());
}
