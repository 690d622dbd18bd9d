#pragma once
// A DAZaver.ini in a temporary directory.
#include <string>

#include "platform/Text.h"
#include "tests/support/TempDir.h"

class SettingsFile {
  public:
    explicit SettingsFile(const std::string& content = {}) {
        if (!content.empty()) {
            testsupport::WriteFile(path(), content);
        }
    }
    std::string path() const { return dir_.file("DAZaver.ini"); }
    std::u16string widePath() const { return platform::FromUtf8(path()); }
    std::u16string directory() const { return platform::FromUtf8(dir_.path().string() + "/"); }
    std::string content() const { return testsupport::ReadFile(path()); }
    // A path the profile layer cannot write: its directory does not exist.
    std::u16string unwritablePath() const {
        return platform::FromUtf8(dir_.file("missing/DAZaver.ini"));
    }

  private:
    testsupport::TempDir dir_;
};
