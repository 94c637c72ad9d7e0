/*
 * Polls audio levels and reports changes, caps the send bitrate for audio and video, tracks
 * recently heard contributing sources, and picks the label for audio whose SSRC is unknown. The
 * poll keeps itself going: configure() schedules the first turn, and each turn schedules the next
 * until the interval turns negative or the owner is closed. Every class guards its state with its
 * own mutex, and the notifier calls its hooks with that mutex released. Contributing sources have
 * no timer: the caller passes the time in, and old entries go when a packet arrives or levels are
 * collected.
 */
#include "engine/api/pcextensions.h"

#include <algorithm>
#include <climits>
#include <cstdlib>

#include "engine/base/rtclog.h"

namespace quorvel::engine {

// A change means another overall level or another set of sources; a source's own level does not
// count. With equal overall levels, {7: 30} to {7: 50} is no change, {7: 30} to {8: 30} is one.
bool audioLevelsChanged(const AudioLevels& before, int32_t beforeLevel, const AudioLevels& now, int32_t nowLevel) {
    if (beforeLevel != nowLevel || before.size() != now.size()) return true;
    for (const auto& [csrc, level] : now) {
        (void)level;
        // Since the sizes are equal, finding every new key in the old map proves the key sets
        // equal; no check the other way is needed.
        if (before.find(csrc) == before.end()) return true;
    }
    return false;
}

bool AudioLevelNotifier::configure(const std::map<std::string, std::string>& pairs) {
    bool post = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& [key, value] : pairs) {
            if (key != "audioLevelNoticeInterval") continue;
            // The leading decimal integer, as atoi reads it (0 for none), held to 32 bits.
            long long v = std::strtoll(value.c_str(), nullptr, 10);
            // Without the clamp the cast below would wrap: "5000000000" would become 705032704
            // instead of 2147483647.
            v = std::clamp<long long>(v, INT32_MIN, INT32_MAX);
            // scheduled_ allows one chain of turns at a time. While one runs, a new interval is
            // only stored and takes effect when the next turn is scheduled; a negative one makes a
            // turn end the chain.
            if (v >= 0 && !scheduled_) {
                scheduled_ = true;
                post = true;
            }
            interval_ = v == 0 ? kDefaultAudioLevelNoticeMs : static_cast<int32_t>(v);
        }
    }
    // Called after the lock is released, because a hook that ran the turn at once would lock the
    // same mutex again and deadlock.
    if (post) hooks_.schedule(0);
    return true;
}

void AudioLevelNotifier::runTurn() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++turns_;
        if (interval_ < 0) {
            scheduled_ = false;
            return;
        }
    }
    if (hooks_.closed && hooks_.closed()) {
        std::lock_guard<std::mutex> lock(mutex_);
        // The negative interval records the stop, and clearing scheduled_ lets a later configure()
        // start a new chain.
        interval_ = -1;
        scheduled_ = false;
        return;
    }
    AudioLevels levels;
    int32_t level = 0;
    int32_t outgoing = -1;
    // A failed query leaves the last reported levels alone and skips the notice, but the next turn
    // is still scheduled.
    if (hooks_.query && hooks_.query(&levels, &level, &outgoing)) {
        bool changed;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // haveLast_ makes the first successful query count as a change, even with no sources
            // and level 0.
            changed = !haveLast_ || audioLevelsChanged(last_, lastLevel_, levels, level);
            if (changed) {
                haveLast_ = true;
                last_ = levels;
                lastLevel_ = level;
            }
        }
        if (changed && hooks_.notify) hooks_.notify(levels, level);
    }
    int64_t next;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Read again because configure() may have run during the hooks. Testing and clearing
        // scheduled_ under one lock means a concurrent configure() either sees the chain still
        // running or starts a new one.
        if (interval_ < 1) {
            scheduled_ = false;
            return;
        }
        next = interval_;
    }
    hooks_.schedule(next);
}

int32_t AudioLevelNotifier::interval() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return interval_;
}

// Stays true after a negative interval is configured, until a turn notices it.
bool AudioLevelNotifier::running() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return scheduled_;
}

uint64_t AudioLevelNotifier::turns() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return turns_;
}

bool SendBandwidthLimits::set(bool video, int64_t bps, bool kindPresent) {
    LogMessage::logf(LogSeverity::Error, "SetMaxSendBandwidth: type=%d, bps=%lld", video ? 1 : 0,
                     static_cast<long long>(bps));
    if (!kindPresent) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    std::optional<int64_t>& slot = video ? video_ : audio_;
    if (bps > 0) {
        slot = bps;
    } else {
        slot.reset();
    }
    return true;
}

// Writes the same slot as set(), so the later call wins: 500000 set locally, then 300000 from the
// remote side, leaves 300000. No value changes nothing, while zero or less removes the limit,
// whoever set it.
void SendBandwidthLimits::applyRemoteBandwidth(bool video, std::optional<int64_t> bps) {
    if (!bps) return;
    std::lock_guard<std::mutex> lock(mutex_);
    std::optional<int64_t>& slot = video ? video_ : audio_;
    if (*bps > 0) {
        slot = *bps;
    } else {
        slot.reset();
    }
}

std::optional<int64_t> SendBandwidthLimits::maximum(bool video) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return video ? video_ : audio_;
}

// With a maximum of 500000, an estimate of 800000 gives 500000 and one of 300000 stays 300000;
// without a maximum the estimate passes through.
int64_t SendBandwidthLimits::limit(bool video, int64_t estimateBps) const {
    std::optional<int64_t> max = maximum(video);
    return max ? std::min(*max, estimateBps) : estimateBps;
}

void ContributingSources::onPacket(const uint32_t* csrcs, size_t count, int64_t nowMs, const int32_t* levels) {
    count = std::min<size_t>(count, 15);
    std::lock_guard<std::mutex> lock(mutex_);
    // Expiring first frees room, so a live source is not evicted while a timed-out one still holds
    // a place.
    expireLocked(nowMs);
    for (size_t i = 0; i < count; ++i) {
        auto it = sources_.find(csrcs[i]);
        if (it == sources_.end()) {
            if (sources_.size() >= kMaxContributingSources) {
                auto oldest = std::min_element(sources_.begin(), sources_.end(), [](const auto& a, const auto& b) {
                    return a.second.lastMs < b.second.lastMs;
                });
                sources_.erase(oldest);
            }
            // The level is -1 until a packet brings one; later packets without levels keep the
            // last known value.
            it = sources_.emplace(csrcs[i], Entry{-1, nowMs}).first;
        }
        it->second.lastMs = nowMs;
        if (levels) it->second.level = levels[i];
    }
}

// The caller must hold mutex_. An entry exactly as old as the timeout stays; one millisecond more
// removes it.
void ContributingSources::expireLocked(int64_t nowMs) {
    for (auto it = sources_.begin(); it != sources_.end();) {
        if (nowMs - it->second.lastMs > kContributingSourceTimeoutMs) {
            it = sources_.erase(it);
        } else {
            ++it;
        }
    }
}

void ContributingSources::addTo(AudioLevels* levels, int64_t nowMs) {
    std::lock_guard<std::mutex> lock(mutex_);
    expireLocked(nowMs);
    if (!levels) return;
    // emplace does not overwrite, so a level the caller already has for the same source wins.
    for (const auto& [csrc, e] : sources_) levels->emplace(csrc, e.level);
}

size_t ContributingSources::size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sources_.size();
}

bool DefaultAudioReceive::setRemoteStreams(const std::vector<RemoteAudioStream>& streams, ContentAction action) {
    if (action == ContentAction::Other) {
        LogMessage::log(LogSeverity::Error, "Failed to set remote audio description streams.");
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // A stream without SSRCs compares as 0, so in a full description two such streams count as the
    // same.
    auto firstSsrc = [](const RemoteAudioStream& s) { return s.ssrcs.empty() ? 0u : s.ssrcs.front(); };
    for (const auto& s : streams) {
        bool known;
        if (action == ContentAction::Update) {
            if (s.ssrcs.empty()) continue;
            known = std::any_of(known_.begin(), known_.end(), [&](const RemoteAudioStream& k) {
                return k.groupId == s.groupId && k.id == s.id;
            });
        } else {
            known = std::any_of(known_.begin(), known_.end(),
                                [&](const RemoteAudioStream& k) { return firstSsrc(k) == firstSsrc(s); });
        }
        // Every stream is compared with the list from before this call, so when several are new,
        // the last one's label stays.
        if (!known) label_ = s.syncLabel;
    }
    if (action == ContentAction::Update) {
        // A second pass, so that additions cannot affect the label choice above. It checks the
        // growing list, so a stream repeated in one update is added once.
        for (const auto& s : streams) {
            bool known = std::any_of(known_.begin(), known_.end(), [&](const RemoteAudioStream& k) {
                return k.groupId == s.groupId && k.id == s.id;
            });
            if (!known) known_.push_back(s);
        }
    } else {
        known_ = streams;
    }
    return true;
}

std::optional<std::string> DefaultAudioReceive::onUnknownSsrc(uint32_t ssrc) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only the first unknown SSRC gets the label; any later call, even with the same SSRC, returns
    // nothing once a default is set.
    if (default_) return std::nullopt;
    default_ = ssrc;
    return label_;
}

std::optional<uint32_t> DefaultAudioReceive::defaultSsrc() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return default_;
}

std::string DefaultAudioReceive::syncLabel() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return label_;
}

}  // namespace quorvel::engine
