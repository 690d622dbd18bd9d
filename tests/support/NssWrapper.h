#pragma once
// A user database of the test's own through nss_wrapper: passwd and group files that only
// processes started with Environment() see (LD_PRELOAD must be set before a program starts, so
// the code under test runs in a child program).
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/TempDir.h"

namespace testsupport {

class NssWrapperFiles {
  public:
    NssWrapperFiles(const std::string& passwd, const std::string& group);

    // The variables a child needs, plus `extra` ("NAME=value").
    std::vector<std::string> Environment(const std::vector<std::string>& extra = {}) const;
    std::string PasswdPath() const { return dir_.file("passwd"); }
    std::string GroupPath() const { return dir_.file("group"); }

  private:
    TempDir dir_;
};

// Whether libnss_wrapper.so is installed.
bool NssWrapperAvailable();

struct ProgramRun {
    int status = -1;  // as from waitpid; -1 when the program could not run or did not end
    std::string output;
};

// Runs a program with the calling process's environment changed by `environment`
// ("NAME=value" entries replace or add variables), collecting its standard output.
ProgramRun RunProgram(const std::string& program, const std::vector<std::string>& args,
                      const std::vector<std::string>& environment,
                      std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace testsupport
