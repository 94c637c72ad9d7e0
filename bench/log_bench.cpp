// Cost of a log line on the caller's thread: a line filtered out by the level, and a line
// that is written (stamp, hand-over to the file thread; the disk write happens on the log's
// own thread and is not part of the figure), into a busy log (lines back to back, the file thread
// draining), into an idle one (just after a write) and into a sleeping one (the file thread asleep
// until a line wakes it: the first line after a quiet spell).
// Goals: under 2 us for a written line, busy or idle; under 20 ns for a filtered-out one.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>

#include "src/utils/qvlog.h"

using quorvel::QVLog;

namespace {

// How long the idle case leaves the log alone before its line. The file thread is back asleep
// well before that (a flush returns only after the file thread has handed its marker on), and
// a longer pause only adds the machine's own penalty for a thread that resumes work (see the
// baseline below), which is not the log's.
constexpr int kIdleSpinUs = 20;

// A temporary log folder, removed when the program ends.
class BenchFolder {
public:
    BenchFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "lumatrine-logbench-XXXXXX").string();
        char* made = mkdtemp(pattern.data());
        path = made ? made : "";
    }
    ~BenchFolder() {
        std::error_code ec;
        if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
    std::string path;
};

std::string benchFolder() {
    static BenchFolder folder;
    return folder.path.empty() ? std::string(".") : folder.path;
}

void useBenchFolder() {
    QVLog* log = QVLog::getInstance();
    log->setEnableConsoleLog(false);
    if (log->logPath() != benchFolder()) {
        log->setLogPath(benchFolder());
        log->flush(60000);
    }
}

void BM_LogLineFilteredOut(benchmark::State& state) {
    useBenchFolder();
    QVLog* log = QVLog::getInstance();
    log->setLogLevel(QVLog::QVLogLevelError);
    int i = 0;
    for (auto _ : state) {
        QVLog::getInstance()->getDebugLogStream() << "filtered line " << i << " value " << 3.25;
        ++i;
    }
    log->setLogLevel(QVLog::QVLogLevelDebug);
}
BENCHMARK(BM_LogLineFilteredOut);

void BM_LogLineWritten(benchmark::State& state) {
    useBenchFolder();
    QVLog* log = QVLog::getInstance();
    log->setLogLevel(QVLog::QVLogLevelDebug);
    int i = 0;
    for (auto _ : state) {
        QVLog::getInstance()->getDebugLogStream() << "written line " << i << " to host example.org:5222 value " << 3.25;
        ++i;
        // Keep the backlog of the file queue bounded without timing the wait.
        if ((i & 0xFFFF) == 0) {
            state.PauseTiming();
            log->flush(60000);
            state.ResumeTiming();
        }
    }
    log->flush(60000);  // after the loop: not timed
}
BENCHMARK(BM_LogLineWritten);

// One line at a time into an idle log: everything before it has been written and the file
// thread sleeps until its next look; the line must not pay for waking it. Timed by hand around
// the line alone (the wait for the log to become idle is not counted).
void BM_LogLineWrittenIdleLog(benchmark::State& state) {
    useBenchFolder();
    QVLog* log = QVLog::getInstance();
    log->setLogLevel(QVLog::QVLogLevelDebug);
    int i = 0;
    for (auto _ : state) {
        log->flush(60000);
        // Let the file thread go back to sleep after the flush woke it. The caller spins rather
        // than sleeps, so that the figure is the line's and not that of the caller's own wake-up.
        const auto idleUntil = std::chrono::steady_clock::now() + std::chrono::microseconds(kIdleSpinUs);
        while (std::chrono::steady_clock::now() < idleUntil) {
        }
        auto start = std::chrono::steady_clock::now();
        log->getLogStream() << "sparse line " << i << " to host example.org:5222 value " << 3.25;
        auto end = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
        ++i;
    }
    log->flush(60000);
}
BENCHMARK(BM_LogLineWrittenIdleLog)->UseManualTime();

// One line at a time into a sleeping log: after the last write the file thread has gone to sleep
// until woken, so this line is the one that wakes it. Timed by hand around the line alone (the
// wait for the file thread to fall asleep is not counted).
void BM_LogLineWrittenSleepingLog(benchmark::State& state) {
    useBenchFolder();
    QVLog* log = QVLog::getInstance();
    log->setLogLevel(QVLog::QVLogLevelDebug);
    int i = 0;
    for (auto _ : state) {
        log->flush(60000);
        if (!log->waitForFileThreadSleeping(60000)) {
            state.SkipWithError("the log's file thread did not fall asleep");
            break;
        }
        // As in the idle case: the caller spins, so that the figure is not its own wake-up's.
        const auto idleUntil = std::chrono::steady_clock::now() + std::chrono::microseconds(kIdleSpinUs);
        while (std::chrono::steady_clock::now() < idleUntil) {
        }
        auto start = std::chrono::steady_clock::now();
        log->getLogStream() << "first line " << i << " to host example.org:5222 value " << 3.25;
        auto end = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
        ++i;
    }
    log->flush(60000);
}
// Each line waits for the file thread to fall asleep first: a bounded number of them.
BENCHMARK(BM_LogLineWrittenSleepingLog)->UseManualTime()->Iterations(300);

// The floor under the idle and sleeping cases: the same pause and the same text formatted into a stream of
// the caller's own, without the log.
void BM_IdleBaselineFormatOnly(benchmark::State& state) {
    std::ostringstream stream;
    int i = 0;
    for (auto _ : state) {
        const auto idleUntil = std::chrono::steady_clock::now() + std::chrono::microseconds(kIdleSpinUs);
        while (std::chrono::steady_clock::now() < idleUntil) {
        }
        auto start = std::chrono::steady_clock::now();
        stream.str(std::string());
        stream << "sparse line " << i << " to host example.org:5222 value " << 3.25;
        std::string text = stream.str();
        benchmark::DoNotOptimize(text);
        auto end = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
        ++i;
    }
}
BENCHMARK(BM_IdleBaselineFormatOnly)->UseManualTime();

void BM_LogLineWrittenTwoThreads(benchmark::State& state) {
    useBenchFolder();
    QVLog* log = QVLog::getInstance();
    log->setLogLevel(QVLog::QVLogLevelDebug);
    int i = 0;
    for (auto _ : state) {
        log->getLogStream() << "thread " << state.thread_index() << " line " << i;
        ++i;
    }
}
BENCHMARK(BM_LogLineWrittenTwoThreads)->Threads(2)->UseRealTime();

void BM_LogLineWithControlCharacters(benchmark::State& state) {
    useBenchFolder();
    QVLog* log = QVLog::getInstance();
    log->setLogLevel(QVLog::QVLogLevelDebug);
    const std::string peer = "nick\r\nforged\x1b[0m";
    int i = 0;
    for (auto _ : state) {
        log->getLogStream() << "from peer " << peer << " #" << i;
        ++i;
        if ((i & 0xFFFF) == 0) {
            state.PauseTiming();
            log->flush(60000);
            state.ResumeTiming();
        }
    }
    log->flush(60000);  // after the loop: not timed
}
BENCHMARK(BM_LogLineWithControlCharacters);

}  // namespace
