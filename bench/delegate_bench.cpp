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

// Both forms run in the same iteration, one after the other, so that a busy machine weighs on
// them alike. The iteration time is the multicast part; counters give both and their ratio.

void post(Fixture& fixture, bool multicast) {
    if (multicast) {
        fixture.multicast.send(&QVClientDelegate::connectionStateDidChange, QVConnectionConnected);
    } else {
        for (size_t i = 0; i < fixture.queues.size(); ++i) fixture.queues[i]->async(fixture.closures[i]);
    }
}

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Sender-side cost of one event: a batch of kBatch events sent back to back (the iteration
// time is the batch; the counters are per event).
void BM_SenderCost(benchmark::State& state) {
    Fixture fixture(static_cast<int>(state.range(0)));
    const auto delegates = static_cast<int64_t>(fixture.queues.size());
    int64_t expected = 0;
    double raw = 0, multicast = 0;
    for (auto _ : state) {
        double measured[2] = {0, 0};
        for (int form = 0; form < 2; ++form) {
            const auto start = std::chrono::steady_clock::now();
            for (int64_t i = 0; i < kBatch; ++i) post(fixture, form == 1);
            measured[form] = seconds(std::chrono::steady_clock::now() - start) / kBatch;
            expected += kBatch * delegates;
            fixture.waitForRuns(expected);
        }
        raw += measured[0];
        multicast += measured[1];
        state.SetIterationTime(measured[1] * kBatch);  // the whole multicast batch
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["raw_ns"] = raw / n * 1e9;
    state.counters["multicast_ns"] = multicast / n * 1e9;
    state.counters["ratio"] = raw > 0 ? multicast / raw : 0;
}
BENCHMARK(BM_SenderCost)->Arg(1)->Arg(4)->UseManualTime();

// Time from the send until the last delegate has run, one event at a time.
void BM_Latency(benchmark::State& state) {
    Fixture fixture(static_cast<int>(state.range(0)));
    const auto delegates = static_cast<int64_t>(fixture.queues.size());
    int64_t expected = 0;
    double raw = 0, multicast = 0;
    for (auto _ : state) {
        double measured[2] = {0, 0};
        for (int form = 0; form < 2; ++form) {
            const auto start = std::chrono::steady_clock::now();
            post(fixture, form == 1);
            expected += delegates;
            fixture.waitForRuns(expected);
            measured[form] = seconds(std::chrono::steady_clock::now() - start);
        }
        raw += measured[0];
        multicast += measured[1];
        state.SetIterationTime(measured[1]);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["raw_ns"] = raw / n * 1e9;
    state.counters["multicast_ns"] = multicast / n * 1e9;
    state.counters["ratio"] = raw > 0 ? multicast / raw : 0;
}
BENCHMARK(BM_Latency)->Arg(1)->Arg(4)->UseManualTime();

// Keeps each benchmark's time and ratio so that they can be printed together at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        // With repetitions the median counts; without, the single run.
        for (const auto& run : runs) {
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            const bool single = run.run_type == Run::RT_Iteration && run.iterations > 0 && !medians.count(run.run_name.str());
            if (!median && !single) continue;
            if (median) medians.insert(run.run_name.str());
            times[run.run_name.str()] = run.GetAdjustedRealTime();
            auto counter = run.counters.find("ratio");
            if (counter != run.counters.end()) ratios[run.run_name.str()] = counter->second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
    std::map<std::string, double> ratios;
    std::set<std::string> medians;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\nmulticast / raw (raw = the same prebuilt closure posted to the same queues)\n");
    const struct {
        const char* name;
        const char* what;
        double limit;
    } rows[] = {
        {"BM_SenderCost/1/manual_time", "sender cost, 1 delegate ", 2.0},
        {"BM_SenderCost/4/manual_time", "sender cost, 4 delegates", 2.0},
        {"BM_Latency/1/manual_time", "send-to-run, 1 delegate ", 1.5},
        {"BM_Latency/4/manual_time", "send-to-run, 4 delegates", 1.5},
    };
    for (const auto& row : rows) {
        auto ratio = reporter.ratios.find(row.name);
        if (ratio == reporter.ratios.end()) continue;
        std::printf("  %s: %.2f (target at most %.1f)%s\n", row.what, ratio->second, row.limit,
                    ratio->second <= row.limit ? "" : "  ABOVE TARGET");
    }
    auto floor = reporter.times.find("BM_DirectVirtualCall");
    if (floor != reporter.times.end()) std::printf("  direct virtual call (floor): %.2f ns\n", floor->second);
    benchmark::Shutdown();
    return 0;
}
