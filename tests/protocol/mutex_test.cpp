/*
 * Checks that the mutex can be locked repeatedly by its owner, stays held until the unlocks match
 * the locks, and keeps other threads out.
 */
#include "protocol/mutex.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

namespace quorvel::util {
namespace {

TEST(MutexTest, OwnerMayLockAgain) {
    Mutex mutex;
    mutex.lock();
    mutex.lock();
    EXPECT_TRUE(mutex.try_lock());
    mutex.unlock();
    mutex.unlock();

    // Still held once: another thread cannot take it.
    bool otherGotIt = true;
    // Joined at once, so the result is written before the main thread reads it.
    std::thread([&] { otherGotIt = mutex.try_lock(); }).join();
    EXPECT_FALSE(otherGotIt);

    mutex.unlock();
    std::thread([&] {
        otherGotIt = mutex.try_lock();
        // The thread that took the mutex must release it itself, before it ends.
        if (otherGotIt) mutex.unlock();
    }).join();
    EXPECT_TRUE(otherGotIt);
}

TEST(MutexTest, ExcludesOtherThreads) {
    Mutex mutex;
    long counter = 0;  // plain: only the lock keeps the increments whole
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                std::lock_guard<Mutex> outer(mutex);
                std::lock_guard<Mutex> inner(mutex);
                ++counter;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    // 4 threads times 20000 rounds; a lost increment would make it less.
    EXPECT_EQ(counter, 80000);
}

}  // namespace
}  // namespace quorvel::util
