// What the loader costs a program's connect. The same benchmarks run in this process (no
// loader) and in children started with the loader preloaded: without a catalog, with a catalog
// that has no layered chain (the goal: no difference from no loader), and with a chain through
// the test provider (routed, for comparison).
//
//   LoopbackConnect: socket, connect to a listener on 127.0.0.1, close (reset, so no TIME_WAIT)
//   ConnectBadDescriptor: connect on descriptor -1, which the C library refuses at once; the
//                         loader's own share of a connect with nothing else around it
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/Pipe.h"
#include "tests/support/TempDir.h"

namespace {

constexpr const char* kVariableVariant = "KIV_BENCH_LOADER_VARIANT";

// A listener on 127.0.0.1 whose thread accepts and closes every connection.
class Acceptor {
  public:
    Acceptor() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(fd_, 1024) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            std::perror("listener");
            std::exit(1);
        }
        address_ = address;
        thread_ = std::thread([this] {
            pollfd waiting{fd_, POLLIN, 0};
            while (!stop_) {
                if (poll(&waiting, 1, 100) > 0) {
                    int client = accept(fd_, nullptr, nullptr);
                    if (client >= 0) {
                        close(client);
                    }
                }
            }
        });
    }
    ~Acceptor() {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    const sockaddr_in& address() const { return address_; }

  private:
    int fd_ = -1;
    sockaddr_in address_{};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

void LoopbackConnect(benchmark::State& state) {
    static Acceptor acceptor;
    const sockaddr_in& address = acceptor.address();
    const linger reset{1, 0};
    for (auto _ : state) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            state.SkipWithError("connect failed");
        }
        close(fd);
    }
}

void ConnectBadDescriptor(benchmark::State& state) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(9);
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            connect(-1, reinterpret_cast<const sockaddr*>(&address), sizeof address));
    }
}

void RegisterAll(const std::string& variant) {
    benchmark::RegisterBenchmark(("LoopbackConnect/" + variant).c_str(), LoopbackConnect);
    benchmark::RegisterBenchmark(("ConnectBadDescriptor/" + variant).c_str(), ConnectBadDescriptor);
}

// Runs this program again with the loader preloaded and the system directory `systemDir`.
void RunChild(const char* self, const std::vector<std::string>& args, const std::string& variant,
              const std::string& systemDir) {
    setenv("LD_PRELOAD", KIV_BIN_DIR "/libkivws2.so", 1);
    setenv("KIV_SYSTEM_DIR", systemDir.c_str(), 1);
    setenv(kVariableVariant, variant.c_str(), 1);
    const char* asan = std::getenv("ASAN_OPTIONS");
    setenv("ASAN_OPTIONS",
           (std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0").c_str(), 1);
    testsupport::PipedProcess child;
    if (!child.start(self, args)) {
        std::fprintf(stderr, "cannot start the %s run\n", variant.c_str());
        return;
    }
    child.closeStdin();
    child.wait(std::chrono::minutes(10));
    std::fputs(child.output().c_str(), stdout);
    std::fputs(child.errorOutput().c_str(), stderr);
    std::fflush(stdout);
    unsetenv("LD_PRELOAD");
}

bool Registrar(const std::string& program, const std::string& action,
               const std::string& systemDir) {
    setenv("KIV_SYSTEM_DIR", systemDir.c_str(), 1);
    testsupport::PipedProcess registrar;
    bool ok = registrar.start(program, {action});
    registrar.closeStdin();
    ok = ok && registrar.wait(std::chrono::seconds(30)) == 0;
    unsetenv("KIV_SYSTEM_DIR");
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    const char* variant = std::getenv(kVariableVariant);
    RegisterAll(variant != nullptr ? variant : "no_loader");
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (variant != nullptr) {
        return 0;
    }
    std::fflush(stdout);

    namespace fs = std::filesystem;
    testsupport::TempDir noCatalog;
    RunChild(argv[0], args, "loader_no_catalog", noCatalog.path().string());

    // The registrar and, under the provider's name, the test provider, installed and removed
    // again: a catalog file without a layered chain; installed: a routed chain.
    testsupport::TempDir install;
    testsupport::TempDir catalog;
    chmod(install.path().c_str(), 0755);
    fs::copy_file(KIV_BIN_DIR "/KivDriverRegister", install.file("KivDriverRegister"));
    fs::copy_file(KIV_TEST_BIN_DIR "/test_provider.so", install.file("KivDriver.so"));
    chmod(install.file("KivDriver.so").c_str(), 0755);
    std::string registrar = install.file("KivDriverRegister");
    if (Registrar(registrar, "i", catalog.path().string()) &&
        Registrar(registrar, "u", catalog.path().string())) {
        RunChild(argv[0], args, "loader_catalog_without_chain", catalog.path().string());
    }
    if (Registrar(registrar, "i", catalog.path().string())) {
        RunChild(argv[0], args, "loader_routed_through_test_provider", catalog.path().string());
    }
    return 0;
}
