#pragma once
// The quality checker of a call's media statistics, and text helpers of the call core.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "protocol/jid.h"

namespace quorvel {

inline constexpr const char* STA_RTT = "conn-rtt";
inline constexpr const char* STA_LOCAL_VIDEO_LOST = "local-video-lost";
inline constexpr const char* STA_LOCAL_AUDIO_LOST = "local-audio-lost";
inline constexpr const char* STA_REMOTE_VIDEO_LOST = "remote-video-lost";
inline constexpr const char* STA_REMOTE_SAUDIO_LOST = "remote-audio-lost";

// Decides when a call's quality has been poor long enough to report. Not locked: its owner
// serialises the calls.
class QVCallQualityChecker {
public:
    struct Watch {
        std::string key;
        int32_t threshold = 0;
        int64_t holdTime = 0;
        int64_t since = 0;
        int32_t lastValue = 0;
    };

    // A checker as a call session makes it: loss watches off, reset at time 0, the round-trip
    // watch holding longer before its first report.
    QVCallQualityChecker();

    // Resets every watch to the table values; the round-trip watch counts from `now`.
    void cleanStati(int64_t now);
    // The key of the watch that reports, or nothing.
    std::optional<std::string> update(int64_t now, int32_t rtt, int32_t localVideoLost, int32_t localAudioLost,
                                      int32_t remoteVideoLost, int32_t remoteAudioLost);

    const Watch& watch(size_t index) const { return mWatches[index]; }

    bool checkLocalVideoLost = false;
    bool checkLocalAudioLost = false;
    bool checkRemoteVideoLost = false;
    bool checkRemoteAudioLost = false;

private:
    Watch mWatches[5];
    int64_t mLastReport = 0;
};

class QVCallUtils {
public:
    // Splits an address text into "appkey", "username", "domain" and "resource"; empty text
    // gives an empty map.
    static std::map<std::string, std::string> seperateStringJid(const std::string& text);
    // The address of `text`; a user name takes the given defaults for its missing parts.
    static protocol::JID jidFromString(const std::string& text, const std::string& appKey, const std::string& domain,
                                       const std::string& resource);
    // "mobile", "wifi", "cable" or "none".
    static std::string getNetworkTypeDescription(int networkType);
    // The part of a media configuration from a peer's record that this side applies: the boolean
    // members named in qvcall::kPeerConfigurationKeys, as compact JSON; empty when none is left
    // (or the text is no JSON object).
    static std::string peerConfiguration(const std::string& json);
};

}  // namespace quorvel
