// Profile file writes against the floor of replacing a file of the same size once: write a
// temporary file, fsync it, rename it over the file, fsync the directory.
//
// Each iteration also runs the floor (untimed by the framework) so that both see the same disk
// at the same moment; the counters give the floor in microseconds and the ratio of the write to
// it. Arg 0 runs in $TMPDIR (a real disk), arg 1 in /dev/shm, where syncing costs nothing and the
// ratio shows the CPU cost of the profile layer itself.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/ProfileFile.h"
#include "platform/Text.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

class BenchDir {
  public:
    explicit BenchDir(bool memory) {
        std::string pattern =
            ((memory ? fs::path("/dev/shm") : fs::temp_directory_path()) / "kivbench-XXXXXX")
                .string();
        if (mkdtemp(pattern.data()) != nullptr) {
            path_ = pattern;
        }
    }
    ~BenchDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    BenchDir(const BenchDir&) = delete;
    BenchDir& operator=(const BenchDir&) = delete;
    bool valid() const { return !path_.empty(); }
    std::string file(const char* name) const { return (path_ / name).string(); }

  private:
    fs::path path_;
};

std::u16string Wide(const std::string& text) {
    return platform::FromUtf8(text);
}

// The floor: one crash-safe replacement of a file with `size` bytes.
bool ReplaceOnce(const std::string& directory, const std::string& path, const std::string& data) {
    std::string temporary = path + ".floor";
    int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return false;
    }
    bool ok =
        write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size()) && fsync(fd) == 0;
    close(fd);
    ok = ok && rename(temporary.c_str(), path.c_str()) == 0;
    int dir = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ok = ok && dir >= 0 && fsync(dir) == 0;
    if (dir >= 0) {
        close(dir);
    }
    return ok;
}

// The settings a real file holds besides the user list.
void WriteSettings(const std::u16string& file) {
    platform::ProfileBatch batch(file);
    batch.writeString(u"Device", u"KestrixIp", u"192.168.10.1");
    batch.writeString(u"Backend", u"ProcessNum", u"1");
    batch.writeString(u"Backend", u"Path0", u"C:\\Program Files\\Backup\\agent.exe");
    batch.writeString(u"Exception", u"HostIpNum", u"1");
    batch.writeString(u"Exception", u"HostIp0", u"10.0.0.5");
    batch.writeString(u"Logger", u"KivAgent", u"3");
    batch.commit();
}

// The texts of a user list of `users` users; the bsids differ between rounds so that every
// rewrite changes the file. Built once, outside the timing: callers format their own strings.
class UserListTexts {
  public:
    explicit UserListTexts(int users) : count_(Wide(std::to_string(users + 3))) {
        for (int i = 0; i < users; ++i) {
            std::string n = std::to_string(i);
            for (const char* stem : {"INIUser", "Bsid", "Wsid", "INIDomain", "INIGroups"}) {
                keys_.push_back(Wide(stem + n));
            }
            names_.push_back(Wide("user" + n));
            wsids_.push_back(Wide(std::to_string(i % 50)));
            for (int round = 0; round < 2; ++round) {
                bsids_[round].push_back(Wide(std::to_string(1000 + i + round)));
            }
        }
    }

    // The rewrite: delete the section, five keys per user, then the count.
    void Fill(platform::ProfileBatch& batch, int round) const {
        batch.writeString(u"UserList", nullptr, nullptr);
        for (size_t i = 0; i < names_.size(); ++i) {
            const std::u16string* key = &keys_[i * 5];
            batch.writeString(u"UserList", key[0].c_str(), names_[i].c_str());
            batch.writeString(u"UserList", key[1].c_str(), bsids_[round % 2][i].c_str());
            batch.writeString(u"UserList", key[2].c_str(), wsids_[i].c_str());
            batch.writeString(u"UserList", key[3].c_str(), u"corp.example.com");
            batch.writeString(u"UserList", key[4].c_str(),
                              u"Domain Users,Remote Desktop Users,Sales");
        }
        batch.writeString(u"UserList", u"BsidNum", count_.c_str());
    }

  private:
    std::vector<std::u16string> keys_;
    std::vector<std::u16string> names_;
    std::vector<std::u16string> wsids_;
    std::vector<std::u16string> bsids_[2];
    std::u16string count_;
};

template <typename Write>
void RunAgainstFloor(benchmark::State& state, const BenchDir& dir, const std::string& path,
                     Write write) {
    std::string directory = fs::path(path).parent_path().string();
    std::string floorPath = dir.file("floor.ini");
    double floorSeconds = 0;
    double writeSeconds = 0;
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::string data(static_cast<size_t>(fs::file_size(path)), 'x');
        auto floorStart = Clock::now();
        if (!ReplaceOnce(directory, floorPath, data)) {
            state.SkipWithError("floor write failed");
            break;
        }
        floorSeconds += std::chrono::duration<double>(Clock::now() - floorStart).count();
        state.ResumeTiming();
        auto start = Clock::now();
        if (!write(++round)) {
            state.SkipWithError("profile write failed");
            break;
        }
        writeSeconds += std::chrono::duration<double>(Clock::now() - start).count();
    }
    state.counters["bytes"] = static_cast<double>(fs::file_size(path));
    state.counters["floor_us"] = floorSeconds * 1e6 / static_cast<double>(state.iterations());
    state.counters["write_us"] = writeSeconds * 1e6 / static_cast<double>(state.iterations());
    state.counters["ratio"] = floorSeconds > 0 ? writeSeconds / floorSeconds : 0;
}

void BM_UserListRewrite1000(benchmark::State& state) {
    BenchDir dir(state.range(0) != 0);
    if (!dir.valid()) {
        state.SkipWithError("no directory");
        return;
    }
    std::string path = dir.file("DAZaver.ini");
    std::u16string file = Wide(path);
    WriteSettings(file);
    UserListTexts users(1000);
    platform::ProfileBatch first(file);
    users.Fill(first, 0);
    first.commit();
    RunAgainstFloor(state, dir, path, [&](int round) {
        platform::ProfileBatch batch(file);
        users.Fill(batch, round);
        return batch.commit();
    });
}
BENCHMARK(BM_UserListRewrite1000)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_SingleKeyWrite100KB(benchmark::State& state) {
    BenchDir dir(state.range(0) != 0);
    if (!dir.valid()) {
        state.SkipWithError("no directory");
        return;
    }
    std::string path = dir.file("DAZaver.ini");
    std::u16string file = Wide(path);
    WriteSettings(file);
    platform::ProfileBatch users(file);
    UserListTexts(800).Fill(users, 0);  // about 100 KB in all
    users.commit();
    RunAgainstFloor(state, dir, path, [&](int round) {
        std::u16string level = Wide(std::to_string(round % 5 + 1));
        return platform::WritePrivateProfileStringW(u"Logger", u"KivAgent", level.c_str(),
                                                    file.c_str());
    });
}
BENCHMARK(BM_SingleKeyWrite100KB)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
