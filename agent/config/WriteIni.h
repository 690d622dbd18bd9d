#pragma once
// The destination exception rules: hosts, networks and ranges that are never reported.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

class WriteIni {
  public:
    explicit WriteIni(std::u16string iniFile);
    // The process-wide instance on "DAZaver.ini" in the module directory.
    static WriteIni& instance();

    // Rebuilds the three rule sets from [Exception]; always true.
    bool ReadIpRules();
    // True when the destination (network byte order) is exempt.
    bool IsInvalidatedIP(uint32_t address);

  private:
    void readHosts_();
    void readNetworks_();
    void readRanges_();
    // Reads "<stem><i>" values "first-second"; values without '-' are skipped with a WARNING.
    std::map<uint32_t, uint32_t> readPairs_(const char16_t* countKey, const char16_t* stem,
                                            bool ranges);

    std::u16string iniFile_;
    std::mutex lock_;
    std::vector<uint32_t> hosts_;
    std::map<uint32_t, uint32_t> networks_;  // address -> mask
    std::map<uint32_t, uint32_t> ranges_;    // first -> last
};

// True for 127.0.0.1 and for every destination the exception rules exempt.
bool IsIgnoredDestination(uint32_t address);
