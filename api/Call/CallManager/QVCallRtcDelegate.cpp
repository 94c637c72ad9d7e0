/*
 * Stands between one media connection and the core's call listener: each connection event becomes
 * at most one listener call, made directly on the calling thread. Empty descriptions and
 * candidates, and failures to open a camera or microphone, stop here. The connection argument is
 * ignored throughout, because a delegate serves a single call. Without a listener the events have
 * no effect.
 */
#include "api/Call/CallManager/QVCallRtcDelegate.h"

#include "media/rtc/rtcconstants.h"
#include "src/runtime/qverror.h"

namespace qvsdk {

using quorvel::media::QVRtcConnection;

std::shared_ptr<quorvel::QVCallSessionStatistics> QVCallRtcDelegate::convertStatistics(
    const quorvel::media::QVRtcStatistics& s) {
    // A new record for each report, so the listener can keep it without a later report changing
    // it.
    auto record = std::make_shared<quorvel::QVCallSessionStatistics>();
    // 64-bit counters cut to the record's 32-bit fields (the low 32 bits).
    auto cut = [](int64_t value) { return static_cast<int32_t>(value); };
    // Values up to 2147483647 pass unchanged; a larger one loses its high bits, so 4294967301
    // (2^32 + 5) arrives as 5.
    record->setConnectionRtt(cut(s.connectionRtt()));
    record->setLocalAudioRtt(cut(s.localAudioRtt()));
    record->setRemoteWidth(cut(s.remoteWidth()));
    record->setRemoteHeight(cut(s.remoteHeight()));
    record->setLocalEncodedFps(cut(s.localEncodedFps()));
    record->setRemoteFps(cut(s.remoteFps()));
    record->setLocalVideoPacketsLostRate(cut(s.localVideoPacketsLostRate()));
    record->setLocalAudioPacketsLostRate(cut(s.localAudioPacketsLostRate()));
    record->setRemoteVideoPacketsLostRate(cut(s.remoteVideoPacketsLostRate()));
    record->setRemoteAudioPacketsLostRate(cut(s.remoteAudioPacketsLostRate()));
    record->setRemoteVideoBps(cut(s.remoteVideoBps()));
    record->setLocalVideoActualBps(cut(s.localVideoActualBps()));
    record->setRemoteAudioBps(cut(s.remoteAudioBps()));
    // An empty type is not written, which leaves the record's own initial value in place.
    if (!s.connectionType().empty()) record->setConnType(s.connectionType());
    return record;
}

// Update is the one operation this class has no handler for, so it is declined; a new handler for
// it needs a change here too.
bool QVCallRtcDelegate::responds(Op op) const { return op != Op::Update; }

void QVCallRtcDelegate::rtcConnectionDidGetLocalSdp(const std::shared_ptr<QVRtcConnection>&, const std::string& json) {
    // listener_ is const, so this check holds for the whole call without a lock. An empty text
    // gives the peer nothing to work with and is dropped.
    if (listener_ && !json.empty()) listener_->onReceiveLocalSdp(json);
}

void QVCallRtcDelegate::rtcConnectionDidGetLocalCandidate(const std::shared_ptr<QVRtcConnection>&,
                                                          const std::string& json) {
    if (listener_ && !json.empty()) listener_->onReceiveLocalCandidate(json);
}

void QVCallRtcDelegate::rtcConnectionDidLocalCandidateComplete(const std::shared_ptr<QVRtcConnection>&,
                                                               const std::string&) {
    // The text is ignored: the end of the candidates is itself the message, so it is reported even
    // when the text is empty.
    if (listener_) listener_->onReceiveLocalCandidateCompleted();
}

void QVCallRtcDelegate::rtcConnectionDidError(const std::shared_ptr<QVRtcConnection>&,
                                              const quorvel::media::RtcErrorPtr& error) {
    if (!listener_) return;
    // A camera or microphone that could not be opened leaves the call its other media; every other
    // error (ICE or DTLS failed, the remote description refused) leaves it none.
    const int code = error ? error->code : -1;
    if (code == quorvel::media::kRtcErrorCameraOpen || code == quorvel::media::kRtcErrorMicrophoneOpen) return;
    // The core gets CALL_CONNECTION_ERROR whatever the media code was; only the description tells
    // the causes apart. A null error has the code -1 and the text "media failed".
    listener_->onReceiveError(std::make_shared<quorvel::QVError>(
        quorvel::QVError::CALL_CONNECTION_ERROR, error ? error->localizedDescription : std::string("media failed")));
}

void QVCallRtcDelegate::rtcConnectionDidGetStats(const std::shared_ptr<QVRtcConnection>&,
                                                 const quorvel::media::QVRtcStatistics& stats) {
    if (listener_) listener_->onReceiveCallStatistics(convertStatistics(stats));
}

void QVCallRtcDelegate::rtcConnectionDidSetup(const std::shared_ptr<QVRtcConnection>&, const std::string& text) {
    if (listener_) listener_->onReceiveSetup(text);
}

void QVCallRtcDelegate::rtcConnectionDidClose(const std::shared_ptr<QVRtcConnection>&, const std::string& text) {
    if (listener_) listener_->onReceiveClose(text);
}

void QVCallRtcDelegate::rtcConnectionDidReconnect(const std::shared_ptr<QVRtcConnection>&, const std::string&) {
    // The core is told only that the network is back; the connection's text goes no further. The
    // disconnect handler below does the same.
    if (listener_) listener_->onReceiveNetworkConnected();
}

void QVCallRtcDelegate::rtcConnectionDidDisconnect(const std::shared_ptr<QVRtcConnection>&, const std::string&) {
    if (listener_) listener_->onReceiveNetworkDisconnected();
}

}  // namespace qvsdk
