#pragma once
// Named worker threads and pools of them.
//
// A QVTaskQueueThread is one OS thread with its own first-in-first-out list of
// tasks. A QVTaskQueue is a pool of at most N such workers sharing one name; it
// starts a further worker only when every worker it has is busy, and never
// moves a task from one worker to another. A one-thread pool therefore runs
// its tasks one at a time, in the order they were added.
//
// Tasks must handle their own failures. A task that throws anyway does not
// take the process down: the worker reports the exception through the
// process-wide exception reporter and goes on with its next task.

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace quorvel {

class QVTaskQueue {
public:
    using Task = std::function<void()>;
    // Receives the full name of the queue whose task threw, and a description of the exception.
    using ExceptionReporter = std::function<void(const std::string& queueName, const std::string& what)>;

    class QVTaskQueueThread {
    public:
        // Starts the OS thread at once; it names itself `name` (first 15 bytes) unless empty.
        explicit QVTaskQueueThread(const std::string& name);
        // Drops the waiting tasks unrun and stops the thread. From another thread it waits for a
        // running task to return (join); from the worker's own task it detaches the thread, which
        // ends once that task has returned.
        virtual ~QVTaskQueueThread();

        QVTaskQueueThread(const QVTaskQueueThread&) = delete;
        QVTaskQueueThread& operator=(const QVTaskQueueThread&) = delete;

        // Appends a task and wakes the worker. An empty callable is ignored.
        void executeTask(Task task);
        // Tasks waiting plus the one running.
        uint64_t taskCount();
        // Waits for a running task to return (not when called from that task), then drops every
        // waiting task unrun.
        void clearTask();
        // clearTask() calls that have begun and not yet dropped the waiting tasks; from the moment
        // one has begun, no further task starts until it has (tests).
        int clearsUnderWay();

        // The state shared by the object and its OS thread; it outlives the object while the
        // thread still runs (a worker destroyed by its own task).
        struct Core;

    private:
        static void main(std::shared_ptr<Core> core, std::string name);

        std::shared_ptr<Core> mCore;
        std::thread mThread;

        friend class QVTaskQueue;
    };

    // A maximum of 0 or less is stored as 1. Starts no thread.
    QVTaskQueue(int maxThreadCount, const std::string& name);
    // Destroys every worker in list order: waiting tasks are dropped unrun, running tasks are
    // waited for (except the caller's own, when a task destroys its pool).
    virtual ~QVTaskQueue();

    QVTaskQueue(const QVTaskQueue&) = delete;
    QVTaskQueue& operator=(const QVTaskQueue&) = delete;

    // A pool held the way owners hold one: the shared pointer's deleter calls destroy().
    static std::shared_ptr<QVTaskQueue> create(int maxThreadCount, const std::string& name);

    // Hands the task to the worker getThread() picks. Never waits for a task to run.
    void addTask(Task task);
    // The worker that takes the next task, created when every existing worker is busy and the
    // pool is not full; nullptr once the pool is being destroyed.
    QVTaskQueueThread* getThread();
    // clearTask() on every worker in list order.
    void clearTask();
    // Deletes the pool.
    void destroy();

    int maxThreadCount() const { return mMaxThreadCount; }
    const std::string& name() const { return mName; }
    // Number of workers started so far.
    size_t threadCount();

    // Installs the process-wide reporter of exceptions that escape a task; an empty function
    // restores the default, which writes one line to stderr.
    static void setExceptionReporter(ExceptionReporter reporter);
    // The reporter installed now (empty: the default), so that a caller can put it back.
    static ExceptionReporter exceptionReporter();

    // Reports an exception that escaped a task of queue `queueName` (used by the workers).
    static void reportException(const std::string& queueName, const std::string& what);

private:
    QVTaskQueueThread* getThreadLocked();

    const int mMaxThreadCount;
    const std::string mName;
    std::recursive_mutex mPoolMutex;
    std::list<std::unique_ptr<QVTaskQueueThread>> mThreads;
    bool mDestroying = false;
};

// True when `a` has fewer tasks than `b` (running tasks included).
bool compareTaskCount(QVTaskQueue::QVTaskQueueThread* a, QVTaskQueue::QVTaskQueueThread* b);

}  // namespace quorvel
