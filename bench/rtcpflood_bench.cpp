// The send-side estimator's cost per receiver report when a peer sends reports far faster than
// the usual one or two a second: reports at the given rate for 10 s of media time on a manual
// clock, with a REMB after every tenth. Counter: ns per report (a cost that grows with the rate
// means per-report work that grows with the reports kept in its windows).
#include <benchmark/benchmark.h>

#include <chrono>

#include "engine/bwe/sendsidebwe.h"

namespace {

using quorvel::engine::SendSideBandwidthEstimation;
using BenchClock = std::chrono::steady_clock;

void BM_ReceiverReportFlood(benchmark::State& state) {
    const int64_t perSecond = state.range(0);
    const int64_t reports = perSecond * 10;
    double ns = 0;
    int64_t total = 0;
    for (auto _ : state) {
        SendSideBandwidthEstimation bwe(true);
        bwe.SetMinMaxBitrate(30000, 2000000);
        bwe.SetSendBitrate(500000);
        const auto t0 = BenchClock::now();
        for (int64_t i = 0; i < reports; ++i) {
            const int64_t nowMs = 1000 + i * 1000 / perSecond;
            bwe.UpdateReceiverBlock(static_cast<int>(i % 20), 40 + i % 7, 50, nowMs, 30);
            if (i % 10 == 0) bwe.UpdateReceiverEstimate(nowMs, 800000);
        }
        ns += std::chrono::duration<double, std::nano>(BenchClock::now() - t0).count();
        total += reports;
    }
    state.counters["ns_per_report"] = ns / static_cast<double>(total);
}
BENCHMARK(BM_ReceiverReportFlood)->Arg(2)->Arg(100)->Arg(1000)->Arg(10000)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
