#pragma once
// Program start-up of logging: the threshold, "LOG" in the module directory and the module
// "file" writing there, with archiving of full files where the program wants it.
#include <cstdint>
#include <string>

struct LoggerSettings {
    int64_t level = 1;               // as read from the profile file, before clamping
    std::u16string moduleDirectory;  // the program's directory, with or without its separator
    std::u16string logFileName;      // u"KivAgent.log", u"KivSettingTool.log"
    uint32_t megabytes = 5;          // size limit of the log file
    bool keepBackup = true;          // a full file survives as "<name>.bak"
    bool archive = false;            // full files are compressed into the archive directory
    int32_t maxArchives = 30;        // [Debug] MaxGzipNum; below 1 means no archiving
    std::string archiveSubDirectory = "ts_logs";
};

inline constexpr uint32_t kMaxLogLevel = 5;

// The configured level as the threshold: read as unsigned, so negative values and anything
// from 5 up become 5.
uint32_t ClampLogLevel(int64_t configured);

// Gets the logger, sets its threshold, creates the log directory (failure ignored), adds the
// log file as "file" and, when asked, enables and configures archiving. True when the log
// file is open.
bool SetUpLogger(const LoggerSettings& settings);
