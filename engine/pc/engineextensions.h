#pragma once
// The peer-connection extensions of the real engine, beside the connection itself: the send
// maxima per media kind, the audio-level notices on the signalling queue, the contributing
// sources and speech levels of the audio channel, and the statistics snapshot of the audio
// streams and the selected candidate pair.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "engine/api/pcextensions.h"
#include "engine/sdp/sdp.h"
#include "engine/stats/streamcounters.h"

namespace quorvel::platform {
class DispatchQueue;
class DispatchTimer;
}  // namespace quorvel::platform

namespace quorvel::engine {

class AudioChannel;
class AudioState;

// The most audio streams of one remote description taken for their sync labels.
inline constexpr size_t kMaxRemoteAudioStreams = 64;

class EngineConnectionExtensions : public std::enable_shared_from_this<EngineConnectionExtensions> {
public:
    struct Hooks {
        // Where notices run (the connection's signalling queue).
        std::shared_ptr<platform::DispatchQueue> queue;
        std::function<bool()> closed;
        // The connection's audio channel now (null before negotiation or without audio).
        std::function<std::shared_ptr<AudioChannel>()> audioChannel;
        // Whether the negotiated descriptions carry a section of that kind.
        std::function<bool(bool video)> hasKind;
        std::function<void(const AudioLevels& levels, int32_t level)> notify;
        std::shared_ptr<AudioState> audio;
    };
    static std::shared_ptr<EngineConnectionExtensions> create(Hooks hooks);
    ~EngineConnectionExtensions();

    bool setMaxSendBandwidth(bool video, int64_t bps);
    // The video send path holds its rate under this maximum (none: no maximum).
    std::optional<int64_t> maxSendBandwidth(bool video) const { return limits_.maximum(video); }
    bool configurePC(const std::map<std::string, std::string>& pairs);
    bool getIncomingCSRCs(AudioLevels* levels, int32_t* level, int32_t* outgoingLevel);
    // A newly started audio channel takes the audio maximum set before.
    void audioChannelStarted(AudioChannel& channel);
    // The audio streams of a remote description just applied ("offer", "pranswer", "answer")
    // leave their sync label for the default receive stream.
    void remoteDescriptionApplied(const sdp::Description& remote, const std::string& type);
    const std::shared_ptr<DefaultAudioReceive>& defaultAudioReceive() const { return defaultReceive_; }
    // Ends the notices' pending timer (the connection closes).
    void stop();
    uint64_t audioLevelTurns() const;
    bool audioLevelNoticesRunning() const;

private:
    explicit EngineConnectionExtensions(Hooks hooks) : hooks_(std::move(hooks)) {}
    Hooks hooks_;
    SendBandwidthLimits limits_;
    std::shared_ptr<DefaultAudioReceive> defaultReceive_ = std::make_shared<DefaultAudioReceive>();
    std::once_flag notifierOnce_;
    std::unique_ptr<AudioLevelNotifier> notifier_;
    mutable std::mutex mutex_;
    std::shared_ptr<platform::DispatchTimer> timer_;
};

// The audio streams' counters of one channel, with the track ids of the descriptions.
void addAudioStats(StatsSnapshot& snapshot, const AudioChannel& channel, const std::string& sendTrackId,
                   const std::string& receiveTrackId);

// A libnice candidate type (NiceCandidateType value) as the statistics name it.
StatsCandidateType statsCandidateType(int niceType);

}  // namespace quorvel::engine
