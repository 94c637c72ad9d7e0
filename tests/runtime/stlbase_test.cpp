/*
 * Checks the lockable containers QVMap, QVSet and QVVector: their results on one thread, that
 * parallel writers lose no element, and that a caller can hold a container's own mutex across
 * several steps.
 */
#include "src/runtime/qvstlbase.h"

#include <gtest/gtest.h>

#include <thread>

using namespace quorvel;

TEST(GuardedContainers, MapOperationsAndCopy) {
    QVMap<std::string, int> m;
    EXPECT_TRUE(m.insert("a", 1));
    // A refused insert keeps the old value, as the get below shows.
    EXPECT_FALSE(m.insert("a", 2));
    m.set("b", 3);
    int v = 0;
    EXPECT_TRUE(m.get("a", v));
    EXPECT_EQ(v, 1);
    EXPECT_FALSE(m.get("z", v));
    EXPECT_EQ(m.value("z", -1), -1);
    QVMap<std::string, int> copy(m);
    EXPECT_EQ(m.erase("a"), 1u);
    EXPECT_EQ(copy.size(), 2u);
    EXPECT_EQ(m.keys(), std::vector<std::string>{"b"});
}

TEST(GuardedContainers, ConcurrentWritersLoseNothing) {
    QVVector<int> v;
    QVSet<int> s;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 1000; ++i) {
                v.push_back(i);
                // t * 1000 + i differs for every thread and step, so the set must reach 4000.
                s.insert(t * 1000 + i);
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(v.size(), 4000u);
    EXPECT_EQ(s.size(), 4000u);
    // Each of the four threads pushed 5 once.
    EXPECT_EQ(v.remove(5), 4u);
}

TEST(GuardedContainers, CallerHoldsLockAcrossSteps) {
    QVMap<int, int> m;
    std::atomic<bool> done{false};
    std::thread writer;
    {
        std::lock_guard<std::recursive_mutex> g(m.mutex());
        writer = std::thread([&] { m.set(1, 2); done = true; });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_FALSE(done.load());
        EXPECT_FALSE(m.contains(1));  // recursive: same thread may still use the map
    }
    // Joined outside the block: under the lock, the writer could never finish.
    writer.join();
    EXPECT_TRUE(m.contains(1));
}
