// Log throughput: printlog to a LogFile against the floor of writing the same lines with one
// write(2) each to a file opened for appending.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "common/log/Log.h"
#include "common/log/LogFile.h"
#include "common/log/Logger.h"

namespace {

namespace fs = std::filesystem;

class BenchDir {
  public:
    BenchDir() {
        std::string pattern = (fs::temp_directory_path() / "kivbench-XXXXXX").string();
        if (mkdtemp(pattern.data()) != nullptr) {
            path_ = pattern;
        }
    }
    ~BenchDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    std::string file(const char* name) const { return (path_ / name).string(); }

  private:
    fs::path path_;
};

// A typical line: a connection notification of the driver event processing.
constexpr const char* kFormat = "[%s] send notify bsid=%u %s:%u -> %s:%u pid=%u user='%s'";

void BM_Printlog(benchmark::State& state) {
    BenchDir dir;
    Logger::releaseInstance();
    Logger& logger = Logger::getInstance();
    logger.addModule("file", std::make_unique<LogFile>(dir.file("KivAgent.log"), 20, false));
    logger.setLevel(LOG_INFO);
    unsigned i = 0;
    for (auto _ : state) {
        printlog(LOG_INFO, kFormat, "ThreadDriverEvents", 1234u, "10.1.2.3", 50000u + i % 1000,
                 "192.0.2.80", 443u, 4321u, "alice");
        ++i;
    }
    Logger::releaseInstance();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Printlog);

// The same line, formatted once, written with one system call per line.
void BM_WriteFloor(benchmark::State& state) {
    BenchDir dir;
    const int fd = ::open(dir.file("floor.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    char line[256];
    const int length = std::snprintf(
        line, sizeof line,
        "2014-03-07T16:05:09Z [tid:3412] INFO: [ThreadDriverEvents] send notify bsid=1234 "
        "10.1.2.3:50000 -> 192.0.2.80:443 pid=4321 user='alice'\n");
    for (auto _ : state) {
        benchmark::DoNotOptimize(::write(fd, line, static_cast<size_t>(length)));
    }
    ::close(fd);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WriteFloor);

// A line below the threshold: the cost every DEBUG call site pays in production.
void BM_PrintlogFiltered(benchmark::State& state) {
    Logger::releaseInstance();
    Logger::getInstance().setLevel(LOG_ERROR);
    for (auto _ : state) {
        printlog(LOG_DEBUG, kFormat, "ThreadDriverEvents", 1234u, "10.1.2.3", 50000u, "192.0.2.80",
                 443u, 4321u, "alice");
    }
    Logger::releaseInstance();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PrintlogFiltered);

}  // namespace

BENCHMARK_MAIN();
