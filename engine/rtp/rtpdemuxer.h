#pragma once
// Splits what arrives on the one bundled transport (RTP and RTCP after SRTP was removed) by kind
// and SSRC:
// - RTP goes to the sink registered for its SSRC. A packet of an SSRC nobody registered goes to
//   a default sink when it belongs to that sink's section: by the mid header extension when the
//   packet carries it, else by payload type. There is one default sink for audio (the audio side
//   makes its one default receive stream there) and one for video (a video section whose
//   description names no source takes its stream's SSRC from the first packet there). Anything
//   else (an unannounced RTX source, a padding probe, a made-up SSRC) is counted and dropped.
// - RTCP (second byte 192..223) goes to every RTCP sink, whole: each receiver picks the blocks
//   about its own SSRCs.
// - Bytes that do not parse as RTP are counted and dropped.
//
// Thread-safety: registration from any thread; `deliver` runs on the transport's receive thread
// (the network thread). Sinks are called outside the lock; a sink removed while `deliver` runs on
// another thread may get that one packet. Registrations are bounded (kRtpMaxSsrcSinks,
// kRtpMaxRtcpSinks).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/rtp/rtppacket.h"

namespace quorvel::engine {

using RtpSink = std::function<void(const RtpPacket& packet)>;
using RtcpSink = std::function<void(const uint8_t* data, size_t size)>;

enum class DemuxResult : int32_t { Delivered = 0, DeliveredDefault = 1, UnknownSsrc = 2, Malformed = 3, Rtcp = 4 };

class RtpDemuxer {
public:
    // False when `ssrc` is taken or the table is full.
    bool addSink(uint32_t ssrc, RtpSink sink);
    void removeSink(uint32_t ssrc);
    bool hasSink(uint32_t ssrc) const;
    // Which packets of SSRCs without their own sink belong to the default sink's section.
    struct DefaultRoute {
        std::vector<int> payloadTypes;  // the section's payload types
        std::string mid;                // the section's mid
        uint8_t midExtensionId = 0;     // the mid header extension's id (0: not negotiated)
    };
    enum class DefaultFor : size_t { Audio = 0, Video = 1 };
    // Gets RTP of SSRCs without their own sink that `route` takes (empty function: every such
    // packet is dropped), audio's route asked first.
    void setDefaultSink(RtpSink sink, DefaultRoute route, DefaultFor kind = DefaultFor::Audio);
    // Returns an id for removal, or 0 when the table is full.
    int addRtcpSink(RtcpSink sink);
    void removeRtcpSink(int id);

    // One packet from the transport.
    DemuxResult deliver(const uint8_t* data, size_t size);
    DemuxResult deliver(const std::vector<uint8_t>& packet) { return deliver(packet.data(), packet.size()); }

    uint64_t malformedCount() const;
    // RTP packets dropped because no sink claimed them (their SSRC has none, and the default
    // sink's route does not take them).
    uint64_t unknownSsrcCount() const;

    // True for an RTCP packet type in the second byte (192..223, as the transport tells them apart).
    static bool isRtcp(const uint8_t* data, size_t size);

private:
    mutable std::mutex mutex_;
    std::map<uint32_t, std::shared_ptr<RtpSink>> sinks_;
    std::shared_ptr<RtpSink> defaultSinks_[2];
    DefaultRoute defaultRoutes_[2];
    std::vector<std::pair<int, std::shared_ptr<RtcpSink>>> rtcpSinks_;
    int nextRtcpId_ = 1;
    uint64_t malformed_ = 0;
    uint64_t unknown_ = 0;
};

}  // namespace quorvel::engine
