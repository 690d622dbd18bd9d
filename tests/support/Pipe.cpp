/*
 * Runs a program with its three standard streams held by the test and gathers its output. start
 * makes a socket pair for stdin and pipes for stdout and stderr, all close-on-exec, and keeps the
 * parent's ends. collect is the only reader: it appends to out_ and err_ and closes each stream at
 * its end, and waitForOutput, wait and pump all drive it. wait resets pid_ once it reaps the
 * child; the destructor closes the descriptors and kills and reaps a child still recorded.
 */
#include "tests/support/Pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace testsupport {

namespace {

// Takes the descriptor by reference and sets it to -1, so a second close does nothing and collect
// sees the stream as ended.
void CloseFd(int& fd) {
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
}

}  // namespace

PipedProcess::~PipedProcess() {
    CloseFd(stdin_);
    CloseFd(stdout_);
    CloseFd(stderr_);
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

bool PipedProcess::start(const std::string& program, const std::vector<std::string>& args) {
    // stdin is a socket pair rather than a pipe: writes to it can pass MSG_NOSIGNAL, so a child
    // that has already ended cannot kill the test with SIGPIPE.
    int in[2];
    int out[2];
    int err[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0) {
        return false;
    }
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        return false;
    }
    if (pipe2(err, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        close(out[0]);
        close(out[1]);
        return false;
    }
    // The pointers are used only in the child right after fork, where program and args are still
    // intact.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
        // dup2 clears close-on-exec on the copies only.
        if (dup2(in[1], 0) < 0 || dup2(out[1], 1) < 0 || dup2(err[1], 2) < 0) {
            // 127 marks a failed redirect or execv to whoever waits for the child.
            _exit(127);
        }
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    // The child-side ends are closed in the parent so stdout and stderr reach end of file when the
    // child exits; this comes before the pid check so a failed fork leaves none open.
    close(in[1]);
    close(out[1]);
    close(err[1]);
    stdin_ = in[0];
    stdout_ = out[0];
    stderr_ = err[0];
    if (pid_ < 0) {
        CloseFd(stdin_);
        CloseFd(stdout_);
        CloseFd(stderr_);
        return false;
    }
    return true;
}

bool PipedProcess::writeStdin(const std::string& text) {
    size_t written = 0;
    while (written < text.size()) {
        // MSG_NOSIGNAL turns a send to a child that ended into an error and false; a partial send
        // carries on from where it stopped.
        ssize_t n = send(stdin_, text.data() + written, text.size() - written, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        written += static_cast<size_t>(n);
    }
    return true;
}

void PipedProcess::closeStdin() {
    CloseFd(stdin_);
}

void PipedProcess::pump() {
    // collect(0) polls without waiting, so this returns as soon as nothing is ready or both
    // streams ended.
    while (collect(0) == Collected::Data) {
    }
}

PipedProcess::Collected PipedProcess::collect(int timeoutMs) {
    // poll skips a negative descriptor, so one stream can end before the other.
    pollfd fds[2] = {{stdout_, POLLIN, 0}, {stderr_, POLLIN, 0}};
    if (stdout_ < 0 && stderr_ < 0) {
        return Collected::Ended;
    }
    int ready = poll(fds, 2, timeoutMs);
    if (ready <= 0) {
        return Collected::Timeout;
    }
    int* streams[2] = {&stdout_, &stderr_};
    std::string* sinks[2] = {&out_, &err_};
    for (int i = 0; i < 2; ++i) {
        // POLLHUP and POLLERR also lead to a read, where 0 bytes or an error then closes that
        // stream.
        if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
            continue;
        }
        char buffer[4096];
        ssize_t n = read(*streams[i], buffer, sizeof buffer);
        if (n > 0) {
            sinks[i]->append(buffer, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            CloseFd(*streams[i]);
        }
    }
    return Collected::Data;
}

bool PipedProcess::waitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // Checks out_ first, so text already collected returns true at once; when time runs out or
    // both streams end, one last search decides.
    while (out_.find(text) == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || collect(static_cast<int>(left.count())) == Collected::Ended) {
            return out_.find(text) != std::string::npos;
        }
    }
    return true;
}

int PipedProcess::wait(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        // WNOHANG keeps the loop draining output between checks, so a child blocked writing to a
        // full pipe can still finish.
        pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            pid_ = -1;
            // The child's output is complete once both streams report their end.
            while (collect(100) == Collected::Data) {
            }
            return status;
        }
        // done < 0 covers a pid that is not a child here; a time-out returns -1 with pid_ kept, so
        // the destructor still kills the child.
        if (done < 0 || std::chrono::steady_clock::now() > deadline) {
            return -1;
        }
        // After both streams end collect returns at once, so the 10 ms sleep keeps the loop from
        // spinning while the child runs on.
        if (collect(10) == Collected::Ended) {
            struct timespec pause {
                0, 10 * 1000 * 1000
            };
            nanosleep(&pause, nullptr);
        }
    }
}

}  // namespace testsupport
