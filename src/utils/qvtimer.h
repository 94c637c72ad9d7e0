#pragma once
// A one-shot or repeating timer with a thread of its own.
//
// The callback runs on the timer's thread and learns whether the interval elapsed or the run was
// cancelled. Intervals are nominal milliseconds of quorvel::platform::Clock. A repeating timer's
// next interval starts when its callback returns.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "src/runtime/qvsemaphoretracker.h"
#include "src/runtime/qvtaskqueue.h"

namespace quorvel {

class QVTimer {
public:
    enum Result : int {
        ELAPSED = 0,    // the interval elapsed
        CANCELLED = 1,  // the run was cancelled (cancel, a new start, or destruction)
    };
    using Callback = std::function<void(Result)>;

    // Builds the timer and calls start(ms, callback, repeat).
    QVTimer(int ms, Callback callback, bool repeat);
    // cancel(), then stops the timer's thread. Destroyed from its own callback, the thread is
    // detached and the run ends after the callback returns.
    virtual ~QVTimer();

    QVTimer(const QVTimer&) = delete;
    QVTimer& operator=(const QVTimer&) = delete;

    // Ends the current run (cancel()), then, unless `ms` is below 1, starts a new one. Calls from
    // several threads at once leave exactly one new run current; every other run ends as if
    // cancelled.
    void start(int ms, Callback callback, bool repeat);
    // Ends the current run: a run waiting for its interval gets its callback with CANCELLED, a
    // run that has not started is dropped. From another thread it returns only after that
    // callback has returned (do not hold a lock the callback takes); from inside the callback it
    // does not wait, and the run ends when the callback returns, without a CANCELLED call.
    void cancel();

    // True from start until the current run has ended or was cancelled.
    bool isRunning() const;

    // Blocks until `count` intervals have begun since the timer was built (a run begins one each
    // time it starts to wait), or until `timeoutMs` nominal milliseconds have passed; true when
    // they have. Lets a caller (a test) know that a run is under way before it acts on it.
    bool waitForIntervals(uint64_t count, int64_t timeoutMs);
    // Blocks until no run is queued or in progress, or until `timeoutMs` nominal milliseconds
    // have passed; true when idle. Not from the timer's own callback.
    bool waitUntilIdle(int64_t timeoutMs);

    // One run: what one start begins. Each run sleeps on its own semaphore, so that a cancel
    // meant for one run can never reach the next.
    struct Run {
        QVSemaphoreTracker::QVSemaphore semaphore;
        bool finished = false;  // under Shared::lock
    };

    // What the runs need, shared with the timer's thread so that a run outliving its timer (one
    // destroyed from its own callback) still has it.
    struct Shared {
        std::mutex lock;
        std::condition_variable changed;  // a run finished, or an interval began
        std::shared_ptr<Run> current;     // under lock
        std::atomic<bool> running{false};
        uint64_t activeRuns = 0;          // queued or in progress; under lock
        uint64_t intervalsBegun = 0;      // under lock
        std::thread::id worker;           // the thread runs execute on; under lock
    };

private:
    static void run(const std::shared_ptr<Shared>& shared, const std::shared_ptr<Run>& run, int ms,
                    const Callback& callback, bool repeat);
    static void runLoop(const std::shared_ptr<Shared>& shared, const std::shared_ptr<Run>& run, int ms,
                        const Callback& callback, bool repeat);
    static void endRun(const std::shared_ptr<Shared>& shared, const std::shared_ptr<Run>& run);

    std::shared_ptr<Shared> mShared;
    std::unique_ptr<QVTaskQueue::QVTaskQueueThread> mWorker;
};

}  // namespace quorvel
