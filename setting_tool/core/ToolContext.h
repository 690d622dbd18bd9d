#pragma once
// Process-wide facts of the settings tool, set once at start and read by every page.
#include <string>

// The single-instance mutex; made local to the logon session when it is created.
inline constexpr const char16_t* kSettingToolMutexName = u"5754F684-49B2-426b-A32E-645212442B92";

// The main window carries this property with this value while it exists; a second start of the
// program finds the running one by it.
inline constexpr const char* kSettingToolWindowProperty = "KIV_SETTING_TOOL_PROP_NAME";
inline constexpr int kSettingToolWindowPropertyValue = 100;

// "DAZaver.ini" in the module directory.
std::u16string GetConfigPath();
// "Version: " + the running program's file version + ", Build " + the build number.
std::u16string BuildVersionText();

// The tool's logger: "LOG" in the module directory, [Logger] KivSetTool as the threshold,
// `logFileName` there with a 5 MB limit and the ".bak" backup, no archiving. True when the
// log file is open.
bool SetUpToolLogger(const std::u16string& moduleDirectory, const std::u16string& logFileName);

// The dialog program's log: SetUpToolLogger on "KivSettingTool.log", then the product version
// line every run writes whatever the level.
bool StartToolLog(const std::u16string& moduleDirectory, const std::u16string& versionText);
