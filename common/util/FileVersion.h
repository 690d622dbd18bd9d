#pragma once
#include <string>

class FileVersion {
  public:
    // "a.b.c.d" from the file's version note; empty when it has none.
    static std::u16string GetFileVersion(const std::u16string& path);
    // 1 with a description of the running operating system, or 0.
    static int GetOSVersionString(std::u16string& description);
};
