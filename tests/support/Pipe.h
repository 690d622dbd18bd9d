#pragma once
// A child process whose stdin, stdout and stderr are held by the test: commands are written to
// it while it runs and its output is collected for checks.
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace testsupport {

class PipedProcess {
  public:
    PipedProcess() = default;
    ~PipedProcess();
    PipedProcess(const PipedProcess&) = delete;
    PipedProcess& operator=(const PipedProcess&) = delete;

    bool start(const std::string& program, const std::vector<std::string>& args = {});
    // Writes all of `text` to the child's stdin; false when the child no longer reads it.
    bool writeStdin(const std::string& text);
    // Ends the child's stdin.
    void closeStdin();

    // Collects output until stdout contains `text` or the time-out passes.
    bool waitForOutput(const std::string& text, std::chrono::milliseconds timeout);
    // Waits for the child to end, collecting the rest of its output: the status as from
    // waitpid, -1 on time-out (the child keeps running).
    int wait(std::chrono::milliseconds timeout);

    // Collects what the child has written so far, without waiting.
    void pump();

    const std::string& output() const { return out_; }
    const std::string& errorOutput() const { return err_; }
    pid_t pid() const { return pid_; }

  private:
    enum class Collected { Data, Timeout, Ended };
    // Reads what the child has written within `timeoutMs`; Ended once both streams ended.
    Collected collect(int timeoutMs);

    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    int stderr_ = -1;
    std::string out_;
    std::string err_;
};

}  // namespace testsupport
