/*
 * Turns gaps between arriving RTP numbers into a list of missing ones and decides on each poll
 * which to ask for again. Numbers go through the unwrapper first, so the map's order is stream
 * order even across a 16-bit wrap.
 */
#include "engine/video/nacktracker.h"

#include <algorithm>

#include "engine/rtp/rtppacket.h"
#include "engine/video/videoconstants.h"

namespace quorvel::engine {

int64_t SequenceUnwrapper::unwrap(uint16_t seq) {
    if (!started_) {
        started_ = true;
        last_ = seq;
        return last_;
    }
    // last_ follows the latest arrival, not the highest, so a late packet moves it too.
    last_ += seqDelta(seq, static_cast<uint16_t>(last_));
    return last_;
}

bool NackTracker::onPacket(int64_t seq) {
    if (!started_) {
        started_ = true;
        highest_ = seq;
        return true;
    }
    if (seq <= highest_) {
        missing_.erase(seq);
        return true;
    }
    int64_t gap = seq - highest_ - 1;
    // Moved before the overflow check, so numbers given up there are not listed again by the next
    // packet.
    highest_ = seq;
    if (gap <= 0) return true;
    if (missing_.size() + static_cast<size_t>(gap) > kNackMaxListSize) {
        missing_.clear();
        return false;
    }
    // With highest_ 10 and seq 14 the gap is 3, which lists 11, 12 and 13.
    for (int64_t s = seq - gap; s < seq; ++s) missing_.emplace(s, Entry{});
    return true;
}

std::vector<uint16_t> NackTracker::due(int64_t nowMs, int64_t rttMs, bool& gaveUp) {
    std::vector<uint16_t> out;
    // The RTT comes from the peer's receiver reports (its LSR and DLSR): bounded before use.
    int64_t interval = std::max<int64_t>(kNackRetryIntervalMs, std::min<int64_t>(rttMs, kNackMaxRttMs));
    for (auto it = missing_.begin(); it != missing_.end();) {
        Entry& e = it->second;
        if (e.retries > 0 && nowMs - e.lastSentMs < interval) {
            ++it;
            continue;
        }
        // Tested after the interval, so the last ask also gets its full wait for an answer.
        if (e.retries >= kNackMaxRetries) {
            gaveUp = true;
            it = missing_.erase(it);
            continue;
        }
        if (e.retries == 0) e.firstSentMs = nowMs;
        ++e.retries;
        e.lastSentMs = nowMs;
        out.push_back(static_cast<uint16_t>(it->first));
        ++it;
    }
    return out;
}

std::optional<int64_t> NackTracker::firstAskedMs(int64_t seq) const {
    auto it = missing_.find(seq);
    if (it == missing_.end() || it->second.retries == 0) return std::nullopt;
    return it->second.firstSentMs;
}

void NackTracker::clearBefore(int64_t seq) { missing_.erase(missing_.begin(), missing_.lower_bound(seq)); }

}  // namespace quorvel::engine
