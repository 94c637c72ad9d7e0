/*
 * Turns the application's call requests into calls on the core's call manager and converts the
 * core's errors into QVError objects. The core manager is looked up anew for every operation, so
 * without a client a request ends with an error or does nothing. Video frames and views bypass the
 * core manager: they go by call id to the RTC proxy, which setUp also registers with the core.
 * Construction is in two steps, the constructor and then setUp, and the destructor withdraws the
 * registrations before it frees the listener and the proxy. The options are the only field here
 * guarded by a lock.
 */
#include "api/Call/CallManager/QVCallManager.h"

#include "api/Call/CallManager/QVCallManagerListener.h"
#include "api/Call/CallManager/QVCallRtcProxy.h"
#include "api/Call/CallManager/QVCallViewNotice.h"
#include "api/Helper/MulticastDelegate/QVSessionBinding.h"
#include "api/Helper/QVErrorSeam.h"
#include "api/Helper/QVManagerSeam.h"
#include "media/rtc/QVRtcConnection.h"
#include "platform/notificationcenter.h"
#include "src/call/qvcallsession.h"
#include "src/core/qvchatclient.h"
#include "src/core/qvmanagerinterfaces.h"
#include "src/runtime/qverror.h"

namespace {
constexpr int kCallManagerInvalidId = 800;
const char* const kCallManagerInvalidIdText = "Call id is invalid";
constexpr int kCallManagerNoCore = 201;  // no core client: nobody can be logged in

std::shared_ptr<QVError> callIdInvalid() {
    return QVError::errorWithDescription(kCallManagerInvalidIdText, kCallManagerInvalidId);
}
// Builds a temporary core error and converts it, so a missing core client reports through the same
// path as an error from the core itself.
std::shared_ptr<QVError> callCoreMissing() {
    quorvel::QVError error(kCallManagerNoCore);
    return qvsdk::errorWithCoreError(&error);
}
}  // namespace

QVCallManager::QVCallManager(quorvel::QVChatClient* client, std::shared_ptr<QVReachability> reachability)
    : QVManager(client, std::move(reachability)),
      callListener_(std::make_unique<qvsdk::QVCallManagerListener>()),
      rtcProxy_(std::make_unique<qvsdk::QVCallRtcProxy>()) {
    // Call events of a login never reach the application after that login ended.
    callListener_->bindToSession(qvsdk::coreSessionSource(client));
}

// The order matters. The core holds raw pointers to the listener and the proxy, so both are
// withdrawn from it before they are freed, and the notice observers go before the objects their
// handlers use. The global RTC teardown comes last. coreCallManager() is virtual, but in a
// destructor the call resolves to this class's version, never to a subclass override.
QVCallManager::~QVCallManager() {
    setOptions(nullptr);
    if (auto* core = coreCallManager()) {
        core->removeListener(callListener_.get());
        core->setRtcProxy(nullptr);
    }
    auto& center = quorvel::platform::NotificationCenter::defaultCenter();
    // (Removing waits for a notice being handled on another thread.)
    center.removeObserver(viewObserver_);
    center.removeObserver(audioObserver_);
    callListener_.reset();
    rtcProxy_.reset();
    quorvel::media::QVRtcConnection::deinitGlobal();
}

// The manager must already be owned by a shared_ptr when setUp runs, because shared_from_this()
// throws in a constructor, where no owner exists yet. That is why registration is a separate step;
// an object made directly with the constructor has no listener or proxy in the core and hears no
// notices.
std::shared_ptr<QVCallManager> QVCallManager::initWithClient(quorvel::QVChatClient* client,
                                                             std::shared_ptr<QVReachability> reachability) {
    auto manager = std::make_shared<QVCallManager>(client, std::move(reachability));
    manager->setUp();
    return manager;
}

void QVCallManager::setUp() {
    // The proxy and the listener learn their manager before the core learns of them, so a callback
    // that arrives straight after registration already finds it.
    rtcProxy_->setCallManager(shared_from_this());
    callListener_->setCallManager(weak_from_this());
    if (auto* core = coreCallManager()) {
        core->addListener(callListener_.get());
        core->setRtcProxy(rtcProxy_.get());
    }
    // The RTC layer (its work queue, capture thread and engine) starts with the first call's
    // connection, not here: a program that never calls runs none of it, and none of it is at work
    // when such a program exits.
    auto& center = quorvel::platform::NotificationCenter::defaultCenter();
    // The observers hold the manager weakly; its destructor removes them before anything goes.
    std::weak_ptr<QVCallManager> weak = shared_from_this();
    viewObserver_ = center.addObserver(qvsdk::kHandleSetVideoViewNotification, nullptr,
                                       [weak](const quorvel::platform::Notification& n) {
                                           // Once the last owner is gone lock() yields null, so a
                                           // notice that arrives while the destructor is running
                                           // is dropped instead of reaching a half-destroyed
                                           // manager.
                                           if (auto self = weak.lock()) self->handleSetVideoView(n.userInfo);
                                       });
    audioObserver_ = center.addObserver(qvsdk::kCustomAudioSessionCategoryOptionsNotification, nullptr,
                                        [weak](const quorvel::platform::Notification& n) {
                                            if (auto self = weak.lock())
                                                self->handleCustomAudioSessionCategoryOptions(n.userInfo);
                                        });
}

quorvel::QVCallManagerInterface* QVCallManager::coreCallManager() const {
    return client_ ? client_->getCallManager() : nullptr;
}

// Only withdraws the listener from the core; the object itself lives on until the destructor, so
// delegates can still be added or removed afterwards.
void QVCallManager::removeCallListener() {
    if (!callListener_) return;
    if (auto* core = coreCallManager()) core->removeListener(callListener_.get());
}

void QVCallManager::addDelegate(const std::shared_ptr<QVCallManagerDelegate>& delegate,
                                quorvel::platform::DispatchQueuePtr queue) {
    if (delegate) callListener_->addDelegate(delegate, std::move(queue));
}

void QVCallManager::removeDelegate(const std::shared_ptr<QVCallManagerDelegate>& delegate) {
    if (delegate) callListener_->removeDelegate(delegate);
}

void QVCallManager::setBuilderDelegate(const std::shared_ptr<QVCallBuilderDelegate>& delegate) {
    if (delegate) rtcProxy_->setDelegate(delegate);
}

void QVCallManager::setCallOptions(std::shared_ptr<QVCallOptions> options) {
    // The configuration is read before the next line moves the options away; afterwards the
    // pointer would be null and the core would be given no configuration. The core is called after
    // setOptions has released the lock.
    auto configs = options ? options->getCoreConfigs() : nullptr;
    setOptions(std::move(options));
    if (auto* core = coreCallManager()) core->setCallConfigs(std::move(configs));
}

// Creation and storage happen under one lock, so two threads asking first at the same time get the
// same object. Unlike options(), which may return null, this returns whatever is stored or makes
// the defaults.
std::shared_ptr<QVCallOptions> QVCallManager::getCallOptions() {
    std::lock_guard<std::mutex> lock(_optionsLock);
    if (!_options) _options = QVCallOptions::init();
    return _options;
}

std::shared_ptr<QVCallOptions> QVCallManager::options() const {
    std::lock_guard<std::mutex> lock(_optionsLock);
    return _options;
}

void QVCallManager::setOptions(std::shared_ptr<QVCallOptions> options) {
    std::lock_guard<std::mutex> lock(_optionsLock);
    _options = std::move(options);
}

// A start made while the automatic login of start-up runs (the user reads as logged in, the core
// has no login yet, and would refuse it as "not logged in") is held until that login has returned;
// one that ended it (a failed login, a logout, another login) ends the start with its error.
void QVCallManager::startCall(int type, const std::string& remoteName, const std::string& ext,
                              SessionCompletion completion) {
    // The strong reference keeps the manager alive until the login has returned, even if the
    // application lets go of it meanwhile.
    auto self = shared_from_this();
    qvsdk::QVManagerSeam::whenLoginReturned(*this, [self, type, remoteName, ext,
                                                    completion](std::shared_ptr<QVError> ended) {
        std::shared_ptr<quorvel::QVCallSession> call;
        std::shared_ptr<QVError> error = ended;
        // A start ended by the login leaves core null, so no call is attempted and the login's own
        // error is kept; the 201 error is set only when the login did not end the start and there
        // is still no core.
        auto* core = ended ? nullptr : self->coreCallManager();
        if (core) {
            quorvel::QVError coreError;
            // The type is cast without a range check here, so a value such as 7 reaches the core
            // unchanged and refusing it is left to the core.
            call = core->asyncMakeCall(remoteName, static_cast<quorvel::qvcall::Type>(type), ext, coreError);
            if (call) {
                call->enableQualityChecker(self->getCallOptions()->enableReportQuality());
            } else {
                error = qvsdk::errorWithCoreError(&coreError);
            }
        } else if (!ended) {
            error = callCoreMissing();
        }
        // Without a completion the call has still been placed; only the session object and the
        // report are skipped.
        if (!completion) return;
        auto session = call ? QVCallSession::initWithCoreCall(call, self->weak_from_this()) : nullptr;
        quorvel::platform::DispatchQueue::main()->async([completion, session, error] { completion(session, error); });
    });
}

std::shared_ptr<QVCallSession> QVCallManager::_makeCallWithType(int type, const std::string& remoteName,
                                                                std::shared_ptr<QVError>* error) {
    // Checked before the core is touched, so a login that ended with an error is reported as that
    // error rather than as a refusal from the core.
    if (auto ended = qvsdk::QVManagerSeam::loginReturnedError(*this)) {
        if (error) *error = ended;
        return nullptr;
    }
    auto* core = coreCallManager();
    if (!core) {
        if (error) *error = callCoreMissing();
        return nullptr;
    }
    quorvel::QVError coreError;
    auto call = core->asyncMakeCall(remoteName, static_cast<quorvel::qvcall::Type>(type), std::string(), coreError);
    if (!call) {
        if (error) *error = qvsdk::errorWithCoreError(&coreError);
        return nullptr;
    }
    // Clears the caller's variable on success, so an error left there by an earlier call is not
    // mistaken for this one's.
    if (error) *error = nullptr;
    return QVCallSession::initWithCoreCall(call, weak_from_this());
}

// An empty id is refused before the core is looked up, so with an empty id and no core the answer
// is 800, not 201. endCall and streamControl keep the same order.
std::shared_ptr<QVError> QVCallManager::answerIncomingCall(const std::string& callId) {
    if (callId.empty()) return callIdInvalid();
    auto* core = coreCallManager();
    if (!core) return callCoreMissing();
    quorvel::QVError error;
    core->asyncAnswerCall(callId, error);
    return qvsdk::errorWithCoreError(&error);
}

std::shared_ptr<QVError> QVCallManager::endCall(const std::string& callId, int reason) {
    if (callId.empty()) return callIdInvalid();
    auto* current = coreCallManager();
    if (!current) return callCoreMissing();
    // An id that is no current call ends nothing: refused at once, no end event follows. (A call
    // that ends between this check and the end below reports its own end.)
    if (!current->isCurrentCall(callId)) return callIdInvalid();
    auto self = shared_from_this();
    // The block holds the manager strongly and looks the core up again when it runs, because the
    // client's state may have changed since the check above. A null return therefore means the
    // request was accepted, not that the call has ended.
    quorvel::platform::DispatchQueue::global()->async([self, callId, reason] {
        if (auto* core = self->coreCallManager()) core->asyncEndCall(callId, static_cast<quorvel::qvcall::EndReason>(reason));
    });
    return nullptr;
}

// Runs on the caller's thread and takes no id, unlike endCall; without a core it does nothing.
void QVCallManager::forceEndAllCall() {
    if (auto* core = coreCallManager()) core->forceEndAllCall();
}

// Shared path of the four pause and resume methods, which differ only in the control value they
// pass. Their error pointer is optional: the operation runs either way and only the report is
// dropped.
std::shared_ptr<QVError> QVCallManager::streamControl(const std::string& callId, int control) {
    if (callId.empty()) return callIdInvalid();
    auto* core = coreCallManager();
    if (!core) return callCoreMissing();
    quorvel::QVError error;
    core->updateCall(callId, static_cast<quorvel::qvcall::StreamControlType>(control), error);
    return qvsdk::errorWithCoreError(&error);
}

void QVCallManager::pauseVoiceWithSession(const std::string& callId, std::shared_ptr<QVError>* error) {
    auto result = streamControl(callId, quorvel::qvcall::PAUSE_VOICE);
    if (error) *error = result;
}
void QVCallManager::resumeVoiceWithSession(const std::string& callId, std::shared_ptr<QVError>* error) {
    auto result = streamControl(callId, quorvel::qvcall::RESUME_VOICE);
    if (error) *error = result;
}
void QVCallManager::pauseVideoWithSession(const std::string& callId, std::shared_ptr<QVError>* error) {
    auto result = streamControl(callId, quorvel::qvcall::PAUSE_VIDEO);
    if (error) *error = result;
}
void QVCallManager::resumeVideoWithSession(const std::string& callId, std::shared_ptr<QVError>* error) {
    auto result = streamControl(callId, quorvel::qvcall::RESUME_VIDEO);
    if (error) *error = result;
}

std::shared_ptr<QVError> QVCallManager::markCallSession(const std::string& callId, bool isSilence) {
    std::shared_ptr<QVError> error;
    if (isSilence) {
        pauseVoiceWithSession(callId, &error);
    } else {
        resumeVoiceWithSession(callId, &error);
    }
    return error;
}

namespace {
// The completion of one external frame, on the main queue, once.
std::function<void()> callFrameDone(QVCallManager::FrameCompletion completion) {
    // The completion is copied into the posted block, so it never runs inside the caller's own
    // stack, even when the frame is turned away at once. An empty completion posts nothing.
    return [completion = std::move(completion)] {
        if (!completion) return;
        quorvel::platform::DispatchQueue::main()->async([completion] { completion(nullptr); });
    };
}
}  // namespace

void QVCallManager::inputVideoSampleBuffer(const quorvel::media::SampleBuffer& sample, const std::string& callId,
                                           uint32_t format, int32_t rotation, FrameCompletion completion) {
    auto done = callFrameDone(std::move(completion));
    auto connection = callId.empty() ? nullptr : rtcProxy_->getRtc(callId);
    // done is moved only after this check, so exactly one path owns it: run here when there is no
    // connection, or handed to the connection.
    if (!connection) return done();
    connection->inputVideoSampleBuffer(sample, format, rotation, std::move(done));
}

void QVCallManager::inputVideoPixelBuffer(const quorvel::engine::PixelBuffer& buffer, const std::string& callId,
                                          uint32_t format, int32_t rotation, FrameCompletion completion) {
    auto done = callFrameDone(std::move(completion));
    auto connection = callId.empty() ? nullptr : rtcProxy_->getRtc(callId);
    if (!connection) return done();
    connection->inputVideoPixelBuffer(buffer, format, rotation, std::move(done));
}

void QVCallManager::inputVideoData(const void* data, uint64_t size, const std::string& callId, int64_t widthInPixels,
                                   int64_t heightInPixels, uint32_t format, int32_t rotation,
                                   FrameCompletion completion) {
    auto done = callFrameDone(std::move(completion));
    // Null data is treated like an unknown call, so the proxy is not even asked. Note that size
    // goes last in the connection's call, after the completion, not next to data as in this
    // method.
    auto connection = (callId.empty() || !data) ? nullptr : rtcProxy_->getRtc(callId);
    if (!connection) return done();
    connection->inputVideoData(data, widthInPixels, heightInPixels, format, rotation, std::move(done), size);
}

void QVCallManager::handleSetVideoView(const quorvel::platform::QVValue& notice) {
    if (!notice.isDictionary()) return;
    const auto* callId = notice.find("callId");
    const auto* isLocal = notice.find("isLocal");
    // callId must be text and isLocal a number, or the notice is dropped whole; an absent view is
    // allowed and passes a null view on to the proxy.
    if (!callId || !callId->isText() || !isLocal || !isLocal->isNumber()) return;
    std::optional<qvsdk::QVCallPostedView> view;
    if (const auto* number = notice.find("view"); number && number->isNumber()) {
        view = qvsdk::viewOfNotice(number->uint64Value());
    }
    if (isLocal->boolValue()) {
        rtcProxy_->setRtcLocalView(callId->text(), view ? view->local : nullptr);
    } else {
        rtcProxy_->setRtcRemoteView(callId->text(), view ? view->remote : nullptr);
    }
}

void QVCallManager::handleCustomAudioSessionCategoryOptions(const quorvel::platform::QVValue& notice) {
    if (!callListener_) return;
    // A notice that carries no text still reaches the delegates' bridge, with the play-and-record
    // category in its place.
    callListener_->onRecvCustomAudioSessionCategoryOptions(notice.isText() ? notice.text()
                                                                           : qvsdk::kAudioSessionCategoryPlayAndRecord);
}
