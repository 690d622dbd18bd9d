#pragma once
// The programs the provider leaves alone (the library form in each program, the agent for the
// kernel form): full paths listed in SysProc.ini in the system
// directory, section "Process", keys "ProcessNum" and Process0 .. Process(N-1).
#include <cstdint>
#include <string>
#include <vector>

inline constexpr char16_t kWhiteListFileName[] = u"SysProc.ini";

// Entries read at most (each is one profile read: a damaged count must not stall a start-up).
inline constexpr uint32_t kWhiteListMaxEntries = 1024;

// The non-empty entries of the file, in key order; empty when the file is missing. `listed`
// receives the count the file gives (more than kWhiteListMaxEntries: the list was cut).
std::vector<std::u16string> ReadWhiteList(const std::u16string& iniPath, uint32_t& listed);

// The path of SysProc.ini in the system directory; empty when that cannot be had.
std::u16string WhiteListPath();

// True when `processPath` equals an entry, ignoring letter case.
bool IsWhiteListed(const std::u16string& processPath, const std::vector<std::u16string>& list);
