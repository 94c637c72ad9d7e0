#pragma once
// A UDP relay on 127.0.0.1 between two engine peer connections A and B that impairs the path the
// way a mobile user's network does: each way, datagrams are lost at random (seeded), held for a
// fixed delay, and squeezed through a rate cap with a bounded queue (a datagram that finds the
// queue full is dropped at its tail).
//
// A is told that B lives at the relay's socket for A, B that A lives at the one for B (see
// `rewrite`, given to each side's candidate editor); every datagram from one socket leaves by the
// other one towards the real address of the other side. Both sides must gather UDP host
// candidates on 127.0.0.1 only, one component each.
//
// The path starts clean: a test connects first and impairs the path for the part it measures
// (`setPath`), so that set-up (ICE checks, DTLS) is not what it measures.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/api/peerconnection.h"

namespace quorvel::engine::testing {

// One direction of the path.
struct PathImpairment {
    double lossPercent = 0;  // each datagram, independently
    int delayMs = 0;         // added to every datagram
    int rateKbps = 0;        // 0: no cap; IP and UDP headers (28 bytes) count
    size_t queueBytes = 0;   // the cap's queue; 0: 300 ms at the rate
};

struct PathCounters {
    uint64_t datagrams = 0;   // arrived at the relay
    uint64_t bytesArrived = 0;  // IP and UDP headers included
    uint64_t delivered = 0;   // sent on
    uint64_t lost = 0;        // random loss
    uint64_t queueDrops = 0;  // found the rate cap's queue full
    uint64_t bytesDelivered = 0;  // IP and UDP headers included
    uint64_t reportsDropped = 0;  // RTCP with report blocks, while those are dropped
};

class ImpairedUdpRelay {
public:
    explicit ImpairedUdpRelay(uint64_t seed) {
        dirs_[0].random.seed(seed);
        dirs_[1].random.seed(seed ^ 0x9e3779b97f4a7c15ull);
        forA_ = openSocket();
        forB_ = openSocket();
        if (pipe(stop_) != 0) stop_[0] = stop_[1] = -1;
        if (forA_ >= 0 && forB_ >= 0 && stop_[0] >= 0) thread_ = std::thread([this] { run(); });
    }
    ~ImpairedUdpRelay() {
        if (thread_.joinable()) {
            char c = 0;
            (void)!write(stop_[1], &c, 1);
            thread_.join();
        }
        for (int fd : {forA_, forB_, stop_[0], stop_[1]})
            if (fd >= 0) close(fd);
    }
    ImpairedUdpRelay(const ImpairedUdpRelay&) = delete;
    ImpairedUdpRelay& operator=(const ImpairedUdpRelay&) = delete;

    bool ok() const { return thread_.joinable(); }

    // A candidate of `fromA ? A : B` as the other side must see it: the relay's address in place
    // of the real one, which the relay keeps as where to deliver.
    void rewrite(IceCandidate& candidate, bool fromA) {
        std::istringstream in(candidate.sdp);
        std::vector<std::string> f;
        for (std::string w; in >> w;) f.push_back(w);
        if (f.size() < 8 || (f[2] != "udp" && f[2] != "UDP") || f[4] != "127.0.0.1") return;
        (fromA ? realA_ : realB_).store(static_cast<uint16_t>(std::stoi(f[5])));
        f[5] = std::to_string(localPort(fromA ? forB_ : forA_));
        std::string out;
        for (const auto& w : f) out += (out.empty() ? "" : " ") + w;
        candidate.sdp = out;
    }

    // The impairment of the way towards B (`towardsB`) or towards A, from now on.
    void setPath(bool towardsB, const PathImpairment& path) {
        std::lock_guard<std::mutex> lock(mutex_);
        dirs_[towardsB ? 0 : 1].path = path;
    }
    void setBothWays(const PathImpairment& path) {
        setPath(true, path);
        setPath(false, path);
    }
    // From now on, whether the way towards B (`towardsB`) or towards A drops every RTCP datagram
    // that opens with a sender or receiver report carrying report blocks (a peer that sends
    // almost no reports; its other feedback, NACK and REMB among it, still passes). SRTCP leaves
    // the first header in the clear.
    void dropReportBlocks(bool towardsB, bool drop) {
        std::lock_guard<std::mutex> lock(mutex_);
        dirs_[towardsB ? 0 : 1].dropReportBlocks = drop;
    }
    PathCounters counters(bool towardsB) const {
        std::lock_guard<std::mutex> lock(mutex_);
        return dirs_[towardsB ? 0 : 1].counters;
    }

private:
    using Clock = std::chrono::steady_clock;
    static constexpr size_t kHeaderBytes = 28;

    struct Held {
        Clock::time_point release;
        std::vector<uint8_t> bytes;
    };
    struct Direction {
        PathImpairment path;
        std::mt19937_64 random;
        Clock::time_point busyUntil{};  // when the cap has sent what it holds
        std::deque<Held> held;          // by release time (the delay is fixed, departures in order)
        PathCounters counters;
        bool dropReportBlocks = false;
    };

    static int openSocket() {
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
            close(fd);
            return -1;
        }
        if (fd >= 0) {
            int size = 4 << 20;
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
        }
        return fd;
    }
    static uint16_t localPort(int fd) {
        sockaddr_in a{};
        socklen_t len = sizeof(a);
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        return ntohs(a.sin_port);
    }

    // Under mutex_: one datagram arrived for direction `d`.
    void admitLocked(Direction& d, std::vector<uint8_t> bytes, Clock::time_point now) {
        ++d.counters.datagrams;
        d.counters.bytesArrived += bytes.size() + kHeaderBytes;
        const PathImpairment& p = d.path;
        // RTP version 2, packet type 200 (sender report) or 201 (receiver report), a block count above 0.
        if (d.dropReportBlocks && bytes.size() >= 8 && (bytes[0] >> 6) == 2 && (bytes[1] == 200 || bytes[1] == 201) &&
            (bytes[0] & 0x1f) > 0) {
            ++d.counters.reportsDropped;
            return;
        }
        if (p.lossPercent > 0 && std::uniform_real_distribution<double>(0, 100)(d.random) < p.lossPercent) {
            ++d.counters.lost;
            return;
        }
        Clock::time_point leaves = now;
        if (p.rateKbps > 0) {
            double bytesPerUs = p.rateKbps * 1000.0 / 8.0 / 1e6;
            size_t limit = p.queueBytes ? p.queueBytes : static_cast<size_t>(p.rateKbps * 1000.0 / 8.0 * 0.3);
            Clock::time_point start = std::max(now, d.busyUntil);
            auto backlogUs = std::chrono::duration_cast<std::chrono::microseconds>(start - now).count();
            size_t size = bytes.size() + kHeaderBytes;
            if (static_cast<double>(backlogUs) * bytesPerUs + static_cast<double>(size) > static_cast<double>(limit)) {
                ++d.counters.queueDrops;
                return;
            }
            d.busyUntil = start + std::chrono::microseconds(static_cast<int64_t>(static_cast<double>(size) / bytesPerUs));
            leaves = d.busyUntil;
        }
        Clock::time_point release = leaves + std::chrono::milliseconds(p.delayMs);
        // A shorter delay set mid-way must not let a datagram overtake the ones held before it.
        if (!d.held.empty()) release = std::max(release, d.held.back().release);
        d.held.push_back({release, std::move(bytes)});
    }

    void deliver(int fd, uint16_t port, const std::vector<uint8_t>& bytes) {
        if (port == 0) return;  // nowhere to deliver yet: ICE sends again
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        sendto(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    }

    void run() {
        std::vector<uint8_t> buf(65536);
        for (;;) {
            int timeoutMs = -1;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                auto now = Clock::now();
                for (auto& d : dirs_) {
                    if (d.held.empty()) continue;
                    auto wait = std::chrono::ceil<std::chrono::milliseconds>(d.held.front().release - now).count();
                    int ms = static_cast<int>(std::clamp<int64_t>(wait, 0, 1000));
                    timeoutMs = timeoutMs < 0 ? ms : std::min(timeoutMs, ms);
                }
            }
            pollfd p[3] = {{forA_, POLLIN, 0}, {forB_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            if (poll(p, 3, timeoutMs) < 0) continue;
            if (p[2].revents) return;
            auto now = Clock::now();
            // forA_ hears A (towards B), forB_ hears B (towards A).
            for (int i = 0; i < 2; ++i) {
                if (!(p[i].revents & POLLIN)) continue;
                for (;;) {
                    ssize_t n = recv(p[i].fd, buf.data(), buf.size(), MSG_DONTWAIT);
                    if (n <= 0) break;
                    std::lock_guard<std::mutex> lock(mutex_);
                    admitLocked(dirs_[i], std::vector<uint8_t>(buf.begin(), buf.begin() + n), now);
                }
            }
            // What is due leaves by the other side's socket.
            std::vector<std::pair<int, std::vector<uint8_t>>> due;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                now = Clock::now();
                for (int i = 0; i < 2; ++i) {
                    auto& d = dirs_[i];
                    while (!d.held.empty() && d.held.front().release <= now) {
                        ++d.counters.delivered;
                        d.counters.bytesDelivered += d.held.front().bytes.size() + kHeaderBytes;
                        due.emplace_back(i, std::move(d.held.front().bytes));
                        d.held.pop_front();
                    }
                }
            }
            for (auto& [i, bytes] : due) {
                if (i == 0) deliver(forB_, realB_.load(), bytes);
                else deliver(forA_, realA_.load(), bytes);
            }
        }
    }

    mutable std::mutex mutex_;
    Direction dirs_[2];  // [0] towards B, [1] towards A
    int forA_ = -1;
    int forB_ = -1;
    int stop_[2] = {-1, -1};
    std::atomic<uint16_t> realA_{0};
    std::atomic<uint16_t> realB_{0};
    std::thread thread_;
};

}  // namespace quorvel::engine::testing
