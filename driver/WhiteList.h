#pragma once
// The programs the provider leaves alone: full paths listed in SysProc.ini in the system
// directory, section "Process", keys "ProcessNum" and Process0 .. Process(N-1).
#include <string>
#include <vector>

inline constexpr char16_t kWhiteListFileName[] = u"SysProc.ini";

// The non-empty entries of the file, in key order; empty when the file is missing.
std::vector<std::u16string> ReadWhiteList(const std::u16string& iniPath);

// The path of SysProc.ini in the system directory; empty when that cannot be had.
std::u16string WhiteListPath();

// True when `processPath` equals an entry, ignoring letter case.
bool IsWhiteListed(const std::u16string& processPath, const std::vector<std::u16string>& list);
