#include "agent/config/KestrixIp.h"

#include "agent/config/ConfigFile.h"
#include "common/log/Log.h"
#include "common/util/Utils.h"
#include "platform/Net.h"

uint32_t GetKestrixIpFromINI() {
    return GetKestrixIpFromINI(GetIniFilePath());
}

uint32_t GetKestrixIpFromINI(const std::u16string& iniFile) {
    static const char* const kName = "GetKestrixIpFromINI";
    printlog(LOG_DEBUG, "[%s] INI file is '%s'.", kName, WideToNarrow(iniFile).c_str());
    std::string ip = WideToNarrow(ReadIniString(iniFile, u"Device", u"KestrixIp", u"0.0.0.0"));
    printlog(LOG_DEBUG, "[%s] IP = '%s'.", kName, ip.c_str());
    return platform::InetAddr(ip.c_str());
}
