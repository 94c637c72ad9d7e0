/*
 * Runs tasks one at a time on a worker thread, in the order they were queued. Posted functions and
 * invoked tickets share one deque under `mutex_`; `cv_` wakes the worker, and `doneCv_` wakes
 * threads waiting for a ticket. An invoke from the worker itself runs the task directly, since
 * waiting for its own queue would never end.
 */
#include "engine/base/enginethread.h"

#include <pthread.h>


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
    // Linux refuses thread names over 15 characters plus terminator, so a longer name is cut to
    // fit.
    pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
    for (;;) {
        Entry entry;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            cv_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
            if (tasks_.empty()) return;
            entry = std::move(tasks_.front());
            tasks_.pop_front();
        }
        Ticket* sync = entry.ticket;
        std::function<void()>& task = entry.task;
        if (sync) {
            try {
                (*sync->task)();
            } catch (...) {
                LogMessage::logf(LogSeverity::Error, "engine thread %s: invoked task failed", name_.c_str());
            }
            {
                // Set even after a failed task, or the waiter would block for good. The ticket may
                // vanish from the invoker's stack once the lock is released, so it is not touched
                // again.
                std::lock_guard<std::mutex> lock(mutex_);
                sync->done = true;
            }
            // Several threads may wait here for different tickets, so waking just one could wake
            // the wrong one.
            doneCv_.notify_all();
            continue;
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
    // An empty function would throw when the worker called it.
    if (!task) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        tasks_.push_back(Entry{std::move(task), nullptr});
    }
    cv_.notify_one();
}

void EngineThread::invoke(const std::function<void()>& task) {
    if (isCurrent()) {
        task();
        return;
    }
    // No allocation: the task and its flag stay on this stack until the worker has run it.
    Ticket ticket{&task};
    invokeAsync(ticket);
    wait(ticket);
}

void EngineThread::invokeAsync(Ticket& ticket) {
    ticket.done = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        tasks_.push_back(Entry{{}, &ticket});
    }
    cv_.notify_one();
}

void EngineThread::wait(Ticket& ticket) {
    std::unique_lock<std::mutex> lock(mutex_);
    doneCv_.wait(lock, [&] { return ticket.done; });
}

bool EngineThread::isCurrent() const { return tCurrent == this; }
EngineThread* EngineThread::current() { return tCurrent; }

}  // namespace quorvel::engine
