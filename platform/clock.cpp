/*
 * Turns nominal times into real steady-clock durations and back through one process-wide atomic
 * scale. Waits go from milliseconds to nanoseconds to scaled real time and saturate instead of
 * overflowing, while elapsed time is divided by the same scale. The scale is read anew at each
 * conversion, so a change affects later waits but not deadlines already computed.
 */
#include "platform/clock.h"

#include <atomic>
#include <limits>
#include <thread>

namespace quorvel::platform {

namespace {
std::atomic<double> gScale{1.0};
const Clock::time_point gStart = Clock::clock::now();
}  // namespace

void Clock::setTimeScale(double scale) {
    if (scale > 0) gScale.store(scale);
}

double Clock::timeScale() { return gScale.load(); }

Clock::duration Clock::scaled(std::chrono::nanoseconds nominal) {
    const double scale = gScale.load();
    // At scale 1.0 the integer count is kept, since a double would round nanosecond counts above
    // 2^53.
    if (scale == 1.0) return std::chrono::duration_cast<duration>(nominal);
    const double real = static_cast<double>(nominal.count()) * scale;
    // A double at or beyond the largest count would overflow the conversion.
    constexpr double kLongest = static_cast<double>(std::numeric_limits<duration::rep>::max());
    if (real >= kLongest) return duration::max();
    if (real <= -kLongest) return duration::min();
    return std::chrono::duration_cast<duration>(std::chrono::duration<double, std::nano>(real));
}

Clock::duration Clock::scaledMs(int64_t nominalMs) {
    // Milliseconds beyond what nanoseconds hold (about 292 years) saturate instead of
    // wrapping round to a negative duration.
    using std::chrono::nanoseconds;
    constexpr int64_t kMaxMs = std::numeric_limits<nanoseconds::rep>::max() / 1000000;
    if (nominalMs > kMaxMs) return scaled(nanoseconds::max());
    if (nominalMs < -kMaxMs) return scaled(nanoseconds::min());
    return scaled(std::chrono::milliseconds(nominalMs));
}

Clock::time_point Clock::deadlineAfterMs(int64_t nominalMs) {
    const time_point start = now();
    const duration wait = scaledMs(nominalMs);
    // Comparing with the room left avoids the overflow that start + wait could cause. A negative
    // wait skips the test and gives a time already past.
    if (wait > duration::zero() && wait > time_point::max() - start) return time_point::max();
    return start + wait;
}

int64_t Clock::elapsedMs(time_point since) {
    const auto real = std::chrono::duration<double, std::milli>(now() - since).count();
    // At scale 0.01, 500 real ms give 50000 nominal ms; a fraction is cut off.
    return static_cast<int64_t>(real / gScale.load());
}

int64_t Clock::nowMs() { return elapsedMs(gStart); }

void Clock::sleepMs(int64_t nominalMs) {
    if (nominalMs > 0) std::this_thread::sleep_for(scaledMs(nominalMs));
}

}  // namespace quorvel::platform
