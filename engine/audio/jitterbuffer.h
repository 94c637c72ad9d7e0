#pragma once
// The adaptive jitter buffer of one audio receive stream, at the level of packets ordered by
// sequence number (wrap-around unwrapped), handed out one at a time as playout needs them. Each
// packet counts for the audio it carries, read from its payload (for Opus the TOC byte: 2.5 to
// 120 ms; a packet whose duration cannot be read is refused), so depths and delays are times,
// whatever the sender's packet time. A packet that is missing when its turn comes is reported
// lost, as long as the packet played before it (the sender's packet time), with the packet after
// it when that is at hand (its in-band FEC can rebuild the lost one); the decoder conceals it
// otherwise.
//
// The target depth adapts, in 20 ms frames: it follows the measured inter-arrival jitter (RFC
// 3550 estimate, two jitters of room plus one frame), and each underrun adds one frame that
// decays again after a while without one. Playout starts (and starts again after an underrun)
// once the target depth is buffered; while filling, the buffer hands out 20 ms of silence (or of
// concealment) at a time. When the packets held would still cover the target and
// kJitterSlackFrames more without the oldest, the oldest is dropped to bring the delay down.
//
// Remote input is bounded: at most kJitterMaxPackets packets are held, a packet whose turn has
// passed is refused as late, a duplicate is refused, and a jump ahead of more than
// kJitterRestartJumpFrames frames starts the buffer afresh (the sender restarted); so do
// kJitterRestartBehindInRow packets in a row that far behind, while a single one is refused.
//
// Not thread-safe: the owner serialises calls (the receive stream holds a lock).

#include <cstdint>
#include <map>
#include <vector>

#include "engine/audio/audioconstants.h"
#include "engine/codec/opuscodec.h"

namespace quorvel::engine {

struct AudioPacket {
    uint16_t sequence = 0;
    uint32_t timestamp = 0;
    std::vector<uint8_t> payload;
    int samples = 0;  // the audio it carries at 48 kHz (set by the buffer from the payload)
};

// The samples (48 kHz) a payload carries; 0 when it cannot be told.
using AudioPacketDuration = int (*)(const uint8_t* payload, size_t size);

enum class JitterInsertResult : int32_t { Inserted = 0, Duplicate = 1, Late = 2, Restarted = 3, Invalid = 4 };

struct JitterOutput {
    enum class Kind : int32_t {
        Packet = 0,   // `packet` plays now
        Lost = 1,     // the frame of `sequence` is missing: conceal it (or rebuild it from `next`)
        Silence = 2,  // filling up: nothing to play yet
    };
    Kind kind = Kind::Silence;
    uint16_t sequence = 0;
    // The span this output covers at 48 kHz: the packet's duration; for a lost packet the
    // duration of the one played before it; 20 ms for silence and concealment while filling up.
    int samples = 0;
    AudioPacket packet;
    bool hasNext = false;  // Lost only: the packet that follows the lost one
    AudioPacket next;
};

struct JitterStats {
    uint64_t received = 0;    // packets inserted
    uint64_t played = 0;      // packets handed out
    uint64_t lost = 0;        // frames reported lost
    uint64_t late = 0;        // packets refused because their turn had passed
    uint64_t duplicates = 0;  // packets refused as duplicates
    uint64_t dropped = 0;     // packets dropped for overflow or to bring the delay down
    uint64_t underruns = 0;   // times the buffer ran dry while playing
    uint64_t restarts = 0;    // sequence jumps that started the buffer afresh
    double jitterMs = 0;      // inter-arrival jitter estimate
};

class JitterBuffer {
public:
    // `minTargetFrames` is the least depth playout starts with, in 20 ms frames (clamped to the
    // limits above); `duration` reads a packet's length from its payload (Opus by default).
    explicit JitterBuffer(int minTargetFrames = kJitterMinTargetFrames,
                          AudioPacketDuration duration = opusPacketSamples);
    JitterInsertResult insert(AudioPacket packet, int64_t arrivalMs);
    // The next piece of playout (`samples` long).
    JitterOutput pop();

    // In 20 ms frames.
    int targetFrames() const;
    // Packets held.
    size_t bufferedFrames() const { return packets_.size(); }
    bool playing() const { return playing_; }
    const JitterStats& stats() const { return stats_; }
    // Nominal delay a packet spends here now: the audio the packets held carry.
    int delayMs() const;

private:
    int64_t unwrap(uint16_t sequence) const;
    void updateJitter(int64_t index, uint32_t timestamp, int64_t arrivalMs);
    void reset();
    void erase(std::map<int64_t, AudioPacket>::iterator it);

    AudioPacketDuration duration_;
    std::map<int64_t, AudioPacket> packets_;
    int64_t bufferedSamples_ = 0;  // the audio the packets held carry
    int lastPlayedSamples_ = 0;    // the duration of the packet played last (0: none yet)
    bool started_ = false;      // a first packet has been seen (unwrapping has a reference)
    bool playing_ = false;      // playout has begun and not run dry since
    int64_t lastIndex_ = 0;     // unwrapped sequence number of the newest packet seen
    int64_t nextIndex_ = 0;     // the frame whose turn comes next
    bool havePlayed_ = false;   // nextIndex_ is meaningful (playout has begun once)
    int minTarget_ = kJitterMinTargetFrames;
    int64_t concealedInRow_ = 0;  // samples concealed in a row
    int behindInRow_ = 0;
    int boost_ = 0;
    int framesSinceUnderrun_ = 0;
    bool haveArrival_ = false;
    int64_t lastArrivalMs_ = 0;
    uint32_t lastTimestamp_ = 0;
    int64_t lastArrivalIndex_ = 0;
    JitterStats stats_;
};

}  // namespace quorvel::engine
