/*
 * Sorts each received buffer into RTCP or RTP and hands it to callbacks kept in tables that one
 * mutex guards. The deliver path picks its sinks under that mutex, copies their shared pointers
 * and calls them after unlocking, so a sink may itself register or remove sinks without deadlock.
 * An RTP packet tries the exact SSRC first, then the two default routes, and ends in a counter
 * when nothing takes it.
 */
#include "engine/rtp/rtpdemuxer.h"

#include <algorithm>
#include <string_view>

namespace quorvel::engine {

bool RtpDemuxer::isRtcp(const uint8_t* data, size_t size) { return data && size >= 2 && data[1] >= 192 && data[1] <= 223; }

bool RtpDemuxer::addSink(uint32_t ssrc, RtpSink sink) {
    if (!sink) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    // A taken SSRC is refused rather than replaced, so swapping a sink needs removeSink first.
    if (sinks_.count(ssrc) || sinks_.size() >= kRtpMaxSsrcSinks) return false;
    sinks_[ssrc] = std::make_shared<RtpSink>(std::move(sink));
    return true;
}

void RtpDemuxer::removeSink(uint32_t ssrc) {
    std::lock_guard<std::mutex> lock(mutex_);
    sinks_.erase(ssrc);
}

bool RtpDemuxer::hasSink(uint32_t ssrc) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sinks_.count(ssrc) > 0;
}

void RtpDemuxer::setDefaultSink(RtpSink sink, DefaultRoute route, DefaultFor kind) {
    const size_t i = static_cast<size_t>(kind);
    std::lock_guard<std::mutex> lock(mutex_);
    // An empty function stores null, which makes deliver skip this slot without looking at its
    // route.
    defaultSinks_[i] = sink ? std::make_shared<RtpSink>(std::move(sink)) : nullptr;
    defaultRoutes_[i] = std::move(route);
}

namespace {

bool takenBy(const RtpDemuxer::DefaultRoute& route, const RtpPacket& packet) {
    if (route.midExtensionId != 0) {
        // A mid carried by the packet settles the matter: another section's mid refuses the packet
        // even when its payload type is listed below.
        auto mid = packet.extension(route.midExtensionId);
        if (!mid.empty())
            return std::string_view(reinterpret_cast<const char*>(mid.data()), mid.size()) == route.mid;
    }
    return std::find(route.payloadTypes.begin(), route.payloadTypes.end(), packet.payloadType()) !=
           route.payloadTypes.end();
}

}  // namespace

int RtpDemuxer::addRtcpSink(RtcpSink sink) {
    if (!sink) return 0;
    std::lock_guard<std::mutex> lock(mutex_);
    if (rtcpSinks_.size() >= kRtpMaxRtcpSinks) return 0;
    // Ids start at 1 and count up, which leaves 0 free to mean failure.
    int id = nextRtcpId_++;
    rtcpSinks_.emplace_back(id, std::make_shared<RtcpSink>(std::move(sink)));
    return id;
}

void RtpDemuxer::removeRtcpSink(int id) {
    std::lock_guard<std::mutex> lock(mutex_);
    rtcpSinks_.erase(std::remove_if(rtcpSinks_.begin(), rtcpSinks_.end(), [id](const auto& e) { return e.first == id; }),
                     rtcpSinks_.end());
}

DemuxResult RtpDemuxer::deliver(const uint8_t* data, size_t size) {
    // A second byte of 200 is RTCP, while RTP with the marker set and payload type 111 gives 239
    // and goes on to the parser.
    if (isRtcp(data, size)) {
        std::vector<std::shared_ptr<RtcpSink>> sinks;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (const auto& e : rtcpSinks_) sinks.push_back(e.second);
        }
        for (const auto& s : sinks) (*s)(data, size);
        return DemuxResult::Rtcp;
    }
    // Parsing copies the payload, so it happens before the lock is taken. Null or too short input
    // also lands here and counts as malformed.
    auto packet = RtpPacket::parse(data, size);
    std::shared_ptr<RtpSink> sink;
    bool isDefault = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!packet) {
            ++malformed_;
            return DemuxResult::Malformed;
        }
        auto it = sinks_.find(packet->ssrc());
        if (it != sinks_.end()) {
            sink = it->second;
        } else {
            // Slot 0 is audio, so it wins when both routes would take the packet.
            for (size_t i = 0; i < 2 && !sink; ++i) {
                if (defaultSinks_[i] && takenBy(defaultRoutes_[i], *packet)) {
                    sink = defaultSinks_[i];
                    isDefault = true;
                }
            }
            if (!sink) {
                ++unknown_;
                return DemuxResult::UnknownSsrc;
            }
        }
    }
    (*sink)(*packet);
    return isDefault ? DemuxResult::DeliveredDefault : DemuxResult::Delivered;
}

uint64_t RtpDemuxer::malformedCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return malformed_;
}

uint64_t RtpDemuxer::unknownSsrcCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return unknown_;
}

}  // namespace quorvel::engine
