#pragma once
// Dispatch queues: where the application layer runs its work and delivers its events.
//
// - Serial queues run their tasks one at a time, in the order given, on one thread of their
//   own named after the queue (first 15 bytes).
// - The main queue is a process-wide serial queue. By default its own thread serves it; a test
//   or an application with its own loop switches that thread off and drains the queue itself.
// - The global queue runs tasks concurrently, at most one unmarked task per core. A task that
//   is about to block marks it with a BlockingScope around the wait: its slot goes to the next
//   task (on one more thread when none is idle), up to kGlobalQueueMaxBlockedThreads blocked
//   threads, which never take the slots of running work. Busy tasks never grow the pool, and a
//   task that would release blocked ones always gets a slot. Long waits (minutes) belong on a
//   queue of their own, not here.
//
// `async` never runs the task on the caller's stack. Tasks that throw are caught and counted;
// the queue goes on with the next one.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "include/lumatrine/export.h"

namespace quorvel::platform {

class QV_EXPORT DispatchQueue : public std::enable_shared_from_this<DispatchQueue> {
public:
    using Task = std::function<void()>;

    virtual ~DispatchQueue() = default;

    // A new serial queue. Its thread starts with the first task and ends once the last
    // reference to the queue is gone and the tasks already given have run (the last reference
    // does not wait for that).
    static std::shared_ptr<DispatchQueue> createSerial(const std::string& name);
    // The process-wide main queue and global queue.
    static std::shared_ptr<DispatchQueue> main();
    static std::shared_ptr<DispatchQueue> global();

    // Queues the task; an empty task is ignored.
    virtual void async(Task task) = 0;
    // True when the calling code runs as a task of this queue.
    virtual bool isCurrent() const = 0;
    // True for serial queues (the main queue included).
    virtual bool isSerial() const = 0;
    const std::string& name() const { return name_; }

    // Queues the task on this queue after a nominal delay (scaled by the clock's time scale).
    // The queue must be held by a shared pointer (every queue made here is).
    void after(int64_t nominalMs, Task task);

    // The queue whose task the calling code runs in, or null.
    static DispatchQueue* current();

    // Tasks of any queue that ended with an exception (process-wide).
    static uint64_t failedTaskCount();

protected:
    explicit DispatchQueue(std::string name) : name_(std::move(name)) {}

private:
    std::string name_;
};

using DispatchQueuePtr = std::shared_ptr<DispatchQueue>;

// Control of the main queue's thread and draining by the caller.
class QV_EXPORT MainQueue {
public:
    // Switches the main queue's own thread on (the default) or off. Switching it off waits for
    // the task it is running; tasks still queued then wait for `drain`.
    static void setOwnThread(bool enabled);
    static bool hasOwnThread();

    // Runs the main queue's tasks on the calling thread until it is empty (tasks queued
    // meanwhile included); returns how many ran. Serial with the queue's own thread.
    static size_t drain();

    // Runs the main queue's tasks on the calling thread as they come until `done()` holds or
    // the nominal time is up; returns done().
    static bool drainUntil(const std::function<bool()>& done, int64_t nominalTimeoutMs);

    // Tasks queued and not yet started.
    static size_t pending();
};

// The global queue's thread count and its number of unmarked tasks run at once, for tests and
// benchmarks.
QV_EXPORT size_t globalQueueThreadCount();
QV_EXPORT size_t globalQueueRunLimit();

// Marks the calling global-queue task as blocked (waiting on a lock, a server, another task)
// for the scope's life, so the queue can run other tasks meanwhile. Does nothing on other
// threads, nor inside another such scope.
class QV_EXPORT BlockingScope {
public:
    BlockingScope();
    ~BlockingScope();
    BlockingScope(const BlockingScope&) = delete;
    BlockingScope& operator=(const BlockingScope&) = delete;

private:
    bool marked_;
};

// A timer that runs a task on a queue after a delay, once or every interval, until cancelled.
// Delays are nominal milliseconds of the Clock. The timer holds its queue strongly.
class QV_EXPORT DispatchTimer {
public:
    // Fires once after `nominalMs`.
    static std::shared_ptr<DispatchTimer> once(DispatchQueuePtr queue, int64_t nominalMs, DispatchQueue::Task task);
    // Fires every `intervalMs` (first after one interval) until cancelled. Intervals below 1 ms
    // count as 1 ms. A firing that comes due while the previous run has not yet started on the
    // queue is skipped, so a slow queue does not pile them up.
    static std::shared_ptr<DispatchTimer> repeating(DispatchQueuePtr queue, int64_t intervalMs,
                                                    DispatchQueue::Task task);

    // Dropping the timer cancels it.
    ~DispatchTimer();
    DispatchTimer(const DispatchTimer&) = delete;
    DispatchTimer& operator=(const DispatchTimer&) = delete;

    // After cancel returns, the task does not start again (a run already started finishes).
    void cancel();
    bool isCancelled() const;
    // How many times the task has run.
    uint64_t fireCount() const;

    struct State;

private:
    explicit DispatchTimer(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

}  // namespace quorvel::platform
