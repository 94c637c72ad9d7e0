/*
 * Tests waits on string keys in QVSemaphoreTracker, and the bare QVSemaphore, with signals sent
 * from another thread. A typical test starts a wait through waitAsync, uses waitForWaiters to make
 * sure it has joined, signals the key, and then reads result and code from the future. That order
 * matters, because a signal that finds no waiter is not kept. A wait returns 0 when notified, 1
 * when timed out and 2 when cancelled. Limits given to the tracker are nominal milliseconds, which
 * a scale of 0.01 makes pass a hundred times faster, while limits on futures are real time.
 */
#include "src/runtime/qvsemaphoretracker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <limits>
#include <thread>
#include <vector>

#include "platform/clock.h"

using namespace quorvel;
using platform::Clock;
using platform::ScopedTimeScale;
using QVSemaphore = QVSemaphoreTracker::QVSemaphore;
using namespace std::chrono_literals;

namespace {

// Real time: it is used with steady_clock and with futures, which ScopedTimeScale does not touch.
// 10 s divided by 0.01 gives the 1,000,000 nominal milliseconds below.
constexpr auto kSoon = 10s;
// kSoon in nominal milliseconds at the scale of 0.01 the tests use.
constexpr long kSoonNominalMs = 1'000'000;
// Nominal limit long enough never to run out in a test (30 s real at a scale of 0.01), and short
// enough that a waiter nobody wakes fails the test rather than hanging it.
constexpr long kForever = 3'000'000;

// Polls once a millisecond, for conditions that offer nothing to wait on. The predicate is tested
// before the clock, so a condition that already holds succeeds whatever the time. It runs without
// a lock and must be thread-safe itself.
template <class Pred>
bool eventually(Pred pred) {
    const auto end = std::chrono::steady_clock::now() + kSoon;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// No test expects -100, so a field that was never filled in cannot pass for a real result.
struct Outcome {
    int result = -100;
    int code = -100;
};

// Starts a wait on `key` on its own thread.
std::future<Outcome> waitAsync(QVSemaphoreTracker& tracker, const std::string& key, long ms) {
    // launch::async is needed: a deferred call would not begin to wait until get(). The key is
    // copied, but the tracker is held by reference and must outlive the wait. The returned future
    // also blocks in its destructor until the wait has ended.
    return std::async(std::launch::async, [&tracker, key, ms] {
        Outcome o;
        o.result = tracker.wait(key, o.code, ms);
        return o;
    });
}

class KeyedWaits : public ::testing::Test {
protected:
    // Declared before the tracker, so the scale is set before the tracker is built and lasts until
    // it has been destroyed.
    ScopedTimeScale scale{0.01};
    QVSemaphoreTracker tracker;
};

}  // namespace

TEST_F(KeyedWaits, WaitWithoutLimitEndsOnlyOnNotifyOrCancel) {
    // Zero and negative limits both mean no limit.
    struct Case {
        long ms;
        bool cancel;
        int expected;
    };
    for (const Case& c : {Case{0, false, 0}, Case{-5, false, 0}, Case{0, true, 2}, Case{-1, true, 2}}) {
        SCOPED_TRACE(::testing::Message() << "ms=" << c.ms << " cancel=" << c.cancel);
        auto waiter = waitAsync(tracker, "login", c.ms);
        ASSERT_TRUE(tracker.waitForWaiters("login", 1, kSoonNominalMs));
        // 200 ms real is 20 000 nominal ms at this scale: far beyond any default limit.
        EXPECT_EQ(waiter.wait_for(200ms), std::future_status::timeout);
        EXPECT_TRUE(c.cancel ? tracker.cancel("login", 3) : tracker.notify("login", 3));
        ASSERT_EQ(waiter.wait_for(kSoon), std::future_status::ready);
        const Outcome o = waiter.get();
        EXPECT_EQ(o.result, c.expected);
        EXPECT_EQ(o.code, 3);
        EXPECT_FALSE(tracker.isWaiting("login"));
    }
}

TEST_F(KeyedWaits, TimeOutReturnsOneAfterTheLimitAndRemovesTheKey) {
    const auto start = Clock::now();
    int code = 99;
    EXPECT_EQ(tracker.wait("ping", code, 100), 1);
    // The bound is one below the limit of 100, so losing a fraction of a millisecond to rounding
    // does not fail the test.
    EXPECT_GE(Clock::elapsedMs(start), 99);
    // The 99 set above is overwritten: a time-out also writes the code.
    EXPECT_EQ(code, 0);  // no code was ever set
    EXPECT_FALSE(tracker.isWaiting("ping"));
    EXPECT_EQ(tracker.count(), 0u);
}

TEST_F(KeyedWaits, NotifyAndCancelHandOverTheirCode) {
    struct Case {
        const char* name;
        bool cancel;
        int code;
        int expected;
    };
    for (const Case& c : {Case{"notify", false, 7, 0}, Case{"cancel", true, -1, 2}}) {
        SCOPED_TRACE(c.name);
        auto waiter = waitAsync(tracker, "msg-1", 5000);
        ASSERT_TRUE(tracker.waitForWaiters("msg-1", 1, kSoonNominalMs));
        EXPECT_TRUE(c.cancel ? tracker.cancel("msg-1", c.code) : tracker.notify("msg-1", c.code));
        // No separate limit is needed here, as the wait itself ends after 5000 nominal ms, about
        // 50 ms real.
        const Outcome o = waiter.get();
        EXPECT_EQ(o.result, c.expected);
        EXPECT_EQ(o.code, c.code);
        EXPECT_EQ(tracker.count(), 0u);
    }
}

TEST_F(KeyedWaits, SignalWithoutWaiterIsNotRemembered) {
    EXPECT_FALSE(tracker.notify("late", 5));
    EXPECT_FALSE(tracker.notify("late"));
    EXPECT_FALSE(tracker.cancel("late", 5));
    EXPECT_FALSE(tracker.isWaiting("late"));
    int code = 0;
    // Had the earlier signals been stored, this wait would end at once with 0 or 2, or hand over
    // the code 5.
    EXPECT_EQ(tracker.wait("late", code, 100), 1);
    EXPECT_EQ(code, 0);
}

TEST_F(KeyedWaits, RemoveAllCancelsEveryWaitWithItsCode) {
    std::vector<std::future<Outcome>> waiters;
    for (const char* key : {"a", "b", "c", "c"}) waiters.push_back(waitAsync(tracker, key, kForever));
    // Every waiter has joined its slot before the cancel: one that came later would find no
    // slot left and wait for good.
    ASSERT_TRUE(tracker.waitForWaiters("a", 1, kSoonNominalMs));
    ASSERT_TRUE(tracker.waitForWaiters("b", 1, kSoonNominalMs));
    ASSERT_TRUE(tracker.waitForWaiters("c", 2, kSoonNominalMs));
    // Four waiters but three slots, since both waits on "c" share one.
    EXPECT_EQ(tracker.count(), 3u);
    tracker.removeAll(-2);
    for (auto& w : waiters) {
        ASSERT_EQ(w.wait_for(kSoon), std::future_status::ready);
        const Outcome o = w.get();
        EXPECT_EQ(o.result, 2);
        EXPECT_EQ(o.code, -2);
    }
    EXPECT_EQ(tracker.count(), 0u);

    // Without a code the waiters keep the code they had (none).
    auto plain = waitAsync(tracker, "d", kForever);
    ASSERT_TRUE(tracker.waitForWaiters("d", 1, kSoonNominalMs));
    tracker.removeAll();
    const Outcome o = plain.get();
    EXPECT_EQ(o.result, 2);
    EXPECT_EQ(o.code, 0);
}

TEST_F(KeyedWaits, WaitsOnTheSameKeyShareOneSlot) {
    auto first = waitAsync(tracker, "shared", kForever);
    auto second = waitAsync(tracker, "shared", kForever);
    // Both must have joined before the notify; a wait that came later would open a new slot and
    // miss the signal.
    ASSERT_TRUE(tracker.waitForWaiters("shared", 2, kSoonNominalMs));
    EXPECT_EQ(tracker.waiterCount("shared"), 2);
    EXPECT_EQ(tracker.count(), 1u);
    EXPECT_TRUE(tracker.notify("shared", 11));
    for (auto* w : {&first, &second}) {
        ASSERT_EQ(w->wait_for(kSoon), std::future_status::ready);
        const Outcome o = w->get();
        EXPECT_EQ(o.result, 0);
        EXPECT_EQ(o.code, 11);
    }
    // Holds right after both get() calls, so the last waiter has to remove the slot before its
    // wait returns.
    EXPECT_FALSE(tracker.isWaiting("shared"));
}

TEST_F(KeyedWaits, TimeOutOfOneSharedWaitLeavesTheOther) {
    auto longWait = waitAsync(tracker, "tx", kForever);
    ASSERT_TRUE(tracker.waitForWaiters("tx", 1, kSoonNominalMs));
    int code = 0;
    // This thread joins the existing slot as the second waiter and times out alone.
    EXPECT_EQ(tracker.wait("tx", code, 100), 1);
    EXPECT_TRUE(tracker.isWaiting("tx"));  // the entry stays for the other waiter
    // 20 ms real is 2000 nominal ms, far past the limit of the wait that timed out.
    EXPECT_EQ(longWait.wait_for(20ms), std::future_status::timeout);
    EXPECT_TRUE(tracker.notify("tx", 4));
    const Outcome o = longWait.get();
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.code, 4);
    EXPECT_EQ(tracker.count(), 0u);
}

TEST_F(KeyedWaits, FilterNotifiesKeysFoundInTheText) {
    std::vector<std::pair<std::string, std::future<Outcome>>> waiters;
    for (const char* key : {"abc", "42", "", "43"}) waiters.emplace_back(key, waitAsync(tracker, key, kForever));
    for (auto& [key, w] : waiters) ASSERT_TRUE(tracker.waitForWaiters(key, 1, kSoonNominalMs)) << key;

    // A key matches when it occurs anywhere in the text: "abc" and "42" do, the empty key is
    // contained in every text, and "43" is not found.
    EXPECT_TRUE(tracker.filter("abc:42"));
    for (auto& [key, w] : waiters) {
        SCOPED_TRACE(key);
        // This wait is still running, so get() would block until its limit ran out.
        if (key == "43") continue;
        ASSERT_EQ(w.wait_for(kSoon), std::future_status::ready);
        EXPECT_EQ(w.get().result, 0);
    }
    ASSERT_TRUE(eventually([&] { return tracker.count() == 1u; }));  // the woken waiters left
    EXPECT_TRUE(tracker.isWaiting("43"));
    // The same text now finds nothing, because "43" is the only key left.
    EXPECT_FALSE(tracker.filter("abc:42"));

    EXPECT_TRUE(tracker.cancel("43"));
    // "43" was added last and skipped in the loop, so its future has not been read yet.
    EXPECT_EQ(waiters.back().second.get().result, 2);
}

TEST_F(KeyedWaits, DestroyingTheTrackerCancelsItsWaits) {
    auto owned = std::make_unique<QVSemaphoreTracker>();
    std::future<Outcome> waiter = waitAsync(*owned, "shutdown", kForever);
    // The waiting thread holds only a reference to the tracker, so it must be inside the wait
    // before the tracker is destroyed.
    ASSERT_TRUE(owned->waitForWaiters("shutdown", 1, kSoonNominalMs));
    owned.reset();
    ASSERT_EQ(waiter.wait_for(kSoon), std::future_status::ready);
    EXPECT_EQ(waiter.get().result, 2);
}

TEST(KeyedWaitSemaphore, IdleSemaphoreIgnoresNotifyAndCancel) {
    ScopedTimeScale scale(0.01);
    QVSemaphore s;
    EXPECT_EQ(s.state(), QVSemaphore::IDLE);
    s.notify(5);
    s.cancel(6);
    EXPECT_EQ(s.state(), QVSemaphore::IDLE);
    int code = -1;
    EXPECT_EQ(s.wait(code, 100), 1);
    // Neither 5 nor 6 shows up, so an idle semaphore drops the code along with the signal.
    EXPECT_EQ(code, 0);
}

TEST(KeyedWaitSemaphore, StateAndCodeOutliveTheWaitUntilTheNextOne) {
    ScopedTimeScale scale(0.01);
    QVSemaphore s;
    EXPECT_EQ(s.wait(50), 1);
    EXPECT_EQ(s.state(), QVSemaphore::WAITING);  // a time-out leaves the state as it was

    // After the wait: changes state and code, wakes nobody; the next wait starts afresh.
    s.cancel(9);
    EXPECT_EQ(s.state(), QVSemaphore::CANCELLED);
    EXPECT_EQ(s.code(), 9);
    int code = 0;
    EXPECT_EQ(s.wait(code, 50), 1);
    // Starting a wait resets the state but not the code: the earlier cancel does not end this
    // wait, which times out with 1, yet its code 9 is still handed over.
    EXPECT_EQ(code, 9);

    s.notify(1);
    EXPECT_EQ(s.state(), QVSemaphore::NOTIFIED);
    auto waiter = std::async(std::launch::async, [&] {
        int c = 0;
        const int r = s.wait(c, kForever);
        return std::make_pair(r, c);
    });
    // The state was NOTIFIED just before, so WAITING can only come from the new wait. A notify
    // sent earlier would be overwritten when that wait starts.
    ASSERT_TRUE(eventually([&] { return s.state() == QVSemaphore::WAITING; }));
    s.notify(12);
    EXPECT_EQ(waiter.get(), std::make_pair(0, 12));
    EXPECT_EQ(s.state(), QVSemaphore::NOTIFIED);
}

TEST_F(KeyedWaits, WaiterCountFollowsJoinsAndLeaves) {
    EXPECT_EQ(tracker.waiterCount("k"), 0);
    EXPECT_FALSE(tracker.waitForWaiters("k", 1, 10));  // nobody comes: a time-out, not a hang
    auto first = waitAsync(tracker, "k", kForever);
    auto second = waitAsync(tracker, "k", kForever);
    ASSERT_TRUE(tracker.waitForWaiters("k", 2, kSoonNominalMs));
    EXPECT_EQ(tracker.waiterCount("k"), 2);
    EXPECT_EQ(tracker.waiterCount("other"), 0);
    EXPECT_TRUE(tracker.notify("k"));
    EXPECT_EQ(first.get().result, 0);
    EXPECT_EQ(second.get().result, 0);
    EXPECT_EQ(tracker.waiterCount("k"), 0);
}

TEST(KeyedWaitLimits, LimitsBeyondWhatATimePointHoldsDoNotEndTheWaitAtOnce) {
    // Past about 9.2e12 ms the deadline no longer fits a time point: it must saturate rather
    // than wrap round into the past and end the wait as timed out.
    for (double scale : {1.0, 0.01}) {
        ScopedTimeScale scaled(scale);
        // The first value lies just past the boundary. At scale 0.01 it shrinks to 9.3e10 ms and
        // fits, whereas 1e15 becomes 1e13 and still does not, so overflow is met both with and
        // without scaling.
        for (long ms : {9'300'000'000'000L, 1'000'000'000'000'000L, std::numeric_limits<long>::max()}) {
            SCOPED_TRACE(::testing::Message() << "scale " << scale << " ms " << ms);
            QVSemaphoreTracker tracker;
            auto waiter = waitAsync(tracker, "long", ms);
            ASSERT_TRUE(tracker.waitForWaiters("long", 1, kSoonNominalMs));
            // Still waiting: a notify finds the waiter and ends its wait with the code.
            EXPECT_TRUE(tracker.notify("long", 8));
            ASSERT_EQ(waiter.wait_for(kSoon), std::future_status::ready);
            const Outcome o = waiter.get();
            EXPECT_EQ(o.result, 0);
            EXPECT_EQ(o.code, 8);

            QVSemaphore semaphore;
            auto direct = std::async(std::launch::async, [&] { return semaphore.wait(ms); });
            // A deadline wrapped into the past would make the future ready almost at once.
            EXPECT_EQ(direct.wait_for(100ms), std::future_status::timeout);
            // A bare semaphore has no waiter count, so its state shows when the wait has begun; a
            // notify while it is IDLE would be ignored.
            EXPECT_TRUE(eventually([&] { return semaphore.state() == QVSemaphore::WAITING; }));
            semaphore.notify();
            ASSERT_EQ(direct.wait_for(kSoon), std::future_status::ready);
            EXPECT_EQ(direct.get(), 0);
        }
    }
}
