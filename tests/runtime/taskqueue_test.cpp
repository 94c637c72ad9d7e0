#include "src/runtime/qvtaskqueue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/thread.h"

using namespace quorvel;
using QVTaskQueueThread = QVTaskQueue::QVTaskQueueThread;
using namespace std::chrono_literals;

namespace {

// Generous real-time limit for anything that is expected to happen "soon" on a loaded machine.
constexpr auto kSoon = 10s;

// A door that tasks wait at until the test opens it.
class Gate {
public:
    // Notifies under the lock, so that a waiter may destroy the object as soon as it returns.
    void open() {
        std::lock_guard<std::mutex> g(mMutex);
        mOpen = true;
        mCv.notify_all();
    }
    void wait() {
        std::unique_lock<std::mutex> l(mMutex);
        mCv.wait(l, [&] { return mOpen; });
    }

private:
    std::mutex mMutex;
    std::condition_variable mCv;
    bool mOpen = false;
};

// A set-once flag that can be waited for with a limit.
class Signal {
public:
    void set() {
        std::lock_guard<std::mutex> g(mMutex);
        mSet = true;
        mCv.notify_all();
    }
    bool waitFor(std::chrono::milliseconds limit = std::chrono::duration_cast<std::chrono::milliseconds>(kSoon)) {
        std::unique_lock<std::mutex> l(mMutex);
        return mCv.wait_for(l, limit, [&] { return mSet; });
    }
    bool isSet() {
        std::lock_guard<std::mutex> g(mMutex);
        return mSet;
    }

private:
    std::mutex mMutex;
    std::condition_variable mCv;
    bool mSet = false;
};

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::duration_cast<std::chrono::milliseconds>(kSoon)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Records the order in which tasks ran.
class Journal {
public:
    void add(int v) {
        std::lock_guard<std::mutex> g(mMutex);
        mEntries.push_back(v);
    }
    std::vector<int> entries() {
        std::lock_guard<std::mutex> g(mMutex);
        return mEntries;
    }

private:
    std::mutex mMutex;
    std::vector<int> mEntries;
};

// Installs a recording exception reporter for the scope of a test.
class RecordingReporter {
public:
    RecordingReporter() : mPrevious(QVTaskQueue::exceptionReporter()) {
        QVTaskQueue::setExceptionReporter([this](const std::string& name, const std::string& what) {
            std::lock_guard<std::mutex> g(mMutex);
            mReports.emplace_back(name, what);
        });
    }
    // Puts back the reporter it found (the log's, when the log exists).
    ~RecordingReporter() { QVTaskQueue::setExceptionReporter(mPrevious); }
    std::vector<std::pair<std::string, std::string>> reports() {
        std::lock_guard<std::mutex> g(mMutex);
        return mReports;
    }

private:
    QVTaskQueue::ExceptionReporter mPrevious;
    std::mutex mMutex;
    std::vector<std::pair<std::string, std::string>> mReports;
};

}  // namespace

TEST(TaskQueue, MaximumBelowOneMeansOneWorkerAndNoThreadBeforeFirstTask) {
    for (int maximum : {0, -1, -100}) {
        SCOPED_TRACE(maximum);
        auto pool = QVTaskQueue::create(maximum, "Pool");
        EXPECT_EQ(pool->maxThreadCount(), 1);
        EXPECT_EQ(pool->threadCount(), 0u);

        // Owned by the tasks as well: the round ends (and the pool drops the tasks still queued)
        // while the worker may still be about to wait at it.
        auto gate = std::make_shared<Gate>();
        for (int i = 0; i < 3; ++i) pool->addTask([gate] { gate->wait(); });
        EXPECT_EQ(pool->threadCount(), 1u);
        EXPECT_EQ(pool->getThread()->taskCount(), 3u);
        gate->open();
    }
}

TEST(TaskQueue, EmptyCallablesAreIgnored) {
    auto pool = QVTaskQueue::create(2, "Pool");
    pool->addTask(nullptr);
    pool->addTask(QVTaskQueue::Task());
    EXPECT_EQ(pool->threadCount(), 0u);

    QVTaskQueueThread worker("Lone");
    worker.executeTask(nullptr);
    EXPECT_EQ(worker.taskCount(), 0u);
}

TEST(TaskQueue, OneThreadPoolIsStrictFifoAndNeverRunsTwoAtOnce) {
    auto pool = QVTaskQueue::create(1, "SerialPool");
    Journal journal;
    std::atomic<int> inFlight{0};
    std::atomic<int> maxInFlight{0};
    std::atomic<int> done{0};
    constexpr int kTasks = 2000;
    for (int i = 0; i < kTasks; ++i) {
        pool->addTask([&, i] {
            const int now = ++inFlight;
            int seen = maxInFlight.load();
            while (now > seen && !maxInFlight.compare_exchange_weak(seen, now)) {
            }
            if (i % 100 == 0) std::this_thread::yield();
            journal.add(i);
            --inFlight;
            ++done;
        });
    }
    ASSERT_TRUE(eventually([&] { return done.load() == kTasks; }));
    std::vector<int> expected(kTasks);
    for (int i = 0; i < kTasks; ++i) expected[i] = i;
    EXPECT_EQ(journal.entries(), expected);
    EXPECT_EQ(maxInFlight.load(), 1);
    EXPECT_EQ(pool->threadCount(), 1u);
}

TEST(TaskQueue, TaskCountIncludesTheRunningTask) {
    QVTaskQueueThread worker("Counted");
    Gate gate;
    Signal started;
    worker.executeTask([&] {
        started.set();
        gate.wait();
    });
    ASSERT_TRUE(started.waitFor());
    EXPECT_EQ(worker.taskCount(), 1u);
    worker.executeTask([] {});
    EXPECT_EQ(worker.taskCount(), 2u);
    gate.open();
    EXPECT_TRUE(eventually([&] { return worker.taskCount() == 0; }));
}

TEST(TaskQueue, TwoThreadPoolDispatchOrderWithBlockingTasks) {
    auto pool = QVTaskQueue::create(2, "DispatchPool");
    Gate gate;
    std::mutex m;
    std::vector<std::thread::id> ranOn(4);
    std::atomic<int> done{0};
    std::vector<QVTaskQueueThread*> chosen;

    for (int i = 0; i < 4; ++i) {
        // The worker that takes the task, as dispatch sees it right before adding.
        chosen.push_back(pool->getThread());
        pool->addTask([&, i] {
            {
                std::lock_guard<std::mutex> g(m);
                ranOn[i] = std::this_thread::get_id();
            }
            gate.wait();
            ++done;
        });
    }
    EXPECT_EQ(pool->threadCount(), 2u);
    // A, then a new B while A is busy, then B again (equal counts keep the list order), then A.
    EXPECT_NE(chosen[0], chosen[1]);
    EXPECT_EQ(chosen[2], chosen[1]);
    EXPECT_EQ(chosen[3], chosen[0]);
    EXPECT_EQ(chosen[0]->taskCount(), 2u);
    EXPECT_EQ(chosen[1]->taskCount(), 2u);

    gate.open();
    ASSERT_TRUE(eventually([&] { return done.load() == 4; }));
    std::lock_guard<std::mutex> g(m);
    EXPECT_NE(ranOn[0], ranOn[1]);
    EXPECT_EQ(ranOn[2], ranOn[1]);
    EXPECT_EQ(ranOn[3], ranOn[0]);
}

TEST(TaskQueue, IdleWorkerTakesTheNextTaskAndNoExtraThreadStarts) {
    // Declared before the pool: the pool joins its workers before the gate they wait at goes.
    Gate blockA;
    auto pool = QVTaskQueue::create(2, "IdlePool");
    Signal aStarted;
    pool->addTask([&] {
        aStarted.set();
        blockA.wait();
    });
    ASSERT_TRUE(aStarted.waitFor());

    // B starts for the second task; once B is idle again, further tasks go to B and run at once
    // although A is still blocked.
    for (int i = 0; i < 20; ++i) {
        Signal ran;
        pool->addTask([&] { ran.set(); });
        ASSERT_TRUE(ran.waitFor()) << "task " << i << " queued behind the blocked worker";
        ASSERT_TRUE(eventually([&] { return pool->getThread()->taskCount() == 0; }));
    }
    EXPECT_EQ(pool->threadCount(), 2u);
    blockA.open();
}

TEST(TaskQueue, ClearTaskFromAnotherThreadWaitsForRunningTaskAndDropsTheRest) {
    for (bool viaPool : {true, false}) {
        SCOPED_TRACE(viaPool ? "pool" : "worker");
        auto pool = QVTaskQueue::create(1, "ClearPool");
        Gate gate;
        Signal started;
        std::atomic<bool> firstReturned{false};
        std::atomic<int> laterRan{0};
        auto tracker = std::make_shared<int>(0);
        std::weak_ptr<int> trackerWatch = tracker;

        pool->addTask([&] {
            started.set();
            gate.wait();
            std::this_thread::sleep_for(5ms);
            firstReturned = true;
        });
        for (int i = 0; i < 3; ++i) pool->addTask([&, tracker] { ++laterRan; });
        tracker.reset();
        ASSERT_TRUE(started.waitFor());
        QVTaskQueueThread* worker = pool->getThread();

        auto clearing = std::async(std::launch::async, [&] {
            if (viaPool) {
                pool->clearTask();
            } else {
                worker->clearTask();
            }
            return firstReturned.load();
        });
        // The gate opens once the clear has begun: from then on no queued task may start. (Opened
        // all the same when it never begins, so that the clear can end and the test report it.)
        EXPECT_TRUE(eventually([&] { return worker->clearsUnderWay() > 0; })) << "the clear did not begin";
        EXPECT_EQ(clearing.wait_for(30ms), std::future_status::timeout) << "clearTask did not wait for the running task";
        gate.open();
        ASSERT_EQ(clearing.wait_for(kSoon), std::future_status::ready);
        EXPECT_TRUE(clearing.get()) << "clearTask returned before the running task";
        // Dropped tasks were destroyed without running.
        EXPECT_TRUE(trackerWatch.expired());

        Signal after;
        pool->addTask([&] { after.set(); });
        EXPECT_TRUE(after.waitFor());
        EXPECT_EQ(laterRan.load(), 0);
    }
}

TEST(TaskQueue, ClearTaskFromInsideATaskReturnsAtOnceAndKeepsTasksAddedAfterIt) {
    auto pool = QVTaskQueue::create(1, "InnerClear");
    Gate gate;
    Journal journal;
    Signal cleared;
    Signal finished;

    pool->addTask([&] {
        gate.wait();
        pool->clearTask();  // must not wait for this very task
        cleared.set();
        journal.add(1);
        pool->addTask([&] {
            journal.add(4);
            finished.set();
        });
    });
    pool->addTask([&] { journal.add(2); });
    pool->addTask([&] { journal.add(3); });
    gate.open();

    ASSERT_TRUE(cleared.waitFor());
    ASSERT_TRUE(finished.waitFor());
    // The task added after the clear is not removed in place of the task that cleared.
    EXPECT_EQ(journal.entries(), (std::vector<int>{1, 4}));
    EXPECT_TRUE(eventually([&] { return pool->getThread()->taskCount() == 0; }));
}

TEST(TaskQueue, DestroyingAPoolDropsWaitingTasksAndWaitsForRunningOnes) {
    auto pool = QVTaskQueue::create(2, "DoomedPool");
    Gate gate;
    std::atomic<int> started{0};
    std::atomic<int> returned{0};
    std::atomic<int> queuedRan{0};
    auto tracker = std::make_shared<int>(0);
    std::weak_ptr<int> trackerWatch = tracker;

    for (int i = 0; i < 2; ++i) {
        pool->addTask([&] {
            ++started;
            gate.wait();
            std::this_thread::sleep_for(5ms);
            ++returned;
        });
    }
    for (int i = 0; i < 4; ++i) pool->addTask([&, tracker] { ++queuedRan; });
    tracker.reset();
    ASSERT_TRUE(eventually([&] { return started.load() == 2; }));

    auto destroying = std::async(std::launch::async, [&] {
        pool.reset();
        return returned.load();
    });
    EXPECT_EQ(destroying.wait_for(30ms), std::future_status::timeout);
    gate.open();
    ASSERT_EQ(destroying.wait_for(kSoon), std::future_status::ready);
    EXPECT_EQ(destroying.get(), 2) << "the pool was gone before its running tasks returned";
    EXPECT_EQ(queuedRan.load(), 0);
    EXPECT_TRUE(trackerWatch.expired());
}

TEST(TaskQueue, IdleAndFreshWorkersStopWhenDestroyed) {
    // Destroyed right after construction, possibly before its loop has begun.
    for (int i = 0; i < 200; ++i) {
        auto worker = std::make_unique<QVTaskQueueThread>("Short");
        if (i % 2) worker->executeTask([] {});
        worker.reset();
    }
    // Destroyed once idle (about to sleep or asleep). A destruction that hangs fails in seconds.
    QVTaskQueueThread* raw = new QVTaskQueueThread("Sleeper");
    Signal ran;
    raw->executeTask([&] { ran.set(); });
    ASSERT_TRUE(ran.waitFor());
    ASSERT_TRUE(eventually([&] { return raw->taskCount() == 0; }));
    auto destroying = std::async(std::launch::async, [raw] { delete raw; });
    EXPECT_EQ(destroying.wait_for(kSoon), std::future_status::ready);
}

TEST(TaskQueue, WorkerDestroyedByItsOwnTaskIsDetached) {
    auto worker = std::make_shared<QVTaskQueueThread>("SelfDestruct");
    std::weak_ptr<QVTaskQueueThread> watch = worker;
    Signal afterDestroy;
    std::atomic<bool> queuedRan{false};
    Gate gate;

    auto tracker = std::make_shared<int>(0);
    std::weak_ptr<int> trackerWatch = tracker;

    auto holder = std::make_shared<std::shared_ptr<QVTaskQueueThread>>(worker);
    worker->executeTask([&, holder] {
        gate.wait();
        holder->reset();  // the last owner: the worker is destroyed on its own thread
        afterDestroy.set();
    });
    worker->executeTask([&, tracker] { queuedRan = true; });
    tracker.reset();
    worker.reset();
    gate.open();

    ASSERT_TRUE(afterDestroy.waitFor()) << "destroying the worker from its own task did not return";
    EXPECT_TRUE(watch.expired());
    // The queued task was dropped (destroyed) by the destruction: it can never run afterwards.
    EXPECT_TRUE(trackerWatch.expired());
    EXPECT_FALSE(queuedRan.load());
}

TEST(TaskQueue, PoolDestroyedByItsOwnTask) {
    auto pool = QVTaskQueue::create(1, "SelfPool");
    auto holder = std::make_shared<std::shared_ptr<QVTaskQueue>>(pool);
    Signal afterDestroy;
    std::atomic<bool> queuedRan{false};
    Gate gate;
    auto tracker = std::make_shared<int>(0);
    std::weak_ptr<int> trackerWatch = tracker;
    pool->addTask([&, holder] {
        gate.wait();
        holder->reset();
        afterDestroy.set();
    });
    pool->addTask([&, tracker] { queuedRan = true; });
    tracker.reset();
    pool.reset();
    gate.open();
    ASSERT_TRUE(afterDestroy.waitFor());
    // Dropped unrun by the destruction: it can never run afterwards.
    EXPECT_TRUE(trackerWatch.expired());
    EXPECT_FALSE(queuedRan.load());
}

TEST(TaskQueue, TasksThatAddToTheirPoolDoNotDeadlockClearOrDestruction) {
    // clearTask from outside waits for the running task, which adds to the same pool.
    {
        auto pool = QVTaskQueue::create(1, "AddWhileClear");
        Gate gate;
        Signal started;
        Signal added;
        pool->addTask([&] {
            started.set();
            gate.wait();
            pool->addTask([] {});
            added.set();
        });
        ASSERT_TRUE(started.waitFor());
        auto clearing = std::async(std::launch::async, [&] { pool->clearTask(); });
        std::this_thread::sleep_for(10ms);
        gate.open();
        EXPECT_TRUE(added.waitFor());
        EXPECT_EQ(clearing.wait_for(kSoon), std::future_status::ready);
    }
    // Destruction joins the running task, which adds to and clears the pool being destroyed.
    {
        auto pool = QVTaskQueue::create(2, "AddWhileDestroy");
        QVTaskQueue* raw = pool.get();
        Gate gate;
        Signal started;
        std::atomic<bool> addedRan{false};
        pool->addTask([&] {
            started.set();
            gate.wait();
            raw->addTask([&] { addedRan = true; });
            raw->clearTask();
        });
        ASSERT_TRUE(started.waitFor());
        auto destroying = std::async(std::launch::async, [&] { pool.reset(); });
        std::this_thread::sleep_for(10ms);
        gate.open();
        EXPECT_EQ(destroying.wait_for(kSoon), std::future_status::ready);
        EXPECT_FALSE(addedRan.load());
    }
}

TEST(TaskQueue, NoWakeUpIsLost) {
    // One task at a time, each added while the worker is about to sleep or asleep.
    QVTaskQueueThread worker("Wakeful");
    for (int i = 0; i < 3000; ++i) {
        Signal ran;
        worker.executeTask([&] { ran.set(); });
        ASSERT_TRUE(ran.waitFor()) << "task " << i << " was not started";
    }
}

TEST(TaskQueue, ConcurrentProducersLoseNoTask) {
    auto pool = QVTaskQueue::create(2, "ManyProducers");
    constexpr int kProducers = 4;
    constexpr int kPerProducer = 5000;
    std::atomic<int> ran{0};
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&] {
            for (int i = 0; i < kPerProducer; ++i) pool->addTask([&] { ++ran; });
        });
    }
    for (auto& t : producers) t.join();
    EXPECT_TRUE(eventually([&] { return ran.load() == kProducers * kPerProducer; }));
    EXPECT_LE(pool->threadCount(), 2u);
}

TEST(TaskQueue, WorkersBearTheQueueName) {
    struct Case {
        std::string name;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"ConnectionTaskQueue", "ConnectionTaskQ"},  // cut to the 15-byte limit
        {"LogCallbackQueue", "LogCallbackQueu"},
        {"Short", "Short"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto pool = QVTaskQueue::create(2, c.name);
        EXPECT_EQ(pool->name(), c.name);  // the queue keeps the full name
        Gate gate;
        std::mutex m;
        std::vector<std::string> names;
        std::atomic<int> done{0};
        for (int i = 0; i < 2; ++i) {
            pool->addTask([&] {
                {
                    std::lock_guard<std::mutex> g(m);
                    names.push_back(platform::currentThreadName());
                }
                gate.wait();
                ++done;
            });
        }
        gate.open();
        ASSERT_TRUE(eventually([&] { return done.load() == 2; }));
        EXPECT_EQ(pool->threadCount(), 2u);
        EXPECT_THAT(names, ::testing::ElementsAre(c.expected, c.expected));
    }

    // A worker with an empty name keeps the name the system gives a new thread.
    const std::string inherited = platform::currentThreadName();
    QVTaskQueueThread unnamed("");
    std::promise<std::string> name;
    unnamed.executeTask([&] { name.set_value(platform::currentThreadName()); });
    EXPECT_EQ(name.get_future().get(), inherited);
}

TEST(TaskQueue, ExceptionsEscapingATaskAreReportedAndTheWorkerGoesOn) {
    RecordingReporter reporter;
    auto pool = QVTaskQueue::create(1, "ThrowingQueueWithALongName");
    Signal last;
    pool->addTask([] { throw std::runtime_error("broken task"); });
    pool->addTask([] { throw 42; });
    pool->addTask([] { throw std::string("text"); });
    pool->addTask([&] { last.set(); });
    ASSERT_TRUE(last.waitFor()) << "the worker did not go on after a throwing task";

    const auto reports = reporter.reports();
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports[0].first, "ThrowingQueueWithALongName");  // the full name, not the thread's
    EXPECT_EQ(reports[0].second, "broken task");
    EXPECT_EQ(reports[1].first, "ThrowingQueueWithALongName");
    EXPECT_FALSE(reports[1].second.empty());
    EXPECT_EQ(reports[2].second, reports[1].second);
    EXPECT_TRUE(eventually([&] { return pool->getThread()->taskCount() == 0; }));
}

TEST(TaskQueue, AThrowingReporterDoesNotStopTheWorker) {
    const auto previous = QVTaskQueue::exceptionReporter();
    QVTaskQueue::setExceptionReporter([](const std::string&, const std::string&) { throw 1; });
    QVTaskQueueThread worker("BadReporter");
    Signal ran;
    worker.executeTask([] { throw std::logic_error("x"); });
    worker.executeTask([&] { ran.set(); });
    const bool wentOn = ran.waitFor();
    QVTaskQueue::setExceptionReporter(previous);
    EXPECT_TRUE(wentOn);
}

TEST(TaskQueue, DefaultReporterWritesOneEscapedLineToStderr) {
    const auto previous = QVTaskQueue::exceptionReporter();
    QVTaskQueue::setExceptionReporter(nullptr);
    QVTaskQueueThread worker("StderrQueue");
    Signal ran;
    ::testing::internal::CaptureStderr();
    worker.executeTask([] { throw std::runtime_error("line one\nforged line\r"); });
    worker.executeTask([&] { ran.set(); });
    const bool wentOn = ran.waitFor();
    const std::string err = ::testing::internal::GetCapturedStderr();
    QVTaskQueue::setExceptionReporter(previous);
    ASSERT_TRUE(wentOn);
    EXPECT_THAT(err, ::testing::HasSubstr("StderrQueue"));
    EXPECT_THAT(err, ::testing::HasSubstr("line one\\nforged line\\r"));
    ASSERT_FALSE(err.empty());
    EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
}

TEST(TaskQueue, CompareTaskCount) {
    // Declared before the workers: they are joined before the gate they wait at goes.
    Gate gate;
    QVTaskQueueThread busy("Busy");
    QVTaskQueueThread idle("Idle");
    busy.executeTask([&] { gate.wait(); });
    EXPECT_TRUE(compareTaskCount(&idle, &busy));
    EXPECT_FALSE(compareTaskCount(&busy, &idle));
    EXPECT_FALSE(compareTaskCount(&idle, &idle));
    gate.open();
}
