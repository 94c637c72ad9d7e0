/*
 * Simulates a bad network for one connection's datagrams. Each lane decides at submit time whether
 * a datagram is lost, and otherwise computes its leaving time and holds it, sorted by that time,
 * until it is taken. The shim feeds two lanes from the platform clock: each submit or configure
 * ends in pump(), which hands over what is due and arms a one-shot timer for the earliest datagram
 * left. That timer calls pump() again, so the chain runs until both lanes are empty.
 */
#include "engine/pc/impairment.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "engine/ice/networkthread.h"
#include "platform/clock.h"

namespace quorvel::engine {

namespace {

// Random outputs below this are "yes" for a probability p (p = 1 takes every output).
uint64_t impairmentThreshold(double p) { return static_cast<uint64_t>(p * 4294967296.0); }

// NaN has to be caught first: std::clamp would pass it through, and converting it to an integer
// threshold is undefined.
double clampProbability(double p) { return std::isnan(p) ? 0.0 : std::clamp(p, 0.0, 1.0); }

// A negative time becomes 0, so a datagram is never given a leaving time before its arrival.
int64_t clampHoldMs(int64_t ms) { return std::clamp<int64_t>(ms, 0, kImpairmentMaxHoldMs); }

}  // namespace

ImpairmentLane::ImpairmentLane(ImpairmentConfig config) { configure(config); }

// Held datagrams, the rate queue and the counters carry over; a burst in progress ends here.
void ImpairmentLane::configure(ImpairmentConfig config) {
    config.loss = clampProbability(config.loss);
    config.burstStart = clampProbability(config.burstStart);
    config.burstLength = std::clamp(config.burstLength, 0, 1 << 20);
    config.reorder = clampProbability(config.reorder);
    config.delayMs = clampHoldMs(config.delayMs);
    config.jitterMs = clampHoldMs(config.jitterMs);
    config.reorderHoldMs = clampHoldMs(config.reorderHoldMs);
    config.rateBps = std::max<int64_t>(config.rateBps, 0);
    if (config.queueBytes == 0) config.queueBytes = kImpairmentDefaultQueueBytes;
    config.queueBytes = std::min(config.queueBytes, kImpairmentMaxQueueBytes);
    config_ = config;
    // Each impairment has a source of its own, so that turning one on leaves the others'
    // patterns as they were; loss takes the seed unchanged.
    lossRandom_.seed(config.seed);
    // XOR with different constants gives each source a different seed, whatever the configured one
    // is.
    burstRandom_.seed(config.seed ^ 0x5bd1e995u);
    jitterRandom_.seed(config.seed ^ 0x27d4eb2fu);
    reorderRandom_.seed(config.seed ^ 0x165667b1u);
    burstLeft_ = 0;
}

// The order is burst loss, random loss, rate queue, then the added delays, so a lost datagram
// takes no room in the queue.
bool ImpairmentLane::submit(std::vector<uint8_t> datagram, int64_t nowMs) {
    ++counters_.submitted;
    // Drawn before the burst check, so that a datagram lost to a burst still uses up its output
    // and the random pattern stays aligned with the datagram count.
    const uint64_t lossDraw = lossRandom_();
    bool burstLost = false;
    if (burstLeft_ > 0) {
        --burstLeft_;
        burstLost = true;
    } else {
        const uint64_t burstDraw = burstRandom_();
        if (config_.burstLength > 0 && burstDraw < impairmentThreshold(config_.burstStart)) {
            // With burstLength 3 this datagram is lost and 2 remain; the next two are lost without
            // a burst draw, and the one after draws again.
            burstLeft_ = config_.burstLength - 1;
            burstLost = true;
        }
    }
    if (burstLost) {
        ++counters_.burstLost;
        return false;
    }
    if (lossDraw < impairmentThreshold(config_.loss)) {
        ++counters_.randomLost;
        return false;
    }
    const int64_t nowUs = nowMs * 1000;
    int64_t leaveUs = nowUs;
    if (config_.rateBps > 0) {
        // Entries whose last byte has left by now free their bytes before the bound is tested.
        while (!rateQueue_.empty() && rateQueue_.front().first <= nowUs) {
            rateQueueBytes_ -= rateQueue_.front().second;
            rateQueue_.pop_front();
        }
        // The datagram being sent still counts in full, and one larger than queueBytes is dropped
        // even when the queue is empty.
        if (held_.size() >= kImpairmentMaxHeldDatagrams || rateQueueBytes_ + datagram.size() > config_.queueBytes) {
            ++counters_.queueDrops;
            return false;
        }
        // The datagram leaves once its last byte went out at the rate, after those queued before.
        int64_t start = std::max(nowUs, rateFreeUs_);
        // 1200 bytes at 1,000,000 bits per second take 9600 microseconds; rounding up keeps the
        // lane from exceeding the rate.
        int64_t sendUs = static_cast<int64_t>(
            std::ceil(static_cast<double>(datagram.size()) * 8.0 * 1e6 / static_cast<double>(config_.rateBps)));
        rateFreeUs_ = start + sendUs;
        rateQueue_.emplace_back(rateFreeUs_, datagram.size());
        rateQueueBytes_ += datagram.size();
        leaveUs = rateFreeUs_;
    } else if (held_.size() >= kImpairmentMaxHeldDatagrams) {
        ++counters_.queueDrops;
        return false;
    }
    // Rounded up to whole milliseconds so nothing leaves early: 109,600 microseconds becomes 110
    // ms, before the delay is added.
    int64_t leaveMs = (leaveUs + 999) / 1000 + config_.delayMs;
    // The modulus is jitterMs + 1 so that the full jitter can occur: 10 gives 0 to 10.
    if (config_.jitterMs > 0) leaveMs += static_cast<int64_t>(jitterRandom_() % static_cast<uint64_t>(config_.jitterMs + 1));
    if (config_.reorder > 0 && reorderRandom_() < impairmentThreshold(config_.reorder)) leaveMs += config_.reorderHoldMs;
    // The arrival number keeps keys unique and lets datagrams due in the same millisecond leave in
    // the order they came.
    held_.emplace(std::make_pair(leaveMs, arrivals_++), std::move(datagram));
    return true;
}

std::vector<std::vector<uint8_t>> ImpairmentLane::takeDue(int64_t nowMs) {
    std::vector<std::vector<uint8_t>> due;
    while (!held_.empty() && held_.begin()->first.first <= nowMs) {
        auto node = held_.extract(held_.begin());
        ++counters_.delivered;
        counters_.bytesDelivered += node.mapped().size();
        due.push_back(std::move(node.mapped()));
    }
    return due;
}

std::optional<int64_t> ImpairmentLane::nextDueMs() const {
    if (held_.empty()) return std::nullopt;
    return held_.begin()->first.first;
}

ImpairmentShim::ImpairmentShim(NetworkThread& thread, Deliver toSocket, Deliver toEngine)
    : thread_(thread), toSocket_(std::move(toSocket)), toEngine_(std::move(toEngine)) {}

void ImpairmentShim::configure(ImpairmentDirection direction, ImpairmentConfig config) {
    lane(direction).configure(config);
    pump();
}

void ImpairmentShim::submit(ImpairmentDirection direction, std::vector<uint8_t> datagram) {
    lane(direction).submit(std::move(datagram), platform::Clock::nowMs());
    pump();
}

ImpairmentCounters ImpairmentShim::counters(ImpairmentDirection direction) const {
    return direction == ImpairmentDirection::Outgoing ? out_.counters() : in_.counters();
}

// May be entered again from a delivery, so the next due time is read only after both loops have
// finished.
void ImpairmentShim::pump() {
    const int64_t now = platform::Clock::nowMs();
    // Taken out before they are handed on: a delivery may submit again (an answer to what came in).
    for (auto& d : out_.takeDue(now)) toSocket_(std::move(d));
    for (auto& d : in_.takeDue(now)) toEngine_(std::move(d));
    std::optional<int64_t> next = out_.nextDueMs();
    if (auto n = in_.nextDueMs(); n && (!next || *n < *next)) next = n;
    if (!next) return;
    // A timer that fires no later than needed is enough, since its pump arms the next one.
    if (armedForMs_ && *armedForMs_ <= *next) return;
    armedForMs_ = next;
    // Raising the generation makes a timer armed earlier for a later time do nothing when it
    // fires.
    const uint64_t generation = ++timerGeneration_;
    // The wait is nominal (the platform clock's scale applies); the timer takes real milliseconds.
    auto real = platform::Clock::scaledMs(std::max<int64_t>(*next - now, 1));
    auto realMs = std::chrono::ceil<std::chrono::milliseconds>(real).count();
    unsigned interval = static_cast<unsigned>(std::clamp<int64_t>(realMs, 1, kImpairmentMaxHoldMs * 4));
    // Weak, so that a waiting timer does not keep the shim alive; the shim must be owned by a
    // shared_ptr, or this is empty and the timer has no effect.
    std::weak_ptr<ImpairmentShim> weak = weak_from_this();
    thread_.every(interval, [weak, generation] {
        auto self = weak.lock();
        if (self && self->timerGeneration_ == generation) {
            self->armedForMs_.reset();
            self->pump();
        }
        return false;  // one shot
    });
}

}  // namespace quorvel::engine
