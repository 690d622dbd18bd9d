/*
 * Formats a file's four-part version as "a.b.c.d" text and fetches a description of the operating
 * system, both through the platform layer. Failure yields empty text or 0.
 */
#include "common/util/FileVersion.h"

#include <cstdio>

#include "common/log/Log.h"
#include "platform/Text.h"
#include "platform/VersionInfo.h"

std::u16string FileVersion::GetFileVersion(const std::u16string& path) {
    uint16_t parts[4];
    if (!platform::ReadFileVersion(path, parts)) {
        return {};
    }
    char text[32];
    // Each 16-bit part promotes to int for %d. Four parts of at most five digits, plus the dots,
    // need 24 bytes, which fits in 32.
    std::snprintf(text, sizeof text, "%d.%d.%d.%d", parts[0], parts[1], parts[2], parts[3]);
    return platform::FromUtf8(text);
}

int FileVersion::GetOSVersionString(std::u16string& description) {
    std::string text;
    if (!platform::GetOperatingSystemDescription(text)) {
        printlog(LOG_ERROR, "[%s] The version of the operating system is not supported.\n",
                 "FileVersion::GetOSVersionString");
        return 0;
    }
    description = platform::FromUtf8(text);
    return 1;
}
