#pragma once
// Waiting helpers for the platform tests: wait for an event, never sleep and hope.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace platformtest {

// Real-time limit for an event that should come almost at once; only a hang reaches it.
constexpr auto kEventLimit = std::chrono::seconds(20);

// Counts events; a test waits until a count is reached.
class Counter {
public:
    void add(int n = 1) {
        std::lock_guard<std::mutex> lock(mutex_);
        count_ += n;
        cv_.notify_all();
    }
    bool waitFor(int target) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, kEventLimit, [&] { return count_ >= target; });
    }
    int count() {
        std::lock_guard<std::mutex> lock(mutex_);
        return count_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    int count_ = 0;
};

// A gate that tasks block on until the test opens it.
class Gate {
public:
    void open() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        cv_.notify_all();
    }
    void pass() {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [&] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
};

}  // namespace platformtest
