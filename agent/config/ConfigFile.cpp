/*
 * Locates DAZaver.ini beside the module and wraps the profile-file API into the string, count and
 * indexed-key readers that the configuration classes share.
 */
#include "agent/config/ConfigFile.h"

#include "common/log/Log.h"
#include "common/util/Utils.h"
#include "platform/Module.h"
#include "platform/ProfileFile.h"

std::u16string GetIniFilePath() {
    return platform::GetModuleDirectory() + u"DAZaver.ini";
}

std::u16string ReadIniString(const std::u16string& file, const char16_t* section,
                             const char16_t* key, const char16_t* deflt) {
    char16_t buffer[260] = {};
    uint32_t length =
        platform::GetPrivateProfileStringW(section, key, deflt, buffer, 260, file.c_str());
    // The string is built from the returned length rather than from a terminator. A value longer
    // than the 260-unit buffer comes back cut to what fits.
    return std::u16string(buffer, length);
}

std::u16string IndexedKey(const char16_t* stem, int index) {
    std::u16string key = stem;
    // std::to_string yields only ASCII digits and '-', so widening each char is exact. Stem
    // u"Path" with index 12 gives u"Path12".
    for (char c : std::to_string(index)) {
        key.push_back(static_cast<char16_t>(c));
    }
    return key;
}

int ReadIniCount(const std::u16string& file, const char16_t* section, const char16_t* key) {
    int count = static_cast<int>(platform::GetPrivateProfileIntW(section, key, 0, file.c_str()));
    // A negative value passes through unchanged; callers loop from 0 while below it, so they read
    // nothing.
    if (count > kMaxIndexedEntries) {
        printlog(LOG_WARNING, "[%s] '%s' = %d in section '%s' is too large, %d entries are read.",
                 "ReadIniCount", WideToNarrow(key).c_str(), count, WideToNarrow(section).c_str(),
                 kMaxIndexedEntries);
        count = kMaxIndexedEntries;
    }
    return count;
}
