#pragma once
// A temporary directory in memory (/dev/shm) when there is one: syncing costs nothing there, so
// tests can afford thousands of writes; locking and renaming work the same.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

namespace testsupport {

class MemoryTempDir {
  public:
    MemoryTempDir() {
        std::string pattern = "/dev/shm/kivtest-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            pattern = (std::filesystem::temp_directory_path() / "kivtest-XXXXXX").string();
            if (mkdtemp(pattern.data()) == nullptr) {
                ADD_FAILURE() << "mkdtemp failed";
            }
        }
        path_ = pattern;
    }
    ~MemoryTempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    MemoryTempDir(const MemoryTempDir&) = delete;
    MemoryTempDir& operator=(const MemoryTempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::string file(const std::string& name) const { return (path_ / name).string(); }

  private:
    std::filesystem::path path_;
};

}  // namespace testsupport
