#pragma once
// The video half of the engine peer connection's media: from the two negotiated descriptions it
// works out what to send (codec and payload types of the answer, our SSRCs, RTX SSRC and CNAME
// from the local description the application set, the abs-send-time id) and what to receive (the
// remote description's SSRCs, or the first source sending the codec's payload type when it names
// none; our REMB when the answer keeps "goog-remb"), then runs one send stream fed by the local video track and one
// receive stream feeding the remote video track, both on the connection's bundled transport
// through its SSRC demultiplexer.
//
// Threads: `start` and `stop` run on the signalling queue; the streams keep their own threads.
// The send stream is made once the transport has connected (its encoder's set-up can take a
// hundred milliseconds and more, and frames are dropped until SRTP is keyed anyway), so that
// applying a description does not hold up the connection's own events; whatever reads the send
// stream's state before that makes it at once.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "engine/api/peerconnection.h"
#include "engine/rtp/rtpdemuxer.h"
#include "engine/sdp/sdp.h"
#include "engine/stats/streamcounters.h"
#include "engine/video/videoreceivestream.h"
#include "engine/video/videosendstream.h"

namespace quorvel::engine {

class MediaTransport;

struct VideoMediaPlan {
    std::optional<VideoSendConfig> send;        // `send` and `ready` are filled by `VideoMedia`
    std::optional<VideoReceiveConfig> receive;  // `sendRtcp` and `output` likewise
    std::string receiveTrackId;                 // the remote track the receive stream feeds
};

// What the descriptions say (no streams are made). `answerIsLocal`: the local description is the
// answer (its codec order decides), else the remote one.
VideoMediaPlan planVideo(const sdp::Description& local, const sdp::Description& remote, bool answerIsLocal,
                         bool haveLocalTrack);

class VideoMedia {
public:
    VideoMedia() = default;
    ~VideoMedia();
    VideoMedia(const VideoMedia&) = delete;
    VideoMedia& operator=(const VideoMedia&) = delete;

    // Makes the streams of `plan`; they send through `transport` while it lives (packets are
    // dropped after). `localTrack` may be null (nothing to send); `remoteSource` may be null
    // (nothing to show). `stop` must not be called on a stream's own thread (a renderer's
    // `renderFrame`, for one): it waits for those threads to end.
    void start(const VideoMediaPlan& plan, const std::weak_ptr<MediaTransport>& transport, const std::shared_ptr<RtpDemuxer>& demux,
               const std::shared_ptr<VideoTrack>& localTrack, const std::shared_ptr<VideoSource>& remoteSource);
    void stop();
    bool started() const;
    // Makes the send stream of the plan if it is not made yet (after the connection's
    // "connected" notice, on the signalling queue).
    void makeSendStream();

    std::optional<VideoSendStats> sendStats() const;
    std::optional<VideoReceiveStats> receiveStats() const;
    // The counter records of the running streams for `getStats` (nothing for a stream that does
    // not run).
    void addCounters(std::vector<SendStreamCounters>& send, std::vector<ReceiveStreamCounters>& receive) const;
    void setMaxSendBitrateKbps(int kbps);

private:
    // A receive stream whose source the remote description does not name: made for the first
    // SSRC that sends the codec's payload type (the demultiplexer's video default route), which
    // it then keeps. Its lock comes after the media's.
    struct Unsignalled {
        std::mutex mutex;
        VideoReceiveConfig config;  // remoteSsrc 0 until a packet names it
        std::weak_ptr<RtpDemuxer> demux;
        std::shared_ptr<VideoReceiveStream> stream;
        uint32_t ssrc = 0;  // registered with the demultiplexer
        bool stopped = false;
    };
    static void onUnsignalledRtp(Unsignalled& u, const RtpPacket& packet);
    // The send stream of the plan: its configuration until it is made (under `makeMutex`, held
    // while it is made), then the stream (null when it could not be made) fed by the local track;
    // the stream and the send-rate cap set meanwhile are under `streamMutex` (never held long: the
    // network thread reads it). Neither lock is held with the media's.
    struct SendSlot {
        std::mutex makeMutex;
        bool made = false;
        std::optional<VideoSendConfig> config;
        std::shared_ptr<VideoSource> source;
        std::mutex streamMutex;
        std::shared_ptr<VideoSendStream> stream;
        int maxKbps = -1;  // -1: never set
    };
    // The send stream, made now if it is not yet; null without one.
    std::shared_ptr<VideoSendStream> sendStream() const;
    static std::shared_ptr<VideoSendStream> make(SendSlot& slot);
    // The receive stream, named or latched (under `mutex_`).
    std::shared_ptr<VideoReceiveStream> receiveStreamLocked() const;

    mutable std::mutex mutex_;
    std::shared_ptr<SendSlot> send_;
    std::shared_ptr<VideoReceiveStream> receive_;
    std::shared_ptr<Unsignalled> unsignalled_;
    std::shared_ptr<VideoTrack> localTrack_;
    std::shared_ptr<RtpDemuxer> demux_;
    int rtcpSink_ = 0;
    std::string codecName_;
    std::string sendTrackId_;
    std::string receiveTrackId_;
    uint32_t rtpSsrc_ = 0;
    uint32_t rtxSsrc_ = 0;
};

}  // namespace quorvel::engine
