#pragma once
// Shared pieces of the API tests: a recorder that notes which queue each delegate call ran on,
// and a reachability flag source the test drives.

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/dispatch.h"
#include "platform/reachability.h"
#include "tests/platform/wait_util.h"

namespace apitest {

using platformtest::Counter;
using platformtest::Gate;

// What one delegate received, in order, and whether each call ran on the expected queue.
class Recorder {
public:
    explicit Recorder(quorvel::platform::DispatchQueuePtr expectedQueue) : queue_(std::move(expectedQueue)) {}

    void note(const std::string& call) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            calls_.push_back(call);
            if (!queue_ || !queue_->isCurrent()) wrongQueue_.push_back(call);
        }
        counter_.add();
    }
    std::vector<std::string> calls() {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }
    std::vector<std::string> wrongQueue() {
        std::lock_guard<std::mutex> lock(mutex_);
        return wrongQueue_;
    }
    bool waitFor(int count) { return counter_.waitFor(count); }
    int count() { return counter_.count(); }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.clear();
    }

private:
    quorvel::platform::DispatchQueuePtr queue_;
    std::mutex mutex_;
    std::vector<std::string> calls_;
    std::vector<std::string> wrongQueue_;
    Counter counter_;
};

// Waits until every task queued so far on `queue` has run.
inline bool drain(const quorvel::platform::DispatchQueuePtr& queue) {
    Counter done;
    queue->async([&] { done.add(); });
    return done.waitFor(1);
}

class FakeFlagSource : public quorvel::platform::ReachabilityFlagSource {
public:
    bool readFlags(uint32_t& flags) override {
        std::lock_guard<std::mutex> lock(mutex_);
        flags = flags_;
        return readable_;
    }
    bool startWatching(std::function<void()> onChange) override {
        std::lock_guard<std::mutex> lock(mutex_);
        onChange_ = std::move(onChange);
        return true;
    }
    void stopWatching() override {
        std::lock_guard<std::mutex> lock(mutex_);
        onChange_ = nullptr;
    }
    void set(uint32_t flags) {
        std::function<void()> callback;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            flags_ = flags;
            callback = onChange_;
        }
        if (callback) callback();
    }
    bool watching() {
        std::lock_guard<std::mutex> lock(mutex_);
        return onChange_ != nullptr;
    }
    void setReadable(bool readable) {
        std::lock_guard<std::mutex> lock(mutex_);
        readable_ = readable;
    }

private:
    std::mutex mutex_;
    uint32_t flags_ = 0;
    bool readable_ = true;
    std::function<void()> onChange_;
};

}  // namespace apitest
