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
// A packet of the same timestamp right after that frame's marker packet never belongs to a frame:
// it is refused (and such packets already held are dropped when the marker packet arrives).
//
// Cost: the packets are indexed by sequence number and grouped in runs (consecutive packets of one
// timestamp, ending at its marker packet); complete key frames are indexed by their first packet.
// Each packet costs a bounded number of index operations whatever is held, besides the copy of a
// frame handed on and the removal of the packets it makes useless (each packet is removed once).
//
// Bounds: at most kVideoMaxBufferedPackets packets are held (beyond that everything is dropped and
// a key frame asked for); a frame larger than kVideoMaxFrameBytes is dropped the same way.
// Thread-safety: none; one receive stream uses it on one thread.

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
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
    // Packets refused (or dropped) for following their frame's marker packet.
    uint64_t packetsRefused() const { return refused_; }
    // The index operations and packet visits made so far (tests check that the work per packet
    // does not grow with the packets held).
    uint64_t steps() const { return steps_; }

private:
    struct Run {
        int64_t last = 0;
        uint32_t timestamp = 0;
        size_t keyPackets = 0;
        bool closed = false;  // its last packet carries the marker
    };
    bool frameStart(int64_t firstSeq) const;
    // Puts the run starting at `runStart` into the key-frame index or takes it out, as it reads now.
    void evaluate(int64_t runStart);
    void erasePacket(std::map<int64_t, VideoPacketUnit>::iterator it);
    void eraseRun(std::map<int64_t, Run>::iterator run);
    // Drops every packet up to `seq` and the runs they made.
    void eraseThrough(int64_t seq);
    void clearAll();

    VideoCodecType codec_;
    std::map<int64_t, VideoPacketUnit> packets_;
    std::map<int64_t, Run> runs_;          // by first sequence number
    std::set<int64_t> keyReady_;           // first sequence numbers of complete key frames
    std::multiset<int64_t> arrivals_;      // arrival times of the held packets
    uint64_t refused_ = 0;
    uint64_t steps_ = 0;
    bool anyDelivered_ = false;
    int64_t lastDelivered_ = 0;  // last packet of the frame handed on last
    bool waitingForKey_ = true;
    bool haveFirstSeq_ = false;
    int64_t firstSeqEver_ = 0;
    uint64_t dropped_ = 0;
};

}  // namespace quorvel::engine
