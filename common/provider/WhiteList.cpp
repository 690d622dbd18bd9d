/*
 * Reads the white list of process paths from the "Process" section of an ini file, builds that
 * file's path in the Windows directory, and checks a process path against the list without regard
 * to case.
 */
#include "common/provider/WhiteList.h"

#include <string>

#include "common/util/WideString.h"
#include "platform/ProfileFile.h"
#include "platform/SystemDirectory.h"

namespace {

constexpr char16_t kSection[] = u"Process";
constexpr char16_t kCountKey[] = u"ProcessNum";
constexpr uint32_t kMaxPathUnits = 260;

}  // namespace

std::vector<std::u16string> ReadWhiteList(const std::u16string& iniPath, uint32_t& listed) {
    std::vector<std::u16string> list;
    uint32_t count = platform::GetPrivateProfileIntW(kSection, kCountKey, 0, iniPath.c_str());
    // `listed` reports the configured count, with a value negative as signed turned into 0.
    // Entries past kWhiteListMaxEntries are never read.
    listed = static_cast<int32_t>(count) < 0 ? 0 : count;
    count = listed > kWhiteListMaxEntries ? kWhiteListMaxEntries : listed;
    for (uint32_t i = 0; i < count; ++i) {
        // The key is "Process" followed by ToWideDecimal(i), starting at index 0.
        const std::u16string key = kSection + ToWideDecimal(i);
        char16_t value[kMaxPathUnits] = {};
        // Missing or empty values are skipped, so the list can be shorter than the count. A value
        // is cut to 259 units and its terminator.
        if (platform::GetPrivateProfileStringW(kSection, key.c_str(), u"", value, kMaxPathUnits,
                                               iniPath.c_str()) > 0) {
            list.emplace_back(value);
        }
    }
    return list;
}

std::u16string WhiteListPath() {
    char16_t directory[kMaxPathUnits] = {};
    const uint32_t length = platform::GetWindowsDirectoryW(directory, kMaxPathUnits);
    // A length of 0 is a failure, and 260 or more means the buffer was too small. Both give an
    // empty path.
    if (length == 0 || length >= kMaxPathUnits) {
        return {};
    }
    return std::u16string(directory, length) + u"/" + kWhiteListFileName;
}

bool IsWhiteListed(const std::u16string& processPath, const std::vector<std::u16string>& list) {
    for (const std::u16string& entry : list) {
        if (EqualsIgnoreCase(processPath, entry)) {
            return true;
        }
    }
    return false;
}
