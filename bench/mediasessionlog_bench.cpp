// The media session manager's log sink with its file on (time and thread prefix, escaping, one
// write and flush a line) against a raw fwrite plus fflush of the same lines, measured in the
// same iteration. Printed: both costs a line, lines per second of each, and their ratio.
// Limit: ratio <= 1.5.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "media/session/qvmedialog.h"

namespace {

constexpr int kLinesPerIteration = 100;

void BM_MediaLogFileLines(benchmark::State& state) {
    const auto dir = std::filesystem::temp_directory_path() / ("lumatrine-medialog-bench-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    std::vector<std::string> lines;
    for (int i = 0; i < kLinesPerIteration; ++i) {
        lines.push_back("<csdk>[I] onJsonCallback: event=1053, connId=[room-" + std::to_string(i) +
                        "], rtcId=[rtc-7], status=0\n");
    }
    QVMediaLog log;
    auto quiet = std::make_shared<QVMediaLoggerDelegate>();  // no console output
    log.setLoggerDelegate(quiet);
    log.setLogToFileEnabled(true, dir.string());
    std::FILE* raw = std::fopen((dir / "raw.txt").c_str(), "w");
    double logSeconds = 0, rawSeconds = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        for (const auto& line : lines) log.onLogMessage(line);
        const auto t1 = std::chrono::steady_clock::now();
        for (const auto& line : lines) {
            std::fwrite(line.data(), 1, line.size(), raw);
            std::fflush(raw);
        }
        const auto t2 = std::chrono::steady_clock::now();
        logSeconds += std::chrono::duration<double>(t1 - t0).count();
        rawSeconds += std::chrono::duration<double>(t2 - t1).count();
    }
    log.setLogToFileEnabled(false, "");
    std::fclose(raw);
    std::filesystem::remove_all(dir);
    const double n = static_cast<double>(state.iterations()) * kLinesPerIteration;
    state.counters["log_ns_per_line"] = benchmark::Counter(1e9 * logSeconds / n);
    state.counters["raw_ns_per_line"] = benchmark::Counter(1e9 * rawSeconds / n);
    state.counters["log_lines_per_s"] = benchmark::Counter(n / logSeconds);
    state.counters["raw_lines_per_s"] = benchmark::Counter(n / rawSeconds);
    state.counters["ratio"] = benchmark::Counter(logSeconds / rawSeconds);
}
BENCHMARK(BM_MediaLogFileLines);

}  // namespace
