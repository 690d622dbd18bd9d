// Real crashes: crash_child is copied into a temporary directory, fails in one way each run,
// and must leave exactly one readable minidump next to itself and exit with code 1. An outside
// stop signal must not count as a crash. When lldb is installed, it must show the crashing
// function in the backtrace of each dump.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/TempDir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct ChildResult {
    bool finished = false;
    int status = 0;
};

// A child process with its standard output and error on a pipe.
class Child {
  public:
    Child(const fs::path& program, const std::vector<std::string>& args) {
        int fds[2];
        if (pipe(fds) != 0) {
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        std::vector<std::string> argv = {program.string()};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> raw;
        for (std::string& arg : argv) {
            raw.push_back(arg.data());
        }
        raw.push_back(nullptr);
        if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, raw.data(), environ) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        output_ = fds[0];
    }
    ~Child() {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (output_ >= 0) {
            close(output_);
        }
    }

    pid_t pid() const { return pid_; }

    // Reads the child's output until `text` has appeared (or the output ends).
    bool WaitForOutput(const std::string& text) {
        std::string seen;
        char buffer[256];
        while (seen.find(text) == std::string::npos) {
            ssize_t got = read(output_, buffer, sizeof buffer);
            if (got <= 0) {
                return false;
            }
            seen.append(buffer, static_cast<size_t>(got));
        }
        return true;
    }

    // Everything the child writes until it closes its output; a child still writing after a
    // generous limit is cut off.
    std::string ReadAll() {
        std::string seen;
        char buffer[4096];
        for (int waited = 0; waited < 60000;) {
            pollfd ready{output_, POLLIN, 0};
            int events = poll(&ready, 1, 100);
            if (events == 0) {
                waited += 100;
                continue;
            }
            ssize_t got = events > 0 ? read(output_, buffer, sizeof buffer) : -1;
            if (got <= 0) {
                break;
            }
            seen.append(buffer, static_cast<size_t>(got));
        }
        return seen;
    }

    // A child that hangs is killed after a generous limit and reported as not finished.
    ChildResult Wait() {
        ChildResult result;
        for (int step = 0; step < 6000 && pid_ > 0; ++step) {
            pid_t done = waitpid(pid_, &result.status, WNOHANG);
            if (done == pid_) {
                result.finished = true;
                reaped_ = true;
                return result;
            }
            usleep(10 * 1000);
        }
        return result;
    }

  private:
    pid_t pid_ = -1;
    int output_ = -1;
    bool reaped_ = false;
};

std::vector<fs::path> DumpsIn(const fs::path& directory) {
    std::vector<fs::path> dumps;
    for (const auto& entry : fs::directory_iterator(directory)) {
        if (entry.path().extension() == ".dmp") {
            dumps.push_back(entry.path());
        }
    }
    return dumps;
}

fs::path CopyChildInto(const testsupport::TempDir& dir) {
    fs::path target = dir.path() / "crash_child";
    fs::copy_file(fs::path(KIV_TEST_BIN_DIR) / "crash_child", target,
                  fs::copy_options::overwrite_existing);
    return fs::canonical(target);
}

// "crash_child-<build>-YYYY.MM.DD-hh.mm.ss.dmp"
bool IsDumpName(const std::string& name) {
    const std::string prefix = "crash_child-" KIV_BUILD_NUMBER "-";
    const std::string pattern = "####.##.##-##.##.##.dmp";
    if (name.size() != prefix.size() + pattern.size() ||
        name.compare(0, prefix.size(), prefix) != 0) {
        return false;
    }
    for (size_t i = 0; i < pattern.size(); ++i) {
        char c = name[prefix.size() + i];
        if (pattern[i] == '#' ? !std::isdigit(static_cast<unsigned char>(c)) : c != pattern[i]) {
            return false;
        }
    }
    return true;
}

// Just enough of the minidump format to check what the writer promises, read at the offsets
// of the published layout.
class MinidumpView {
  public:
    explicit MinidumpView(std::string bytes) : bytes_(std::move(bytes)) {}

    bool Has(uint64_t offset, uint64_t size) const {
        return offset <= bytes_.size() && size <= bytes_.size() - offset;
    }
    uint32_t U32(uint64_t offset) const { return Read<uint32_t>(offset); }
    uint64_t U64(uint64_t offset) const { return Read<uint64_t>(offset); }
    uint16_t U16(uint64_t offset) const { return Read<uint16_t>(offset); }

    bool HeaderValid() const {
        return Has(0, 32) && U32(0) == 0x504d444d && (U32(4) & 0xffff) == 0xa793 &&
               Has(U32(12), uint64_t{U32(8)} * 12);
    }

    // The stream's offset and size, if present and inside the file.
    std::optional<std::pair<uint32_t, uint32_t>> Stream(uint32_t type) const {
        for (uint32_t i = 0; i < U32(8); ++i) {
            uint64_t entry = U32(12) + uint64_t{i} * 12;
            if (U32(entry) == type && Has(U32(entry + 8), U32(entry + 4))) {
                return std::make_pair(U32(entry + 8), U32(entry + 4));
            }
        }
        return std::nullopt;
    }

    // A MINIDUMP_STRING as UTF-8 (the names checked here are ASCII).
    std::string String(uint32_t rva) const {
        std::string text;
        if (!Has(rva, 4) || !Has(rva + 4, U32(rva))) {
            return "<bad string>";
        }
        for (uint32_t i = 0; i < U32(rva) / 2; ++i) {
            uint16_t unit = U16(rva + 4 + 2 * i);
            text.push_back(unit < 0x80 ? static_cast<char>(unit) : '?');
        }
        return text;
    }

    std::string Bytes(uint32_t rva, uint32_t size) const { return bytes_.substr(rva, size); }

  private:
    template <typename T>
    T Read(uint64_t offset) const {
        T value{};
        if (Has(offset, sizeof value)) {
            std::memcpy(&value, bytes_.data() + offset, sizeof value);
        }
        return value;
    }

    std::string bytes_;
};

struct CrashKind {
    const char* name;
    int signal;            // the exception code the dump must carry
    bool inWorkerThread;   // the crashing thread is not the main thread
    const char* function;  // must appear in lldb's backtrace
};

const CrashKind kCrashKinds[] = {
    {"segv", SIGSEGV, false, "CrashBySegv"},
    {"fpe", SIGFPE, false, "CrashByFpe"},
    {"abort", SIGABRT, false, "CrashByAbort"},
    {"pure-virtual", SIGABRT, false, "CrashByPureVirtual"},
    {"terminate", SIGABRT, false, "CrashByUncaughtException"},
    {"alloc", SIGABRT, false, "CrashByAllocation"},
    {"sigterm", SIGTERM, false, "CrashBySelfRaisedSignal"},
    {"sigint", SIGINT, false, "CrashBySelfRaisedSignal"},
    {"stack-overflow", SIGSEGV, false, "CrashByStackOverflow"},
    {"thread", SIGSEGV, true, "WorkerThreadCrash"},
    {"two-threads", SIGSEGV, true, "ConcurrentCrash"},
};

bool Skipped(const CrashKind& kind) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer's allocator reports an impossible size itself and never calls the new
    // handler.
    return std::strcmp(kind.name, "alloc") == 0;
#else
    (void)kind;
    return false;
#endif
}

// Runs one crash kind in its own directory; returns the dump's path (empty on failure).
fs::path RunCrash(const CrashKind& kind, const testsupport::TempDir& dir, pid_t* pid = nullptr) {
    fs::path program = CopyChildInto(dir);
    Child child(program, {kind.name});
    if (pid != nullptr) {
        *pid = child.pid();
    }
    ChildResult result = child.Wait();
    EXPECT_TRUE(result.finished) << "crash_child hung";
    EXPECT_TRUE(WIFEXITED(result.status)) << "status " << result.status;
    EXPECT_EQ(WEXITSTATUS(result.status), 1);
    std::vector<fs::path> dumps = DumpsIn(dir.path());
    EXPECT_EQ(dumps.size(), 1u);
    return dumps.size() == 1 ? dumps[0] : fs::path();
}

class CrashChildTest : public testing::TestWithParam<CrashKind> {};

TEST_P(CrashChildTest, LeavesOneReadableDumpAndExitsWithOne) {
    const CrashKind& kind = GetParam();
    if (Skipped(kind)) {
        GTEST_SKIP() << "not reachable in this build";
    }
    testsupport::TempDir dir;
    pid_t pid = -1;
    fs::path dumpPath = RunCrash(kind, dir, &pid);
    ASSERT_FALSE(dumpPath.empty());
    EXPECT_TRUE(IsDumpName(dumpPath.filename().string())) << dumpPath;

    MinidumpView dump(testsupport::ReadFile(dumpPath.string()));
    ASSERT_TRUE(dump.HeaderValid());

    auto system = dump.Stream(7);
    ASSERT_TRUE(system.has_value());
    EXPECT_EQ(dump.U16(system->first), 9);             // AMD64
    EXPECT_EQ(dump.U32(system->first + 20), 0x8201u);  // Linux
    EXPECT_NE(dump.String(dump.U32(system->first + 24)).find("Linux"), std::string::npos);

    auto exception = dump.Stream(6);
    ASSERT_TRUE(exception.has_value());
    const uint32_t crashingThread = dump.U32(exception->first);
    EXPECT_EQ(dump.U32(exception->first + 8), static_cast<uint32_t>(kind.signal));
    EXPECT_EQ(crashingThread != static_cast<uint32_t>(pid), kind.inWorkerThread);

    // Thread list: the crashing thread first, with registers and a stack around its rsp.
    auto threads = dump.Stream(3);
    ASSERT_TRUE(threads.has_value());
    const uint32_t threadCount = dump.U32(threads->first);
    ASSERT_GE(threadCount, kind.inWorkerThread ? 2u : 1u);
    ASSERT_EQ(threads->second, 4 + threadCount * 48);
    const uint32_t thread = threads->first + 4;
    EXPECT_EQ(dump.U32(thread), crashingThread);
    const uint64_t stackStart = dump.U64(thread + 24);
    const uint32_t stackSize = dump.U32(thread + 32);
    const uint32_t stackRva = dump.U32(thread + 36);
    EXPECT_GT(stackSize, 0u);
    EXPECT_TRUE(dump.Has(stackRva, stackSize));
    const uint32_t contextSize = dump.U32(thread + 40);
    const uint32_t contextRva = dump.U32(thread + 44);
    ASSERT_EQ(contextSize, 1232u);
    ASSERT_TRUE(dump.Has(contextRva, contextSize));
    EXPECT_EQ(dump.U32(contextRva + 0x30) & 0x00100003u, 0x00100003u);  // AMD64 control, integer
    const uint64_t rsp = dump.U64(contextRva + 0x98);
    EXPECT_NE(dump.U64(contextRva + 0xf8), 0u);  // rip
    // After a stack overflow rsp lies just below its stack: the stack starts at most a stack
    // capture above it.
    EXPECT_GE(rsp + 64 * 1024, stackStart);
    EXPECT_LT(rsp, stackStart + stackSize);
    EXPECT_EQ(dump.U32(exception->first + 164), contextRva);
    bool mainThreadListed = false;
    for (uint32_t i = 0; i < threadCount; ++i) {
        mainThreadListed =
            mainThreadListed || dump.U32(thread + i * 48) == static_cast<uint32_t>(pid);
    }
    EXPECT_TRUE(mainThreadListed);

    // The same stack bytes where debuggers read memory.
    auto memory = dump.Stream(5);
    ASSERT_TRUE(memory.has_value());
    ASSERT_GE(dump.U32(memory->first), 1u);
    EXPECT_EQ(dump.U64(memory->first + 4), stackStart);
    EXPECT_EQ(dump.U32(memory->first + 12), stackSize);
    EXPECT_EQ(dump.U32(memory->first + 16), stackRva);

    // Module list: the executable, with its build id in a CodeView record.
    auto modules = dump.Stream(4);
    ASSERT_TRUE(modules.has_value());
    const uint32_t moduleCount = dump.U32(modules->first);
    ASSERT_EQ(modules->second, 4 + moduleCount * 108);
    const std::string program = fs::canonical(dir.path() / "crash_child").string();
    bool programFound = false;
    for (uint32_t i = 0; i < moduleCount; ++i) {
        const uint32_t module = modules->first + 4 + i * 108;
        if (dump.String(dump.U32(module + 20)) != program) {
            continue;
        }
        programFound = true;
        EXPECT_GT(dump.U32(module + 8), 0u);  // size of image
        const uint32_t cvSize = dump.U32(module + 76);
        const uint32_t cvRva = dump.U32(module + 80);
        ASSERT_GT(cvSize, 4u);
        ASSERT_TRUE(dump.Has(cvRva, cvSize));
        EXPECT_EQ(dump.Bytes(cvRva, 4), "BpEL");
    }
    EXPECT_TRUE(programFound) << program;

    auto maps = dump.Stream(0x47670009);
    ASSERT_TRUE(maps.has_value());
    EXPECT_NE(dump.Bytes(maps->first, maps->second).find(program), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Kinds, CrashChildTest, testing::ValuesIn(kCrashKinds),
                         [](const testing::TestParamInfo<CrashKind>& param) {
                             std::string name = param.param.name;
                             for (char& c : name) {
                                 c = c == '-' ? '_' : c;
                             }
                             return name;
                         });

// A stop signal from outside is the service stop, not a crash: it reaches the handler that was
// installed before the crash handler, or the default action.
TEST(CrashChildStopTest, OutsideStopSignalIsNoCrash) {
    struct Case {
        const char* mode;
        int signal;
        bool exitsNormally;
    } const cases[] = {
        {"wait-term-handler", SIGTERM, true},
        {"wait-term-handler", SIGINT, true},
        {"wait-term-default", SIGTERM, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " " + strsignal(c.signal));
        testsupport::TempDir dir;
        Child child(CopyChildInto(dir), {c.mode});
        ASSERT_TRUE(child.WaitForOutput("ready"));
        ASSERT_EQ(kill(child.pid(), c.signal), 0);
        ChildResult result = child.Wait();
        ASSERT_TRUE(result.finished);
        if (c.exitsNormally) {
            EXPECT_TRUE(WIFEXITED(result.status) && WEXITSTATUS(result.status) == 0)
                << "status " << result.status;
        } else {
            EXPECT_TRUE(WIFSIGNALED(result.status) && WTERMSIG(result.status) == c.signal)
                << "status " << result.status;
        }
        EXPECT_TRUE(DumpsIn(dir.path()).empty());
    }
}

std::optional<fs::path> FindInPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string directories = path != nullptr ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= directories.size()) {
        size_t end = directories.find(':', start);
        fs::path candidate =
            fs::path(directories.substr(start, end == std::string::npos ? end : end - start)) /
            name;
        if (access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    return std::nullopt;
}

// One lldb session over a dump of every crash kind: each backtrace names the crashing function.
TEST(CrashChildLldbTest, BacktraceShowsTheCrashingFunction) {
    std::optional<fs::path> lldb = FindInPath("lldb");
    if (!lldb) {
        GTEST_SKIP() << "lldb is not installed";
    }
    struct Run {
        const CrashKind* kind;
        std::unique_ptr<testsupport::TempDir> dir;
        std::string program;
    };
    std::vector<Run> runs;
    std::vector<std::string> args = {"--no-lldbinit", "--batch"};
    for (const CrashKind& kind : kCrashKinds) {
        if (Skipped(kind)) {
            continue;
        }
        Run run{&kind, std::make_unique<testsupport::TempDir>(), {}};
        fs::path dump = RunCrash(kind, *run.dir);
        ASSERT_FALSE(dump.empty()) << kind.name;
        run.program = fs::canonical(run.dir->path() / "crash_child").string();
        args.push_back("-o");
        args.push_back("target create \"" + run.program + "\" --core \"" + dump.string() + "\"");
        args.push_back("-o");
        args.push_back("bt");
        runs.push_back(std::move(run));
    }

    Child debugger(*lldb, args);
    std::string output = debugger.ReadAll();
    ChildResult result = debugger.Wait();
    ASSERT_TRUE(result.finished);

    // lldb echoes each command: a target's backtrace lies between its "target create" line
    // and the next one.
    for (const Run& run : runs) {
        SCOPED_TRACE(run.kind->name);
        size_t begin = output.find("(lldb) target create \"" + run.program + "\"");
        ASSERT_NE(begin, std::string::npos) << output;
        size_t end = output.find("(lldb) target create", begin + 1);
        std::string section = output.substr(begin, end == std::string::npos ? end : end - begin);
        EXPECT_NE(section.find("stop reason = signal"), std::string::npos) << section;
        EXPECT_NE(section.find(run.kind->function), std::string::npos) << section;
    }
}

}  // namespace
