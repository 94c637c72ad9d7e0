#include "src/utils/qvtimer.h"

#include <utility>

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
    cancel();
    if (ms < kTimerMinIntervalMs) return;
    // Armed before the run is queued: a cancel from now on is kept by the semaphore even if it
    // comes before the run has begun to wait.
    mShared->semaphore.arm();
    const uint64_t id = mShared->currentRun.fetch_add(1) + 1;
    mShared->running.store(true);
    mWorker->executeTask([shared = mShared, id, ms, callback = std::move(callback), repeat] {
        run(shared, id, ms, callback, repeat);
    });
}

void QVTimer::cancel() {
    if (!mShared->running.exchange(false)) return;
    mShared->currentRun.fetch_add(1);
    mShared->semaphore.cancel();
    // Drops a run that has not started; waits for one in progress (not from its own callback).
    mWorker->clearTask();
}

bool QVTimer::isRunning() const { return mShared->running.load(); }

void QVTimer::run(const std::shared_ptr<Shared>& shared, uint64_t id, int ms, const Callback& callback,
                  bool repeat) {
    try {
        runLoop(shared, id, ms, callback, repeat);
    } catch (...) {
        // A callback that throws ends its run; the timer must not stay marked running. The worker
        // reports the exception.
        if (shared->currentRun.load() == id) shared->running.store(false);
        throw;
    }
}

void QVTimer::runLoop(const std::shared_ptr<Shared>& shared, uint64_t id, int ms, const Callback& callback,
                      bool repeat) {
    for (;;) {
        // Sleeps while the semaphore stays armed; a cancel since start ends it at once.
        const int outcome = shared->semaphore.sleep(nullptr, ms);
        if (outcome != QVSemaphore::WAITING) {
            if (callback) callback(CANCELLED);
            if (shared->currentRun.load() == id) shared->running.store(false);
            return;
        }
        if (callback) callback(ELAPSED);
        const bool current = shared->currentRun.load() == id;
        if (!current || !repeat) {
            // Cancelled or restarted during the callback, or a one-shot run: no further call.
            if (current) shared->running.store(false);
            return;
        }
        // Still armed (a time-out leaves the state waiting): the next interval starts now.
    }
}

}  // namespace quorvel
