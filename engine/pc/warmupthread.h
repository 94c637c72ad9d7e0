#pragma once
// A factory's thread for the set-up work a call would otherwise pay for on its way: libsrtp's
// one-time set-up, and the VP8 encoder context a connection that sends video will need. Tasks run
// one at a time in the order given, off the caller's thread, the signalling queue and the network
// thread, so nothing of a call waits for them unless it needs their result.
//
// The thread (named `name`, at most 15 bytes) starts with the first task. Ending the object waits
// for the task under way and drops those not begun; a task never outlives what its owner ends
// after this object.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace quorvel::engine {

class WarmupThread {
public:
    explicit WarmupThread(std::string name);
    ~WarmupThread();
    WarmupThread(const WarmupThread&) = delete;
    WarmupThread& operator=(const WarmupThread&) = delete;

    // Queues `task`; never waits. A task that throws is dropped, the next one runs; without a
    // thread (none could be started) the task is dropped.
    void post(std::function<void()> task);

private:
    void run();

    const std::string name_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace quorvel::engine
