#pragma once
// The parts of the peer-connection extensions that every engine shares: the audio-level notices,
// the send bandwidth maxima, the table of contributing sources heard, and the default audio
// receive stream that takes the sync label of the remote description.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/api/peerconnection.h"

namespace quorvel::engine {

// The notice interval that "audioLevelNoticeInterval" = "0" stands for.
inline constexpr int32_t kDefaultAudioLevelNoticeMs = 300;
// A contributing source leaves the table when no packet named it for this long.
inline constexpr int64_t kContributingSourceTimeoutMs = 1000;
// The most sources the table keeps (a packet names at most 15); the one heard longest ago leaves
// first.
inline constexpr size_t kMaxContributingSources = 64;

// The audio-level notices of one connection. `configure` comes from the caller's thread; each
// turn runs where `schedule` puts it (the engine's thread) and calls `notify` outside the lock.
//
// One chain of turns runs at a time: a turn is scheduled only when none is pending, so stopping
// and restarting before the pending turn ran continues that chain instead of starting a second.
class AudioLevelNotifier {
public:
    struct Hooks {
        // True once the connection is closed (notices end).
        std::function<bool()> closed;
        // The engine's `getIncomingCSRCs`; false without an audio channel.
        std::function<bool(AudioLevels* levels, int32_t* level, int32_t* outgoingLevel)> query;
        std::function<void(const AudioLevels& levels, int32_t level)> notify;
        // Runs `runTurn` after `delayMs` (0: at once, but never on the caller's stack).
        std::function<void(int64_t delayMs)> schedule;
    };
    explicit AudioLevelNotifier(Hooks hooks) : hooks_(std::move(hooks)) {}

    // Applies "audioLevelNoticeInterval" (the value's leading decimal integer); true.
    bool configure(const std::map<std::string, std::string>& pairs);
    // One turn: end the chain when stopped or closed, otherwise notify on a change of the source
    // set or the incoming level, and schedule the next turn.
    void runTurn();
    int32_t interval() const;
    bool running() const;
    uint64_t turns() const;

private:
    Hooks hooks_;
    mutable std::mutex mutex_;
    int32_t interval_ = 0;
    bool scheduled_ = false;
    uint64_t turns_ = 0;
    bool haveLast_ = false;
    AudioLevels last_;
    int32_t lastLevel_ = 0;
};

// True when the source set or the level differs (the levels of the sources do not count).
bool audioLevelsChanged(const AudioLevels& before, int32_t beforeLevel, const AudioLevels& now, int32_t nowLevel);

// The maximum send bitrate per media kind set through `setMaxSendBandwidth`, until a remote
// description brings its own.
class SendBandwidthLimits {
public:
    // Stores the maximum (bps ≤ 0: none); false and no change when `kindPresent` is false.
    bool set(bool video, int64_t bps, bool kindPresent);
    // The bandwidth of a newly applied remote description for that kind replaces the maximum
    // (none in the description: the maximum set stays).
    void applyRemoteBandwidth(bool video, std::optional<int64_t> bps);
    std::optional<int64_t> maximum(bool video) const;
    // What the encoder may send: the estimate, held under the maximum.
    int64_t limit(bool video, int64_t estimateBps) const;

private:
    mutable std::mutex mutex_;
    std::optional<int64_t> video_;
    std::optional<int64_t> audio_;
};

// The contributing sources named by the received RTP packets of one audio receive stream.
class ContributingSources {
public:
    // The CSRC list of one packet heard at `nowMs`; `levels` (same length) when the packet carries
    // them, else the sources keep their level (-1 for new ones). At most 15 are taken.
    void onPacket(const uint32_t* csrcs, size_t count, int64_t nowMs, const int32_t* levels = nullptr);
    // Adds the sources heard within the time-out to `levels`, keeping entries already there.
    void addTo(AudioLevels* levels, int64_t nowMs);
    size_t size() const;

private:
    struct Entry {
        int32_t level;
        int64_t lastMs;
    };
    void expireLocked(int64_t nowMs);
    mutable std::mutex mutex_;
    std::map<uint32_t, Entry> sources_;
};

// How a remote description is applied.
enum class ContentAction : uint8_t { Offer, PrAnswer, Answer, Update, Other };

struct RemoteAudioStream {
    std::string groupId;  // the media stream (sync) label the stream belongs to
    std::string id;       // the track id
    std::vector<uint32_t> ssrcs;
    std::string syncLabel;
};

// Remote audio is not received per described stream: the description's streams only leave their
// sync label, and the first RTP packet of an SSRC no stream has makes the one default receive
// stream, which carries that label (so audio mixed by a server under one SSRC stays in sync with
// the video of its media stream).
class DefaultAudioReceive {
public:
    // The audio streams of a remote description; false for an action other than offer,
    // provisional answer, answer or update ("Failed to set remote audio description streams.").
    bool setRemoteStreams(const std::vector<RemoteAudioStream>& streams, ContentAction action);
    // A packet of `ssrc` that no receive stream takes: the first one makes the default stream and
    // gives its sync label; nothing once the default stream exists.
    std::optional<std::string> onUnknownSsrc(uint32_t ssrc);
    std::optional<uint32_t> defaultSsrc() const;
    std::string syncLabel() const;

private:
    mutable std::mutex mutex_;
    std::vector<RemoteAudioStream> known_;
    std::string label_;
    std::optional<uint32_t> default_;
};

}  // namespace quorvel::engine
