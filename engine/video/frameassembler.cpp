#include "engine/video/frameassembler.h"

#include <algorithm>

#include "engine/video/videoconstants.h"

namespace quorvel::engine {

bool FrameAssembler::frameStart(std::map<int64_t, VideoPacketUnit>::iterator first, int64_t firstSeq) const {
    const VideoPacketUnit& p = first->second;
    if (!p.beginsFrame) return false;
    if (codec_ == VideoCodecType::VP8) return true;
    if (anyDelivered_ && firstSeq - 1 == lastDelivered_) return true;
    if (!anyDelivered_ && haveFirstSeq_ && firstSeq == firstSeqEver_) return true;
    auto before = packets_.find(firstSeq - 1);
    return before != packets_.end() && before->second.timestamp != p.timestamp;
}

AssemblyResult FrameAssembler::insert(VideoPacketUnit packet) {
    AssemblyResult result;
    int64_t seq = packet.sequence;
    if (anyDelivered_ && seq <= lastDelivered_) return result;  // late duplicate or resend
    if (packets_.count(seq)) return result;
    if (!haveFirstSeq_ || seq < firstSeqEver_) {
        haveFirstSeq_ = true;
        firstSeqEver_ = seq;
    }
    if (packets_.size() >= kVideoMaxBufferedPackets) {
        packets_.clear();
        waitingForKey_ = true;
        result.keyFrameNeeded = true;
        ++dropped_;
    }
    packets_.emplace(seq, std::move(packet));

    // Walk the marker packets in order and hand on every frame the decoder can take.
    auto it = anyDelivered_ ? packets_.upper_bound(lastDelivered_) : packets_.begin();
    while (it != packets_.end()) {
        auto marker = it;
        while (marker != packets_.end() && !marker->second.marker) ++marker;
        if (marker == packets_.end()) break;
        uint32_t ts = marker->second.timestamp;
        int64_t m = marker->first;
        // Back from the marker over present packets of its timestamp.
        auto first = marker;
        int64_t f = m;
        while (first != packets_.begin()) {
            auto prev = std::prev(first);
            if (prev->first != f - 1 || prev->second.timestamp != ts) break;
            first = prev;
            --f;
        }
        auto next = std::next(marker);
        if (!frameStart(first, f)) {
            it = next;
            continue;
        }
        bool key = false;
        size_t bytes = 0;
        for (auto q = first; q != next; ++q) {
            key = key || q->second.keyFrame;
            bytes += q->second.data.size();
        }
        bool continuous = anyDelivered_ && f == lastDelivered_ + 1;
        if (!key && (waitingForKey_ || !continuous)) {
            // Not decodable now. It stays until a key frame (or a repaired gap) lets it through;
            // while nothing older is held that could still become that key frame, ask for one.
            if (waitingForKey_ && first == packets_.begin()) result.keyFrameNeeded = true;
            it = next;
            continue;
        }
        if (bytes > kVideoMaxFrameBytes) {
            packets_.erase(packets_.begin(), next);
            anyDelivered_ = true;
            lastDelivered_ = m;
            waitingForKey_ = true;
            result.keyFrameNeeded = true;
            ++dropped_;
            it = next;
            continue;
        }
        AssembledFrame frame;
        frame.timestamp = ts;
        frame.keyFrame = key;
        frame.firstSequence = f;
        frame.lastSequence = m;
        frame.firstArrivalMs = first->second.arrivalMs;
        frame.data.reserve(bytes);
        for (auto q = first; q != next; ++q) frame.data.insert(frame.data.end(), q->second.data.begin(), q->second.data.end());
        if (key && !continuous) result.skippedTo = f;
        // Everything older goes too (a key frame makes it useless).
        packets_.erase(packets_.begin(), next);
        anyDelivered_ = true;
        lastDelivered_ = m;
        waitingForKey_ = false;
        result.frames.push_back(std::move(frame));
        it = packets_.upper_bound(lastDelivered_);
    }
    return result;
}

bool FrameAssembler::stalled(int64_t nowMs) const {
    if (packets_.empty()) return false;
    int64_t oldest = nowMs;
    for (const auto& [seq, p] : packets_) oldest = std::min(oldest, p.arrivalMs);
    return nowMs - oldest > kVideoMaxFrameWaitMs;
}

void FrameAssembler::dropUntilKeyFrame() {
    if (!packets_.empty()) {
        anyDelivered_ = true;
        lastDelivered_ = std::max(lastDelivered_, packets_.rbegin()->first);
    }
    packets_.clear();
    waitingForKey_ = true;
}

}  // namespace quorvel::engine
