#pragma once
// Turns the packets of one video receive stream back into frames, by RTP timestamp and marker.
//
// A frame is complete when the packets from its first to its marker packet are all present with
// one timestamp, and its first packet is known to begin it: for VP8 the descriptor says so (S=1,
// partition 0); for H.264 the packet begins a NAL unit and the packet before it is of another
// frame (present with another timestamp, or the end of the frame delivered last, or nothing was
// ever received before it).
//
// A complete frame is handed on when the decoder can take it: a key frame always (older packets
// are dropped), a delta frame only when it follows the frame delivered last without a gap. Until
// the first key frame, and after anything was lost for good, delta frames are dropped and a key
// frame is asked for (`keyFrameNeeded`).
//
// Bounds: at most kVideoMaxBufferedPackets packets are held (beyond that everything is dropped and
// a key frame asked for); a frame larger than kVideoMaxFrameBytes is dropped the same way.
// Thread-safety: none; one receive stream uses it on one thread.

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "engine/codec/videocodec.h"

namespace quorvel::engine {

struct VideoPacketUnit {
    int64_t sequence = 0;  // extended
    uint32_t timestamp = 0;
    bool marker = false;
    bool beginsFrame = false;  // see above
    bool keyFrame = false;     // begins a key frame (VP8 P=0) or carries an IDR slice (H.264)
    std::vector<uint8_t> data; // bytes of the frame this packet carries (VP8 data, Annex B)
    int64_t arrivalMs = 0;
};

struct AssembledFrame {
    uint32_t timestamp = 0;
    bool keyFrame = false;
    std::vector<uint8_t> data;
    int64_t firstSequence = 0;
    int64_t lastSequence = 0;
    int64_t firstArrivalMs = 0;
};

struct AssemblyResult {
    std::vector<AssembledFrame> frames;
    bool keyFrameNeeded = false;
    // The frames handed on begin with a key frame that skipped over a gap: missing numbers
    // before this sequence are no longer needed.
    int64_t skippedTo = -1;
};

class FrameAssembler {
public:
    explicit FrameAssembler(VideoCodecType codec) : codec_(codec) {}

    AssemblyResult insert(VideoPacketUnit packet);
    // True when the oldest held packet has waited longer than kVideoMaxFrameWaitMs for its frame.
    bool stalled(int64_t nowMs) const;
    // Forget everything and wait for a key frame (after the sender was asked for one and the held
    // packets cannot be completed).
    void dropUntilKeyFrame();
    size_t heldPackets() const { return packets_.size(); }
    uint64_t framesDropped() const { return dropped_; }

private:
    bool frameStart(std::map<int64_t, VideoPacketUnit>::iterator first, int64_t firstSeq) const;
    VideoCodecType codec_;
    std::map<int64_t, VideoPacketUnit> packets_;
    bool anyDelivered_ = false;
    int64_t lastDelivered_ = 0;  // last packet of the frame handed on last
    bool waitingForKey_ = true;
    bool haveFirstSeq_ = false;
    int64_t firstSeqEver_ = 0;
    uint64_t dropped_ = 0;
};

}  // namespace quorvel::engine
