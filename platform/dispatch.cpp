#include "platform/dispatch.h"

#include <condition_variable>
#include <deque>
#include <algorithm>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/clock.h"
#include "platform/platformconstants.h"
#include "platform/thread.h"

namespace quorvel::platform {

namespace {

thread_local DispatchQueue* tCurrentQueue = nullptr;
std::atomic<uint64_t> gFailedTasks{0};

// Runs one task as a task of `queue`: marks the queue current and keeps exceptions inside.
void runTask(DispatchQueue* queue, const DispatchQueue::Task& task) {
    DispatchQueue* previous = tCurrentQueue;
    tCurrentQueue = queue;
    try {
        task();
    } catch (...) {
        gFailedTasks.fetch_add(1);
    }
    tCurrentQueue = previous;
}

// The state of a serial queue, shared by the queue object and its thread, so that the thread
// can finish the tasks it was given after the last reference to the queue is gone.
struct SerialCore {
    std::string name;
    DispatchQueue* owner = nullptr;  // cleared when the queue object goes
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<DispatchQueue::Task> tasks;
    bool running = false;       // a task is in progress (on the thread or in a drain)
    bool stopping = false;      // the queue object is gone: end once the tasks have run
    bool threadEnabled = true;  // the main queue may switch its thread off
    bool threadWaiting = false;  // the thread sleeps on cv
    size_t drainers = 0;         // callers of drain waiting on cv
    std::thread thread;

    // Wakes whoever sleeps on cv; skips the system call when nobody does. Lock held.
    void wake() {
        if (threadWaiting || drainers > 0) cv.notify_all();
    }

    // Pops and runs the front task; called and returns with the lock held.
    void runFront(std::unique_lock<std::mutex>& lock) {
        DispatchQueue::Task task = std::move(tasks.front());
        tasks.pop_front();
        running = true;
        DispatchQueue* queue = owner;
        lock.unlock();
        runTask(queue, task);
        task = nullptr;  // captured objects are released outside the lock
        lock.lock();
        running = false;
        if (drainers > 0) cv.notify_all();
    }

    void loop() {
        setCurrentThreadName(name);
        std::unique_lock<std::mutex> lock(mutex);
        const auto ready = [&] { return !threadEnabled || (stopping && tasks.empty()) || (!tasks.empty() && !running); };
        for (;;) {
            if (!ready()) {
                threadWaiting = true;
                cv.wait(lock, ready);
                threadWaiting = false;
            }
            if (!threadEnabled) return;
            if (tasks.empty()) return;  // stopping with nothing left
            runFront(lock);
        }
    }

    // Starts the thread when it is enabled and missing; lock held.
    void ensureThread(const std::shared_ptr<SerialCore>& self) {
        if (threadEnabled && !thread.joinable()) thread = std::thread([self] { self->loop(); });
    }
};

class SerialQueue final : public DispatchQueue {
public:
    explicit SerialQueue(const std::string& name) : DispatchQueue(name), core_(std::make_shared<SerialCore>()) {
        core_->name = name;
        core_->owner = this;
    }

    // Never waits for the thread: dropping a queue inside a task that another queue's task waits
    // for must not deadlock. The thread runs what it was given, then ends on its own.
    ~SerialQueue() override {
        std::lock_guard<std::mutex> lock(core_->mutex);
        core_->stopping = true;
        core_->owner = nullptr;
        if (core_->thread.joinable()) core_->thread.detach();
        core_->cv.notify_all();
    }

    void async(Task task) override {
        if (!task) return;
        std::lock_guard<std::mutex> lock(core_->mutex);
        core_->tasks.push_back(std::move(task));
        core_->ensureThread(core_);
        core_->wake();
    }

    bool isCurrent() const override { return tCurrentQueue == this; }
    bool isSerial() const override { return true; }

    const std::shared_ptr<SerialCore>& core() { return core_; }

private:
    std::shared_ptr<SerialCore> core_;
};

thread_local bool tGlobalWorker = false;

// The global queue's pool. Never destroyed: detached threads may still use it at exit.
//
// At most runLimit() tasks run at once unmarked (CPU-bound work gains nothing from more
// threads). A task that marks itself blocked (BlockingScope) frees its slot for the next task,
// on a further thread when no idle one is there; the count of blocked threads is capped apart, so
// a task that would release blocked ones always finds a slot.
class GlobalQueue final : public DispatchQueue {
public:
    GlobalQueue() : DispatchQueue("GlobalQueue") {}

    void async(Task task) override {
        if (!task) return;
        std::lock_guard<std::mutex> lock(mutex_);
        tasks_.push_back(std::move(task));
        offerSlotLocked();
    }

    bool isCurrent() const override { return tCurrentQueue == this; }
    bool isSerial() const override { return false; }

    size_t threadCount() {
        std::lock_guard<std::mutex> lock(mutex_);
        return threads_;
    }

    static size_t runLimit() {
        static const size_t limit =
            std::min(kGlobalQueueMaxThreads, std::max<size_t>(kGlobalQueueMinThreads, std::thread::hardware_concurrency()));
        return limit;
    }

    void enterBlocking() {
        std::lock_guard<std::mutex> lock(mutex_);
        --running_;
        ++blocked_;
        offerSlotLocked();
    }

    void leaveBlocking() {
        std::lock_guard<std::mutex> lock(mutex_);
        --blocked_;
        ++running_;
    }

private:
    // A task waits and a run slot is free: an idle thread takes it, or a new one starts.
    void offerSlotLocked() {
        if (tasks_.empty() || running_ >= runLimit()) return;
        if (idle_ > waking_) {
            ++waking_;
            cv_.notify_one();
        } else if (threads_ < runLimit() + kGlobalQueueMaxBlockedThreads) {
            ++threads_;
            ++waking_;
            ++idle_;  // counted idle until it takes its first task
            std::thread([this] { loop(); }).detach();
        }
    }

    void loop() {
        setCurrentThreadName(name());
        tGlobalWorker = true;
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            // A thread beyond the smallest number retires after a while without work; the others
            // sleep until work comes.
            const bool mayRetire = threads_ > kGlobalQueueMinThreads;
            const auto deadline = Clock::deadlineAfterMs(kGlobalQueueIdleRetireMs);
            bool got = true;
            while (tasks_.empty() || running_ >= runLimit()) {
                bool timedOut = false;
                if (mayRetire) {
                    timedOut = cv_.wait_until(lock, deadline) == std::cv_status::timeout;
                } else {
                    cv_.wait(lock);
                }
                // A wake-up used (or lost): the next offer may wake another thread.
                if (waking_ > 0) --waking_;
                if (timedOut) {
                    got = !tasks_.empty() && running_ < runLimit();
                    break;
                }
            }
            if (got && waking_ > 0) --waking_;
            if (!got) {
                if (threads_ > kGlobalQueueMinThreads) {
                    --threads_;
                    --idle_;
                    return;
                }
                continue;
            }
            Task task = std::move(tasks_.front());
            tasks_.pop_front();
            --idle_;
            ++running_;
            lock.unlock();
            runTask(this, task);
            task = nullptr;
            lock.lock();
            --running_;
            ++idle_;
            offerSlotLocked();
        }
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Task> tasks_;
    size_t threads_ = 0;
    size_t idle_ = 0;     // threads waiting for a task
    size_t waking_ = 0;   // idle threads already woken for a task
    size_t running_ = 0;  // threads running a task unmarked
    size_t blocked_ = 0;  // threads running a task marked blocked
};

// The process-wide queues are never destroyed: detached threads may still use them at exit.
const std::shared_ptr<SerialQueue>& mainQueueShared() {
    static auto* queue = new std::shared_ptr<SerialQueue>(std::make_shared<SerialQueue>("MainQueue"));
    return *queue;
}

SerialQueue& mainQueueObject() { return *mainQueueShared(); }

const std::shared_ptr<GlobalQueue>& globalQueueShared() {
    static auto* queue = new std::shared_ptr<GlobalQueue>(std::make_shared<GlobalQueue>());
    return *queue;
}

GlobalQueue& globalQueueObject() { return *globalQueueShared(); }

// Timers: one thread fires every due timer by queueing its run on the timer's queue.
class TimerScheduler {
public:
    using Key = std::pair<Clock::time_point, uint64_t>;

    static TimerScheduler& instance() {
        static auto* scheduler = new TimerScheduler();
        return *scheduler;
    }

    void schedule(const std::shared_ptr<DispatchTimer::State>& state, int64_t delayMs);
    void unschedule(DispatchTimer::State& state);

private:
    TimerScheduler() {
        std::thread([this] { loop(); }).detach();
    }
    void loop();

    std::mutex mutex_;
    std::condition_variable cv_;
    std::map<Key, std::shared_ptr<DispatchTimer::State>> due_;
    uint64_t nextId_ = 1;
};

}  // namespace

struct DispatchTimer::State {
    DispatchQueuePtr queue;
    DispatchQueue::Task task;
    int64_t intervalMs = 0;
    bool repeat = false;
    std::atomic<bool> cancelled{false};
    std::atomic<bool> runQueued{false};
    std::atomic<uint64_t> fires{0};
    // Guarded by the scheduler's mutex.
    bool scheduled = false;
    std::pair<Clock::time_point, uint64_t> key{};
};

namespace {

void TimerScheduler::schedule(const std::shared_ptr<DispatchTimer::State>& state, int64_t delayMs) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (state->cancelled.load()) return;
    state->key = {Clock::deadlineAfterMs(delayMs), nextId_++};
    state->scheduled = true;
    due_.emplace(state->key, state);
    cv_.notify_all();
}

void TimerScheduler::unschedule(DispatchTimer::State& state) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!state.scheduled) return;
    state.scheduled = false;
    due_.erase(state.key);
    cv_.notify_all();
}

void TimerScheduler::loop() {
    setCurrentThreadName("DispatchTimers");
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (due_.empty()) {
            cv_.wait(lock, [&] { return !due_.empty(); });
            continue;
        }
        const auto first = due_.begin()->first.first;
        if (Clock::now() < first) {
            cv_.wait_until(lock, first);
            continue;
        }
        std::shared_ptr<DispatchTimer::State> state = std::move(due_.begin()->second);
        due_.erase(due_.begin());
        state->scheduled = false;
        if (state->cancelled.load()) continue;
        if (!state->runQueued.exchange(true)) {
            state->queue->async([state] {
                state->runQueued.store(false);
                if (state->cancelled.load()) return;
                state->fires.fetch_add(1);
                state->task();
            });
        }
        if (state->repeat) {
            state->key = {Clock::deadlineAfterMs(state->intervalMs), nextId_++};
            state->scheduled = true;
            due_.emplace(state->key, std::move(state));
        }
    }
}

}  // namespace

std::shared_ptr<DispatchQueue> DispatchQueue::createSerial(const std::string& name) {
    return std::make_shared<SerialQueue>(name);
}

std::shared_ptr<DispatchQueue> DispatchQueue::main() { return mainQueueShared(); }

std::shared_ptr<DispatchQueue> DispatchQueue::global() { return globalQueueShared(); }

void DispatchQueue::after(int64_t nominalMs, Task task) {
    if (!task) return;
    auto state = std::make_shared<DispatchTimer::State>();
    state->queue = shared_from_this();  // the queue lives until the timer has fired
    state->task = std::move(task);
    TimerScheduler::instance().schedule(state, nominalMs);
}

DispatchQueue* DispatchQueue::current() { return tCurrentQueue; }

uint64_t DispatchQueue::failedTaskCount() { return gFailedTasks.load(); }

// ---- main queue control ----

void MainQueue::setOwnThread(bool enabled) {
    auto& core = mainQueueObject().core();
    std::thread thread;
    {
        std::lock_guard<std::mutex> lock(core->mutex);
        core->threadEnabled = enabled;
        if (enabled) {
            if (!core->tasks.empty()) core->ensureThread(core);
        } else {
            thread = std::move(core->thread);
        }
        core->cv.notify_all();
    }
    if (thread.joinable()) {
        if (thread.get_id() == std::this_thread::get_id()) {
            thread.detach();
        } else {
            thread.join();
        }
    }
}

bool MainQueue::hasOwnThread() {
    auto& core = mainQueueObject().core();
    std::lock_guard<std::mutex> lock(core->mutex);
    return core->threadEnabled;
}

size_t MainQueue::drain() {
    auto& core = mainQueueObject().core();
    std::unique_lock<std::mutex> lock(core->mutex);
    size_t ran = 0;
    for (;;) {
        ++core->drainers;
        core->cv.wait(lock, [&] { return !core->running || core->tasks.empty(); });
        --core->drainers;
        if (core->tasks.empty()) return ran;
        core->runFront(lock);
        ++ran;
    }
}

bool MainQueue::drainUntil(const std::function<bool()>& done, int64_t nominalTimeoutMs) {
    auto& core = mainQueueObject().core();
    const auto deadline = Clock::deadlineAfterMs(nominalTimeoutMs);
    for (;;) {
        drain();
        if (done()) return true;
        std::unique_lock<std::mutex> lock(core->mutex);
        ++core->drainers;
        const bool arrived = core->cv.wait_until(lock, deadline, [&] { return !core->tasks.empty(); });
        --core->drainers;
        if (!arrived) {
            lock.unlock();
            return done();
        }
    }
}

size_t MainQueue::pending() {
    auto& core = mainQueueObject().core();
    std::lock_guard<std::mutex> lock(core->mutex);
    return core->tasks.size();
}

size_t globalQueueThreadCount() { return globalQueueObject().threadCount(); }

size_t globalQueueRunLimit() { return GlobalQueue::runLimit(); }

// A scope inside another marks nothing more: the task holds one slot at most.
thread_local bool tMarkedBlocking = false;

BlockingScope::BlockingScope() : marked_(tGlobalWorker && !tMarkedBlocking) {
    if (!marked_) return;
    tMarkedBlocking = true;
    globalQueueObject().enterBlocking();
}

BlockingScope::~BlockingScope() {
    if (!marked_) return;
    globalQueueObject().leaveBlocking();
    tMarkedBlocking = false;
}

// ---- timers ----

std::shared_ptr<DispatchTimer> DispatchTimer::once(DispatchQueuePtr queue, int64_t nominalMs, DispatchQueue::Task task) {
    auto state = std::make_shared<State>();
    state->queue = std::move(queue);
    state->task = std::move(task);
    if (!state->queue || !state->task) state->cancelled = true;
    std::shared_ptr<DispatchTimer> timer(new DispatchTimer(state));
    TimerScheduler::instance().schedule(state, nominalMs);
    return timer;
}

std::shared_ptr<DispatchTimer> DispatchTimer::repeating(DispatchQueuePtr queue, int64_t intervalMs,
                                                        DispatchQueue::Task task) {
    auto state = std::make_shared<State>();
    state->queue = std::move(queue);
    state->task = std::move(task);
    state->repeat = true;
    state->intervalMs = intervalMs < 1 ? 1 : intervalMs;
    if (!state->queue || !state->task) state->cancelled = true;
    std::shared_ptr<DispatchTimer> timer(new DispatchTimer(state));
    TimerScheduler::instance().schedule(state, state->intervalMs);
    return timer;
}

DispatchTimer::~DispatchTimer() { cancel(); }

void DispatchTimer::cancel() {
    state_->cancelled.store(true);
    TimerScheduler::instance().unschedule(*state_);
}

bool DispatchTimer::isCancelled() const { return state_->cancelled.load(); }

uint64_t DispatchTimer::fireCount() const { return state_->fires.load(); }

}  // namespace quorvel::platform
