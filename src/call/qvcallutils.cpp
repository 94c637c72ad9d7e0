/*
 * Supplies call helpers: a quality checker that names a measure once it has stayed bad for long
 * enough, conversion of text to JIDs, and a filter for peer configuration JSON. The checker
 * carries its watches and last report time from one update to the next, while the QVCallUtils
 * functions keep nothing between calls.
 */
#include "src/call/qvcallutils.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <utility>

#include "src/call/qvcallconstants.h"
#include "src/core/qvsettings.h"
#include "src/runtime/qvjsonreader.h"

namespace quorvel {

QVCallQualityChecker::QVCallQualityChecker() {
    cleanStati(0);
    // Must follow cleanStati, which gives every watch the ordinary hold time. The special RTT
    // value therefore lasts only until the first report resets the watches.
    mWatches[0].holdTime = qvcall::kFirstRttHoldTimeMs;
}

void QVCallQualityChecker::cleanStati(int64_t now) {
    static const struct {
        const char* key;
        int32_t threshold;
    } kTable[5] = {
        {STA_RTT, qvcall::kRttThreshold},
        {STA_LOCAL_VIDEO_LOST, qvcall::kVideoLostThreshold},
        {STA_LOCAL_AUDIO_LOST, qvcall::kAudioLostThreshold},
        {STA_REMOTE_VIDEO_LOST, qvcall::kVideoLostThreshold},
        {STA_REMOTE_SAUDIO_LOST, qvcall::kAudioLostThreshold},
    };
    for (size_t i = 0; i < 5; ++i) {
        mWatches[i].key = kTable[i].key;
        mWatches[i].threshold = kTable[i].threshold;
        mWatches[i].holdTime = qvcall::kWatchHoldTimeMs;
        mWatches[i].lastValue = 0;
        // Zero means that no bad run is being timed. RTT starts timing from the reset itself:
        // after a reset at 50000, a high RTT at 52000 already counts as 2000 ms, while a loss
        // first seen then counts from 52000.
        mWatches[i].since = i == 0 ? now : 0;
    }
}

std::optional<std::string> QVCallQualityChecker::update(int64_t now, int32_t rtt, int32_t localVideoLost,
                                                        int32_t localAudioLost, int32_t remoteVideoLost,
                                                        int32_t remoteAudioLost) {
    const int32_t values[5] = {rtt, localVideoLost, localAudioLost, remoteVideoLost, remoteAudioLost};
    const bool enabled[5] = {true, checkLocalVideoLost, checkLocalAudioLost, checkRemoteVideoLost,
                             checkRemoteAudioLost};
    // Table order is priority: the first measure that is due ends the pass, so RTT goes before the
    // losses.
    for (size_t i = 0; i < 5; ++i) {
        if (!enabled[i]) continue;
        Watch& w = mWatches[i];
        w.lastValue = values[i];
        // A value equal to the threshold counts as bad, and a single lower sample discards the
        // run.
        if (values[i] < w.threshold) {
            w.since = 0;
            continue;
        }
        if (w.since == 0) {
            w.since = now;
            continue;
        }
        if (now - w.since >= w.holdTime) {
            // The start time is kept here, so a measure that stays bad can be reported by the
            // first update after the interval has passed.
            if (now - mLastReport < qvcall::kQualityReportIntervalMs) return std::nullopt;
            std::string key = w.key;
            cleanStati(now);
            mLastReport = now;
            return key;
        }
    }
    return std::nullopt;
}

std::map<std::string, std::string> QVCallUtils::seperateStringJid(const std::string& text) {
    std::map<std::string, std::string> parts;
    if (text.empty()) return parts;
    // Indexing creates the entry, so non-empty text always yields all four keys, with empty
    // strings for absent parts.
    parts["appkey"];
    parts["username"];
    parts["domain"];
    parts["resource"];
    // A '#' marks the full form, peeled from the left: "org#app_bob_1@host/phone" gives appkey
    // "org#app", username "bob_1", domain "host" and resource "phone". Cutting at the first '_'
    // keeps later ones in the username.
    if (text.find('#') != std::string::npos) {
        std::string rest = text;
        size_t at = rest.find('_');
        if (at != std::string::npos) {
            parts["appkey"] = rest.substr(0, at);
            rest = rest.substr(at + 1);
        }
        at = rest.find('@');
        if (at != std::string::npos) {
            parts["username"] = rest.substr(0, at);
            rest = rest.substr(at + 1);
        }
        at = rest.find('/');
        if (at != std::string::npos) {
            parts["domain"] = rest.substr(0, at);
            parts["resource"] = rest.substr(at + 1);
        } else if (!rest.empty()) {
            parts["domain"] = rest;
        }
        return parts;
    }
    const std::string domain = DEFAULT_CHATDOMAIN;
    if (text == domain || text == "@" + domain) {
        parts["domain"] = text;
    } else {
        parts["username"] = text;
    }
    return parts;
}

protocol::JID QVCallUtils::jidFromString(const std::string& text, const std::string& appKey,
                                         const std::string& domain, const std::string& resource) {
    auto parts = seperateStringJid(text);
    std::string user = parts["username"];
    std::string key = parts["appkey"];
    std::string dom = parts["domain"];
    std::string res = parts["resource"];
    // Defaults complete a user only. Text naming just a domain keeps its other parts empty, and so
    // does empty text.
    if (!user.empty()) {
        if (key.empty()) key = appKey;
        if (dom.empty()) dom = domain;
        if (res.empty()) res = resource;
    }
    return protocol::JID(user, key, dom, res);
}

std::string QVCallUtils::getNetworkTypeDescription(int networkType) {
    switch (networkType) {
        case 3:
            return "mobile";
        case 2:
            return "wifi";
        case 1:
            return "cable";
        default:
            return "none";
    }
}

std::string QVCallUtils::peerConfiguration(const std::string& json) {
    if (json.empty()) return std::string();
    rapidjson::Document document;
    if (!json::parseDocument(document, json) || !document.IsObject()) return std::string();
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    size_t kept = 0;
    writer.StartObject();
    // Walking the permitted keys rather than the input drops unknown members and fixes the output
    // order.
    for (const char* key : qvcall::kPeerConfigurationKeys) {
        auto member = std::as_const(document).FindMember(key);
        // Values are not converted: 1 or "true" is skipped just like a missing key.
        if (member == std::as_const(document).MemberEnd() || !member->value.IsBool()) continue;
        writer.Key(key);
        writer.Bool(member->value.GetBool());
        ++kept;
    }
    writer.EndObject();
    // With nothing kept the result is an empty string, not "{}", the same as for unparsable input.
    return kept == 0 ? std::string() : std::string(buffer.GetString(), buffer.GetSize());
}

}  // namespace quorvel
