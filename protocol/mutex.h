#pragma once
// Recursive lock of the protocol layer: the owning thread may lock it again. Meets the standard
// Lockable requirements, so std::lock_guard / std::unique_lock work with it.

#include <memory>

namespace quorvel::util {

class Mutex {
public:
    Mutex();
    ~Mutex();
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock();
    void unlock();
    bool try_lock();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace quorvel::util
