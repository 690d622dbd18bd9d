#include "agent/config/KestrixIp.h"

#include "agent/config/ConfigFile.h"
#include "common/log/Log.h"
#include "common/util/LogText.h"
#include "common/util/Utils.h"
#include "platform/Net.h"

uint32_t GetKestrixIpFromINI() {
    return GetKestrixIpFromINI(GetIniFilePath());
}

uint32_t GetKestrixIpFromINI(const std::u16string& iniFile) {
    static const char* const kName = "GetKestrixIpFromINI";
    printlog(LOG_DEBUG, "[%s] INI file is '%s'.", kName, WideToNarrow(iniFile).c_str());
    std::string ip = WideToNarrow(ReadIniString(iniFile, u"Device", u"KestrixIp", u"0.0.0.0"));
    printlog(LOG_DEBUG, "[%s] IP = '%s'.", kName, LogText(ip).c_str());
    const uint32_t address = ip.empty() ? platform::kInaddrNone : platform::InetAddr(ip.c_str());
    if (address == platform::kInaddrNone) {
        // No box can have this address (it is also what inet_addr returns for anything that is
        // not an address): taking it literally would refuse every box.
        printlog(LOG_ERROR,
                 "[%s] KestrixIp '%s' is not a box address: it counts as not set (0.0.0.0).", kName,
                 LogText(ip).c_str());
        return 0;
    }
    return address;
}
