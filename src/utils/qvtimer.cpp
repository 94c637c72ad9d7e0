#include "src/utils/qvtimer.h"

#include <utility>

#include "platform/clock.h"
#include "src/utils/qvruntimeconstants.h"

namespace quorvel {

using QVSemaphore = QVSemaphoreTracker::QVSemaphore;

QVTimer::QVTimer(int ms, Callback callback, bool repeat)
    : mShared(std::make_shared<Shared>()),
      // Unnamed: the thread keeps the name the system gives it.
      mWorker(std::make_unique<QVTaskQueue::QVTaskQueueThread>(std::string())) {
    start(ms, std::move(callback), repeat);
}

QVTimer::~QVTimer() {
    cancel();
    mWorker.reset();
}

void QVTimer::start(int ms, Callback callback, bool repeat) {
    for (;;) {
        cancel();
        if (ms < kTimerMinIntervalMs) return;
        std::lock_guard<std::mutex> guard(mShared->lock);
        // Another thread started a run between the cancel and here: that one is ended as well,
        // so that only one of the concurrent starts leaves a run behind.
        if (mShared->current) continue;
        auto run = std::make_shared<Run>();
        // Armed before the run is queued: a cancel from now on is kept by the semaphore even if
        // it comes before the run has begun to wait.
        run->semaphore.arm();
        mShared->current = run;
        mShared->running.store(true);
        ++mShared->activeRuns;
        mWorker->executeTask([shared = mShared, run, ms, callback = std::move(callback), repeat] {
            QVTimer::run(shared, run, ms, callback, repeat);
        });
        return;
    }
}

void QVTimer::cancel() {
    std::shared_ptr<Run> run;
    bool onWorker = false;
    {
        std::lock_guard<std::mutex> guard(mShared->lock);
        run = std::move(mShared->current);
        mShared->current.reset();
        if (!run) return;
        mShared->running.store(false);
        onWorker = mShared->worker == std::this_thread::get_id();
    }
    run->semaphore.cancel();
    // From the callback: the run ends when the callback returns. From elsewhere: wait until the
    // run has returned; one that had not begun drops itself without a call.
    if (onWorker) return;
    std::unique_lock<std::mutex> lock(mShared->lock);
    mShared->changed.wait(lock, [&] { return run->finished; });
}

bool QVTimer::isRunning() const { return mShared->running.load(); }

bool QVTimer::waitForIntervals(uint64_t count, int64_t timeoutMs) {
    std::unique_lock<std::mutex> lock(mShared->lock);
    return platform::Clock::waitForMs(mShared->changed, lock, timeoutMs,
                                      [&] { return mShared->intervalsBegun >= count; });
}

bool QVTimer::waitUntilIdle(int64_t timeoutMs) {
    std::unique_lock<std::mutex> lock(mShared->lock);
    return platform::Clock::waitForMs(mShared->changed, lock, timeoutMs, [&] { return mShared->activeRuns == 0; });
}

void QVTimer::endRun(const std::shared_ptr<Shared>& shared, const std::shared_ptr<Run>& run) {
    std::lock_guard<std::mutex> guard(shared->lock);
    if (shared->current == run) {
        shared->current.reset();
        shared->running.store(false);
    }
    run->finished = true;
    --shared->activeRuns;
    shared->changed.notify_all();
}

void QVTimer::run(const std::shared_ptr<Shared>& shared, const std::shared_ptr<Run>& run, int ms,
                  const Callback& callback, bool repeat) {
    {
        std::lock_guard<std::mutex> guard(shared->lock);
        shared->worker = std::this_thread::get_id();
    }
    try {
        runLoop(shared, run, ms, callback, repeat);
    } catch (...) {
        // A callback that throws ends its run; the timer must not stay marked running. The worker
        // reports the exception.
        endRun(shared, run);
        throw;
    }
    endRun(shared, run);
}

void QVTimer::runLoop(const std::shared_ptr<Shared>& shared, const std::shared_ptr<Run>& run, int ms,
                      const Callback& callback, bool repeat) {
    {
        std::lock_guard<std::mutex> guard(shared->lock);
        // Cancelled or replaced before it began: dropped without a call.
        if (shared->current != run) return;
    }
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(shared->lock);
            ++shared->intervalsBegun;
            shared->changed.notify_all();
        }
        // Sleeps while the semaphore stays armed; a cancel since start ends it at once.
        const int outcome = run->semaphore.sleep(nullptr, ms);
        bool current;
        {
            std::lock_guard<std::mutex> guard(shared->lock);
            current = shared->current == run;
        }
        if (outcome != QVSemaphore::WAITING || !current) {
            // Cancelled, or replaced just as the interval ran out: only the current run calls
            // back with ELAPSED.
            if (callback) callback(CANCELLED);
            return;
        }
        if (callback) callback(ELAPSED);
        {
            std::lock_guard<std::mutex> guard(shared->lock);
            current = shared->current == run;
        }
        // Cancelled or restarted during the callback, or a one-shot run: no further call.
        if (!current || !repeat) return;
        // Still armed (a time-out leaves the state waiting): the next interval starts now.
    }
}

}  // namespace quorvel
