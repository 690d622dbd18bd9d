// Records per second through the driver channel alone (a stand-in reader that only counts, not
// the agent's processing): one writer thread in the reader's process, and 1 to 8 writer
// processes at once, each record answered by thread #3. The end-to-end figures are
// bench_driver_connect's.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "agent/channel/DriverChannel.h"
#include "agent/channel/ThreadTalktoKivDriver.h"
#include "agent/service/ExitFlag.h"
#include "common/channel/DriverChannelWriter.h"
#include "platform/Thread.h"
#include "tests/support/Pipe.h"
#include "tests/unit/common/ChannelTestObjects.h"

namespace {

// Bounds both the wait for a writer process to print "ready" and the wait for it to end.
constexpr auto kLimit = std::chrono::seconds(60);
// The number of records each writer process writes in each iteration.
constexpr int kRecordsPerProcess = 2000;

// The agent's side: the channel and thread #3 counting what it reads.
class Agent {
  public:
    // Clears the exit flag before starting the reader, so the reader's loop runs. The reader only
    // counts records and answers every one with ReadDone.
    explicit Agent(const std::u16string& prefix)
        : channel_(std::make_shared<DriverChannel>(prefix)) {
        SetExiting(0);
        ok_ = channel_->Initialize();
        reader_ = platform::CreateThread([this] {
            return ThreadTalktoKivDriver(channel_,
                                         [this](INTERNALMSG&, const platform::ChannelDelivery&) {
                                             received_.fetch_add(1, std::memory_order_relaxed);
                                             return DriverRecordOutcome::ReadDone;
                                         });
        });
    }
    // Raises the exit flag, waits for the reader, then clears the flag again, so the next Agent in
    // this process starts from a cleared state.
    ~Agent() {
        SetExiting(1);
        platform::WaitForSingleObject(reader_, 10000);
        SetExiting(0);
    }
    // True only when the channel was initialized and the reader thread was created.
    bool ok() const { return ok_ && reader_ != nullptr; }
    long received() const { return received_.load(); }

  private:
    std::shared_ptr<DriverChannel> channel_;
    platform::ThreadHandle reader_;
    std::atomic<long> received_{0};
    bool ok_ = false;
};

// A single writer in the reader's own process, writing the same record each iteration. Every
// result other than Delivered counts as not delivered.
void BM_HandshakeOneWriterThread(benchmark::State& state) {
    channeltest::TestChannel names;
    Agent agent(names.prefix());
    DriverChannelWriter writer(names.prefix());
    const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
    if (!agent.ok() || !writer.OpenDriverChannel()) {
        state.SkipWithError("channel not created");
        return;
    }
    const INTERNALMSG record = channeltest::MakeRecord(1);
    long notDelivered = 0;
    for (auto _ : state) {
        notDelivered += writer.WriteRecord(record, socket) != ChannelWriteResult::Delivered;
    }
    ::close(socket);
    // One item per iteration, so the rate reads as records per second.
    state.SetItemsProcessed(state.iterations());
    state.counters["not_delivered"] = static_cast<double>(notDelivered);
}

void BM_HandshakeWriterProcesses(benchmark::State& state) {
    const int processes = static_cast<int>(state.range(0));
    channeltest::TestChannel names;
    Agent agent(names.prefix());
    if (!agent.ok()) {
        state.SkipWithError("channel not created");
        return;
    }
    long delivered = 0;
    long other = 0;
    for (auto _ : state) {
        // Starts new processes each iteration, and each must print "ready" before the timer
        // starts. Process start-up therefore stays out of the measured time.
        std::vector<std::unique_ptr<testsupport::PipedProcess>> writers;
        for (int i = 0; i < processes; ++i) {
            writers.push_back(std::make_unique<testsupport::PipedProcess>());
            if (!writers.back()->start(channeltest::WriterProgram(),
                                       {"write", names.prefixText(),
                                        std::to_string(kRecordsPerProcess), "go", "quiet"}) ||
                !writers.back()->waitForOutput("ready\n", kLimit)) {
                state.SkipWithError("writer process did not start");
                return;
            }
        }
        // The timed part runs from the first "go" until every writer has exited.
        const auto start = std::chrono::steady_clock::now();
        for (auto& writer : writers) {
            writer->writeStdin("go\n");
        }
        for (auto& writer : writers) {
            writer->wait(kLimit);
        }
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        // Adds up each writer's summary line, counting unacknowledged, dropped and notopen
        // together as not delivered. Output that does not parse adds nothing.
        for (auto& writer : writers) {
            long d = 0, u = 0, x = 0, n = 0;
            const std::string& out = writer->output();
            const auto at = out.find("delivered=");
            if (at != std::string::npos &&
                std::sscanf(out.c_str() + at,
                            "delivered=%ld unacknowledged=%ld dropped=%ld notopen=%ld", &d, &u, &x,
                            &n) == 4) {
                delivered += d;
                other += u + x + n;
            }
        }
    }
    // For example, 4 processes over 3 iterations give 4 × 3 × 2000 = 24,000 items.
    state.SetItemsProcessed(state.iterations() * processes * kRecordsPerProcess);
    state.counters["delivered"] = static_cast<double>(delivered);
    state.counters["not_delivered"] = static_cast<double>(other);
    // The reader's count over every iteration of this benchmark.
    state.counters["received"] = static_cast<double>(agent.received());
}

}  // namespace

BENCHMARK(BM_HandshakeOneWriterThread)->UseRealTime();
// Three fixed iterations, each timed by SetIterationTime instead of the library's clock.
BENCHMARK(BM_HandshakeWriterProcesses)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
