/*
 * Turns periodic round-trip and loss samples into an occasional notice name for the caller. An
 * update walks the items in table order, keeps in start when a bad run began, and returns at the
 * first item whose hold has run out. All timing rests on the caller's now.
 */
#include "media/signal/xrtcquality.h"

#include "media/signal/xsignalconstants.h"
#include "media/signal/xsignallog.h"

namespace quorvel::xsig {

namespace {

constexpr XRtcQualityChecker::Item kTable[5] = {
    {"conn-rtt", RTC_QUALITY_RTT_THRESHOLD_MS, RTC_QUALITY_HOLD_MS, 0, 0},
    {"local-video-lost", RTC_QUALITY_VIDEO_LOSS_THRESHOLD, RTC_QUALITY_HOLD_MS, 0, 0},
    {"local-audio-lost", RTC_QUALITY_AUDIO_LOSS_THRESHOLD, RTC_QUALITY_HOLD_MS, 0, 0},
    {"remote-video-lost", RTC_QUALITY_VIDEO_LOSS_THRESHOLD, RTC_QUALITY_HOLD_MS, 0, 0},
    {"remote-audio-lost", RTC_QUALITY_AUDIO_LOSS_THRESHOLD, RTC_QUALITY_HOLD_MS, 0, 0},
};

}  // namespace

XRtcQualityChecker::XRtcQualityChecker(int64_t now) {
    cleanStati(now);
    // Has to follow cleanStati, which copies the table's hold over this field; the value therefore
    // lasts until the first notice resets the items.
    mItems[0].hold = RTC_QUALITY_RTT_HOLD_MS;
}

void XRtcQualityChecker::cleanStati(int64_t now) {
    for (size_t i = 0; i < mItems.size(); ++i) mItems[i] = kTable[i];
    mItems[0].start = now;
}

const char* XRtcQualityChecker::update(int64_t now, int32_t rtt, int32_t localVideoLost, int32_t localAudioLost,
                                       int32_t remoteVideoLost, int32_t remoteAudioLost) {
    const int32_t values[5] = {rtt, localVideoLost, localAudioLost, remoteVideoLost, remoteAudioLost};
    const bool checked[5] = {true, checkLocalVideo, checkLocalAudio, checkRemoteVideo, checkRemoteAudio};
    for (size_t i = 0; i < mItems.size(); ++i) {
        if (!checked[i]) continue;
        Item& item = mItems[i];
        item.last = values[i];
        if (values[i] < item.threshold) {
            item.start = 0;
            continue;
        }
        // A bad run begins: with a start of 1000 and a hold of 5000, the item is due from 6000.
        if (item.start == 0) {
            item.start = now;
            continue;
        }
        if (now - item.start < item.hold) continue;
        // start is left alone, so an item that stays bad can still be reported once the gap has
        // passed.
        if (now - mLastNotice <= RTC_QUALITY_NOTICE_GAP_MS) return nullptr;
        const char* name = item.name;
        XSIG_LOGI("notice: poor quality, [%s], threshold=%d, value=%d, timeout=%lld", name, item.threshold, values[i],
                  static_cast<long long>(item.hold));
        cleanStati(now);
        mLastNotice = now;
        return name;
    }
    return nullptr;
}

}  // namespace quorvel::xsig
