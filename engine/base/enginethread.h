#pragma once
// An engine thread: one OS thread that runs posted tasks in order, and lets other threads run a
// task on it and wait for it (`invoke`). Capturers remember the engine thread they were started
// on and deliver frames there.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace quorvel::engine {

class EngineThread {
public:
    explicit EngineThread(std::string name);
    // Runs the tasks already posted, then ends the thread.
    ~EngineThread();
    EngineThread(const EngineThread&) = delete;
    EngineThread& operator=(const EngineThread&) = delete;

    const std::string& name() const { return name_; }
    void post(std::function<void()> task);
    // Runs `task` on this thread after the tasks posted before it, and returns when it has run
    // (at once when called on it).
    void invoke(const std::function<void()>& task);
    // The two halves of `invoke`, so that one caller can hand tasks to several threads and then
    // wait for all of them. The ticket and its task must stay alive until `wait` returned.
    struct Ticket {
        const std::function<void()>* task = nullptr;
        bool done = false;
    };
    void invokeAsync(Ticket& ticket);
    void wait(Ticket& ticket);
    bool isCurrent() const;
    // The engine thread the caller runs on, or null.
    static EngineThread* current();

private:
    // One queue for both kinds, so that an invoked task runs after what was posted before it.
    // An invoked task is its ticket alone (no function is copied).
    struct Entry {
        std::function<void()> task;
        Ticket* ticket = nullptr;
    };
    void run();
    std::string name_;
    std::condition_variable doneCv_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Entry> tasks_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace quorvel::engine
