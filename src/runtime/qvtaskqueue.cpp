#include "src/runtime/qvtaskqueue.h"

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
    // fifo.size(), stored with every change of the FIFO under fifoMutex, so that counting (every
    // dispatch counts every worker of the pool) does not contend with the worker for the lock.
    std::atomic<uint64_t> size{0};
    // Bumped (under fifoMutex) whenever the FIFO is emptied from outside the loop, so that the
    // loop never removes, in place of a dropped task, one that was added afterwards.
    uint64_t clearGeneration = 0;
    // clearTask() calls between their announcement and their end (changed under fifoMutex). While
    // one is pending the worker starts no further task, so that the tasks queued behind a running
    // one never run once a clear has begun, even though it still waits for the run lock.
    std::atomic<int> pendingClears{0};

    // Held by the worker for exactly the time a task runs (and while it picks the task up).
    std::recursive_mutex runMutex;

    std::mutex wakeMutex;
    std::condition_variable wake;
    // Set by the worker (under wakeMutex) before its last look at the FIFO ahead of sleeping, so
    // that producers only signal when the worker may be asleep.
    std::atomic<bool> sleeping{false};

    // True when the worker has nothing it may start now; exact when the caller holds fifoMutex.
    bool idle() const { return size.load() == 0 || pendingClears.load() > 0; }

    void push(Task&& task) {
        {
            std::lock_guard<std::recursive_mutex> g(fifoMutex);
            fifo.push_back(std::move(task));
            size.store(fifo.size());
        }
        // The worker raises `sleeping` before it looks at the FIFO for the last time, under the
        // FIFO lock: either it sees this task, or this read sees the flag and the signal reaches it.
        wakeIfSleeping();
    }

    // Takes every entry out of the FIFO; the caller holds fifoMutex.
    std::deque<Task> takeAllLocked() {
        std::deque<Task> taken;
        taken.swap(fifo);
        size.store(0);
        ++clearGeneration;
        return taken;
    }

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
            pendingClears.fetch_add(1);
        }
        std::deque<Task> dropped;
        {
            std::lock_guard<std::recursive_mutex> run(runMutex);
            std::lock_guard<std::recursive_mutex> g(fifoMutex);
            dropped = takeAllLocked();
            pendingClears.fetch_sub(1);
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
            dropped = takeAllLocked();
            running.store(false);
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
    static QVTaskQueue::ExceptionReporter& r = *new QVTaskQueue::ExceptionReporter;  // never destroyed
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
    mCore->push(std::move(task));
}

uint64_t QVTaskQueueThread::taskCount() { return mCore->size.load(); }

void QVTaskQueueThread::clearTask() { mCore->clear(); }

int QVTaskQueueThread::clearsUnderWay() { return mCore->pendingClears.load(); }

void QVTaskQueueThread::main(std::shared_ptr<Core> core, std::string name) {
    platform::setCurrentThreadName(name);
    for (;;) {
        if (core->idle()) {
            std::unique_lock<std::mutex> wake(core->wakeMutex);
            core->sleeping.store(true);
            bool idle;
            {
                std::lock_guard<std::recursive_mutex> g(core->fifoMutex);
                idle = core->idle();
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
                if (!core->idle()) {
                    // A copy: the FIFO lock is never held while a task runs.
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
                if (generation == core->clearGeneration && !core->fifo.empty()) {
                    core->fifo.pop_front();
                    core->size.store(core->fifo.size());
                }
            }
        }
        // The copy is destroyed here, outside every lock.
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
        // tasks meanwhile cannot make the ordering inconsistent; the nodes are then spliced into
        // that order. Pools are small: the counts stay on the stack.
        using Entry = std::pair<uint64_t, decltype(mThreads)::iterator>;
        constexpr size_t kInline = 8;
        Entry inlineEntries[kInline];
        std::vector<Entry> heapEntries;
        Entry* entries = inlineEntries;
        if (mThreads.size() > kInline) {
            heapEntries.resize(mThreads.size());
            entries = heapEntries.data();
        }
        size_t n = 0;
        for (auto it = mThreads.begin(); it != mThreads.end(); ++it) entries[n++] = {(*it)->taskCount(), it};
        // Insertion sort: stable, and no buffer to allocate for a handful of workers.
        for (size_t i = 1; i < n; ++i) {
            Entry moving = entries[i];
            size_t j = i;
            for (; j > 0 && moving.first < entries[j - 1].first; --j) entries[j] = entries[j - 1];
            entries[j] = moving;
        }
        for (size_t i = 0; i < n; ++i) mThreads.splice(mThreads.end(), mThreads, entries[i].second);
        firstCount = entries[0].first;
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

QVTaskQueue::ExceptionReporter QVTaskQueue::exceptionReporter() {
    std::lock_guard<std::mutex> g(reporterMutex());
    return reporterSlot();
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
