// The engine's text output: dump rows (`xdump_*`, 13 columns formatted into memory) and log lines
// (`rprintlogf` into a hook that writes them to a file), each against a raw snprintf plus fwrite
// of the same text, measured in the same iteration.
// Limit: ratio <= 1.5 for both.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "engine/base/rtclog.h"
#include "engine/base/xdump.h"

namespace {

// Each benchmark runs two timed loops back to back in every iteration, the engine's text path
// first and the raw path second, and adds their times to two separate sums. The counters come from
// those sums, not from the library's own iteration time, which covers both loops together.
// BM_DumpRows keeps one xdump writer for the whole run. BM_LogLines routes log lines through a
// process-wide hook into gSink, so the file has to be open before the hook is installed and stay
// open until the hook is removed.
FILE* gSink = nullptr;

// Writes exactly `length` bytes, so the output does not depend on a terminating zero in `text`.
void fileHook(int32_t, const char* text, int32_t length) { std::fwrite(text, 1, static_cast<size_t>(length), gSink); }

std::string tempPath(const char* name) { return (std::filesystem::temp_directory_path() / name).string(); }

// Lines per clock reading: the cost of reading the clock is spread over 100 lines instead of
// weighing on a single one.
constexpr int kRowsPerIteration = 100;

void BM_DumpRows(benchmark::State& state) {
    quorvel::engine::ScopedLogSettings restore;
    quorvel::engine::LogMessage::setMinSeverity(quorvel::engine::LogSeverity::None);
    std::string dir = std::filesystem::temp_directory_path().string();
    FILE* raw = std::fopen(tempPath("lumatrine-rawdump.txt").c_str(), "w");
    double dumpSeconds = 0, rawSeconds = 0;
    // One writer for the run, as a rate control keeps one for its life (rows stay in memory).
    xdump_st* d = xdump_create(nullptr, 13, 0, "time", 13, 1, "state", 5, 2, "incoming", 8, 3, "estimate", 8, 4, "rtt",
                               5, 5, "lost", 5, 6, "delta", 7, 7, "slope", 9, 8, "thresh", 7, 9, "avg", 8, 10, "var", 8,
                               11, "ratio", 6, 12, "note", 4);
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        for (int r = 0; r < kRowsPerIteration; ++r) {
            xdump_start(d);
            xdump_append(d, 0, "%lld", 1700000000000LL + r);
            xdump_append(d, 1, "%d", r % 3);
            xdump_append(d, 2, "%u", 300000u + static_cast<unsigned>(r));
            xdump_append(d, 3, "%u", 250000u);
            xdump_append(d, 4, "%d", 40);
            xdump_append(d, 6, "%.2f", r * 0.25);
            xdump_append(d, 7, "%.3f", -0.5);
            xdump_append(d, 9, "%.1f", 12.5);
            xdump_append(d, 10, "%.1f", 3.25);
            xdump_append(d, 11, "%.2f", 0.98);
            benchmark::DoNotOptimize(xdump_end(d));
        }
        auto t1 = std::chrono::steady_clock::now();
        char line[512];
        for (int r = 0; r < kRowsPerIteration; ++r) {
            // Columns 5, 8 and 12 get no xdump_append above, so the raw row prints "-" there at
            // the same widths. For r = 4 the varying fields are 1700000000004, 1, 300004 and 1.00.
            // A change to the values, widths or precision on one side has to be made on the other
            // too, or the ratio compares different text.
            int n = std::snprintf(line, sizeof line, "%13lld,%5d,%8u,%8u,%5d,%5s,%7.2f,%9.3f,%7s,%8.1f,%8.1f,%6.2f,%4s\n",
                                  1700000000000LL + r, r % 3, 300000u + static_cast<unsigned>(r), 250000u, 40, "-",
                                  r * 0.25, -0.5, "-", 12.5, 3.25, 0.98, "-");
            std::fwrite(line, 1, static_cast<size_t>(n), raw);
        }
        auto t2 = std::chrono::steady_clock::now();
        dumpSeconds += std::chrono::duration<double>(t1 - t0).count();
        rawSeconds += std::chrono::duration<double>(t2 - t1).count();
    }
    xdump_delete(d);  // no path: nothing is written
    std::fclose(raw);
    std::remove(tempPath("lumatrine-rawdump.txt").c_str());
    const double rows = static_cast<double>(state.iterations()) * kRowsPerIteration;
    // Seconds to nanoseconds per row: 10 iterations make 1,000 rows, so 0.001 s in total gives
    // 1,000 ns.
    state.counters["dump_ns_per_row"] = benchmark::Counter(1e9 * dumpSeconds / rows);
    state.counters["raw_ns_per_row"] = benchmark::Counter(1e9 * rawSeconds / rows);
    state.counters["ratio"] = benchmark::Counter(dumpSeconds / rawSeconds);
}
BENCHMARK(BM_DumpRows);

void BM_LogLines(benchmark::State& state) {
    quorvel::engine::ScopedLogSettings restore;
    quorvel::engine::setMinDebugLogLevel(3);
    gSink = std::fopen(tempPath("lumatrine-hooklog.txt").c_str(), "w");
    FILE* raw = std::fopen(tempPath("lumatrine-rawlog.txt").c_str(), "w");
    // Installed only after gSink is open, because fileHook writes to it without a check.
    rtc_set_log_func(fileHook);
    double logSeconds = 0, rawSeconds = 0;
    const void* self = &state;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < kRowsPerIteration; ++i) {
            rprintlogf("<xest>[I]|%p| setMinMax: min=%d, max=%d, rtt=%lld", self, i, 2 * i, 1700000000000LL + i);
        }
        auto t1 = std::chrono::steady_clock::now();
        char line[512];
        for (int i = 0; i < kRowsPerIteration; ++i) {
            // The raw format ends in a newline that the rprintlogf call leaves out; the arguments
            // are otherwise the same, including the pointer, so both sides format equal values.
            int n = std::snprintf(line, sizeof line, "<xest>[I]|%p| setMinMax: min=%d, max=%d, rtt=%lld\n", self, i,
                                  2 * i, 1700000000000LL + i);
            std::fwrite(line, 1, static_cast<size_t>(n), raw);
        }
        auto t2 = std::chrono::steady_clock::now();
        logSeconds += std::chrono::duration<double>(t1 - t0).count();
        rawSeconds += std::chrono::duration<double>(t2 - t1).count();
    }
    // The hook goes before its file is closed, so that no later log line is written to a closed
    // gSink.
    rtc_set_log_func(nullptr);
    std::fclose(gSink);
    std::fclose(raw);
    std::remove(tempPath("lumatrine-hooklog.txt").c_str());
    std::remove(tempPath("lumatrine-rawlog.txt").c_str());
    const double lines = static_cast<double>(state.iterations()) * kRowsPerIteration;
    state.counters["log_ns_per_line"] = benchmark::Counter(1e9 * logSeconds / lines);
    state.counters["raw_ns_per_line"] = benchmark::Counter(1e9 * rawSeconds / lines);
    state.counters["ratio"] = benchmark::Counter(logSeconds / rawSeconds);
}
BENCHMARK(BM_LogLines);

}  // namespace
