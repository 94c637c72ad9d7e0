#pragma once
// A set of listeners (or observers) with one removal rule for the whole library: once `remove`
// returns, the removed listener is not called again and no call of it is still running on another
// thread, so the caller may destroy it. A removal made from inside a callback of that listener on
// the same thread does not wait for itself (it would never return); the running call finishes and
// nothing calls the listener afterwards.
//
// Calls walk a snapshot taken under the lock, so a listener may add or remove listeners (itself
// included) from inside its callback. No lock is held while a callback runs.
//
// `T` is the listener handle: a raw pointer, a shared pointer or any copyable value with ==.

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace quorvel::platform {

template <typename T>
class ListenerSet {
public:
    ListenerSet() = default;
    ListenerSet(const ListenerSet&) = delete;
    ListenerSet& operator=(const ListenerSet&) = delete;

    // Adds `listener` once; false when it is already there.
    bool add(const T& listener) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (std::find(listeners_.begin(), listeners_.end(), listener) != listeners_.end()) return false;
        listeners_.push_back(listener);
        return true;
    }

    // Removes `listener` and waits until none of its callbacks runs on another thread.
    // Returns false when it was not registered (then it waits for nothing).
    bool remove(const T& listener) {
        return removeIf([&](const T& l) { return l == listener; }) > 0;
    }

    // Removes every listener matching `pred` and waits for their running calls on other threads.
    template <typename Pred>
    size_t removeIf(Pred pred) {
        std::unique_lock<std::mutex> lock(mutex_);
        std::vector<T> removed;
        for (auto it = listeners_.begin(); it != listeners_.end();) {
            if (pred(*it)) {
                removed.push_back(*it);
                it = listeners_.erase(it);
            } else {
                ++it;
            }
        }
        if (removed.empty()) return 0;
        const auto self = std::this_thread::get_id();
        idle_.wait(lock, [&] {
            for (const Running& r : running_) {
                if (r.thread == self) continue;
                if (std::find(removed.begin(), removed.end(), r.listener) != removed.end()) return false;
            }
            return true;
        });
        return removed.size();
    }

    // Removes every listener and waits as `remove` does.
    size_t clear() {
        return removeIf([](const T&) { return true; });
    }

    // Calls `fn(listener)` for each listener registered when the walk began and still registered
    // when its turn comes, in the order of registration.
    template <typename Fn>
    void forEach(Fn&& fn) {
        std::vector<T> snapshot;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            snapshot = listeners_;
        }
        for (const T& listener : snapshot) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (std::find(listeners_.begin(), listeners_.end(), listener) == listeners_.end()) continue;
                running_.push_back(Running{listener, std::this_thread::get_id()});
            }
            RunningGuard guard(*this, listener);
            fn(listener);
        }
    }

    bool contains(const T& listener) const {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::find(listeners_.begin(), listeners_.end(), listener) != listeners_.end();
    }

    size_t size() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return listeners_.size();
    }

    bool empty() const { return size() == 0; }

    // A copy of the registered listeners, for callers that need more than a walk.
    std::vector<T> snapshot() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return listeners_;
    }

private:
    struct Running {
        T listener;
        std::thread::id thread;
    };

    // Ends one running call, also when the callback throws.
    class RunningGuard {
    public:
        RunningGuard(ListenerSet& set, const T& listener) : set_(set), listener_(listener) {}
        ~RunningGuard() {
            std::lock_guard<std::mutex> lock(set_.mutex_);
            const auto self = std::this_thread::get_id();
            for (auto it = set_.running_.begin(); it != set_.running_.end(); ++it) {
                if (it->thread == self && it->listener == listener_) {
                    set_.running_.erase(it);
                    break;
                }
            }
            set_.idle_.notify_all();
        }
        RunningGuard(const RunningGuard&) = delete;
        RunningGuard& operator=(const RunningGuard&) = delete;

    private:
        ListenerSet& set_;
        const T& listener_;
    };

    mutable std::mutex mutex_;
    std::condition_variable idle_;
    std::vector<T> listeners_;
    std::vector<Running> running_;
};

}  // namespace quorvel::platform
