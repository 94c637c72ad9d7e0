#include "engine/pc/warmupthread.h"

#include <pthread.h>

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
    if (thread_.joinable()) thread_.join();
}

void WarmupThread::post(std::function<void()> task) {
    if (!task) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) return;
        if (!thread_.joinable()) {
            try {
                thread_ = std::thread([this] { run(); });
            } catch (...) {
                // No thread: the work is done when it is needed instead.
                return;
            }
        }
        tasks_.push_back(std::move(task));
    }
    wake_.notify_one();
}

void WarmupThread::run() {
    pthread_setname_np(pthread_self(), name_.c_str());
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
        if (stopping_) return;
        std::function<void()> task = std::move(tasks_.front());
        tasks_.pop_front();
        lock.unlock();
        try {
            task();
        } catch (...) {
            // Work done ahead is only a head start: what it would have made is made when needed.
        }
        task = nullptr;
        lock.lock();
    }
}

}  // namespace quorvel::engine
