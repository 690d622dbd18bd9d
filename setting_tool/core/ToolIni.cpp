/*
 * Reads string values and counts of indexed entries from a profile file, and names the indexed
 * keys.
 */
#include "setting_tool/core/ToolIni.h"

#include "common/log/Log.h"
#include "common/util/Utils.h"
#include "common/util/WideString.h"
#include "platform/ProfileFile.h"

std::u16string ToolIni::ReadString(const std::u16string& file, const char16_t* section,
                                   const char16_t* key) {
    char16_t buffer[260] = {};
    const uint32_t length =
        platform::GetPrivateProfileStringW(section, key, u"", buffer, 260, file.c_str());
    // The string is built from the reported length, not up to the first null, so it holds exactly
    // the characters copied into the buffer.
    return std::u16string(buffer, length);
}

int ToolIni::ReadCount(const std::u16string& file, const char16_t* section, const char16_t* key) {
    const int32_t count = platform::GetProfileInt(file, section, key, 0);
    if (count > kMaxEntries) {
        printlog(LOG_WARNING, "[%s] '%s' = %d in section '%s' is too large, %d entries are read.",
                 "ToolIni::ReadCount", WideToNarrow(key).c_str(), count,
                 WideToNarrow(section).c_str(), kMaxEntries);
        return kMaxEntries;
    }
    // A negative count reads as no entries, while 70000 was already cut to 65536 above.
    return count < 0 ? 0 : count;
}

std::u16string ToolIni::IndexedKey(const char16_t* stem, int index) {
    return stem + ToWideDecimal(index);
}
