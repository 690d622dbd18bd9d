/*
 * Loads destination exception rules from [Exception] into three sets: single hosts, address/mask
 * networks and first/last ranges. It then answers whether a destination falls in any of them. Each
 * reader builds its new set without the lock and swaps it in under lock_, so IsInvalidatedIP sees
 * each set whole, either old or new. Addresses stay in network byte order as InetAddr gives them;
 * only range bounds are turned into host order to be compared.
 */
#include "agent/config/WriteIni.h"

#include "agent/config/ConfigFile.h"
#include "common/log/Log.h"
#include "common/util/ByteOrder.h"
#include "common/util/Utils.h"
#include "platform/Net.h"

namespace {

constexpr const char* kReadIpRules = "WriteIni::ReadIpRules";
constexpr const char* kIsInvalidatedIP = "WriteIni::IsInvalidatedIP";

// `filter` is "host", "network" or "range".
void LogMatch(const char* filter, uint32_t address) {
    // Host order puts the first octet in the top byte, so the shifts print the address in its
    // usual dotted order.
    uint32_t host = NetToHost32(address);
    printlog(LOG_DEBUG, "[%s] dest ip '%d.%d.%d.%d' is in %s ip filter.", kIsInvalidatedIP,
             static_cast<int>(host >> 24), static_cast<int>((host >> 16) & 0xFF),
             static_cast<int>((host >> 8) & 0xFF), static_cast<int>(host & 0xFF), filter);
}

}  // namespace

WriteIni::WriteIni(std::u16string iniFile) : iniFile_(std::move(iniFile)) {}

WriteIni& WriteIni::instance() {
    static WriteIni rules(GetIniFilePath());
    return rules;
}

bool WriteIni::ReadIpRules() {
    readHosts_();
    readNetworks_();
    readRanges_();
    return true;
}

void WriteIni::readHosts_() {
    std::vector<uint32_t> hosts;
    int count = ReadIniCount(iniFile_, u"Exception", u"HostIpNum");
    for (int i = 0; i < count; ++i) {
        std::u16string value =
            ReadIniString(iniFile_, u"Exception", IndexedKey(u"HostIp", i).c_str(), u"");
        if (value.empty()) {
            continue;
        }
        std::string narrow = WideToNarrow(value);
        printlog(LOG_DEBUG, "[%s] Get host ip = %s", kReadIpRules, narrow.c_str());
        hosts.push_back(platform::InetAddr(narrow.c_str()));
    }
    std::lock_guard<std::mutex> guard(lock_);
    hosts_.swap(hosts);
}

std::map<uint32_t, uint32_t> WriteIni::readPairs_(const char16_t* countKey, const char16_t* stem,
                                                  bool ranges) {
    std::map<uint32_t, uint32_t> pairs;
    int count = ReadIniCount(iniFile_, u"Exception", countKey);
    for (int i = 0; i < count; ++i) {
        std::u16string key = IndexedKey(stem, i);
        std::u16string value = ReadIniString(iniFile_, u"Exception", key.c_str(), u"");
        if (value.empty()) {
            continue;
        }
        std::string narrow = WideToNarrow(value);
        size_t dash = narrow.find('-');
        if (dash == std::string::npos) {
            printlog(LOG_WARNING, "[%s] '%s' = '%s' has no '-' between its two addresses, skipped.",
                     kReadIpRules, WideToNarrow(key).c_str(), narrow.c_str());
            continue;
        }
        std::string first = narrow.substr(0, dash);
        std::string second = narrow.substr(dash + 1);
        if (ranges) {
            printlog(LOG_DEBUG, "[%s] Get Range IP<%s>, second Range ip<%s>.", kReadIpRules,
                     first.c_str(), second.c_str());
        } else {
            printlog(LOG_DEBUG, "[%s] Get network ip = '%s', network mask = '%s'.", kReadIpRules,
                     first.c_str(), second.c_str());
        }
        // Keyed by the first address, so a later entry with the same first address replaces the
        // earlier entry's second value.
        pairs[platform::InetAddr(first.c_str())] = platform::InetAddr(second.c_str());
    }
    return pairs;
}

void WriteIni::readNetworks_() {
    auto networks = readPairs_(u"NetworkIpNum", u"NetworkIp", false);
    std::lock_guard<std::mutex> guard(lock_);
    networks_.swap(networks);
}

void WriteIni::readRanges_() {
    auto ranges = readPairs_(u"RangeIpNum", u"RangeIp", true);
    std::lock_guard<std::mutex> guard(lock_);
    ranges_.swap(ranges);
}

bool WriteIni::IsInvalidatedIP(uint32_t address) {
    // Zero counts as exempt before any rule is consulted, and without taking the lock.
    if (address == 0) {
        return true;
    }
    std::lock_guard<std::mutex> guard(lock_);
    for (uint32_t host : hosts_) {
        if (host == address) {
            LogMatch("host", address);
            return true;
        }
    }
    for (const auto& [network, mask] : networks_) {
        if ((address & mask) == (network & mask)) {
            LogMatch("network", address);
            return true;
        }
    }
    uint32_t host = NetToHost32(address);
    for (const auto& [firstNet, lastNet] : ranges_) {
        uint32_t first = NetToHost32(firstNet);
        uint32_t last = NetToHost32(lastNet);
        uint32_t low = first <= last ? first : last;
        uint32_t high = first <= last ? last : first;
        if (low <= host && host <= high) {
            LogMatch("range", address);
            return true;
        }
    }
    return false;
}

bool IsIgnoredDestination(uint32_t address) {
    // Computed once, on the first call. The instance's sets stay empty until ReadIpRules runs on
    // it; before that, only 0 and loopback are ignored.
    static const uint32_t kLoopback = platform::InetAddr("127.0.0.1");
    return address == kLoopback || WriteIni::instance().IsInvalidatedIP(address);
}
