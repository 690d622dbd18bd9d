#pragma once
// The backend-service programs: configured paths held in upper case.
#include <mutex>
#include <string>
#include <vector>

class BackendList {
  public:
    static BackendList& instance();

    void clear();
    // Rebuilds the list from [Backend] of the file.
    void readFromIni(const std::u16string& iniFile);
    // True when the image path equals a listed program (ASCII letters compared without case).
    bool contains(const std::u16string& imagePath) const;
    std::vector<std::u16string> snapshot() const;

  private:
    mutable std::mutex lock_;
    std::vector<std::u16string> paths_;
};

// Only the ASCII letters a to z change.
std::u16string ToUpperAscii(std::u16string text);

void ReadBSAppListFromINI();
