#include "engine/video/frameassembler.h"

#include <algorithm>

#include "engine/video/videoconstants.h"

namespace quorvel::engine {

bool FrameAssembler::frameStart(int64_t firstSeq) const {
    auto first = packets_.find(firstSeq);
    if (first == packets_.end()) return false;
    const VideoPacketUnit& p = first->second;
    if (!p.beginsFrame) return false;
    if (codec_ == VideoCodecType::VP8) return true;
    if (anyDelivered_ && firstSeq - 1 == lastDelivered_) return true;
    if (!anyDelivered_ && haveFirstSeq_ && firstSeq == firstSeqEver_) return true;
    auto before = packets_.find(firstSeq - 1);
    return before != packets_.end() && before->second.timestamp != p.timestamp;
}

void FrameAssembler::evaluate(int64_t runStart) {
    ++steps_;
    auto run = runs_.find(runStart);
    if (run == runs_.end()) return;
    if (run->second.closed && run->second.keyPackets > 0 && frameStart(runStart)) {
        keyReady_.insert(runStart);
    } else {
        keyReady_.erase(runStart);
    }
}

void FrameAssembler::erasePacket(std::map<int64_t, VideoPacketUnit>::iterator it) {
    ++steps_;
    auto arrival = arrivals_.find(it->second.arrivalMs);
    if (arrival != arrivals_.end()) arrivals_.erase(arrival);
    packets_.erase(it);
}

void FrameAssembler::eraseRun(std::map<int64_t, Run>::iterator run) {
    int64_t last = run->second.last;
    keyReady_.erase(run->first);
    auto it = packets_.find(run->first);
    while (it != packets_.end() && it->first <= last) erasePacket(it++);
    runs_.erase(run);
    // The frame after it no longer has a packet of another frame in front of it.
    evaluate(last + 1);
}

void FrameAssembler::eraseThrough(int64_t seq) {
    while (!packets_.empty() && packets_.begin()->first <= seq) erasePacket(packets_.begin());
    while (!runs_.empty() && runs_.begin()->first <= seq) {
        ++steps_;
        runs_.erase(runs_.begin());
    }
    keyReady_.erase(keyReady_.begin(), keyReady_.upper_bound(seq));
}

void FrameAssembler::clearAll() {
    packets_.clear();
    runs_.clear();
    keyReady_.clear();
    arrivals_.clear();
}

AssemblyResult FrameAssembler::insert(VideoPacketUnit packet) {
    AssemblyResult result;
    ++steps_;
    int64_t seq = packet.sequence;
    uint32_t ts = packet.timestamp;
    if (anyDelivered_ && seq <= lastDelivered_) return result;  // late duplicate or resend
    if (packets_.count(seq)) return result;
    auto left = packets_.find(seq - 1);
    bool joinsLeft = left != packets_.end() && left->second.timestamp == ts;
    // A packet of the same timestamp right after that frame's marker packet never belongs to a frame.
    if (joinsLeft && left->second.marker) {
        ++refused_;
        return result;
    }
    if (packets_.size() >= kVideoMaxBufferedPackets) {
        clearAll();
        waitingForKey_ = true;
        result.keyFrameNeeded = true;
        ++dropped_;
        joinsLeft = false;
    }
    if (!haveFirstSeq_ || seq < firstSeqEver_) {
        int64_t previousFirst = firstSeqEver_;
        bool hadFirst = haveFirstSeq_;
        haveFirstSeq_ = true;
        firstSeqEver_ = seq;
        // The packet that came first no longer counts as the beginning of the stream.
        if (hadFirst) evaluate(previousFirst);
    }
    bool marker = packet.marker;
    bool key = packet.keyFrame;
    arrivals_.insert(packet.arrivalMs);
    packets_.emplace(seq, std::move(packet));

    // The run (consecutive packets of one timestamp, ending at its marker) this packet makes.
    Run run{seq, ts, key ? size_t{1} : size_t{0}, marker};
    int64_t start = seq;
    if (joinsLeft) {
        auto l = std::prev(runs_.upper_bound(seq - 1));
        start = l->first;
        run.keyPackets += l->second.keyPackets;
        keyReady_.erase(l->first);
        runs_.erase(l);
    }
    auto right = runs_.find(seq + 1);
    if (right != runs_.end() && right->second.timestamp == ts) {
        if (marker) {
            // Same-timestamp packets after the marker: they never belong to a frame.
            refused_ += right->second.last - right->first + 1;
            eraseRun(right);
        } else {
            run.last = right->second.last;
            run.closed = right->second.closed;
            run.keyPackets += right->second.keyPackets;
            keyReady_.erase(right->first);
            runs_.erase(right);
        }
    }
    runs_.emplace(start, run);
    evaluate(start);
    // The frame after this packet may begin right behind it now.
    evaluate(run.last + 1);

    // Hand on every frame the decoder can take, oldest first: the frame right after the one
    // handed on last, or else the oldest complete key frame.
    while (true) {
        ++steps_;
        if (waitingForKey_ && !runs_.empty()) {
            // Not decodable now. It stays until a key frame (or a repaired gap) lets it through;
            // while nothing older is held that could still become that key frame, ask for one.
            const auto& [oldest, r] = *runs_.begin();
            if (r.closed && r.keyPackets == 0 && frameStart(oldest)) result.keyFrameNeeded = true;
        }
        int64_t first = -1;
        if (anyDelivered_ && !waitingForKey_) {
            auto next = runs_.find(lastDelivered_ + 1);
            if (next != runs_.end() && next->second.closed && frameStart(next->first)) first = next->first;
        }
        if (first < 0 && !keyReady_.empty()) first = *keyReady_.begin();
        if (first < 0) break;
        const Run r = runs_.at(first);
        int64_t m = r.last;
        bool isKey = r.keyPackets > 0;
        bool continuous = anyDelivered_ && first == lastDelivered_ + 1;
        auto begin = packets_.find(first);
        auto end = packets_.upper_bound(m);
        size_t bytes = 0;
        for (auto q = begin; q != end; ++q, ++steps_) bytes += q->second.data.size();
        if (bytes > kVideoMaxFrameBytes) {
            eraseThrough(m);
            anyDelivered_ = true;
            lastDelivered_ = m;
            waitingForKey_ = true;
            result.keyFrameNeeded = true;
            ++dropped_;
            evaluate(m + 1);
            continue;
        }
        AssembledFrame frame;
        frame.timestamp = r.timestamp;
        frame.keyFrame = isKey;
        frame.firstSequence = first;
        frame.lastSequence = m;
        frame.firstArrivalMs = begin->second.arrivalMs;
        frame.data.reserve(bytes);
        for (auto q = begin; q != end; ++q, ++steps_)
            frame.data.insert(frame.data.end(), q->second.data.begin(), q->second.data.end());
        if (isKey && !continuous) result.skippedTo = first;
        // Everything older goes too (a key frame makes it useless).
        eraseThrough(m);
        anyDelivered_ = true;
        lastDelivered_ = m;
        waitingForKey_ = false;
        result.frames.push_back(std::move(frame));
        evaluate(m + 1);
    }
    return result;
}

bool FrameAssembler::stalled(int64_t nowMs) const {
    if (arrivals_.empty()) return false;
    return nowMs - *arrivals_.begin() > kVideoMaxFrameWaitMs;
}

void FrameAssembler::dropUntilKeyFrame() {
    if (!packets_.empty()) {
        anyDelivered_ = true;
        lastDelivered_ = std::max(lastDelivered_, packets_.rbegin()->first);
    }
    clearAll();
    waitingForKey_ = true;
}

}  // namespace quorvel::engine
