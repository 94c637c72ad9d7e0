/*
 * Checks that one process-wide scale shortens sleeps and timed waits while elapsed time is still
 * reported in nominal milliseconds, and that long thread names are cut. Each scaled test holds a
 * ScopedTimeScale for its whole body.
 */
#include "platform/clock.h"
#include "platform/thread.h"

#include <gtest/gtest.h>

#include <thread>

using quorvel::platform::Clock;
using quorvel::platform::ScopedTimeScale;

TEST(Clock, TimeScaleShortensNominalWaits) {
    ScopedTimeScale scale(0.01);
    auto start = Clock::now();
    Clock::sleepMs(5000);  // 50 ms of real time
    auto real = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    EXPECT_GE(real, 45);
    EXPECT_LT(real, 2000);
    // Elapsed time is scaled back up: 45 ms of real time at 0.01 reads as 4500.
    EXPECT_GE(Clock::elapsedMs(start), 4500);
}

TEST(Clock, NonPositiveScaleIsIgnored) {
    ScopedTimeScale scale(0.5);
    Clock::setTimeScale(0);
    Clock::setTimeScale(-3);
    EXPECT_DOUBLE_EQ(Clock::timeScale(), 0.5);
    EXPECT_EQ(Clock::scaledMs(1000), std::chrono::milliseconds(500));
}

TEST(Clock, WaitForReturnsPredicateOnTimeout) {
    ScopedTimeScale scale(0.01);
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock<std::mutex> lock(m);
    // The nominal 1000 ms lasts about 10 ms here, and nobody notifies, so the timeout ends the
    // wait.
    EXPECT_FALSE(Clock::waitForMs(cv, lock, 1000, [] { return false; }));
    EXPECT_TRUE(Clock::waitForMs(cv, lock, 1000, [] { return true; }));
}

TEST(Thread, NameIsCutToFifteenBytes) {
    std::string seen;
    std::thread t([&] {
        quorvel::platform::setCurrentThreadName("DownloadThumbnailAttachmentsQueue");
        seen = quorvel::platform::currentThreadName();
    });
    t.join();
    EXPECT_EQ(seen, "DownloadThumbna");
}
