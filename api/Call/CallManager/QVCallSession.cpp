/*
 * Presents one call of the core to the application and keeps the table that carries its video
 * views through a notification. The getters ask the core call at each read and fall back to a
 * fixed value when there is no call. Stream controls go through update, which turns the core's
 * error into a public one. A view that is set is stored, entered in the process-wide table under a
 * number, posted with that number and taken out after the post, so a receiver has to look it up
 * while the post runs.
 */
#include "api/Call/CallManager/QVCallSession.h"

#include <map>
#include <mutex>

#include "api/Call/CallManager/QVCallManager.h"
#include "api/Call/CallManager/QVCallOptions.h"
#include "api/Call/CallManager/QVCallViewNotice.h"
#include "api/Helper/QVErrorSeam.h"
#include "api/QVClient.h"
#include "platform/notificationcenter.h"
#include "src/call/qvcallsession.h"
#include "src/runtime/qverror.h"

namespace qvsdk {
namespace {
// One mutex covers the counter and the map. Numbers start at 1, so 0 does not name an entry.
struct CallViewTable {
    std::mutex mutex;
    uint64_t next = 1;
    std::map<uint64_t, QVCallPostedView> views;
};
CallViewTable& callViewTable() {
    static CallViewTable* table = new CallViewTable();  // outlives every static destructor
    return *table;
}
}  // namespace

// The number is taken and the entry added under one lock. Released numbers are not handed out
// again, so a late lookup finds nothing rather than the view of another post.
uint64_t holdViewForNotice(QVCallPostedView view) {
    auto& t = callViewTable();
    std::lock_guard<std::mutex> lock(t.mutex);
    const uint64_t number = t.next++;
    t.views.emplace(number, std::move(view));
    return number;
}

void releaseViewOfNotice(uint64_t number) {
    auto& t = callViewTable();
    std::lock_guard<std::mutex> lock(t.mutex);
    t.views.erase(number);
}

// Returns a copy of the entry: its shared pointers keep the view alive for the receiver even after
// the posting session releases the number.
std::optional<QVCallPostedView> viewOfNotice(uint64_t number) {
    auto& t = callViewTable();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.views.find(number);
    if (it == t.views.end()) return std::nullopt;
    return it->second;
}

}  // namespace qvsdk

namespace {
constexpr int kCallSessionNotSupported = 1;
const char* const kCallSessionNotSupportedText = "not supported";

std::shared_ptr<QVError> callSessionNotSupported() {
    return QVError::errorWithDescription(kCallSessionNotSupportedText, kCallSessionNotSupported);
}
}  // namespace

QVCallSession::QVCallSession(std::shared_ptr<quorvel::QVCallSession> coreCall) : _coreCall(std::move(coreCall)) {}

std::shared_ptr<QVCallSession> QVCallSession::initWithCoreCall(std::shared_ptr<quorvel::QVCallSession> coreCall) {
    if (!coreCall) return nullptr;
    return std::make_shared<QVCallSession>(std::move(coreCall));
}

std::string QVCallSession::callId() const { return _coreCall ? _coreCall->getCallId() : std::string(); }
std::string QVCallSession::localName() const { return _coreCall ? _coreCall->getLocalName() : std::string(); }
std::string QVCallSession::remoteName() const { return _coreCall ? _coreCall->getRemoteName() : std::string(); }
int QVCallSession::type() const { return _coreCall ? static_cast<int>(_coreCall->getType()) : 0; }
bool QVCallSession::isCaller() const { return _coreCall && _coreCall->getIsCaller(); }
int QVCallSession::status() const { return _coreCall ? _coreCall->getStatus() : 0; }
std::string QVCallSession::ext() const { return _coreCall ? _coreCall->getExt() : std::string(); }

// Remembers what it reads: a report with "relay" stores 2, "direct" 1 and other text 0, while a
// missing call or missing statistics leave the stored value alone.
int QVCallSession::connectType() {
    if (_coreCall) {
        if (auto stats = _coreCall->getStatistics()) {
            const std::string type = stats->getConnType();
            _connectType = type == "relay" ? 2 : type == "direct" ? 1 : 0;
        }
    }
    return _connectType;
}

// Common path of the single-value getters: fetches the latest statistics, applies the reader and
// converts to int, which would cut a reading of 29.97 to 29. No call and no statistics both give
// -1.
template <class Read>
int QVCallSession::statistic(Read read) const {
    if (!_coreCall) return -1;
    auto stats = _coreCall->getStatistics();
    return stats ? static_cast<int>(read(*stats)) : -1;
}

int QVCallSession::videoLatency() const {
    return statistic([](const quorvel::QVCallSessionStatistics& s) { return s.localAudioRtt(); });
}
int QVCallSession::localVideoFrameRate() const {
    return statistic([](const quorvel::QVCallSessionStatistics& s) { return s.localEncodedFps(); });
}
int QVCallSession::remoteVideoFrameRate() const {
    return statistic([](const quorvel::QVCallSessionStatistics& s) { return s.remoteFps(); });
}
int QVCallSession::localVideoBitrate() const {
    return statistic([](const quorvel::QVCallSessionStatistics& s) { return s.localVideoActualBps(); });
}
int QVCallSession::remoteVideoBitrate() const {
    return statistic([](const quorvel::QVCallSessionStatistics& s) { return s.remoteVideoBps(); });
}
int QVCallSession::localVideoLostRateInPercent() const {
    return statistic([](const quorvel::QVCallSessionStatistics& s) { return s.localVideoPacketsLostRate(); });
}
int QVCallSession::remoteVideoLostRateInPercent() const {
    return statistic([](const quorvel::QVCallSessionStatistics& s) { return s.remoteVideoPacketsLostRate(); });
}

QVSize QVCallSession::remoteVideoResolution() const {
    auto stats = _coreCall ? _coreCall->getStatistics() : nullptr;
    if (!stats) return QVSize{-1, -1};
    // Without the lock a report arriving between the two reads could pair an old width with a new
    // height. The mutex is recursive, so a getter that takes it again would not block here.
    std::lock_guard<std::recursive_mutex> lock(stats->mutex());  // one snapshot of both
    return QVSize{static_cast<double>(stats->remoteWidth()), static_cast<double>(stats->remoteHeight())};
}

// Width and height read through these two getters can come from different reports;
// remoteVideoResolution reads both under one lock.
int QVCallSession::getVideoWidth() const {
    return statistic([](const quorvel::QVCallSessionStatistics& s) { return s.remoteWidth(); });
}
int QVCallSession::getVideoHeight() const {
    return statistic([](const quorvel::QVCallSessionStatistics& s) { return s.remoteHeight(); });
}

// Null also comes back when there is no core call, so it does not prove that a control was sent.
std::shared_ptr<QVError> QVCallSession::update(int control) {
    if (!_coreCall) return nullptr;
    quorvel::QVError error;
    _coreCall->update(static_cast<quorvel::qvcall::StreamControlType>(control), error);
    return qvsdk::errorWithCoreError(&error);
}

std::shared_ptr<QVError> QVCallSession::pauseVoice() { return update(quorvel::qvcall::PAUSE_VOICE); }
std::shared_ptr<QVError> QVCallSession::resumeVoice() { return update(quorvel::qvcall::RESUME_VOICE); }
std::shared_ptr<QVError> QVCallSession::pauseVideo() { return update(quorvel::qvcall::PAUSE_VIDEO); }
std::shared_ptr<QVError> QVCallSession::resumeVideo() { return update(quorvel::qvcall::RESUME_VIDEO); }

void QVCallSession::switchCameraPosition(bool isFront) {
    // The core's switchCamera takes no side, so it must run only when the side changes. The
    // exchange compares and stores in one atomic step: two threads asking for the same side cause
    // one switch. The stored side starts as front, so a first request for front does nothing and a
    // first request for back switches.
    if (_isFront.exchange(isFront) == isFront) return;
    if (_coreCall) _coreCall->switchCamera();
}

namespace {
void postCallViewNotice(const std::string& callId, bool isLocal, qvsdk::QVCallPostedView view) {
    using quorvel::platform::QVValue;
    QVValue::Dictionary notice;
    notice["callId"] = QVValue(callId);
    notice["isLocal"] = QVValue::boolean(isLocal);
    // A null view still posts a notice, but without the "view" entry; that is how a removal
    // reaches the receiver.
    const bool hasView = view.local || view.remote;
    uint64_t number = 0;
    if (hasView) {
        number = qvsdk::holdViewForNotice(std::move(view));
        notice["view"] = QVValue::uint64(number);
    }
    quorvel::platform::NotificationCenter::defaultCenter().post(qvsdk::kHandleSetVideoViewNotification, nullptr,
                                                                QVValue(std::move(notice)));
    // Must follow the post: the receiver finds the view by its number only while the entry exists.
    if (hasView) qvsdk::releaseViewOfNotice(number);
}
}  // namespace

void QVCallSession::setLocalVideoView(std::shared_ptr<quorvel::media::QVCallLocalView> view) {
    if (type() != quorvel::qvcall::VIDEO) return;
    // Stored before the notice is built, because the pointer is moved into the notice afterwards.
    // Without a core call type() gives 0, so the check above has already returned.
    _localVideoView = view;
    postCallViewNotice(callId(), true, qvsdk::QVCallPostedView{std::move(view), nullptr});
}

void QVCallSession::setRemoteVideoView(std::shared_ptr<quorvel::media::QVCallRemoteView> view) {
    if (type() != quorvel::qvcall::VIDEO) return;
    _remoteVideoView = view;
    postCallViewNotice(callId(), false, qvsdk::QVCallPostedView{nullptr, std::move(view)});
}

bool QVCallSession::screenCaptureToFilePath(const std::string&, std::shared_ptr<QVError>* error) {
    if (error) *error = callSessionNotSupported();
    return false;
}

bool QVCallSession::startVideoRecordingToFilePath(const std::string&, std::shared_ptr<QVError>* error) {
    if (error) *error = callSessionNotSupported();
    return false;
}

std::string QVCallSession::stopVideoRecording(std::shared_ptr<QVError>* error) {
    if (error) *error = callSessionNotSupported();
    return std::string();
}

namespace {
// The options belong to the call manager of the shared client, not to one call. A missing client,
// a manager of another type or missing options end in null: videoBitrate then reads 0 and
// setVideoBitrate does nothing.
std::shared_ptr<QVCallOptions> currentCallOptions() {
    auto client = QVClient::sharedClient();
    auto manager = client ? std::dynamic_pointer_cast<QVCallManager>(client->callManager()) : nullptr;
    return manager ? manager->getCallOptions() : nullptr;
}
}  // namespace

int64_t QVCallSession::videoBitrate() const {
    auto options = currentCallOptions();
    return options ? options->maxVideoKbps() : 0;
}

void QVCallSession::setVideoBitrate(int64_t kbps) {
    if (auto options = currentCallOptions()) options->setMaxVideoKbps(kbps);
}
