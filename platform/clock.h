#pragma once
// Steady time for every wait, timer and time-out of the library.
//
// Code states its time limits in nominal milliseconds. The clock turns them
// into real durations through a process-wide time scale: at the default 1.0
// a 50 s wait takes 50 s; a test may set 0.01 so that the same wait takes 0.5 s.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace quorvel::platform {

class Clock {
public:
    using clock = std::chrono::steady_clock;
    using time_point = clock::time_point;
    using duration = clock::duration;

    // The real steady time.
    static time_point now() { return clock::now(); }

    // Scale applied to every nominal duration (real = nominal * scale).
    // Values of 0 or less are ignored.
    static void setTimeScale(double scale);
    static double timeScale();

    // The real duration of a nominal one; a duration too long to be held saturates at the
    // longest one.
    static duration scaled(std::chrono::nanoseconds nominal);
    static duration scaledMs(int64_t nominalMs);

    // The real point in time at which a nominal wait started now ends; the latest point in time
    // when that lies beyond what a time point holds.
    static time_point deadlineAfterMs(int64_t nominalMs);

    // Nominal milliseconds that have passed since `since` (real time divided by the scale).
    static int64_t elapsedMs(time_point since);

    // Nominal milliseconds since an arbitrary fixed start (monotonic, scaled).
    static int64_t nowMs();

    // Blocks the calling thread for a nominal duration.
    static void sleepMs(int64_t nominalMs);

    // Waits on `cv` until `pred()` holds or the nominal time is up; returns pred().
    // A limit of 0 or less waits without a limit.
    template <class Lock, class Pred>
    static bool waitForMs(std::condition_variable& cv, Lock& lock, int64_t nominalMs, Pred pred) {
        if (nominalMs <= 0) {
            cv.wait(lock, pred);
            return true;
        }
        return cv.wait_until(lock, deadlineAfterMs(nominalMs), pred);
    }
    template <class Lock, class Pred>
    static bool waitForMs(std::condition_variable_any& cv, Lock& lock, int64_t nominalMs, Pred pred) {
        if (nominalMs <= 0) {
            cv.wait(lock, pred);
            return true;
        }
        return cv.wait_until(lock, deadlineAfterMs(nominalMs), pred);
    }
};

// Restores the time scale when it leaves its scope (for tests).
class ScopedTimeScale {
public:
    explicit ScopedTimeScale(double scale) : previous_(Clock::timeScale()) { Clock::setTimeScale(scale); }
    ~ScopedTimeScale() { Clock::setTimeScale(previous_); }
    ScopedTimeScale(const ScopedTimeScale&) = delete;
    ScopedTimeScale& operator=(const ScopedTimeScale&) = delete;

private:
    double previous_;
};

}  // namespace quorvel::platform
