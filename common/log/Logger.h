#pragma once
// The process-wide logger: a threshold and the output modules every line goes to. Every
// operation takes one process-wide re-entrant lock; a line is formatted and written whole
// under it, so lines never interleave and a rotation never runs twice at once.
#include <cstdarg>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "common/log/LogModule.h"

class CArchiveLogFilesRotation;

class Logger {
  public:
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    // Creates the logger on first use: no modules, threshold 0 (nothing is written).
    static Logger& getInstance();
    // Destroys the logger and its modules (closing their files); a later use starts afresh.
    static void releaseInstance();

    // Takes ownership; an empty name is ignored, an existing module of that name replaced.
    void addModule(const std::string& name, std::unique_ptr<LogModule> module);
    LogModule* getModule(const std::string& name);

    // Lines of level 1..threshold are written; 0 writes nothing. Unchecked: callers clamp.
    void setLevel(uint32_t level);
    uint32_t getLevel();

    // Archive flag and rotation of the module "file"; without one, enableFileArchive does
    // nothing and getFileRotation gives a process-wide spare so set-up needs no checks.
    void enableFileArchive(bool enable);
    CArchiveLogFilesRotation& getFileRotation();

    // Builds one line and hands it to every module in name order; nothing without modules.
    void writelogtofile(uint32_t level, const char* format, va_list args)
        __attribute__((format(printf, 3, 0)));

    // The entry behind printlog: writes the line when the current logger's threshold allows.
    static void log(uint32_t level, const char* format, va_list args)
        __attribute__((format(printf, 2, 0)));
    // Whether a line of `level` passes the current threshold; no lock taken.
    static bool isEnabled(uint32_t level);

    virtual ~Logger();

  private:
    Logger() = default;
    size_t formatTimeStamp_(char* out);

    std::map<std::string, std::unique_ptr<LogModule>> modules_;
    uint32_t level_ = 0;
    // "YYYY-MM-DDTHH:MM:SSZ" of cachedSecond_: formatted once per second.
    int64_t cachedSecond_ = -1;
    char cachedTime_[32] = {};
    size_t cachedTimeLength_ = 0;
};
