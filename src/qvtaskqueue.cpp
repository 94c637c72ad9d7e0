#include "src/qvtaskqueue.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <utility>
#include <vector>

#include "platform/thread.h"
#include "src/utils/qvruntimeconstants.h"

namespace quorvel {

using Task = QVTaskQueue::Task;
using QVTaskQueueThread = QVTaskQueue::QVTaskQueueThread;

struct QVTaskQueueThread::Core {
    // Cleared by destruction; the worker leaves its loop when it finds it clear.
    std::atomic<bool> running{true};

    // The task being run stays at the head until it returns.
    std::deque<Task> fifo;
    std::recursive_mutex fifoMutex;
    // Bumped (under fifoMutex) whenever the FIFO is emptied from outside the loop, so that the
    // loop never removes, in place of a dropped task, one that was added afterwards.
    uint64_t clearGeneration = 0;

    // Held by the worker for exactly the time a task runs (and while it picks the task up).
    std::recursive_mutex runMutex;

    std::mutex wakeMutex;
    std::condition_variable wake;
    // Set by the worker (under wakeMutex) before its last look at the FIFO ahead of sleeping, so
    // that producers only signal when the worker may be asleep.
    std::atomic<bool> sleeping{false};

    // clearTask() calls between their announcement and their end (under fifoMutex). While one
    // is pending the worker starts no further task, so that the tasks queued behind a running
    // one never run once a clear has begun, even though it still waits for the run lock.
    int pendingClears = 0;

    // True when the worker has nothing it may start now; the caller holds fifoMutex.
    bool idleLocked() const { return fifo.empty() || pendingClears > 0; }

    void wakeIfSleeping() {
        if (!sleeping.load()) return;
        {
            std::lock_guard<std::mutex> g(wakeMutex);
        }
        wake.notify_one();
    }

    void clear() {
        {
            std::lock_guard<std::recursive_mutex> g(fifoMutex);
            ++pendingClears;
        }
        std::deque<Task> dropped;
        {
            std::lock_guard<std::recursive_mutex> run(runMutex);
            std::lock_guard<std::recursive_mutex> g(fifoMutex);
            dropped.swap(fifo);
            ++clearGeneration;
            --pendingClears;
        }
        // Nothing of `dropped` runs; it is destroyed outside the locks.
        dropped.clear();
        // Tasks added while the clear waited may start now.
        wakeIfSleeping();
    }

    // Drops every task unrun and tells the loop to end; the caller then joins or detaches.
    void stop() {
        std::deque<Task> dropped;
        {
            std::lock_guard<std::recursive_mutex> g(fifoMutex);
            dropped.swap(fifo);
            running.store(false);
            ++clearGeneration;
        }
        dropped.clear();
        {
            std::lock_guard<std::mutex> g(wakeMutex);
        }
        wake.notify_all();
    }
};

namespace {

std::mutex& reporterMutex() {
    static std::mutex m;
    return m;
}

QVTaskQueue::ExceptionReporter& reporterSlot() {
    static QVTaskQueue::ExceptionReporter r;
    return r;
}

// Keeps the report on one line: control characters are escaped.
std::string escapeForLine(const std::string& text) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7f) {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 0xf];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

void defaultReporter(const std::string& queueName, const std::string& what) {
    const std::string line =
        "QVTaskQueue \"" + escapeForLine(queueName) + "\": task threw: " + escapeForLine(what) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Worker

QVTaskQueueThread::QVTaskQueueThread(const std::string& name) : mCore(std::make_shared<Core>()) {
    mThread = std::thread(&QVTaskQueueThread::main, mCore, name);
}

QVTaskQueueThread::~QVTaskQueueThread() {
    mCore->stop();

    if (!mThread.joinable()) return;
    if (mThread.get_id() == std::this_thread::get_id()) {
        // Destroyed by one of its own tasks: the loop ends once that task returns, on the core
        // it shares with this object, which stays alive as long as the thread needs it.
        mThread.detach();
        return;
    }
    mThread.join();
}

void QVTaskQueueThread::executeTask(Task task) {
    if (!task) return;
    {
        std::lock_guard<std::recursive_mutex> g(mCore->fifoMutex);
        mCore->fifo.push_back(std::move(task));
    }
    // The worker raises `sleeping` before it looks at the FIFO for the last time, under the FIFO
    // lock: either it sees this task, or this read sees the flag and the signal reaches it.
    mCore->wakeIfSleeping();
}

uint64_t QVTaskQueueThread::taskCount() {
    std::lock_guard<std::recursive_mutex> g(mCore->fifoMutex);
    return mCore->fifo.size();
}

void QVTaskQueueThread::clearTask() { mCore->clear(); }

void QVTaskQueueThread::main(std::shared_ptr<Core> core, std::string name) {
    platform::setCurrentThreadName(name);
    for (;;) {
        bool idle;
        {
            std::lock_guard<std::recursive_mutex> g(core->fifoMutex);
            idle = core->idleLocked();
        }
        if (idle) {
            std::unique_lock<std::mutex> wake(core->wakeMutex);
            core->sleeping.store(true);
            {
                std::lock_guard<std::recursive_mutex> g(core->fifoMutex);
                idle = core->idleLocked();
            }
            // Sleep once; a wake-up that finds nothing to do simply goes round again.
            if (idle && core->running.load()) core->wake.wait(wake);
            core->sleeping.store(false, std::memory_order_relaxed);
        }
        if (!core->running.load()) break;

        Task task;
        {
            // The run lock is taken before the head is picked up, so a clearTask() that has
            // dropped the head from another thread can never see it run afterwards.
            std::lock_guard<std::recursive_mutex> run(core->runMutex);
            uint64_t generation = 0;
            {
                std::lock_guard<std::recursive_mutex> g(core->fifoMutex);
                if (!core->idleLocked()) {
                    task = core->fifo.front();
                    generation = core->clearGeneration;
                }
            }
            if (!task) continue;
            try {
                task();
            } catch (const std::exception& e) {
                QVTaskQueue::reportException(name, e.what());
            } catch (...) {
                QVTaskQueue::reportException(name, "unknown exception");
            }
            {
                std::lock_guard<std::recursive_mutex> g(core->fifoMutex);
                if (generation == core->clearGeneration && !core->fifo.empty()) core->fifo.pop_front();
            }
        }
        // The copy is destroyed here, outside every lock.
        try {
            task = nullptr;
        } catch (...) {
            QVTaskQueue::reportException(name, "exception while destroying a task");
        }
    }
}

bool compareTaskCount(QVTaskQueueThread* a, QVTaskQueueThread* b) { return a->taskCount() < b->taskCount(); }

// ---------------------------------------------------------------------------------------------
// Pool

QVTaskQueue::QVTaskQueue(int maxThreadCount, const std::string& name)
    : mMaxThreadCount(maxThreadCount < kTaskQueueMinThreadCount ? kTaskQueueMinThreadCount : maxThreadCount),
      mName(name) {}

QVTaskQueue::~QVTaskQueue() {
    std::list<std::unique_ptr<QVTaskQueueThread>> threads;
    {
        std::lock_guard<std::recursive_mutex> g(mPoolMutex);
        mDestroying = true;
        threads.swap(mThreads);
    }
    // Outside the pool lock, so that a running task that still adds to or clears this pool
    // cannot deadlock against the joins; such calls find the pool empty and drop their task.
    // Every worker is stopped before the first join, so that no worker starts a waiting task
    // while another one's running task is being waited for.
    for (auto& t : threads) t->mCore->stop();
    for (auto& t : threads) t.reset();
}

std::shared_ptr<QVTaskQueue> QVTaskQueue::create(int maxThreadCount, const std::string& name) {
    return std::shared_ptr<QVTaskQueue>(new QVTaskQueue(maxThreadCount, name),
                                        [](QVTaskQueue* q) { q->destroy(); });
}

void QVTaskQueue::destroy() { delete this; }

void QVTaskQueue::addTask(Task task) {
    if (!task) return;
    std::lock_guard<std::recursive_mutex> g(mPoolMutex);
    if (mDestroying) return;
    getThreadLocked()->executeTask(std::move(task));
}

QVTaskQueueThread* QVTaskQueue::getThread() {
    std::lock_guard<std::recursive_mutex> g(mPoolMutex);
    if (mDestroying) return nullptr;
    return getThreadLocked();
}

QVTaskQueueThread* QVTaskQueue::getThreadLocked() {
    uint64_t firstCount = 0;
    if (mThreads.size() > 1) {
        // Stable sort by ascending task count. Each count is read once, so that workers finishing
        // tasks meanwhile cannot make the ordering inconsistent.
        std::vector<std::pair<uint64_t, std::unique_ptr<QVTaskQueueThread>>> byCount;
        byCount.reserve(mThreads.size());
        for (auto& t : mThreads) {
            const uint64_t count = t->taskCount();
            byCount.emplace_back(count, std::move(t));
        }
        std::stable_sort(byCount.begin(), byCount.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        auto it = mThreads.begin();
        for (auto& entry : byCount) *it++ = std::move(entry.second);
        firstCount = byCount.front().first;
    } else if (!mThreads.empty()) {
        firstCount = mThreads.front()->taskCount();
    }

    if (!mThreads.empty() && firstCount == 0) return mThreads.front().get();
    if (mThreads.size() < static_cast<size_t>(mMaxThreadCount)) {
        mThreads.push_front(std::make_unique<QVTaskQueueThread>(mName));
    }
    return mThreads.front().get();
}

void QVTaskQueue::clearTask() {
    std::vector<std::shared_ptr<QVTaskQueueThread::Core>> cores;
    {
        std::lock_guard<std::recursive_mutex> g(mPoolMutex);
        cores.reserve(mThreads.size());
        for (auto& t : mThreads) cores.push_back(t->mCore);
    }
    // Outside the pool lock: clearing waits for running tasks, which may themselves add to
    // this pool.
    for (auto& core : cores) core->clear();
}

size_t QVTaskQueue::threadCount() {
    std::lock_guard<std::recursive_mutex> g(mPoolMutex);
    return mThreads.size();
}

void QVTaskQueue::setExceptionReporter(ExceptionReporter reporter) {
    std::lock_guard<std::mutex> g(reporterMutex());
    reporterSlot() = std::move(reporter);
}

void QVTaskQueue::reportException(const std::string& queueName, const std::string& what) {
    ExceptionReporter reporter;
    {
        std::lock_guard<std::mutex> g(reporterMutex());
        reporter = reporterSlot();
    }
    try {
        if (reporter) {
            reporter(queueName, what);
        } else {
            defaultReporter(queueName, what);
        }
    } catch (...) {
        // A reporter that throws must not end the worker either.
    }
}

}  // namespace quorvel
