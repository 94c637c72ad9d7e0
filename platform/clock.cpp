#include "platform/clock.h"

#include <atomic>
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
    if (scale == 1.0) return std::chrono::duration_cast<duration>(nominal);
    return std::chrono::duration_cast<duration>(
        std::chrono::duration<double, std::nano>(static_cast<double>(nominal.count()) * scale));
}

int64_t Clock::elapsedMs(time_point since) {
    const auto real = std::chrono::duration<double, std::milli>(now() - since).count();
    return static_cast<int64_t>(real / gScale.load());
}

int64_t Clock::nowMs() { return elapsedMs(gStart); }

void Clock::sleepMs(int64_t nominalMs) {
    if (nominalMs > 0) std::this_thread::sleep_for(scaledMs(nominalMs));
}

}  // namespace quorvel::platform
