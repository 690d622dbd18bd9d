#pragma once
// The start of the dialog program that its front ends share, between their own first steps
// (the toolkit, the sockets) and the main dialog: the single-instance guard, the version text
// and the configuration path, the log, the crash handler. The object lives for the program's
// run; its end releases the logger, then the crash handler and the guard.
#include <memory>
#include <string>

#include "common/crash/CrashGuard.h"
#include "platform/NamedMutex.h"

class ToolStartup {
  public:
    // `programName` names the crash dumps; `mutexName` is the single-instance guard's name
    // (the tool's own, local to the logon session, unless a test gives another).
    explicit ToolStartup(std::u16string programName, std::u16string mutexName = DefaultMutexName());
    ~ToolStartup();
    ToolStartup(const ToolStartup&) = delete;
    ToolStartup& operator=(const ToolStartup&) = delete;

    static std::u16string DefaultMutexName();

    // Creates the guard: true when another instance of this logon session holds it (this one
    // then ends without a word). A guard that cannot be made is logged by Start and the tool
    // runs unguarded: usable, only not unique.
    bool AnotherInstanceRuns();
    // The version text, the configuration path, the log with the product version line, then
    // the crash handler. False (logged) when the crash handler cannot be installed: the
    // program ends.
    bool Start();

    const std::u16string& ModuleDirectory() const { return moduleDirectory_; }
    const std::u16string& VersionText() const { return versionText_; }
    const std::u16string& IniFile() const { return iniFile_; }

  private:
    std::u16string programName_;
    std::u16string mutexName_;
    platform::NamedMutex mutex_;
    bool guarded_ = false;
    std::u16string buildNumber_;
    CrashHandlerSettings crashSettings_{};
    std::unique_ptr<CProcessCrashGuard> crashGuard_;
    bool logging_ = false;
    std::u16string moduleDirectory_;
    std::u16string versionText_;
    std::u16string iniFile_;
};
