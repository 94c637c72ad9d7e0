#include "engine/pc/warmupthread.h"

#include <pthread.h>

#include <chrono>
#include <utility>

namespace quorvel::engine {

WarmupThread::WarmupThread(std::string name) : name_(name.substr(0, 15)) {}

WarmupThread::~WarmupThread() {
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        dropped.swap(tasks_);
    }
    wake_.notify_all();
    idle_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void WarmupThread::post(std::function<void()> task) {
    if (!task) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) return;
        tasks_.push_back(std::move(task));
        if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    }
    wake_.notify_one();
}

bool WarmupThread::waitIdle(int64_t timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    return idle_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                          [&] { return stopping_ || (tasks_.empty() && !running_); });
}

void WarmupThread::run() {
    pthread_setname_np(pthread_self(), name_.c_str());
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
        if (stopping_) return;
        std::function<void()> task = std::move(tasks_.front());
        tasks_.pop_front();
        running_ = true;
        lock.unlock();
        try {
            task();
        } catch (...) {
            // Work done ahead is only a head start: what it would have made is made when needed.
        }
        task = nullptr;
        lock.lock();
        running_ = false;
        if (tasks_.empty()) idle_.notify_all();
    }
}

}  // namespace quorvel::engine
