// Cost of the user list's lookups and updates with 10, 1,000 and 10,000 users. An update
// rewrites the persisted section once (one fsync'ed file replacement), whatever the size.
#include <benchmark/benchmark.h>

#include <string>

#include "agent/users/UserInfoList.h"
#include "platform/Text.h"
#include "tests/support/TempDir.h"

namespace {

std::u16string Name(int i) {
    return platform::FromUtf8("user" + std::to_string(i));
}

// Loads the users the way a restart does, from a written section: adding them one by one
// would rewrite the section once per user.
void Populate(UserInfoList& list, const std::string& ini, int users) {
    std::string text = "[UserList]\n";
    for (int i = 0; i < users; ++i) {
        std::string n = std::to_string(i);
        text += "INIUser" + n + "=user" + n + "\nBsid" + n + "=" + std::to_string(i + 10) +
                "\nWsid" + n + "=" + n + "\nINIDomain" + n + "=corp.example.com\nINIGroups" + n +
                "=Domain Users,Staff,Engineering\n";
    }
    text += "BsidNum=" + std::to_string(users) + "\n";
    testsupport::WriteFile(ini, text);
    list.setIniFile(platform::FromUtf8(ini));
    list.Init();
}

void BM_UserInfoFind(benchmark::State& state) {
    testsupport::TempDir dir;
    auto& list = UserInfoList::getInstance();
    int users = static_cast<int>(state.range(0));
    Populate(list, dir.file("DAZaver.ini"), users);
    // "user9..." sorts last: a lookup scans every entry before it.
    std::u16string name = Name(users - 1);
    UserInfoRecord out;
    for (auto _ : state) {
        benchmark::DoNotOptimize(list.userInfoFind(name, out));
    }
    list.userInfoClose();
}

void BM_UserInfoUpdate(benchmark::State& state) {
    testsupport::TempDir dir;
    auto& list = UserInfoList::getInstance();
    int users = static_cast<int>(state.range(0));
    Populate(list, dir.file("DAZaver.ini"), users);
    std::u16string name = Name(users / 2);
    UserInfoRecord record;
    list.userInfoFind(name, record);
    for (auto _ : state) {
        record.bsid++;
        benchmark::DoNotOptimize(list.userInfoUpdate(name, record));
    }
    list.userInfoClose();
}

}  // namespace

BENCHMARK(BM_UserInfoFind)->Arg(10)->Arg(1000)->Arg(10000);
BENCHMARK(BM_UserInfoUpdate)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
