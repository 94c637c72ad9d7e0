// Delegate fan-out: one event sent from a core-like thread to 1 and 4 delegates on their own
// serial queues, beside the raw limit measured in the same run (the same prebuilt closure posted
// to the same queues) and a direct virtual call as the floor. After the run it prints the
// ratios multicast / raw for the sender's cost and for the time from send to the last delegate
// run.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/Helper/MulticastDelegate/QVMulticastDelegate.h"
#include "api/QVClientDelegate.h"
#include "platform/dispatch.h"

using quorvel::platform::DispatchQueue;
using quorvel::platform::DispatchQueuePtr;

namespace {

// Sends between two pauses of the sender benchmarks, so queues do not grow without bound.
constexpr int64_t kBatch = 512;

class CountingDelegate : public QVClientDelegate {
public:
    void connectionStateDidChange(QVConnectionState state) override {
        sum.fetch_add(static_cast<int>(state) + 1, std::memory_order_relaxed);
        runs.fetch_add(1, std::memory_order_release);
    }
    std::atomic<int64_t> runs{0};
    std::atomic<int64_t> sum{0};
};

struct Fixture {
    explicit Fixture(int delegates) {
        for (int i = 0; i < delegates; ++i) {
            queues.push_back(DispatchQueue::createSerial("bench-delegate-" + std::to_string(i)));
            targets.push_back(std::make_shared<CountingDelegate>());
            multicast.addDelegate(targets.back(), queues.back());
            auto target = targets.back();
            closures.push_back([target] { target->connectionStateDidChange(QVConnectionConnected); });
        }
    }
    int64_t runs() const {
        int64_t total = 0;
        for (const auto& target : targets) total += target->runs.load(std::memory_order_acquire);
        return total;
    }
    void waitForRuns(int64_t expected) const {
        while (runs() < expected) std::this_thread::yield();  // fair to the delegate threads on a busy machine
    }

    std::vector<DispatchQueuePtr> queues;
    std::vector<std::shared_ptr<CountingDelegate>> targets;
    std::vector<DispatchQueue::Task> closures;
    QVMulticastDelegate<QVClientDelegate> multicast;
};

void BM_DirectVirtualCall(benchmark::State& state) {
    auto target = std::make_shared<CountingDelegate>();
    QVClientDelegate* delegate = target.get();
    benchmark::DoNotOptimize(delegate);
    for (auto _ : state) {
        delegate->connectionStateDidChange(QVConnectionConnected);
    }
    benchmark::DoNotOptimize(target->runs.load());
}
BENCHMARK(BM_DirectVirtualCall);

// Sender-side cost of one event.
template <bool kMulticast>
void senderCost(benchmark::State& state) {
    Fixture fixture(static_cast<int>(state.range(0)));
    int64_t sent = 0;
    for (auto _ : state) {
        if constexpr (kMulticast) {
            fixture.multicast.send(&QVClientDelegate::connectionStateDidChange, QVConnectionConnected);
        } else {
            for (size_t i = 0; i < fixture.queues.size(); ++i) fixture.queues[i]->async(fixture.closures[i]);
        }
        if (++sent % kBatch == 0) {
            state.PauseTiming();
            fixture.waitForRuns(sent * static_cast<int64_t>(fixture.queues.size()));
            state.ResumeTiming();
        }
    }
    fixture.waitForRuns(sent * static_cast<int64_t>(fixture.queues.size()));
}

void BM_SendMulticast(benchmark::State& state) { senderCost<true>(state); }
void BM_SendRaw(benchmark::State& state) { senderCost<false>(state); }
BENCHMARK(BM_SendRaw)->Arg(1)->Arg(4);
BENCHMARK(BM_SendMulticast)->Arg(1)->Arg(4);

// Time from the send until the last delegate has run, one event at a time.
template <bool kMulticast>
void latency(benchmark::State& state) {
    Fixture fixture(static_cast<int>(state.range(0)));
    int64_t expected = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        if constexpr (kMulticast) {
            fixture.multicast.send(&QVClientDelegate::connectionStateDidChange, QVConnectionConnected);
        } else {
            for (size_t i = 0; i < fixture.queues.size(); ++i) fixture.queues[i]->async(fixture.closures[i]);
        }
        expected += static_cast<int64_t>(fixture.queues.size());
        fixture.waitForRuns(expected);
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
}

void BM_LatencyMulticast(benchmark::State& state) { latency<true>(state); }
void BM_LatencyRaw(benchmark::State& state) { latency<false>(state); }
BENCHMARK(BM_LatencyRaw)->Arg(1)->Arg(4)->UseManualTime();
BENCHMARK(BM_LatencyMulticast)->Arg(1)->Arg(4)->UseManualTime();

// Keeps each benchmark's time per iteration so that the ratios can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        // With repetitions the median counts; without, the single run.
        for (const auto& run : runs) {
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
                times[run.run_name.str()] = run.GetAdjustedRealTime();
                medians.insert(run.run_name.str());
            } else if (run.run_type == Run::RT_Iteration && run.iterations > 0 && !medians.count(run.run_name.str())) {
                times[run.run_name.str()] = run.GetAdjustedRealTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
    std::set<std::string> medians;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto ratio = [&](const std::string& multicast, const std::string& raw, double limit) {
        auto m = reporter.times.find(multicast), r = reporter.times.find(raw);
        if (m == reporter.times.end() || r == reporter.times.end() || r->second <= 0) return;
        const double value = m->second / r->second;
        std::printf("%-32s / %-26s = %.2f (target at most %.1f)%s\n", multicast.c_str(), raw.c_str(), value, limit,
                    value <= limit ? "" : "  ABOVE TARGET");
    };
    std::printf("\n");
    for (const char* n : {"1", "4"}) {
        ratio(std::string("BM_SendMulticast/") + n, std::string("BM_SendRaw/") + n, 2.0);
        ratio(std::string("BM_LatencyMulticast/") + n + "/manual_time", std::string("BM_LatencyRaw/") + n + "/manual_time",
              1.5);
    }
    auto floor = reporter.times.find("BM_DirectVirtualCall");
    if (floor != reporter.times.end()) std::printf("direct virtual call (floor): %.2f ns\n", floor->second);
    benchmark::Shutdown();
    return 0;
}
