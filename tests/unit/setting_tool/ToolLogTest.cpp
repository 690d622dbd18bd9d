/*
 * These tests check that StartToolLog(directory, version) creates LOG/KivSettingTool.log under the
 * settings directory. The log's level is taken from [Logger] KivSetTool, and at level 1 the
 * product version line is written. The Logger singleton is released before and after each test,
 * and again before the file is read.
 */
#include <gtest/gtest.h>

#include <string>

#include "SettingsFiles.h"
#include "common/log/Logger.h"
#include "platform/FileSystem.h"
#include "platform/Text.h"
#include "setting_tool/core/ToolContext.h"

namespace {

class ToolLogTest : public ::testing::Test {
  protected:
    // Each test starts with no Logger instance left by an earlier one.
    void SetUp() override { Logger::releaseInstance(); }
    void TearDown() override { Logger::releaseInstance(); }

    std::string LogPath(const SettingsFile& file) const {
        return platform::ToUtf8(file.directory()) + "LOG/KivSettingTool.log";
    }
};

TEST_F(ToolLogTest, EveryRunLogsTheProductVersion) {
    SettingsFile file("[Logger]\nKivSetTool=1\n");
    ASSERT_TRUE(StartToolLog(file.directory(), u"Version: 1.2.3.4, Build 77"));
    Logger::releaseInstance();
    EXPECT_NE(testsupport::ReadFile(LogPath(file))
                  .find("[CKivSettingToolApp::InitInstance][Always log] Product version is "
                        "'Version: 1.2.3.4, Build 77'."),
              std::string::npos);
}

TEST_F(ToolLogTest, LevelZeroOpensAnEmptyLogFile) {
    SettingsFile file("[Logger]\nKivSetTool=0\n");
    ASSERT_TRUE(StartToolLog(file.directory(), u"Version: 1.2.3.4, Build 77"));
    Logger::releaseInstance();
    ASSERT_NE(platform::GetFileAttributes(LogPath(file)), platform::kInvalidFileAttributes);
    // At level 0 the file exists but stays empty: not even the version line is written.
    EXPECT_EQ(testsupport::ReadFile(LogPath(file)), "");
}

}  // namespace
