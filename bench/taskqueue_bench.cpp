// Task queue throughput and latency, keyed-wait wake-up latency.
//
// Throughput: one producer adds a batch of trivial tasks to a pool of 1 or 2 workers and waits
// until the last of them has run; items_per_second is tasks moved per second, end to end.
// Latency: the time from addTask (or notify) on one thread to the task (or waiter) running on
// another, measured with manual timing; the worker (or waiter) is idle when the signal comes.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "src/runtime/qvsemaphoretracker.h"
#include "src/runtime/qvtaskqueue.h"

using namespace quorvel;
using SteadyClock = std::chrono::steady_clock;

namespace {

// Waits, spinning briefly and then yielding, until `flag` reaches `target`.
void awaitCount(const std::atomic<int64_t>& flag, int64_t target) {
    int spins = 0;
    while (flag.load(std::memory_order_acquire) < target) {
        if (++spins > 256) std::this_thread::yield();
    }
}

void BM_QueueThroughput(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    const int64_t batch = state.range(1);
    auto pool = QVTaskQueue::create(threads, "BenchQueue");
    std::atomic<int64_t> done{0};
    int64_t added = 0;
    for (auto _ : state) {
        for (int64_t i = 0; i < batch; ++i) {
            pool->addTask([&done] { done.fetch_add(1, std::memory_order_release); });
        }
        added += batch;
        awaitCount(done, added);
    }
    state.SetItemsProcessed(added);
    state.counters["workers"] = static_cast<double>(pool->threadCount());
}
BENCHMARK(BM_QueueThroughput)->ArgNames({"threads", "batch"})->Args({1, 10000})->Args({2, 10000})->UseRealTime();

void BM_QueueAddToRunLatency(benchmark::State& state) {
    auto pool = QVTaskQueue::create(1, "BenchLatency");
    std::atomic<int64_t> done{0};
    std::atomic<int64_t> ranAtNs{0};
    int64_t added = 0;
    for (auto _ : state) {
        // Let the worker go to sleep, as it would between bursts of real work.
        std::this_thread::sleep_for(std::chrono::microseconds(50));
        const auto start = SteadyClock::now();
        pool->addTask([&] {
            ranAtNs.store(SteadyClock::now().time_since_epoch().count(), std::memory_order_relaxed);
            done.fetch_add(1, std::memory_order_release);
        });
        awaitCount(done, ++added);
        const auto ran = SteadyClock::time_point(SteadyClock::duration(ranAtNs.load(std::memory_order_relaxed)));
        state.SetIterationTime(std::chrono::duration<double>(ran - start).count());
    }
}
BENCHMARK(BM_QueueAddToRunLatency)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_KeyedWaitNotifyToWakeLatency(benchmark::State& state) {
    auto tracker = std::make_shared<QVSemaphoreTracker>();
    const std::string key = "bench-key";
    std::atomic<bool> stop{false};
    std::atomic<int64_t> woken{0};
    std::atomic<int64_t> wokeAtNs{0};
    std::atomic<bool> exited{false};

    std::thread waiter([&] {
        while (!stop.load()) {
            int code = 0;
            if (tracker->wait(key, code, 0) == 0 && code == 1) {
                wokeAtNs.store(SteadyClock::now().time_since_epoch().count(), std::memory_order_relaxed);
                woken.fetch_add(1, std::memory_order_release);
            }
        }
        exited = true;
    });

    int64_t notified = 0;
    for (auto _ : state) {
        while (!tracker->isWaiting(key)) std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::microseconds(50));
        const auto start = SteadyClock::now();
        tracker->notify(key, 1);
        awaitCount(woken, ++notified);
        const auto woke = SteadyClock::time_point(SteadyClock::duration(wokeAtNs.load(std::memory_order_relaxed)));
        state.SetIterationTime(std::chrono::duration<double>(woke - start).count());
    }
    // Wake the waiter until it has seen the stop flag and left.
    stop = true;
    while (!exited.load()) {
        tracker->cancel(key);
        std::this_thread::yield();
    }
    waiter.join();
}
BENCHMARK(BM_KeyedWaitNotifyToWakeLatency)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
