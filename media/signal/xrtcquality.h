#pragma once
// Per-rtc detector of poor connection quality: a round-trip time or a packet-loss rate that
// stays at or above its threshold for a hold time gives one notice; notices are at least
// RTC_QUALITY_NOTICE_GAP_MS apart and each one restarts every hold.

#include <array>
#include <cstdint>

namespace quorvel::xsig {

class XRtcQualityChecker {
public:
    struct Item {
        const char* name;
        int32_t threshold;
        int64_t hold;   // ms
        int64_t start;  // ms, 0 while below the threshold
        int32_t last;
    };

    // Reset with the creation time; the round-trip item first holds RTC_QUALITY_RTT_HOLD_MS.
    explicit XRtcQualityChecker(int64_t now);

    // Every item back to its table values; the round-trip item starts at `now`.
    void cleanStati(int64_t now);
    // The name of the item that is due, or nullptr.
    const char* update(int64_t now, int32_t rtt, int32_t localVideoLost, int32_t localAudioLost,
                       int32_t remoteVideoLost, int32_t remoteAudioLost);

    bool checkLocalVideo = false;
    bool checkLocalAudio = false;
    bool checkRemoteVideo = false;
    bool checkRemoteAudio = false;

    const std::array<Item, 5>& items() const { return mItems; }

private:
    std::array<Item, 5> mItems{};
    int64_t mLastNotice = 0;
};

}  // namespace quorvel::xsig
