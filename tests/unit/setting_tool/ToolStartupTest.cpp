#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "common/util/Utils.h"
#include "setting_tool/core/ToolStartup.h"

namespace {

// A guard name of this test's own, so a settings tool running on the machine is not touched.
std::u16string TestMutexName() {
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    return NarrowToWide("KivSettingToolStartupTest." + std::to_string(now));
}

TEST(ToolStartup, OnlyTheFirstInstanceOfASessionRuns) {
    const std::u16string name = TestMutexName();
    {
        ToolStartup first(u"KivSettingTool", name);
        EXPECT_FALSE(first.AnotherInstanceRuns());
        {
            ToolStartup second(u"KivSettingTool", name);
            EXPECT_TRUE(second.AnotherInstanceRuns());
        }
        // The second start gave nothing up that the first holds.
        ToolStartup third(u"KivSettingTool", name);
        EXPECT_TRUE(third.AnotherInstanceRuns());
    }
    // The guard goes with the instance that held it.
    ToolStartup later(u"KivSettingTool", name);
    EXPECT_FALSE(later.AnotherInstanceRuns());
}

TEST(ToolStartup, TheSessionsGuardIsTheToolsName) {
    EXPECT_NE(ToolStartup::DefaultMutexName().find(u"5754F684-49B2-426b-A32E-645212442B92"),
              std::u16string::npos);
}

}  // namespace
