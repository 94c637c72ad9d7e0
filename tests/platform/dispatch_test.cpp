#include "platform/clock.h"
#include "platform/dispatch.h"
#include "platform/platformconstants.h"
#include "platform/thread.h"
#include "tests/platform/wait_util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace quorvel::platform;
using platformtest::Counter;
using platformtest::Gate;

TEST(DispatchSerial, RunsInOrderOnItsOwnNamedThread) {
    auto queue = DispatchQueue::createSerial("com.lumatrine.test.serialqueue");
    std::vector<int> seen;
    std::vector<std::string> names;
    Counter done;
    constexpr int kTasks = 2000;
    // Two producers: each one's tasks must stay in its order, and no two tasks may overlap.
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    auto produce = [&](int base) {
        for (int i = 0; i < kTasks; ++i) {
            queue->async([&, value = base + i] {
                if (inside.fetch_add(1) != 0) overlapped = true;
                seen.push_back(value);
                if (value % 500 == 0) names.push_back(currentThreadName());
                inside.fetch_sub(1);
                done.add();
            });
        }
    };
    std::thread a(produce, 0), b(produce, 100000);
    a.join();
    b.join();
    ASSERT_TRUE(done.waitFor(2 * kTasks));
    EXPECT_FALSE(overlapped);
    int lastA = -1, lastB = 99999;
    for (int value : seen) {
        int& last = value >= 100000 ? lastB : lastA;
        EXPECT_EQ(value, last + 1);
        last = value;
    }
    for (const auto& name : names) EXPECT_EQ(name, "com.lumatrine.t");
}

TEST(DispatchSerial, AsyncNeverRunsOnTheCallersStack) {
    auto queue = DispatchQueue::createSerial("inline-check");
    Counter done;
    bool innerRanInline = true;
    bool outerIsCurrent = false;
    // The inner task runs after the outer one returned: what it writes lives in the test's frame.
    std::atomic<bool> innerRan{false};
    queue->async([&] {
        outerIsCurrent = queue->isCurrent();
        queue->async([&] {
            innerRan = true;
            done.add();
        });
        innerRanInline = innerRan.load();
        done.add();
    });
    ASSERT_TRUE(done.waitFor(2));
    EXPECT_TRUE(outerIsCurrent);
    EXPECT_FALSE(innerRanInline);
    EXPECT_FALSE(queue->isCurrent());
}

TEST(DispatchSerial, ThrowingTaskIsCountedAndTheQueueGoesOn) {
    auto queue = DispatchQueue::createSerial("throws");
    const auto before = DispatchQueue::failedTaskCount();
    Counter done;
    queue->async([] { throw std::runtime_error("boom"); });
    queue->async([&] { done.add(); });
    ASSERT_TRUE(done.waitFor(1));
    EXPECT_EQ(DispatchQueue::failedTaskCount(), before + 1);
}

TEST(DispatchSerial, ReleasedQueueStillRunsWhatItWasGiven) {
    Counter done;
    Gate gate;
    {
        auto queue = DispatchQueue::createSerial("released");
        queue->async([&] { gate.pass(); });
        for (int i = 0; i < 5; ++i) queue->async([&] { done.add(); });
    }  // the last reference goes while the first task still blocks
    gate.open();
    EXPECT_TRUE(done.waitFor(5));
}

TEST(DispatchSerial, LastReferenceDroppedInsideItsOwnTask) {
    Counter done;
    auto queue = DispatchQueue::createSerial("self-release");
    auto* holder = new std::shared_ptr<DispatchQueue>(queue);
    queue.reset();
    (*holder)->async([&, holder] {
        delete holder;  // the queue object goes while its thread runs this task
        done.add();
    });
    EXPECT_TRUE(done.waitFor(1));
}

TEST(DispatchMain, TestDrainsTheMainQueueOnItsOwnThread) {
    MainQueue::setOwnThread(false);
    auto main = DispatchQueue::main();
    std::vector<int> order;
    std::vector<bool> onCaller;
    const auto caller = std::this_thread::get_id();
    for (int i = 0; i < 3; ++i) {
        main->async([&, i] {
            order.push_back(i);
            onCaller.push_back(std::this_thread::get_id() == caller && DispatchQueue::main()->isCurrent());
            if (i == 2) DispatchQueue::main()->async([&] { order.push_back(3); });  // queued while draining
        });
    }
    EXPECT_EQ(MainQueue::pending(), 3u);
    EXPECT_TRUE(order.empty());  // nobody else serves it
    EXPECT_EQ(MainQueue::drain(), 4u);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(onCaller, (std::vector<bool>{true, true, true}));

    // A task queued from another thread is picked up by drainUntil.
    bool ran = false;
    std::thread other([&] { DispatchQueue::main()->async([&] { ran = true; }); });
    EXPECT_TRUE(MainQueue::drainUntil([&] { return ran; }, 20000));
    other.join();

    // Its own thread serves it again afterwards.
    MainQueue::setOwnThread(true);
    Counter done;
    std::string name;
    main->async([&] {
        name = currentThreadName();
        done.add();
    });
    ASSERT_TRUE(done.waitFor(1));
    EXPECT_EQ(name, "MainQueue");
}

TEST(DispatchGlobal, NinthTaskRunsWhileEightBlock) {
    auto global = DispatchQueue::global();
    Gate gate;
    Counter blocked, released;
    for (int i = 0; i < 8; ++i) {
        global->async([&] {
            blocked.add();
            {
                quorvel::platform::BlockingScope waiting;
                gate.pass();
            }
            released.add();
        });
    }
    ASSERT_TRUE(blocked.waitFor(8));
    Counter ninth;
    global->async([&] { ninth.add(); });
    const bool ninthRan = ninth.waitFor(1);
    gate.open();
    ASSERT_TRUE(released.waitFor(8));
    EXPECT_TRUE(ninthRan);
    EXPECT_GE(globalQueueThreadCount(), 9u);
    EXPECT_FALSE(global->isSerial());
}

TEST(DispatchGlobal, BlockedStormStillRunsTheTaskThatReleasesIt) {
    // As many marked-blocked tasks as the queue allows blocked threads, then the one task that
    // releases them: it must get a thread of its own.
    auto global = DispatchQueue::global();
    Gate gate;
    Counter blocked, released;
    const int storm = static_cast<int>(quorvel::platform::kGlobalQueueMaxBlockedThreads);
    for (int i = 0; i < storm; ++i) {
        global->async([&] {
            blocked.add();
            quorvel::platform::BlockingScope waiting;
            gate.pass();
            released.add();
        });
    }
    ASSERT_TRUE(blocked.waitFor(storm));
    global->async([&] { gate.open(); });
    EXPECT_TRUE(released.waitFor(storm));
    gate.open();  // never leave the storm blocked, whatever happened above
    ASSERT_TRUE(released.waitFor(storm));
}

TEST(DispatchGlobal, BusyTasksNeverRunMoreAtOnceThanTheRunLimit) {
    // Busy (unmarked) tasks, four times as many as may run at once, each busy until the test
    // has watched for a while: the queue must not add threads for them.
    auto global = DispatchQueue::global();
    const size_t limit = quorvel::platform::globalQueueRunLimit();
    std::atomic<size_t> running{0};
    std::atomic<size_t> most{0};
    std::atomic<bool> stop{false};
    Counter done;
    const int tasks = static_cast<int>(4 * limit);
    for (int i = 0; i < tasks; ++i) {
        global->async([&] {
            const size_t now = ++running;
            size_t seen = most.load();
            while (now > seen && !most.compare_exchange_weak(seen, now)) {
            }
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (!stop.load() && std::chrono::steady_clock::now() < until) {
            }
            --running;
            done.add();
        });
    }
    // Longer than the old growth period (50 ms of no task starting) many times over.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop = true;
    ASSERT_TRUE(done.waitFor(tasks));
    EXPECT_LE(most.load(), limit);
    EXPECT_GE(most.load(), 1u);
}

TEST(DispatchTimer, AfterFiresUnderTheTimeScale) {
    ScopedTimeScale scale(0.01);
    auto queue = DispatchQueue::createSerial("after");
    Counter done;
    const auto start = Clock::now();
    int64_t nominal = 0;
    bool onQueue = false;
    queue->after(3000, [&] {
        nominal = Clock::elapsedMs(start);
        onQueue = queue->isCurrent();
        done.add();
    });
    ASSERT_TRUE(done.waitFor(1));
    EXPECT_GE(nominal, 3000);  // 30 ms of real time
    EXPECT_TRUE(onQueue);
    const auto real = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    EXPECT_LT(real, 3000);  // nowhere near the nominal 3 s
}

TEST(DispatchTimer, RepeatingTimerFiresUntilCancelled) {
    ScopedTimeScale scale(0.01);
    auto queue = DispatchQueue::createSerial("repeat");
    Counter fires;
    const auto start = Clock::now();
    auto timer = DispatchTimer::repeating(queue, 1000, [&] { fires.add(); });
    ASSERT_TRUE(fires.waitFor(3));
    timer->cancel();
    EXPECT_GE(Clock::elapsedMs(start), 3000);
    EXPECT_TRUE(timer->isCancelled());
    // Marker: a one-shot timer due three intervals later, queued behind anything still pending.
    const int atCancel = fires.count();
    Counter marker;
    auto later = DispatchTimer::once(queue, 3000, [&] { marker.add(); });
    ASSERT_TRUE(marker.waitFor(1));
    Counter drained;
    queue->async([&] { drained.add(); });
    ASSERT_TRUE(drained.waitFor(1));
    EXPECT_EQ(fires.count(), atCancel);
    EXPECT_EQ(timer->fireCount(), static_cast<uint64_t>(atCancel));
}

TEST(DispatchTimer, DroppedOneShotTimerNeverFires) {
    ScopedTimeScale scale(0.01);
    auto queue = DispatchQueue::createSerial("dropped");
    std::atomic<bool> fired{false};
    DispatchTimer::once(queue, 1000, [&] { fired = true; }).reset();
    Counter marker;
    auto later = DispatchTimer::once(queue, 3000, [&] { marker.add(); });
    ASSERT_TRUE(marker.waitFor(1));
    EXPECT_FALSE(fired);
}
