#pragma once
// A one-shot or repeating timer with a thread of its own.
//
// The callback runs on the timer's thread and learns whether the interval elapsed or the run was
// cancelled. Intervals are nominal milliseconds of quorvel::platform::Clock. A repeating timer's
// next interval starts when its callback returns.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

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

    // Ends the current run (cancel()), then, unless `ms` is below 1, starts a new one.
    void start(int ms, Callback callback, bool repeat);
    // Ends the current run: a run waiting for its interval gets its callback with CANCELLED, a
    // run that has not started is dropped. From another thread it returns only after that
    // callback has returned (do not hold a lock the callback takes); from inside the callback it
    // does not wait, and the run ends when the callback returns, without a CANCELLED call.
    void cancel();

    // True from start until the current run has ended or was cancelled.
    bool isRunning() const;

    // What a run needs, shared with the timer's thread so that a run outliving its timer (one
    // destroyed from its own callback) still has it.
    struct Shared {
        QVSemaphoreTracker::QVSemaphore semaphore;
        std::atomic<bool> running{false};
        // Identifies the current run; bumped by every start and cancel.
        std::atomic<uint64_t> currentRun{0};
    };

private:
    static void run(const std::shared_ptr<Shared>& shared, uint64_t id, int ms, const Callback& callback,
                    bool repeat);
    static void runLoop(const std::shared_ptr<Shared>& shared, uint64_t id, int ms, const Callback& callback,
                        bool repeat);

    std::shared_ptr<Shared> mShared;
    std::unique_ptr<QVTaskQueue::QVTaskQueueThread> mWorker;
};

}  // namespace quorvel
