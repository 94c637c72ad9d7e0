/*
 * Orders incoming packets by unwrapped sequence number and hands them out one turn at a time,
 * trading delay against gaps. insert() refuses or stores a packet and feeds the jitter estimate;
 * pop() compares the buffered audio with targetFrames() to decide between filling, playing,
 * dropping and concealing. nextIndex_ ties the two together: pop() moves it on, and insert()
 * refuses what lies behind it, so once playout has begun no held packet is older than it.
 * bufferedSamples_ must match the packets in the map, so single packets are removed through
 * erase().
 */
#include "engine/audio/jitterbuffer.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "engine/codec/codecconstants.h"

namespace quorvel::engine {

namespace {
// Unwrapped sequence numbers start far from zero so that they never go negative.
constexpr int64_t kUnwrapBase = int64_t{1} << 32;
}  // namespace

JitterBuffer::JitterBuffer(int minTargetFrames, AudioPacketDuration duration)
    : duration_(duration ? duration : opusPacketSamples),
      minTarget_(std::clamp(minTargetFrames, 1, kJitterMaxTargetFrames)) {}

void JitterBuffer::erase(std::map<int64_t, AudioPacket>::iterator it) {
    bufferedSamples_ -= it->second.samples;
    packets_.erase(it);
}

int64_t JitterBuffer::unwrap(uint16_t sequence) const {
    if (!started_) return kUnwrapBase + sequence;
    // The signed 16-bit difference picks the nearest candidate: after 65535, sequence 2 gives a
    // difference of 3, not -65533. The base is a multiple of 65536, so the low 16 bits of an index
    // are the sequence number again.
    int16_t diff = static_cast<int16_t>(static_cast<uint16_t>(sequence - static_cast<uint16_t>(lastIndex_)));
    return lastIndex_ + diff;
}

int JitterBuffer::targetFrames() const {
    // A jitter of 15 ms gives 1 + ceil(30 / 20) = 3 frames; a boost of 1 makes that 4, within the
    // limit.
    int fromJitter = 1 + static_cast<int>(std::ceil(2.0 * stats_.jitterMs / kAudioFrameMs));
    return std::clamp(std::max(fromJitter, minTarget_) + boost_, 1, kJitterMaxTargetFrames);
}

int JitterBuffer::delayMs() const { return static_cast<int>(bufferedSamples_ * 1000 / kAudioSampleRate); }

void JitterBuffer::reset() {
    // The statistics, the jitter estimate and boost_ survive a restart, so the target depth does
    // not fall back to its minimum.
    packets_.clear();
    bufferedSamples_ = 0;
    started_ = false;
    playing_ = false;
    havePlayed_ = false;
    haveArrival_ = false;
    concealedInRow_ = 0;
    behindInRow_ = 0;
}

void JitterBuffer::updateJitter(int64_t index, uint32_t timestamp, int64_t arrivalMs) {
    if (haveArrival_) {
        // The signed cast copes with timestamp wrap-around and with reordered packets, whose
        // difference is negative. A step of 960 is 20 ms; if the packet came 36 ms after the last
        // one, d is 16 and an estimate of 0 rises to 1 ms.
        double sendDeltaMs = static_cast<double>(static_cast<int32_t>(timestamp - lastTimestamp_)) /
                             (kAudioSampleRate / 1000.0);
        double d = static_cast<double>(arrivalMs - lastArrivalMs_) - sendDeltaMs;
        stats_.jitterMs += (std::fabs(d) - stats_.jitterMs) / 16.0;
    }
    haveArrival_ = true;
    lastArrivalMs_ = arrivalMs;
    lastTimestamp_ = timestamp;
    lastArrivalIndex_ = index;
}

JitterInsertResult JitterBuffer::insert(AudioPacket packet, int64_t arrivalMs) {
    if (packet.payload.empty() || packet.payload.size() > kOpusMaxPacketBytes) return JitterInsertResult::Invalid;
    packet.samples = duration_(packet.payload.data(), packet.payload.size());
    if (packet.samples <= 0 || packet.samples > kOpusMaxPacketSamples) return JitterInsertResult::Invalid;
    JitterInsertResult result = JitterInsertResult::Inserted;
    int64_t index = unwrap(packet.sequence);
    // Packets far behind are counted and refused until the limit is reached; that one falls
    // through to the restart below. The count goes up only for such packets, because && tests the
    // distance first.
    if (started_ && index < lastIndex_ - kJitterRestartJumpFrames && ++behindInRow_ < kJitterRestartBehindInRow) {
        ++stats_.late;
        return JitterInsertResult::Late;
    }
    if (started_ && std::llabs(index - lastIndex_) > kJitterRestartJumpFrames) {
        reset();
        ++stats_.restarts;
        index = unwrap(packet.sequence);
        result = JitterInsertResult::Restarted;
    }
    // A second copy of a packet already played ends here and counts as late, not as a duplicate.
    if (havePlayed_ && index < nextIndex_) {
        ++stats_.late;
        return JitterInsertResult::Late;
    }
    if (packets_.count(index)) {
        ++stats_.duplicates;
        return JitterInsertResult::Duplicate;
    }
    behindInRow_ = 0;
    ++stats_.received;
    updateJitter(index, packet.timestamp, arrivalMs);
    // A reordered older packet must not pull the unwrapping reference back.
    if (!started_ || index > lastIndex_) lastIndex_ = index;
    started_ = true;
    bufferedSamples_ += packet.samples;
    packets_.emplace(index, std::move(packet));
    while (packets_.size() > kJitterMaxPackets) {
        int64_t head = packets_.begin()->first;
        erase(packets_.begin());
        ++stats_.dropped;
        // Moves the turn past the dropped packet, so pop() does not report it lost and a second
        // copy is refused.
        if (havePlayed_) nextIndex_ = std::max(nextIndex_, head + 1);
    }
    return result;
}

JitterOutput JitterBuffer::pop() {
    JitterOutput out;
    out.samples = static_cast<int>(kAudioFrameSamples);
    const int64_t targetSamples = static_cast<int64_t>(targetFrames()) * static_cast<int64_t>(kAudioFrameSamples);
    // Adds o.samples to the run, so the length must be set before the call. Counting samples makes
    // a lost 60 ms packet weigh as much as three 20 ms frames.
    auto conceal = [&](JitterOutput& o) {
        // Past a few frames' time in a row concealment only rings on: silence instead.
        concealedInRow_ += o.samples;
        o.kind = concealedInRow_ <= kJitterMaxConcealedFrames * static_cast<int64_t>(kAudioFrameSamples)
                     ? JitterOutput::Kind::Lost
                     : JitterOutput::Kind::Silence;
    };
    if (!playing_) {
        if (!packets_.empty() && bufferedSamples_ >= targetSamples) {
            playing_ = true;
            // Frames skipped while filling up again were covered by concealment or silence.
            if (!havePlayed_ || packets_.begin()->first > nextIndex_) nextIndex_ = packets_.begin()->first;
            havePlayed_ = true;
        } else {
            out.sequence = static_cast<uint16_t>(nextIndex_);
            if (havePlayed_) conceal(out);
            else out.kind = JitterOutput::Kind::Silence;
            return out;
        }
    }
    // The target plus the slack held even without the oldest packet: drop it to shorten the delay.
    const int64_t slackSamples = static_cast<int64_t>(kJitterSlackFrames) * static_cast<int64_t>(kAudioFrameSamples);
    while (!packets_.empty() && bufferedSamples_ - packets_.begin()->second.samples >= targetSamples + slackSamples) {
        int64_t head = packets_.begin()->first;
        erase(packets_.begin());
        ++stats_.dropped;
        nextIndex_ = std::max(nextIndex_, head + 1);
    }
    out.sequence = static_cast<uint16_t>(nextIndex_);
    if (packets_.empty()) {
        // Ran dry: conceal and fill up again to a deeper target.
        ++stats_.underruns;
        // nextIndex_ stays put, so the awaited packet can still be played if it arrives during the
        // refill.
        playing_ = false;
        boost_ = std::min(boost_ + 1, kJitterMaxTargetFrames);
        framesSinceUnderrun_ = 0;
        conceal(out);
        return out;
    }
    auto head = packets_.begin();
    if (head->first == nextIndex_) {
        out.kind = JitterOutput::Kind::Packet;
        out.packet = std::move(head->second);
        out.samples = out.packet.samples;
        lastPlayedSamples_ = out.packet.samples;
        // Moving the packet out left its plain `samples` number intact, so erase() still subtracts
        // the right length.
        erase(head);
        ++nextIndex_;
        ++stats_.played;
        concealedInRow_ = 0;
        // The boost shrinks by one frame per kJitterBoostDecayFrames packets played; lost frames
        // do not count towards it.
        if (boost_ > 0 && ++framesSinceUnderrun_ >= kJitterBoostDecayFrames) {
            --boost_;
            framesSinceUnderrun_ = 0;
        }
        return out;
    }
    // The packet whose turn it is never came: it is taken to be as long as the one before it.
    ++stats_.lost;
    out.samples = lastPlayedSamples_ > 0 ? lastPlayedSamples_ : head->second.samples;
    if (head->first == nextIndex_ + 1) {
        out.hasNext = true;
        // Copied, not moved: this packet stays in the buffer for its own turn.
        out.next = head->second;
    }
    ++nextIndex_;
    conceal(out);
    return out;
}

}  // namespace quorvel::engine
