#pragma once
// The real engine's factory and peer connection (transport half): session descriptions, ICE over
// libnice, DTLS-SRTP, the demultiplexer and the connection states.
//
// Threads: API calls hop onto the factory's signalling queue, where descriptions are built and
// applied and every observer call and completion runs; ICE, DTLS, SRTP and the timers live on the
// factory's network thread. SRTP sessions are touched on the network thread only.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/api/peerconnection.h"
#include "engine/sdp/sdp.h"
#include "engine/video/videoreceivestream.h"
#include "engine/video/videosendstream.h"

namespace quorvel::platform {
class DispatchQueue;
}

namespace quorvel::engine {

class AudioChannel;
class AudioState;
class DtlsIdentity;
class FakeAudioDevice;
class NetworkThread;
class EnginePeerConnection;

struct EngineFactoryOptions {
    // Numeric local addresses ICE may use; empty for every interface.
    std::vector<std::string> localAddresses;
    // Whether video offers carry H.264; by default asked of the codec factory each time.
    std::function<bool()> h264Available;
    // The audio device of every connection of the factory; null for a silent fake device.
    std::shared_ptr<FakeAudioDevice> audioDevice;
    // Whether connections carry audio (transport-only tests and benchmarks turn it off).
    bool audio = true;
    // What sets the video send rate from the peer's feedback: the bandwidth estimator; tests of
    // the older loss rule pin that one.
    SendRateRule videoRateRule = SendRateRule::Estimator;
};

class EnginePeerConnectionFactory : public PeerConnectionFactory,
                                    public std::enable_shared_from_this<EnginePeerConnectionFactory> {
public:
    // Null when the certificate cannot be made.
    static std::shared_ptr<EnginePeerConnectionFactory> create(EngineFactoryOptions options = {});
    ~EnginePeerConnectionFactory() override;

    std::shared_ptr<PeerConnection> createPeerConnection(const RtcConfiguration& configuration,
                                                         const MediaConstraints& constraints,
                                                         const std::shared_ptr<PeerConnectionObserver>& observer) override;
    // Playout recording of the factory's voice engine (false / empty text without audio).
    bool startRecordPlayout() override;
    std::string stopRecordPlayout() override;
    const std::string& fingerprint() const;
    // Resolves the host names of ICE servers to numeric addresses (empty when it cannot) for
    // connections made after the call; it runs on a worker, never on the caller's thread, before
    // gathering starts. Null (the default) for the system resolver.
    void setHostResolver(std::function<std::string(const std::string& host)> resolve);
    // The voice engine and audio device all connections of this factory share.
    std::shared_ptr<AudioState> audioState() const;

    struct Shared;

private:
    EnginePeerConnectionFactory() = default;
    std::shared_ptr<Shared> shared_;
    std::shared_ptr<AudioState> audio_;
};

// What the engine's media half sends and receives through a connection (RTP and RTCP before
// protection and after it was removed). Receivers run on the network thread.
class MediaTransport {
public:
    virtual ~MediaTransport() = default;
    // False when SRTP is not keyed yet or the packet could not be protected or sent.
    virtual void sendRtp(std::vector<uint8_t> packet, std::function<void(bool sent)> done = nullptr) = 0;
    virtual void setRtpReceiver(std::function<void(const std::vector<uint8_t>& packet)> receiver) = 0;
    // True once DTLS completed and SRTP is keyed.
    virtual bool srtpReady() const = 0;
    // The local description set last, as parsed (its SSRCs and CNAME are the ones sent with).
    virtual std::optional<sdp::Description> localModel() const = 0;
    // Counters of the receive path: packets refused by SRTP (replay or authentication) and
    // datagrams the demultiplexer dropped.
    virtual uint64_t srtpRefusedCount() const = 0;
    virtual uint64_t droppedDatagramCount() const = 0;
    // RTP packets (after SRTP) that no stream claimed: an SSRC without a stream, in no section
    // the default audio stream takes.
    virtual uint64_t unclaimedRtpCount() const = 0;
    // Feeds one datagram to the receive path as if it came from the peer (tests of the
    // demultiplexer and SRTP refusals).
    virtual void injectDatagram(std::vector<uint8_t> datagram) = 0;
    // Sends one raw datagram over ICE, bypassing SRTP (tests only: replaying a captured packet).
    virtual void sendRawDatagram(std::vector<uint8_t> datagram) = 0;
    virtual void setDatagramTap(std::function<void(bool outgoing, const std::vector<uint8_t>& datagram)> tap) = 0;
    // Outgoing RTP and RTCP for which `drop` returns true is lost on the way: dropped before
    // protection, as if the network lost it (tests of the peer's loss statistics). Runs on the
    // network thread; null sends everything.
    virtual void setSendDropFilter(std::function<bool(const std::vector<uint8_t>& packet)> drop) = 0;
    // The audio of the connection once negotiated (null before, or without audio).
    virtual std::shared_ptr<AudioChannel> audioChannel() const = 0;

    // Video media (made once both descriptions are set): the streams' counters, nullopt while a
    // stream does not run; and a cap on the video send rate (kbps, 0 lifts it).
    virtual std::optional<VideoSendStats> videoSendStats() const = 0;
    virtual std::optional<VideoReceiveStats> videoReceiveStats() const = 0;
    virtual void setMaxVideoSendBitrateKbps(int kbps) = 0;
    // Turns the audio-level notices have run (tests tell "no notice" from "no turn" with it).
    virtual uint64_t audioLevelTurns() const = 0;
    // Whether a turn of the notices is pending.
    virtual bool audioLevelNoticesRunning() const = 0;
};

}  // namespace quorvel::engine
