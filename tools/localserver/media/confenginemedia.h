#pragma once
// The conference endpoint's media side over our engine (it links `engine/` only): every rtc the
// endpoint answers gets a peer connection of its own.
//
// - A publishing rtc gets a receiving connection: it answers the client's offer, decodes, and
//   counts the frames (with the counter a synthetic picture carries) and the incoming speech level.
//   Its decoded frames also go into a capture object of the engine's external-frame capture, whose
//   bridge source serves the subscribers.
// - A subscribing rtc gets a sending connection whose media come from the stream's publisher: a
//   virtual member's synthetic source (pattern and tone), or a real publisher's decoded frames
//   through that capture, encoded again (no RTP is relayed).
// - A virtual member sends a synthetic pattern carrying its frame counter in blocks along the top
//   (the layout `readFrameCounter` reads) and a 1 kHz tone, which can be switched to silence.
//
// Keys are the endpoint's media keys of the rtcs (ConfService::rtcOfStream, subscriptionsOf).
// The test hooks inject RTCP (REMB, ESMB, PLI, NACK, or any compound) on a connection and give
// the connection itself (for the engine's impairment shim).

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/api/peerconnection.h"
#include "tools/localserver/confservice.h"

namespace quorvel::engine {
class EnginePeerConnectionFactory;
class FakeAudioDevice;
}  // namespace quorvel::engine

namespace quorvel::localserver {

// Bounds of the media side (real milliseconds: these are the server's own waits on its engine).
inline constexpr int64_t kConfMediaAnswerWaitMs = 10000;
inline constexpr int64_t kConfMediaGatherWaitMs = 5000;
// The most peer connections the media side keeps; an answer beyond it is refused.
inline constexpr size_t kMaxConfMediaConnections = 256;
// Bits of the frame counter of the synthetic pattern.
inline constexpr int kConfFrameCounterBits = 12;

struct ConfEngineMediaOptions {
    // Numeric local addresses the connections' ICE uses (loopback by default).
    std::vector<std::string> localAddresses{"127.0.0.1"};
    int width = 320;
    int height = 240;
    int fps = 15;
    double toneHz = 1000;
    double toneAmplitude = 0.3;  // of full scale: a speech level well above 800
};

// What the receiving connection of a publishing rtc got so far.
struct ConfReceived {
    bool known = false;      // a receiving connection exists under that key
    bool connected = false;  // ICE connected or completed
    uint64_t frames = 0;     // decoded frames
    int lastCounter = -1;    // the counter of the last frame (-1 before the first)
    uint64_t distinctCounters = 0;
    int width = 0;
    int height = 0;
    int32_t audioLevel = -1;  // the incoming speech level now (0-32767; -1 without audio)
};

// The numeric addresses the media side of a server whose listeners bind `host` offers. A loopback
// host gets the loopback address and every other address of this machine that is up (IPv4, and
// IPv6 beyond link-local): a client's engine with its default addresses gathers on those
// interfaces and leaves loopback out while another interface is up, so a server offering only
// 127.0.0.1 would never meet it. Any other host is offered as it is.
std::vector<std::string> confMediaAddressesFor(const std::string& host);

// A synthetic picture: `index` in black and white blocks along the top (bit k in block k, each
// block 1/16 of the width), a flat grey body.
std::shared_ptr<engine::I420Buffer> makePatternFrame(int width, int height, int index);
// The counter of a (possibly scaled) decoded pattern picture.
int readFrameCounter(const engine::I420Buffer& picture);

class ConfEngineMedia : public ConfMedia, public std::enable_shared_from_this<ConfEngineMedia> {
public:
    // Null (with the reason) when the engine's factory cannot be made.
    static std::shared_ptr<ConfEngineMedia> create(ConfEngineMediaOptions options = {}, std::string* error = nullptr);
    ~ConfEngineMedia() override;
    ConfEngineMedia(const ConfEngineMedia&) = delete;
    ConfEngineMedia& operator=(const ConfEngineMedia&) = delete;

    Answer answer(const Offer& offer) override;
    void addCandidates(const std::string& rtcId, const std::vector<std::string>& candidates) override;
    void close(const std::string& rtcId) override;
    bool startVirtual(const std::string& rtcId) override;
    // Closes every connection and stops the virtual sources.
    void shutdown();

    // --- what is going on (thread-safe) ---
    ConfReceived received(const std::string& key) const;
    // Waits (real milliseconds) until `condition` holds for the receiving connection `key`.
    bool waitReceived(const std::string& key, const std::function<bool(const ConfReceived&)>& condition,
                      int64_t timeoutMs) const;
    // Frames a virtual member's source made so far.
    uint64_t virtualFramesSent(const std::string& key) const;
    // Whether the connection `key` is ICE connected.
    bool connected(const std::string& key) const;
    size_t connectionCount() const;
    // Waits (real milliseconds) until `count` connections are left: the endpoint closes them on its
    // media worker, after it answered the request that ended them.
    bool waitConnectionCount(size_t count, int64_t timeoutMs) const;

    // --- test hooks ---
    // The tone of a virtual member on or off (silence); false for an unknown key.
    bool setVirtualTone(const std::string& key, bool on);
    // The peer connection of `key` (null when unknown): for the impairment shim.
    std::shared_ptr<engine::PeerConnection> connection(const std::string& key) const;
    // One RTCP compound sent on the connection as it stands; false when it cannot go (unknown
    // key, not keyed yet).
    bool sendRtcp(const std::string& key, std::vector<uint8_t> compound);
    // Feedback about the client's video sent from the server's side of `key`: the media SSRC is
    // the first video SSRC of the client's description.
    bool sendRemb(const std::string& key, uint64_t bitrateBps);
    // An ESMB message whose item has `itemBytes` bytes (20 is a whole item; fewer make one cut
    // short, which a receiver must ignore); the bitrate sits in item bytes 4-7.
    bool sendEsmb(const std::string& key, uint32_t bitrateBps, size_t itemBytes = 20);
    bool sendPli(const std::string& key);
    bool sendNack(const std::string& key, const std::vector<uint16_t>& sequenceNumbers);
    // The first video SSRC the client announced on `key` (0 when none).
    uint32_t remoteVideoSsrc(const std::string& key) const;

    struct Rtc;
    struct Virtual;

private:
    explicit ConfEngineMedia(ConfEngineMediaOptions options) : mOptions(std::move(options)) {}
    std::shared_ptr<Rtc> find(const std::string& key) const;
    std::shared_ptr<Virtual> findVirtual(const std::string& key) const;

    ConfEngineMediaOptions mOptions;
    std::shared_ptr<engine::EnginePeerConnectionFactory> mFactory;  // receiving and forwarding
    mutable std::mutex mMutex;
    mutable std::condition_variable mChanged;
    std::map<std::string, std::shared_ptr<Rtc>> mRtcs;
    std::map<std::string, std::shared_ptr<Virtual>> mVirtuals;
    bool mShutdown = false;

    friend class ConfRtcObserver;
};

}  // namespace quorvel::localserver
