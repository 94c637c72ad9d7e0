#pragma once
// The transport's impairment shim (tests only): what a bad network does to the datagrams of one
// peer connection between SRTP and the socket, each direction on its own: random loss from a
// seeded source, burst loss, a fixed delay, jitter, reordering, and a rate cap whose queue is
// bounded (a datagram that finds it full is dropped at its tail).
//
// A connection carries no shim until the test API (engine/pc/impairmenttesting.h) installs one;
// nothing read from the network, the configuration or the store reaches it. This header is not
// installed and none of its names leave the library.
//
// `ImpairmentLane` is the pure logic of one direction on a clock it is given (tests drive it on
// a manual one); `ImpairmentShim` runs two lanes on a network thread, releasing held datagrams
// from that thread's timers.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <utility>
#include <vector>

namespace quorvel::engine {

class NetworkThread;

// Datagrams one lane holds at most (in the rate queue and waiting out their delay together); a
// datagram beyond that is dropped as a queue drop.
inline constexpr size_t kImpairmentMaxHeldDatagrams = 4096;
// The rate queue's bound when none is given, and the largest one accepted.
inline constexpr size_t kImpairmentDefaultQueueBytes = 64 * 1024;
inline constexpr size_t kImpairmentMaxQueueBytes = 4 * 1024 * 1024;
// The longest delay, jitter or reorder hold accepted (longer values are clamped).
inline constexpr int64_t kImpairmentMaxHoldMs = 60000;

struct ImpairmentConfig {
    // Seeds the lane's random sources. The random loss decision of the n-th datagram is the n-th
    // output of std::mt19937(seed): lost when below `loss` × 2^32 (one output per datagram,
    // lost or not, so the pattern depends on the seed and the datagram count alone).
    uint32_t seed = 1;
    double loss = 0;  // 0..1, each datagram independently (1: everything is lost)
    // Burst loss: each datagram outside a burst starts one with this probability (0..1); the
    // datagram that starts it and the next burstLength - 1 are lost.
    double burstStart = 0;
    int burstLength = 0;
    int64_t delayMs = 0;   // added to every datagram
    int64_t jitterMs = 0;  // a further uniform 0..jitterMs per datagram (which may reorder them)
    // Each datagram is held back a further reorderHoldMs with this probability (0..1), so that
    // those after it overtake it.
    double reorder = 0;
    int64_t reorderHoldMs = 20;
    // Rate cap in bits per second of datagram bytes (0: none); its queue holds at most
    // queueBytes (0: kImpairmentDefaultQueueBytes).
    int64_t rateBps = 0;
    size_t queueBytes = 0;
};

struct ImpairmentCounters {
    uint64_t submitted = 0;
    uint64_t delivered = 0;
    uint64_t randomLost = 0;
    uint64_t burstLost = 0;
    uint64_t queueDrops = 0;
    uint64_t bytesDelivered = 0;
};

// One direction. Not thread-safe: one thread (or a test) drives it.
class ImpairmentLane {
public:
    explicit ImpairmentLane(ImpairmentConfig config = {});
    // Replaces the parameters (clamped to their ranges) and restarts the random sources from
    // the new seed; datagrams already held leave at the times they were given.
    void configure(ImpairmentConfig config);
    const ImpairmentConfig& config() const { return config_; }

    // Takes one datagram at `nowMs`. False when it was dropped (lost or queue full).
    bool submit(std::vector<uint8_t> datagram, int64_t nowMs);
    // The datagrams whose time has come by `nowMs`, in the order they leave.
    std::vector<std::vector<uint8_t>> takeDue(int64_t nowMs);
    // When the next held datagram leaves; nullopt when none is held.
    std::optional<int64_t> nextDueMs() const;
    size_t heldCount() const { return held_.size(); }
    const ImpairmentCounters& counters() const { return counters_; }

private:
    ImpairmentConfig config_;
    std::mt19937 lossRandom_;
    std::mt19937 burstRandom_;
    std::mt19937 jitterRandom_;
    std::mt19937 reorderRandom_;
    int burstLeft_ = 0;
    // The rate queue: when each queued datagram's last byte has left (microseconds) and its size.
    std::deque<std::pair<int64_t, size_t>> rateQueue_;
    size_t rateQueueBytes_ = 0;
    int64_t rateFreeUs_ = 0;
    // Held datagrams by the time they leave (ms), then by arrival.
    std::map<std::pair<int64_t, uint64_t>, std::vector<uint8_t>> held_;
    uint64_t arrivals_ = 0;
    ImpairmentCounters counters_;
};

enum class ImpairmentDirection { Outgoing, Incoming };

// Both lanes of a connection on its network thread. Every method runs on that thread; held
// datagrams leave from the thread's timers (never a sleeping thread), on the platform clock's
// nominal milliseconds.
class ImpairmentShim : public std::enable_shared_from_this<ImpairmentShim> {
public:
    using Deliver = std::function<void(std::vector<uint8_t> datagram)>;
    ImpairmentShim(NetworkThread& thread, Deliver toSocket, Deliver toEngine);

    void configure(ImpairmentDirection direction, ImpairmentConfig config);
    void submit(ImpairmentDirection direction, std::vector<uint8_t> datagram);
    ImpairmentCounters counters(ImpairmentDirection direction) const;

private:
    void pump();
    ImpairmentLane& lane(ImpairmentDirection d) { return d == ImpairmentDirection::Outgoing ? out_ : in_; }

    NetworkThread& thread_;
    Deliver toSocket_;
    Deliver toEngine_;
    ImpairmentLane out_;
    ImpairmentLane in_;
    // The time the armed timer is for, and a generation that retires timers armed before.
    std::optional<int64_t> armedForMs_;
    uint64_t timerGeneration_ = 0;
};

}  // namespace quorvel::engine
