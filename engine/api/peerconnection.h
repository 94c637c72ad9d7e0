#pragma once
// The peer-connection interface of the media engine, as the RTC layer uses it: a factory per
// process, peer connections with their configuration and constraints, session descriptions and
// candidates, media streams with audio and video tracks, video sources and renderers, and the
// legacy statistics reports.
//
// Contract of every engine behind this interface:
// - Each create operation (`createOffer`, `createAnswer`) calls its completion exactly once, with
//   a description or an error text; each set operation (`setLocalDescription`,
//   `setRemoteDescription`) calls its completion exactly once, with an empty error on success.
//   Closing a connection completes what is still pending with the error "closed".
// - Completions and observer calls run on the engine's own threads, never on the caller's stack.
// - Observers are held weakly: the connection's owner is usually its observer too.
// - After `close` late observer calls are possible; they must be harmless.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/base/videoframe.h"

namespace quorvel::engine {

enum class IceConnectionState : int32_t {
    New = 0,
    Checking = 1,
    Connected = 2,
    Completed = 3,
    Failed = 4,
    Disconnected = 5,
    Closed = 6
};
enum class IceGatheringState : int32_t { New = 0, Gathering = 1, Complete = 2 };
enum class SignalingState : int32_t {
    Stable = 0,
    HaveLocalOffer = 1,
    HaveLocalPrAnswer = 2,
    HaveRemoteOffer = 3,
    HaveRemotePrAnswer = 4,
    Closed = 5
};
enum class BundlePolicy : int32_t { Balanced = 0, MaxBundle = 1, MaxCompat = 2 };
enum class TcpCandidatePolicy : int32_t { Enabled = 0, Disabled = 1 };
enum class RtcpMuxPolicy : int32_t { Negotiate = 0, Require = 1 };
enum class IceTransportsType : int32_t { None = 0, Relay = 1, NoHost = 2, All = 3 };
enum class StatsOutputLevel : int32_t { Standard = 0, Debug = 1 };

const char* iceConnectionStateName(IceConnectionState state);

struct IceServer {
    std::string uri;
    std::string username;
    std::string password;
};

struct RtcConfiguration {
    std::vector<IceServer> iceServers;
    BundlePolicy bundlePolicy = BundlePolicy::Balanced;
    TcpCandidatePolicy tcpCandidatePolicy = TcpCandidatePolicy::Enabled;
    RtcpMuxPolicy rtcpMuxPolicy = RtcpMuxPolicy::Negotiate;
    IceTransportsType iceTransportsType = IceTransportsType::All;
};

struct ConstraintPair {
    std::string key;
    std::string value;
};

struct MediaConstraints {
    std::vector<ConstraintPair> mandatory;
    std::vector<ConstraintPair> optional;
    // The value of a key (mandatory first), or nullopt.
    std::optional<std::string> find(const std::string& key) const;
};

struct SessionDescription {
    std::string type;  // "offer", "pranswer" or "answer"
    std::string sdp;
};

struct IceCandidate {
    std::string sdpMid;
    int32_t sdpMLineIndex = 0;
    std::string sdp;
};

// One legacy statistics report: a type, an id and ordered named values (texts).
struct LegacyStatsReport {
    std::string type;
    std::string reportId;
    double timestampMs = 0;
    std::vector<std::pair<std::string, std::string>> values;
};

// Speech levels (0-32767) by contributing source (CSRC) of the received audio; -1 where the
// level of a source is not known.
using AudioLevels = std::map<uint32_t, int32_t>;

// Receives video frames (a view, an encoder input, a loopback).
class VideoRenderer {
public:
    virtual ~VideoRenderer() = default;
    // The size of the frames that follow.
    virtual void setSize(int width, int height) { (void)width, (void)height; }
    virtual void renderFrame(const VideoFrame& frame) = 0;
};

// Hands each frame to every sink added; sinks are called outside the lock on the delivering
// thread, in the order they were added.
class VideoBroadcaster {
public:
    void addSink(const std::shared_ptr<VideoRenderer>& sink);
    void removeSink(const std::shared_ptr<VideoRenderer>& sink);
    size_t sinkCount() const;
    void deliver(const VideoFrame& frame);

private:
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<VideoRenderer>> sinks_;
    int lastWidth_ = 0;
    int lastHeight_ = 0;
};

// A source of video frames that tracks draw from.
class VideoSource {
public:
    virtual ~VideoSource() = default;
    void addSink(const std::shared_ptr<VideoRenderer>& sink) { broadcaster_.addSink(sink); }
    void removeSink(const std::shared_ptr<VideoRenderer>& sink) { broadcaster_.removeSink(sink); }
    size_t sinkCount() const { return broadcaster_.sinkCount(); }
    // Delivers one frame to every sink (engines and capturers call it).
    void deliverFrame(const VideoFrame& frame) { broadcaster_.deliver(frame); }

private:
    VideoBroadcaster broadcaster_;
};

class MediaStreamTrack {
public:
    virtual ~MediaStreamTrack() = default;
    virtual std::string kind() const = 0;  // "audio" or "video"
    const std::string& trackId() const { return id_; }
    bool isEnabled() const;
    virtual void setEnabled(bool enabled);

protected:
    explicit MediaStreamTrack(std::string id) : id_(std::move(id)) {}
    mutable std::mutex mutex_;
    bool enabled_ = true;

private:
    std::string id_;
};

class AudioTrack : public MediaStreamTrack {
public:
    static std::shared_ptr<AudioTrack> create(const std::string& id);
    std::string kind() const override { return "audio"; }

private:
    using MediaStreamTrack::MediaStreamTrack;
};

// A video track: frames of its source reach its renderers while the track is enabled.
class VideoTrack : public MediaStreamTrack, public std::enable_shared_from_this<VideoTrack> {
public:
    static std::shared_ptr<VideoTrack> create(const std::shared_ptr<VideoSource>& source, const std::string& id);
    ~VideoTrack() override;
    std::string kind() const override { return "video"; }
    std::shared_ptr<VideoSource> source() const { return source_; }
    void addRenderer(const std::shared_ptr<VideoRenderer>& renderer) { renderers_.addSink(renderer); }
    void removeRenderer(const std::shared_ptr<VideoRenderer>& renderer) { renderers_.removeSink(renderer); }
    size_t rendererCount() const { return renderers_.sinkCount(); }

private:
    class Forwarder;
    VideoTrack(std::shared_ptr<VideoSource> source, std::string id);
    std::shared_ptr<VideoSource> source_;
    std::shared_ptr<VideoRenderer> forwarder_;
    VideoBroadcaster renderers_;
};

class MediaStream {
public:
    static std::shared_ptr<MediaStream> create(const std::string& label);
    const std::string& label() const { return label_; }
    bool addAudioTrack(const std::shared_ptr<AudioTrack>& track);
    bool addVideoTrack(const std::shared_ptr<VideoTrack>& track);
    bool removeAudioTrack(const std::shared_ptr<AudioTrack>& track);
    bool removeVideoTrack(const std::shared_ptr<VideoTrack>& track);
    std::vector<std::shared_ptr<AudioTrack>> audioTracks() const;
    std::vector<std::shared_ptr<VideoTrack>> videoTracks() const;

private:
    explicit MediaStream(std::string label) : label_(std::move(label)) {}
    std::string label_;
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<AudioTrack>> audio_;
    std::vector<std::shared_ptr<VideoTrack>> video_;
};

class DataChannel {
public:
    virtual ~DataChannel() = default;
    virtual std::string label() const = 0;
};

// The observer operations; every one is optional (empty default bodies).
class PeerConnectionObserver {
public:
    virtual ~PeerConnectionObserver() = default;
    virtual void onSignalingStateChanged(SignalingState state) { (void)state; }
    virtual void onAddedStream(std::shared_ptr<MediaStream> stream) { (void)stream; }
    virtual void onRemovedStream(std::shared_ptr<MediaStream> stream) { (void)stream; }
    virtual void onRenegotiationNeeded() {}
    virtual void onIceConnectionChanged(IceConnectionState state) { (void)state; }
    virtual void onIceGatheringChanged(IceGatheringState state) { (void)state; }
    virtual void onIceCandidate(const IceCandidate& candidate) { (void)candidate; }
    virtual void onDataChannel(std::shared_ptr<DataChannel> channel) { (void)channel; }
    // The contributing sources or the incoming speech level changed since the last notice.
    // Notices run while `configurePC` has set "audioLevelNoticeInterval", on an engine thread.
    virtual void onAudioLevelChange(const AudioLevels& levels, int32_t level) { (void)levels, (void)level; }
};

// Completion of a create operation: a description, or an error text.
using CreateDescriptionCallback = std::function<void(std::optional<SessionDescription> description, std::string error)>;
// Completion of a set operation: an empty error on success.
using SetDescriptionCallback = std::function<void(std::string error)>;
using StatsCallback = std::function<void(std::vector<LegacyStatsReport> reports)>;

class PeerConnection {
public:
    virtual ~PeerConnection() = default;
    virtual void createOffer(const MediaConstraints& constraints, CreateDescriptionCallback done) = 0;
    virtual void createAnswer(const MediaConstraints& constraints, CreateDescriptionCallback done) = 0;
    virtual void setLocalDescription(const SessionDescription& description, SetDescriptionCallback done) = 0;
    virtual void setRemoteDescription(const SessionDescription& description, SetDescriptionCallback done) = 0;
    // The last description set, or nullopt.
    virtual std::optional<SessionDescription> localDescription() const = 0;
    virtual std::optional<SessionDescription> remoteDescription() const = 0;
    virtual bool addIceCandidate(const IceCandidate& candidate) = 0;
    // The stream's tracks enter the next description.
    virtual bool addStream(const std::shared_ptr<MediaStream>& stream) = 0;
    virtual void removeStream(const std::shared_ptr<MediaStream>& stream) = 0;
    virtual IceConnectionState iceConnectionState() const = 0;
    virtual SignalingState signalingState() const = 0;
    // One call of `done` with the reports of this moment (track: none for all).
    virtual bool getStats(StatsCallback done, const std::shared_ptr<MediaStreamTrack>& track,
                          StatsOutputLevel level) = 0;
    virtual void close() = 0;

    // Extensions. An engine without them answers false (or nothing).
    //
    // The maximum send bitrate of one media kind, at any time; a later remote description with a
    // bandwidth of its own replaces it. False (and no change) when the connection has no channel
    // of that kind.
    virtual bool setMaxSendBandwidth(bool video, int64_t bps) {
        (void)video, (void)bps;
        return false;
    }
    // Text settings. "audioLevelNoticeInterval" (decimal milliseconds; 0 means 300) starts the
    // audio-level notices, or changes their interval; a negative value stops them at their next
    // turn. Other keys are ignored.
    virtual bool configurePC(const std::map<std::string, std::string>& pairs) {
        (void)pairs;
        return false;
    }
    // The contributing sources of the received audio added to `levels` (entries already there
    // stay; may be null), the incoming speech level and the outgoing one (-1 when the engine
    // cannot give it). False without an audio channel.
    virtual bool getIncomingCSRCs(AudioLevels* levels, int32_t* level, int32_t* outgoingLevel) {
        (void)levels, (void)level, (void)outgoingLevel;
        return false;
    }
};

// One factory per process.
class PeerConnectionFactory {
public:
    virtual ~PeerConnectionFactory() = default;
    // Process-wide TLS set-up and tear-down (DTLS); idempotent.
    static bool initializeSSL();
    static bool deinitializeSSL();

    virtual std::shared_ptr<PeerConnection> createPeerConnection(const RtcConfiguration& configuration,
                                                                 const MediaConstraints& constraints,
                                                                 const std::shared_ptr<PeerConnectionObserver>& observer) = 0;
    virtual std::shared_ptr<MediaStream> createMediaStream(const std::string& label) {
        return MediaStream::create(label);
    }
    virtual std::shared_ptr<AudioTrack> createAudioTrack(const std::string& id) { return AudioTrack::create(id); }
    virtual std::shared_ptr<VideoTrack> createVideoTrack(const std::shared_ptr<VideoSource>& source,
                                                         const std::string& id) {
        return VideoTrack::create(source, id);
    }

    // Recording of everything the process plays out into "<Doc-Dir>/voe_…_playout.wav": true when
    // a recording started (one at a time); the stop gives the finished file's path, or empty text
    // when none was running or it could not be completed.
    virtual bool startRecordPlayout() { return false; }
    virtual std::string stopRecordPlayout() { return {}; }
};

// Wraps a completion so that it runs at most once; `fire` after the first call does nothing.
template <class... Args>
class OnceCallback {
public:
    OnceCallback() = default;
    explicit OnceCallback(std::function<void(Args...)> fn) : state_(std::make_shared<State>(std::move(fn))) {}
    // True when this call ran the completion.
    bool fire(Args... args) const {
        if (!state_) return false;
        std::function<void(Args...)> fn;
        {
            std::lock_guard<std::mutex> lock(state_->mutex);
            if (state_->done) return false;
            state_->done = true;
            fn = std::move(state_->fn);
        }
        if (fn) fn(std::move(args)...);
        return true;
    }
    bool done() const {
        if (!state_) return true;
        std::lock_guard<std::mutex> lock(state_->mutex);
        return state_->done;
    }

private:
    struct State {
        explicit State(std::function<void(Args...)> f) : fn(std::move(f)) {}
        std::mutex mutex;
        bool done = false;
        std::function<void(Args...)> fn;
    };
    std::shared_ptr<State> state_;
};

}  // namespace quorvel::engine
