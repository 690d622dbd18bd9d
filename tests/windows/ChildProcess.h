#pragma once
// A child program of the Windows tests, its standard output read through a pipe.
#include <cstdint>
#include <string>

namespace testsupport {

class ChildProcess {
  public:
    ChildProcess() = default;
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Starts `program` (a full path) with `arguments`, in `directory` when not empty.
    bool Start(const std::u16string& program, const std::u16string& arguments,
               const std::u16string& directory = {});
    uint32_t Pid() const { return pid_; }
    bool Running() const;
    // Waits up to `timeoutMs` for the end; the exit code, or -1 when it had to be killed.
    int Wait(uint32_t timeoutMs);
    // Everything it wrote to standard output (read once it ended).
    const std::string& Output() const { return output_; }

  private:
    void* process_ = nullptr;
    void* output_pipe_ = nullptr;
    uint32_t pid_ = 0;
    std::string output_;
};

// The path of a test program beside the running test binary.
std::u16string TestProgram(const std::u16string& name);

}  // namespace testsupport
