#include "engine/base/enginethread.h"

#include <pthread.h>

#include <future>

#include "engine/base/rtclog.h"

namespace quorvel::engine {
namespace {
thread_local EngineThread* tCurrent = nullptr;
}

EngineThread::EngineThread(std::string name) : name_(std::move(name)) { thread_ = std::thread([this] { run(); }); }

EngineThread::~EngineThread() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void EngineThread::run() {
    tCurrent = this;
    pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            cv_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
            if (tasks_.empty()) return;
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        try {
            task();
        } catch (const std::exception& e) {
            LogMessage::logf(LogSeverity::Error, "engine thread %s: task failed: %s", name_.c_str(), e.what());
        } catch (...) {
            LogMessage::logf(LogSeverity::Error, "engine thread %s: task failed", name_.c_str());
        }
    }
}

void EngineThread::post(std::function<void()> task) {
    if (!task) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        tasks_.push_back(std::move(task));
    }
    cv_.notify_one();
}

void EngineThread::invoke(const std::function<void()>& task) {
    if (isCurrent()) {
        task();
        return;
    }
    std::promise<void> done;
    auto future = done.get_future();
    post([&] {
        try {
            task();
        } catch (...) {
        }
        done.set_value();
    });
    future.wait();
}

bool EngineThread::isCurrent() const { return tCurrent == this; }
EngineThread* EngineThread::current() { return tCurrent; }

}  // namespace quorvel::engine
