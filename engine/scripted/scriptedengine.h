#pragma once
// The scripted engine: an engine behind the peer-connection interface that sends no media. It is
// linked by tests only, never into the product library.
//
// - Descriptions are legacy-style SDP texts: one "m=audio" and one "m=video" section with the
//   mids "audio" and "video", "a=ssrc" lines for the local tracks, "recvonly" for a kind without
//   a local track.
// - Setting descriptions follows the offer/answer states; once both sides' descriptions are set
//   the ICE state script plays (by default checking, then connected), one observer call per state
//   on the engine's thread. After a local description is set, one host candidate per section is
//   gathered.
// - `getStats` answers the next pass of a canned statistics script (the last pass repeats).
// - Two connections paired with `pair` form a loopback: while both are connected, the frames of
//   one side's local video track reach the renderers of the other side's remote video track.
//
// Completions and observer calls run on the factory's serial queue "scripted.engine".

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/api/pcextensions.h"
#include "engine/api/peerconnection.h"
#include "engine/audio/playoutrecorder.h"
#include "platform/dispatch.h"

namespace quorvel::engine::scripted {

class ScriptedPeerConnection;

class ScriptedEngineFactory : public PeerConnectionFactory, public std::enable_shared_from_this<ScriptedEngineFactory> {
public:
    static std::shared_ptr<ScriptedEngineFactory> create();
    std::shared_ptr<PeerConnection> createPeerConnection(const RtcConfiguration& configuration,
                                                         const MediaConstraints& constraints,
                                                         const std::shared_ptr<PeerConnectionObserver>& observer) override;
    // The connections made so far (oldest first), for tests that reach a connection a layer above
    // made.
    std::vector<std::shared_ptr<ScriptedPeerConnection>> connections() const;
    const platform::DispatchQueuePtr& queue() const { return queue_; }
    // Runs `done` on the engine's queue after every task queued before it (a drain marker).
    void whenIdle(std::function<void()> done) { queue_->async(std::move(done)); }
    // Connections made from now on hold back the end of candidate gathering until
    // `completeGathering` (tests of a hang-up during gathering).
    void setHoldGathering(bool hold) { holdGathering_.store(hold); }

    // Playout recording, run on the engine's queue (the caller waits). The engine plays nothing
    // out itself: tests hand samples to `playoutRecorder().onPlayout`.
    bool startRecordPlayout() override;
    std::string stopRecordPlayout() override;
    PlayoutRecorder& playoutRecorder() { return recorder_; }

private:
    ScriptedEngineFactory();
    platform::DispatchQueuePtr queue_;
    PlayoutRecorder recorder_;
    mutable std::mutex mutex_;
    std::vector<std::weak_ptr<ScriptedPeerConnection>> connections_;
    std::atomic<bool> holdGathering_{false};
};

class ScriptedPeerConnection : public PeerConnection, public std::enable_shared_from_this<ScriptedPeerConnection> {
public:
    ScriptedPeerConnection(platform::DispatchQueuePtr queue, RtcConfiguration configuration,
                           MediaConstraints constraints, std::weak_ptr<PeerConnectionObserver> observer);
    ~ScriptedPeerConnection() override;

    void createOffer(const MediaConstraints& constraints, CreateDescriptionCallback done) override;
    void createAnswer(const MediaConstraints& constraints, CreateDescriptionCallback done) override;
    void setLocalDescription(const SessionDescription& description, SetDescriptionCallback done) override;
    void setRemoteDescription(const SessionDescription& description, SetDescriptionCallback done) override;
    std::optional<SessionDescription> localDescription() const override;
    std::optional<SessionDescription> remoteDescription() const override;
    bool addIceCandidate(const IceCandidate& candidate) override;
    bool addStream(const std::shared_ptr<MediaStream>& stream) override;
    void removeStream(const std::shared_ptr<MediaStream>& stream) override;
    IceConnectionState iceConnectionState() const override;
    SignalingState signalingState() const override;
    bool getStats(StatsCallback done, const std::shared_ptr<MediaStreamTrack>& track, StatsOutputLevel level) override;
    void close() override;
    // A channel of a kind exists once a description with its section was set.
    bool setMaxSendBandwidth(bool video, int64_t bps) override;
    bool configurePC(const std::map<std::string, std::string>& pairs) override;
    bool getIncomingCSRCs(AudioLevels* levels, int32_t* level, int32_t* outgoingLevel) override;

    // Script control.
    // What `getIncomingCSRCs` answers from now on.
    void setIncomingAudio(AudioLevels sources, int32_t level, int32_t outgoingLevel);
    // The send maximum in force (set, or replaced by a remote description's "b=AS:").
    std::optional<int64_t> maxSendBandwidth(bool video) const;
    // Turns of the audio-level notices run so far.
    uint64_t audioLevelTurns() const;
    void setIceScript(std::vector<IceConnectionState> states);
    // Moves the ICE state now (queued like every observer call).
    void playIceState(IceConnectionState state);
    // Holds back the end of gathering; `completeGathering` reports it (once gathering began).
    void setHoldGathering(bool hold);
    void completeGathering();
    void setStatsScript(std::vector<std::vector<LegacyStatsReport>> passes);
    // Holds back the answers of `getStats`; `releaseStats` sends the held ones.
    void setHoldStats(bool hold);
    void releaseStats();
    // Pairs two connections as a loopback.
    static void pair(const std::shared_ptr<ScriptedPeerConnection>& a, const std::shared_ptr<ScriptedPeerConnection>& b);

    // What the connection was given and has seen (tests).
    const RtcConfiguration& configuration() const { return configuration_; }
    const MediaConstraints& constraints() const { return constraints_; }
    std::vector<IceCandidate> remoteCandidates() const;
    std::vector<std::shared_ptr<MediaStream>> localStreams() const;
    std::vector<std::shared_ptr<MediaStream>> remoteStreams() const;
    size_t statsCalls() const;
    bool isClosed() const;

private:
    class LoopbackSink;
    struct Pending;
    void post(std::function<void(const std::shared_ptr<PeerConnectionObserver>&)> call);
    void setIceStateLocked(IceConnectionState state);
    void maybeStartIceLocked();
    // The checks both set operations make under the lock: a closed connection, text that is no
    // SDP, a description the signalling state does not take. A refusal unlocks, completes `once`
    // with its reason and gives nothing; otherwise the state the description leads to.
    std::optional<SignalingState> acceptDescriptionLocked(std::unique_lock<std::mutex>& lock,
                                                          const SessionDescription& description, bool local,
                                                          OnceCallback<std::string>& once);
    void applyRemoteStreamsLocked(const std::string& sdp,
                                  std::vector<std::shared_ptr<MediaStream>>& added,
                                  std::vector<std::shared_ptr<MediaStream>>& removed);
    void deliverRemoteVideo(const VideoFrame& frame);
    bool hasChannelLocked(const char* kind) const;
    void deliverLocalVideo(const VideoFrame& frame);
    std::string describeLocked(const std::string& type, const MediaConstraints& constraints) const;
    void registerPending(const std::shared_ptr<OnceCallback<std::string>>& set);
    void registerPending(const std::shared_ptr<OnceCallback<std::optional<SessionDescription>, std::string>>& create);

    platform::DispatchQueuePtr queue_;
    RtcConfiguration configuration_;
    MediaConstraints constraints_;
    std::weak_ptr<PeerConnectionObserver> observer_;

    mutable std::mutex mutex_;
    bool closed_ = false;
    std::optional<SessionDescription> local_;
    std::optional<SessionDescription> remote_;
    SignalingState signaling_ = SignalingState::Stable;
    IceConnectionState ice_ = IceConnectionState::New;
    bool iceStarted_ = false;
    bool holdGathering_ = false;
    bool gatheringHeld_ = false;
    std::vector<IceConnectionState> iceScript_{IceConnectionState::Checking, IceConnectionState::Connected};
    std::vector<std::vector<LegacyStatsReport>> statsScript_;
    size_t statsIndex_ = 0;
    size_t statsCalls_ = 0;
    bool holdStats_ = false;
    std::vector<std::function<void()>> heldStats_;
    std::vector<std::shared_ptr<MediaStream>> localStreams_;
    std::vector<std::shared_ptr<MediaStream>> remoteStreams_;
    std::vector<std::shared_ptr<VideoSource>> remoteVideoSources_;
    std::vector<IceCandidate> remoteCandidates_;
    std::shared_ptr<VideoRenderer> loopbackSink_;
    std::weak_ptr<ScriptedPeerConnection> peer_;
    uint64_t sessionId_;
    uint32_t ssrcBase_;
    uint32_t sdpVersion_ = 1;
    std::vector<std::shared_ptr<OnceCallback<std::string>>> pendingSets_;
    std::vector<std::shared_ptr<OnceCallback<std::optional<SessionDescription>, std::string>>> pendingCreates_;
    SendBandwidthLimits bandwidth_;
    std::once_flag notifierOnce_;
    std::unique_ptr<AudioLevelNotifier> levelNotifier_;
    std::shared_ptr<platform::DispatchTimer> levelTimer_;
    AudioLevels incomingSources_;
    int32_t incomingLevel_ = 0;
    int32_t outgoingLevel_ = -1;
};

// Three passes of legacy reports as an engine gives them a second apart on a direct connection
// with audio and video both ways (the statistics tests' input).
std::vector<std::vector<LegacyStatsReport>> cannedLegacyStatsPasses();

}  // namespace quorvel::engine::scripted
