// Start-up of a program that links libLumatrine.so and touches nothing of it (no media, no
// client), from exec to exit, beside the same program without the library (the raw floor), in
// turn in the same run. Counters: the median of each, their difference, and each one's peak
// resident size (the library loaded and relocated, before it does anything).

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

extern char** environ;

namespace {

struct Run {
    double ms = -1;
    long maxRssKb = 0;
};

Run runOnce(const char* path) {
    char* const argv[] = {const_cast<char*>(path), nullptr};
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (posix_spawn(&pid, path, nullptr, nullptr, argv, environ) != 0) return {};
    int status = 0;
    struct rusage usage {};
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
    Run run;
    run.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    run.maxRssKb = usage.ru_maxrss;
    return run;
}

double medianOf(std::vector<double> samples) {
    if (samples.empty()) return 0;
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

void BM_StartUpBesideEmptyProgram(benchmark::State& state) {
    std::vector<double> linked, empty;
    long linkedRss = 0, emptyRss = 0;
    for (auto _ : state) {
        const Run withLibrary = runOnce(LUMATRINE_STARTUP_LINKED_PROGRAM);
        const Run alone = runOnce(LUMATRINE_STARTUP_EMPTY_PROGRAM);
        if (withLibrary.ms < 0 || alone.ms < 0) {
            state.SkipWithError("a probe program did not run");
            break;
        }
        linked.push_back(withLibrary.ms);
        empty.push_back(alone.ms);
        linkedRss = std::max(linkedRss, withLibrary.maxRssKb);
        emptyRss = std::max(emptyRss, alone.maxRssKb);
    }
    const double linkedMedian = medianOf(linked);
    const double emptyMedian = medianOf(empty);
    state.counters["linked_median_ms"] = linkedMedian;
    state.counters["empty_median_ms"] = emptyMedian;
    state.counters["library_ms"] = linkedMedian - emptyMedian;
    state.counters["linked_max_rss_kb"] = static_cast<double>(linkedRss);
    state.counters["empty_max_rss_kb"] = static_cast<double>(emptyRss);
    std::printf("start-up median %.1f ms linked, %.1f ms empty; peak resident %ld KB linked, %ld KB empty\n",
                linkedMedian, emptyMedian, linkedRss, emptyRss);
}
BENCHMARK(BM_StartUpBesideEmptyProgram)->Iterations(41)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
