/*
 * Keeps one connection's send maxima, runs its audio-level notices and answers level queries,
 * reaching the connection through the hooks it was given. A maximum set before audio exists waits
 * in limits_ until audioChannelStarted hands it on, and a remote description's own bandwidth can
 * replace it. The notifier's hooks hold this object weakly, so a turn still queued finds it gone
 * instead of keeping it alive. The free functions at the end fill in statistics.
 */
#include "engine/pc/engineextensions.h"

#include <nice/agent.h>

#include <algorithm>

#include "engine/audio/audiochannel.h"
#include "platform/dispatch.h"

namespace quorvel::engine {

// The constructor is private, out of make_shared's reach, hence the plain new. A shared owner is
// required: configurePC calls weak_from_this.
std::shared_ptr<EngineConnectionExtensions> EngineConnectionExtensions::create(Hooks hooks) {
    return std::shared_ptr<EngineConnectionExtensions>(new EngineConnectionExtensions(std::move(hooks)));
}

EngineConnectionExtensions::~EngineConnectionExtensions() { stop(); }

bool EngineConnectionExtensions::setMaxSendBandwidth(bool video, int64_t bps) {
    // A kind is present only on a connection that is open and has a section for it; without a
    // hasKind hook it counts as absent.
    bool present = !(hooks_.closed && hooks_.closed()) && hooks_.hasKind && hooks_.hasKind(video);
    if (!limits_.set(video, bps, present)) return false;
    if (!video) {
        // The channel gets what limits_ made of the request, not bps itself. A video maximum is
        // only stored here and read back through maxSendBandwidth.
        if (auto channel = hooks_.audioChannel ? hooks_.audioChannel() : nullptr)
            channel->setMaxSendBitrate(limits_.maximum(false));
    }
    return true;
}

void EngineConnectionExtensions::audioChannelStarted(AudioChannel& channel) {
    if (auto max = limits_.maximum(false)) channel.setMaxSendBitrate(max);
}

void EngineConnectionExtensions::remoteDescriptionApplied(const sdp::Description& remote, const std::string& type) {
    ContentAction action = type == "offer"      ? ContentAction::Offer
                           : type == "pranswer" ? ContentAction::PrAnswer
                           : type == "answer"   ? ContentAction::Answer
                                                : ContentAction::Other;
    // A bandwidth of the description's own replaces the maximum set before.
    for (bool video : {false, true}) {
        const sdp::MediaSection* m = remote.section(video ? "video" : "audio");
        // A negative bandwidthAs leaves the maximum alone. The value is in kilobits, so 500
        // becomes 500000; the cast comes first so that the product cannot overflow an int.
        if (m && m->bandwidthAs >= 0) limits_.applyRemoteBandwidth(video, static_cast<int64_t>(m->bandwidthAs) * 1000);
    }
    if (auto channel = hooks_.audioChannel ? hooks_.audioChannel() : nullptr)
        channel->setMaxSendBitrate(limits_.maximum(false));
    std::vector<RemoteAudioStream> streams;
    if (const sdp::MediaSection* audio = remote.section("audio")) {
        for (const auto& s : audio->ssrcs) {
            // "a=ssrc:<n> msid:<stream> <track>", or the older mslabel/label pair.
            std::string stream(s.mslabel);
            std::string track(s.label);
            // An msid wins over the label pair: "s1 t1" gives stream s1 and track t1, while "s1"
            // alone keeps the track from s.label.
            if (!s.msid.empty()) {
                size_t space = s.msid.find(' ');
                stream = s.msid.substr(0, space);
                if (space != std::string::npos) track = s.msid.substr(space + 1);
            }
            // Sources with the same stream and track are gathered in one entry.
            auto known = std::find_if(streams.begin(), streams.end(),
                                      [&](const RemoteAudioStream& r) { return r.groupId == stream && r.id == track; });
            if (known != streams.end()) {
                known->ssrcs.push_back(s.ssrc);
                continue;
            }
            // With 64 streams held, the first source of another one ends the walk, and the sources
            // after it are not looked at.
            if (streams.size() >= kMaxRemoteAudioStreams) break;
            streams.push_back(RemoteAudioStream{stream, track, {s.ssrc}, stream});
        }
    }
    // The list is passed on even when empty, as it is for a description without audio.
    defaultReceive_->setRemoteStreams(streams, action);
}

bool EngineConnectionExtensions::configurePC(const std::map<std::string, std::string>& pairs) {
    std::weak_ptr<EngineConnectionExtensions> weak = weak_from_this();
    // The notifier is built on the first call and kept; later calls only give it new pairs.
    std::call_once(notifierOnce_, [&] {
        AudioLevelNotifier::Hooks hooks;
        // An object that is gone reads as closed.
        hooks.closed = [weak] {
            auto self = weak.lock();
            return !self || (self->hooks_.closed && self->hooks_.closed());
        };
        hooks.query = [weak](AudioLevels* levels, int32_t* level, int32_t* outgoing) {
            auto self = weak.lock();
            return self && self->getIncomingCSRCs(levels, level, outgoing);
        };
        hooks.notify = [weak](const AudioLevels& levels, int32_t level) {
            auto self = weak.lock();
            if (self && self->hooks_.notify) self->hooks_.notify(levels, level);
        };
        hooks.schedule = [weak](int64_t delayMs) {
            auto self = weak.lock();
            if (!self || !self->hooks_.queue) return;
            auto turn = [weak] {
                if (auto s = weak.lock()) s->notifier_->runTurn();
            };
            // A delay of zero or less goes straight to the queue. A later turn is kept in timer_,
            // under the lock because stop may run on another thread.
            if (delayMs <= 0) {
                self->hooks_.queue->async(turn);
                return;
            }
            auto timer = platform::DispatchTimer::once(self->hooks_.queue, delayMs, turn);
            std::lock_guard<std::mutex> lock(self->mutex_);
            self->timer_ = std::move(timer);
        };
        notifier_ = std::make_unique<AudioLevelNotifier>(std::move(hooks));
    });
    return notifier_->configure(pairs);
}

// Returns false, with the outputs untouched, when closed or without a channel. level and
// outgoingLevel may be null; outgoingLevel reads -1 without an audio state.
bool EngineConnectionExtensions::getIncomingCSRCs(AudioLevels* levels, int32_t* level, int32_t* outgoingLevel) {
    if (hooks_.closed && hooks_.closed()) return false;
    auto channel = hooks_.audioChannel ? hooks_.audioChannel() : nullptr;
    if (!channel) return false;
    int32_t incoming = 0;
    channel->incomingSources(levels, &incoming);
    if (level) *level = incoming;
    if (outgoingLevel) *outgoingLevel = hooks_.audio ? hooks_.audio->engine().transmitMixer().level() : -1;
    return true;
}

// The timer is taken out under the lock and cancelled outside it, so cancel never runs with mutex_
// held. A second call, such as the destructor's, finds nothing to cancel.
void EngineConnectionExtensions::stop() {
    std::shared_ptr<platform::DispatchTimer> timer;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        timer = std::move(timer_);
    }
    if (timer) timer->cancel();
}

// notifier_ is null until configurePC has been called.
uint64_t EngineConnectionExtensions::audioLevelTurns() const { return notifier_ ? notifier_->turns() : 0; }

bool EngineConnectionExtensions::audioLevelNoticesRunning() const { return notifier_ && notifier_->running(); }

void addAudioStats(StatsSnapshot& snapshot, const AudioChannel& channel, const std::string& sendTrackId,
                   const std::string& receiveTrackId) {
    // A direction without counters adds no entry to the snapshot.
    if (auto send = channel.sendCounters()) {
        send->trackId = sendTrackId;
        snapshot.send.push_back(*send);
    }
    if (auto receive = channel.receiveCounters()) {
        receive->trackId = receiveTrackId;
        snapshot.receive.push_back(*receive);
    }
}

// A value outside the three cases is reported as Host.
StatsCandidateType statsCandidateType(int niceType) {
    switch (niceType) {
        case NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE: return StatsCandidateType::ServerReflexive;
        case NICE_CANDIDATE_TYPE_PEER_REFLEXIVE: return StatsCandidateType::PeerReflexive;
        case NICE_CANDIDATE_TYPE_RELAYED: return StatsCandidateType::Relay;
        default: return StatsCandidateType::Host;
    }
}

}  // namespace quorvel::engine
