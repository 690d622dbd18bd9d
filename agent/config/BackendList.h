#pragma once
// The backend-service programs: the configured paths, and the files they name (a process is a
// backend service when it runs one of those files, see ListedPrograms.h).
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "agent/resolve/ListedPrograms.h"

class BackendList {
  public:
    static BackendList& instance();

    explicit BackendList(ListedPrograms::Files& files = ListedPrograms::SystemFiles())
        : programs_("IsBackendServiceApp", files) {}

    void clear();
    // Rebuilds the list from [Backend] of the file.
    void readFromIni(const std::u16string& iniFile);
    // True when process `pid` runs the file of a listed program.
    bool runs(uint32_t pid);
    bool empty() const;
    // The listed paths as configured.
    std::vector<std::u16string> snapshot() const;

  private:
    mutable std::mutex lock_;
    std::vector<std::u16string> paths_;
    ListedPrograms programs_;
};

void ReadBSAppListFromINI();
