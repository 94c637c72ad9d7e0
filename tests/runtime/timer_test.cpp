#include "src/utils/qvtimer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/thread.h"

using namespace quorvel;
using platform::Clock;
using platform::ScopedTimeScale;
using namespace std::chrono_literals;
using ::testing::ElementsAre;

namespace {

constexpr auto kSoon = 10s;
// The same limit in nominal milliseconds at the scale of 0.01 most tests use.
constexpr int64_t kSoonNominalMs = 1'000'000;
// An interval that never elapses in a test (100 s real even at a scale of 0.01).
constexpr int kLong = 10'000'000;

// Polls `pred` until it holds or kSoon has passed (for state without a signal of its own).
template <class Pred>
bool eventually(Pred pred) {
    const auto end = std::chrono::steady_clock::now() + kSoon;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::yield();
    }
    return true;
}

// Raised when the last copy of a callback is released: the run that held it has ended.
struct ReleaseSignal {
    std::mutex mutex;
    std::condition_variable cv;
    bool released = false;
    bool waitReleased() {
        std::unique_lock<std::mutex> l(mutex);
        return cv.wait_for(l, kSoon, [&] { return released; });
    }
};
struct ReleaseGuard {
    std::shared_ptr<ReleaseSignal> signal;
    ~ReleaseGuard() {
        std::lock_guard<std::mutex> g(signal->mutex);
        signal->released = true;
        signal->cv.notify_all();
    }
};

// Collects callback results (with a tag telling callbacks apart) and their nominal times.
class Calls {
public:
    QVTimer::Callback callback(int tag = 0, int busyMs = 0) {
        return [this, tag, busyMs](QVTimer::Result r) {
            if (busyMs > 0) Clock::sleepMs(busyMs);
            record(tag * 10 + static_cast<int>(r));
        };
    }
    void record(int value) {
        std::lock_guard<std::mutex> g(mMutex);
        mValues.push_back(value);
        mTimes.push_back(Clock::nowMs());
        mCv.notify_all();
    }
    bool waitForCount(size_t n) {
        std::unique_lock<std::mutex> l(mMutex);
        return mCv.wait_for(l, kSoon, [&] { return mValues.size() >= n; });
    }
    std::vector<int> values() {
        std::lock_guard<std::mutex> g(mMutex);
        return mValues;
    }
    std::vector<int64_t> times() {
        std::lock_guard<std::mutex> g(mMutex);
        return mTimes;
    }

private:
    std::mutex mMutex;
    std::condition_variable mCv;
    std::vector<int> mValues;
    std::vector<int64_t> mTimes;
};

}  // namespace

TEST(Timer, IntervalBelowOneLeavesTheTimerStopped) {
    ScopedTimeScale scale(0.01);
    for (int ms : {0, -1, -1000}) {
        SCOPED_TRACE(ms);
        Calls calls;
        QVTimer timer(ms, calls.callback(), false);
        EXPECT_FALSE(timer.isRunning());

        // A run that was current gets its call with 1, and nothing more comes.
        timer.start(kLong, calls.callback(1), true);
        EXPECT_TRUE(timer.isRunning());
        ASSERT_TRUE(timer.waitForIntervals(1, kSoonNominalMs));
        timer.start(ms, calls.callback(2), true);
        EXPECT_FALSE(timer.isRunning());
        ASSERT_TRUE(timer.waitUntilIdle(kSoonNominalMs));
        EXPECT_THAT(calls.values(), ElementsAre(11));
    }
}

TEST(Timer, OneShotFiresOnceAfterItsInterval) {
    ScopedTimeScale scale(0.1);
    Calls calls;
    const int64_t started = Clock::nowMs();
    QVTimer timer(100, calls.callback(), false);
    ASSERT_TRUE(calls.waitForCount(1));
    EXPECT_GE(calls.times()[0] - started, 99);
    // The running flag is cleared by the run once its callback has returned.
    ASSERT_TRUE(timer.waitUntilIdle(100'000));
    EXPECT_FALSE(timer.isRunning());
    timer.cancel();  // nothing left to cancel
    ASSERT_TRUE(timer.waitUntilIdle(100'000));
    EXPECT_EQ(timer.isRunning(), false);
    EXPECT_THAT(calls.values(), ElementsAre(0));
}

TEST(Timer, RepeatingTimerStartsEachIntervalWhenTheCallbackReturns) {
    ScopedTimeScale scale(0.1);
    Calls calls;
    const int64_t started = Clock::nowMs();
    {
        QVTimer timer(100, calls.callback(0, 30), true);
        ASSERT_TRUE(calls.waitForCount(3));
        EXPECT_TRUE(timer.isRunning());
    }
    const auto values = calls.values();
    const auto times = calls.times();
    ASSERT_GE(values.size(), 3u);
    EXPECT_THAT(std::vector<int>(values.begin(), values.begin() + 3), ElementsAre(0, 0, 0));
    // Recorded after the 30 ms callback body: about 130, 260, 390 from the start, each period
    // being the interval plus the callback's duration.
    EXPECT_GE(times[0] - started, 129);
    EXPECT_GE(times[1] - times[0], 129);
    EXPECT_GE(times[2] - times[1], 129);
}

TEST(Timer, CancelDuringTheWaitCallsBackWithOneBeforeReturning) {
    ScopedTimeScale scale(0.01);
    for (bool repeat : {false, true}) {
        SCOPED_TRACE(repeat);
        Calls calls;
        QVTimer timer(kLong, calls.callback(), repeat);
        ASSERT_TRUE(timer.waitForIntervals(1, kSoonNominalMs));
        timer.cancel();
        // The call with 1 has returned by the time cancel returns.
        EXPECT_THAT(calls.values(), ElementsAre(1));
        EXPECT_FALSE(timer.isRunning());
        timer.cancel();
        EXPECT_THAT(calls.values(), ElementsAre(1));
    }
}

TEST(Timer, CancelRightAfterStartNeverElapses) {
    ScopedTimeScale scale(0.01);
    Calls calls;
    QVTimer timer(0, calls.callback(), false);
    // A cancel that reached a run before it began to wait must not be lost: the run would then
    // wait out its whole (very long) interval and cancel would hang with it.
    for (int i = 0; i < 300; ++i) {
        timer.start(kLong, calls.callback(), i % 2 == 0);
        timer.cancel();
    }
    ASSERT_TRUE(timer.waitUntilIdle(kSoonNominalMs));
    for (int v : calls.values()) EXPECT_EQ(v, 1);
    EXPECT_FALSE(timer.isRunning());
}

TEST(Timer, StartWhileARunWaitsCancelsItThenFiresTheNewRun) {
    ScopedTimeScale scale(0.01);
    Calls calls;
    QVTimer timer(kLong, calls.callback(1), true);
    ASSERT_TRUE(timer.waitForIntervals(1, kSoonNominalMs));
    timer.start(100, calls.callback(2), false);
    ASSERT_TRUE(calls.waitForCount(2));
    ASSERT_TRUE(timer.waitUntilIdle(kSoonNominalMs));
    EXPECT_THAT(calls.values(), ElementsAre(11, 20));
    EXPECT_FALSE(timer.isRunning());
}

TEST(Timer, CancelFromInsideTheCallbackEndsTheRunWithoutACallWithOne) {
    ScopedTimeScale scale(0.01);
    Calls calls;
    std::unique_ptr<QVTimer> timer;
    // Built stopped and started afterwards, so the callback never sees the pointer unset.
    timer = std::make_unique<QVTimer>(0, nullptr, false);
    timer->start(
        100,
        [&](QVTimer::Result r) {
            timer->cancel();  // does not wait for this very callback
            calls.record(r);
        },
        true);
    ASSERT_TRUE(calls.waitForCount(1));
    ASSERT_TRUE(timer->waitUntilIdle(kSoonNominalMs));
    EXPECT_THAT(calls.values(), ElementsAre(0));
    EXPECT_FALSE(timer->isRunning());
}

TEST(Timer, StartFromInsideTheCallbackReplacesTheRun) {
    ScopedTimeScale scale(0.01);
    Calls calls;
    std::unique_ptr<QVTimer> timer;
    // Built stopped and started afterwards, so the callback never sees the pointer unset.
    timer = std::make_unique<QVTimer>(0, nullptr, false);
    timer->start(
        100,
        [&](QVTimer::Result r) {
            calls.record(10 + r);
            if (r == QVTimer::ELAPSED) timer->start(kLong, calls.callback(2), false);
        },
        true);
    ASSERT_TRUE(calls.waitForCount(1));
    // The first run began one interval, the new run its first one.
    ASSERT_TRUE(timer->waitForIntervals(2, kSoonNominalMs));
    EXPECT_THAT(calls.values(), ElementsAre(10));  // the old run neither fires again nor gets 1
    EXPECT_TRUE(timer->isRunning());
    timer->cancel();  // the new run can be cancelled like any other
    EXPECT_THAT(calls.values(), ElementsAre(10, 21));
    EXPECT_FALSE(timer->isRunning());
}

TEST(Timer, CancelFromAnotherThreadDuringTheCallbackWaitsForItWithoutACallWithOne) {
    ScopedTimeScale scale(0.01);
    Calls calls;
    std::mutex m;
    std::condition_variable cv;
    bool inCallback = false;
    bool release = false;
    std::atomic<bool> callbackReturned{false};
    QVTimer timer(
        100,
        [&](QVTimer::Result r) {
            calls.record(r);
            if (r != QVTimer::ELAPSED) return;
            std::unique_lock<std::mutex> l(m);
            inCallback = true;
            cv.notify_all();
            cv.wait(l, [&] { return release; });
            callbackReturned = true;
        },
        true);
    {
        std::unique_lock<std::mutex> l(m);
        ASSERT_TRUE(cv.wait_for(l, kSoon, [&] { return inCallback; }));
    }
    std::thread releaser([&] {
        // The cancel below clears the running flag before it waits for the callback.
        EXPECT_TRUE(eventually([&] { return !timer.isRunning(); }));
        std::lock_guard<std::mutex> g(m);
        release = true;
        cv.notify_all();
    });
    timer.cancel();
    EXPECT_TRUE(callbackReturned.load());
    releaser.join();
    EXPECT_THAT(calls.values(), ElementsAre(0));
}

TEST(Timer, DestroyingARunningTimerCallsBackWithOne) {
    ScopedTimeScale scale(0.01);
    Calls calls;
    {
        QVTimer timer(kLong, calls.callback(), true);
        ASSERT_TRUE(timer.waitForIntervals(1, kSoonNominalMs));
    }
    EXPECT_THAT(calls.values(), ElementsAre(1));
}

TEST(Timer, TimerDestroyedFromItsOwnCallback) {
    ScopedTimeScale scale(0.01);
    Calls calls;
    std::unique_ptr<QVTimer> timer;
    std::atomic<bool> destroyed{false};
    auto released = std::make_shared<ReleaseSignal>();
    // Built stopped and started afterwards, so the callback never sees the pointer unset.
    timer = std::make_unique<QVTimer>(0, nullptr, false);
    timer->start(
        100,
        [&, guard = std::make_shared<ReleaseGuard>(ReleaseGuard{released})](QVTimer::Result r) {
            timer.reset();  // detaches the timer's thread; the run ends after this callback
            destroyed = true;
            calls.record(r);
        },
        true);
    ASSERT_TRUE(calls.waitForCount(1));
    // The run lets its callback go once it has ended: no further call can come after that.
    ASSERT_TRUE(released->waitReleased());
    EXPECT_TRUE(destroyed.load());
    EXPECT_THAT(calls.values(), ElementsAre(0));
}

TEST(Timer, RestartAfterCancelAndReuse) {
    ScopedTimeScale scale(0.01);
    Calls calls;
    QVTimer timer(kLong, calls.callback(1), false);
    ASSERT_TRUE(timer.waitForIntervals(1, kSoonNominalMs));
    timer.cancel();
    timer.start(100, calls.callback(2), false);
    ASSERT_TRUE(calls.waitForCount(2));
    timer.start(100, calls.callback(3), true);
    ASSERT_TRUE(calls.waitForCount(4));
    timer.cancel();
    const auto values = calls.values();
    ASSERT_GE(values.size(), 4u);
    EXPECT_THAT(std::vector<int>(values.begin(), values.begin() + 2), ElementsAre(11, 20));
    // The repeating run fired until the cancel; a cancel that lands during a callback gives no
    // call with 1, one that lands during a wait gives exactly one, as the last call.
    for (size_t i = 2; i + 1 < values.size(); ++i) EXPECT_EQ(values[i], 30) << i;
    EXPECT_TRUE(values.back() == 30 || values.back() == 31) << values.back();
    EXPECT_FALSE(timer.isRunning());
}

TEST(Timer, ACallbackThatThrowsEndsItsRunAndTheTimerCanStartAgain) {
    ScopedTimeScale scale(0.1);
    std::atomic<int> calls{0};
    QVTimer timer(10, [&](QVTimer::Result) {
        ++calls;
        throw std::runtime_error("callback failed");
    }, true);
    ASSERT_TRUE(eventually([&] { return calls.load() > 0; }));
    ASSERT_TRUE(timer.waitUntilIdle(100'000));
    EXPECT_EQ(calls.load(), 1);
    EXPECT_FALSE(timer.isRunning());
    Calls later;
    timer.start(10, later.callback(), false);
    ASSERT_TRUE(later.waitForCount(1));
    EXPECT_THAT(later.values(), ElementsAre(0));
}

TEST(Timer, TimerThreadIsUnnamed) {
    const std::string inherited = platform::currentThreadName();
    Calls calls;
    std::string name;
    std::mutex m;
    ScopedTimeScale scale(0.01);
    QVTimer timer(
        10,
        [&](QVTimer::Result r) {
            {
                std::lock_guard<std::mutex> g(m);
                name = platform::currentThreadName();
            }
            calls.record(r);
        },
        false);
    ASSERT_TRUE(calls.waitForCount(1));
    std::lock_guard<std::mutex> g(m);
    EXPECT_EQ(name, inherited);
}

TEST(Timer, ConcurrentStartsLeaveExactlyOneRun) {
    // Two threads start the same timer at once, round after round. Once both calls have
    // returned only one run may be left, so at most one "elapsed" can come after that point;
    // an earlier run either elapsed before the other start took effect or ended as cancelled.
    ScopedTimeScale scale(0.01);
    QVTimer timer(0, nullptr, false);
    constexpr int kRounds = 300;
    for (int round = 0; round < kRounds; ++round) {
        // Shared with the callback, which may outlive this round when an assertion fails.
        auto elapsedCount = std::make_shared<std::atomic<int>>(0);
        std::atomic<int>& elapsed = *elapsedCount;
        auto callback = [elapsedCount](QVTimer::Result r) {
            if (r == QVTimer::ELAPSED) ++*elapsedCount;
        };
        std::atomic<int> ready{0};
        auto starter = [&] {
            ++ready;
            while (ready.load() < 2) std::this_thread::yield();
            timer.start(500, callback, false);  // 5 ms real
        };
        std::thread a(starter);
        std::thread b(starter);
        a.join();
        b.join();
        const int before = elapsed.load();
        ASSERT_TRUE(timer.waitUntilIdle(kSoonNominalMs)) << round;
        ASSERT_LE(elapsed.load() - before, 1) << "round " << round;
        ASSERT_GE(elapsed.load(), 1) << "round " << round;
    }
}
