/*
 * Runs the logic of one call: manager requests, peer records and media callbacks become steps of
 * the current status object, which uses the status methods here to send records, drive the media
 * and raise events. Those steps run under the recursive dispatch lock and are dropped once `ended`
 * is set. Ending is decided by an atomic exchange, so the first thread to get there wins and later
 * reasons are ignored. The routing fields must be stored before anything is sent, because each
 * record copies them. The host is leased per operation and may already be gone.
 */
#include "src/call/qvcallsessionprivate.h"

#include <algorithm>

#include "platform/clock.h"
#include "protocol/conferencebody.h"
#include "src/call/qvcallconstants.h"
#include "src/call/qvcallsessionhost.h"
#include "src/call/qvcallsessionstatus.h"
#include "src/call/qvcallutils.h"
#include "src/core/qvconfigmanager.h"
#include "src/core/qvsessionmanager.h"
#include "src/runtime/qverror.h"
#include "src/utils/qvlog.h"
#include "src/utils/qvutil.h"

namespace quorvel {

namespace {

// Gives the status number for the end statistics. A reason without a case of its own, such as
// FAIL, keeps the number that is already stored there.
int32_t reportStatusFor(qvcall::EndReason reason, int32_t current) {
    switch (reason) {
        case qvcall::HANGUP:
            return 170;
        case qvcall::NORESPONSE:
            return 160;
        case qvcall::REJECT:
            return 150;
        case qvcall::OFFLINE:
            return 100;
        default:
            return current;
    }
}

}  // namespace

QVCallSessionPrivate::QVCallSessionPrivate(const std::string& callIdValue, const std::string& localNameValue,
                                           const std::string& remoteNameValue, bool isCallerValue,
                                           qvcall::Type typeValue)
    : callId(callIdValue),
      localName(localNameValue),
      remoteName(remoteNameValue),
      type(typeValue),
      isCaller(isCallerValue),
      metaStatistics(std::make_shared<QVCallSessionMetaStatistics>()),
      status(std::make_shared<QVCallSessionStatusPending>()) {
    // A callee's call exists because the peer asked for it, so its end must be told to the peer. A
    // caller's call counts as placed only after the server's reply or a first record of the peer;
    // ended before that, it sends no terminate.
    placed = !isCaller;
    metaStatistics->isCaller = isCaller ? 1 : 0;
    metaStatistics->type = type;
}

QVCallSessionPrivate::~QVCallSessionPrivate() { stopTimers(); }

// --- plain accessors ---

std::string QVCallSessionPrivate::getExt() {
    std::lock_guard<std::recursive_mutex> g(fieldsMutex);
    return ext;
}

// Hands out a shared copy, so a status object stays alive while one of its handlers runs, even
// when that handler replaces it through changeCallSessionStatus.
std::shared_ptr<QVCallSessionStatus> QVCallSessionPrivate::currentStatus() {
    std::lock_guard<std::recursive_mutex> g(statusMutex);
    return status;
}

int QVCallSessionPrivate::getStatus() {
    auto s = currentStatus();
    return s ? s->getStatus() : 0;
}

std::string QVCallSessionPrivate::getStatusDescription() {
    auto s = currentStatus();
    return s ? s->getDescription() : std::string();
}

std::shared_ptr<QVCallSessionStatistics> QVCallSessionPrivate::getCallStatistics() {
    std::lock_guard<std::recursive_mutex> g(statisticsMutex);
    return statistics;
}

// The link is copied under managerMutex and leased after the lock is released, so the two locks
// are not nested. The lease is empty when no link was set or the host has detached, and callers
// must test it. Keep a lease short: detach waits for the leases of other threads.
QVCallHostLink::Lease QVCallSessionPrivate::host() {
    std::shared_ptr<QVCallHostLink> current;
    {
        std::lock_guard<std::recursive_mutex> g(managerMutex);
        current = link;
    }
    if (!current) return QVCallHostLink::Lease();
    return current->lease();
}

void QVCallSessionPrivate::setManager(std::shared_ptr<QVSessionManager> sm, std::shared_ptr<QVConfigManager> cm,
                                      std::shared_ptr<QVCallHostLink> hostLink) {
    std::lock_guard<std::recursive_mutex> g(managerMutex);
    sessionManager = std::move(sm);
    configManager = std::move(cm);
    link = std::move(hostLink);
}

// The link made here is not handed to the host, which therefore cannot detach it: the host must
// live as long as the session may call it. A null host gives empty leases.
void QVCallSessionPrivate::setManager(std::shared_ptr<QVSessionManager> sm, std::shared_ptr<QVConfigManager> cm,
                                      QVCallSessionHost* m) {
    setManager(std::move(sm), std::move(cm), m ? std::make_shared<QVCallHostLink>(m) : nullptr);
}

void QVCallSessionPrivate::setTimerQueue(platform::DispatchQueuePtr queue) {
    std::lock_guard<std::mutex> g(timerMutex);
    timerQueue = std::move(queue);
}

// Call it with timerMutex held, as the name says; the global queue serves when no queue was set.
platform::DispatchQueuePtr QVCallSessionPrivate::timerQueueLocked() {
    return timerQueue ? timerQueue : platform::DispatchQueue::global();
}

// The first resource that is not empty wins. Given "", "a" and then "b", the call stays bound to
// "a". Until then records leave with an empty remoteResource.
void QVCallSessionPrivate::bindPeerResource(const std::string& resource) {
    std::lock_guard<std::recursive_mutex> g(fieldsMutex);
    if (peerResource.empty()) peerResource = resource;
}

std::string QVCallSessionPrivate::getPeerResource() {
    std::lock_guard<std::recursive_mutex> g(fieldsMutex);
    return peerResource;
}

void QVCallSessionPrivate::changeCallSessionStatus(std::shared_ptr<QVCallSessionStatus> newStatus) {
    std::lock_guard<std::recursive_mutex> g(statusMutex);
    if (status && newStatus) {
        QVLog::getInstance()->getLogStream() << "call status changed: from " << status->getDescription() << " to "
                                             << newStatus->getDescription();
    }
    status = std::move(newStatus);
}

// --- operations from the manager ---

void QVCallSessionPrivate::setupCallerWithServerConfig(std::shared_ptr<QVCallIntermediate> reply, bool waitCallee) {
    // Carries on a caller's call once the server has replied. The order counts: the routing fields
    // come first because the records sent later copy them, then the ring limit starts, and last
    // the status goes on as `waitCallee` tells it.
    if (!reply) return;
    {
        std::lock_guard<std::recursive_mutex> g(fieldsMutex);
        sessId = reply->sessId;
        routeKey = reply->routeKey;
        routeFlag = reply->routeFlag;
        rtcCfg = reply->rtcCfg;
        rtcCfg2 = reply->rtcCfg2;
        ctx = reply->ctx;
        ext = reply->ext;
        rtcId = reply->rtcId;
        // Without an id from the server the caller makes one from the current time. It travels in
        // the caller's offer, and the callee takes it from there, so both sides use the same one.
        if (rtcId.empty()) rtcId = "RTCID" + std::to_string(QVTimeUtil::intTimestamp());
    }
    placed = true;
    // The callee rings (or is probed) from now on.
    startRingTimer(qvcall::kRingTimeoutMs);
    std::lock_guard<std::recursive_mutex> d(dispatchMutex);
    if (ended) return;
    currentStatus()->handleCallerServerConfig(sharedSelf(), waitCallee);
}

void QVCallSessionPrivate::answer() {
    if (isCaller) return;
    std::lock_guard<std::recursive_mutex> d(dispatchMutex);
    if (ended) return;
    // The user decided: the call rings no more, also while its media is still being set up.
    stopRingTimer();
    currentStatus()->answer(sharedSelf());
}

// Must be set before the media gets the offer: statusReceiveInitiateLocalSdp announces the call at
// the first local description unless this flag holds it back. The announcement is then left to
// announceProvedCall.
void QVCallSessionPrivate::requireMediaProof() {
    if (isCaller) return;
    std::lock_guard<std::recursive_mutex> d(dispatchMutex);
    awaitingMediaProof = true;
}

bool QVCallSessionPrivate::isAwaitingMediaProof() {
    std::lock_guard<std::recursive_mutex> d(dispatchMutex);
    return awaitingMediaProof && !ended;
}

// Raises what was held back, in the order the application expects: first the incoming call, then
// the connected event that statusSetupConnect only noted. Clearing the flag first makes a second
// run do nothing, and the exchange on announceClaimed keeps the announcement single across both
// paths that can make it.
void QVCallSessionPrivate::announceProvedCall() {
    std::lock_guard<std::recursive_mutex> d(dispatchMutex);
    if (!awaitingMediaProof || ended) return;
    awaitingMediaProof = false;
    auto m = host();
    if (!m) return;
    if (!announceClaimed.exchange(true)) m->broadcastCallRemoteInitiateWithId(callId);
    if (connectedUnannounced) {
        connectedUnannounced = false;
        m->broadcastCallConnectedWithId(callId);
    }
}

void QVCallSessionPrivate::stopTimers() {
    std::shared_ptr<platform::DispatchTimer> probe;
    std::shared_ptr<platform::DispatchTimer> ping;
    {
        // The timers are moved out under the lock and cancelled after it, so that no timer code
        // runs while timerMutex is held. This pattern is used wherever a timer here is stopped or
        // replaced.
        std::lock_guard<std::mutex> g(timerMutex);
        probe = std::move(waitCalleeTimer);
        ping = std::move(pingTimer);
    }
    if (probe) probe->cancel();
    if (ping) ping->cancel();
    stopDisconnectTimer();
    stopRingTimer();
}

void QVCallSessionPrivate::endWithReason(qvcall::EndReason reason, bool reportEnd, std::shared_ptr<QVError> error) {
    // Only the first caller passes; a second end, for instance a peer's terminate that crosses a
    // local hang-up, returns here and its reason is lost. From this line on sendMeta lets nothing
    // but the terminate through.
    if (ended.exchange(true)) return;
    // A callee's call that ends before it was announced stays unknown to the application.
    if (!isCaller && !announceClaimed.exchange(true)) claimEndReport();
    // Works together with the start methods, which test `ended` under timerMutex before they
    // create a timer. A timer is thus either created before this call and cancelled here, or not
    // created at all.
    stopTimers();
    currentStatus()->close(sharedSelf());
    auto m = host();
    std::string report;
    if (m) {
        // The report has to be fetched before endRtc, which ends the media it describes.
        report = m->getReportString(callId);
        m->endRtc(callId);
    }
    {
        std::lock_guard<std::recursive_mutex> g(statisticsMutex);
        metaStatistics->rtcrpt = report;
        // Until now `length` held the clock time in ms at which the media was created; here it
        // becomes whole seconds. Created at 1000000 and ended at 1065400 gives 65400 / 1000 = 65.
        // A 0 means that no media was created and stays 0, and the lower bound covers a clock that
        // was set back.
        if (metaStatistics->length > 0) {
            metaStatistics->length = std::max<int64_t>(0, platform::Clock::nowMs() - metaStatistics->length) / 1000;
        }
        metaStatistics->status = reportStatusFor(reason, metaStatistics->status);
    }
    // A call whose peer was never told of it (a caller before the server's answer) sends nothing.
    sendEndMeta(placed.load(), reason, reportEnd, std::move(error));
}

void QVCallSessionPrivate::endAsFailed(const std::string& why) {
    // Spares the log line for a call that is over; the exchange in endWithReason still decides
    // when two failures arrive together.
    if (ended) return;
    QVLog::getInstance()->getLogStream() << "call " << callId << " fails: " << why;
    endWithReason(qvcall::FAIL, true, std::make_shared<QVError>(QVError::CALL_CONNECTION_ERROR, why));
}

void QVCallSessionPrivate::sendEndMeta(bool withTerminate, qvcall::EndReason reason, bool reportEnd,
                                       std::shared_ptr<QVError> error) {
    // The terminate goes out before the end event is raised. It does not depend on `reportEnd`:
    // with false the peer is still told, only the listeners hear nothing from here.
    if (withTerminate) {
        auto record = std::make_shared<QVCallIntermediate>(qvcall::OP_TERMINATE);
        record->endReason = reason;
        sendMeta(record);
    }
    auto m = host();
    // Listeners get an error object with code 0 for a normal end instead of a null pointer.
    if (!error) error = std::make_shared<QVError>(0);
    if (reportEnd && m) m->broadcastCallEndWithId(callId, reason, std::move(error), true);
}

// Serves the records that do not pass through sendMeta, the probes and the stream control, and so
// fills in the routing itself. All fields are copied under one lock, so a record cannot mix values
// from before and after a server reply.
std::shared_ptr<QVCallIntermediate> QVCallSessionPrivate::routedRecord(int32_t op) {
    auto record = std::make_shared<QVCallIntermediate>(op);
    std::lock_guard<std::recursive_mutex> g(fieldsMutex);
    record->callId = callId;
    record->sessId = sessId;
    record->rtcId = rtcId;
    record->remoteName = remoteName;
    record->remoteResource = peerResource;
    record->peerName = localName;
    record->routeFlag = routeFlag;
    record->routeKey = routeKey;
    return record;
}

int QVCallSessionPrivate::updateStreamControlType(qvcall::StreamControlType controlType) {
    if (ended) return QVError::CALL_INVALID_ID;
    {
        std::lock_guard<std::recursive_mutex> g(fieldsMutex);
        // Only the latest type is remembered. PAUSE_VOICE twice in a row sends once, while
        // PAUSE_VOICE, PAUSE_VIDEO, PAUSE_VOICE sends three times.
        if (localControlType == controlType) return 0;
    }
    auto record = routedRecord(-1);
    auto m = host();
    if (!m) return QVError::CALL_INVALID_ID;
    const int result = m->sendUpdateControlTypeMeta(record, controlType);
    // Recorded only once the peer was told, so that a failed send can be retried.
    if (result == 0) {
        std::lock_guard<std::recursive_mutex> g(fieldsMutex);
        localControlType = controlType;
    }
    // The local media follows the user's wish even when the send failed; the returned code tells
    // the caller that the peer does not know of it.
    m->updateRtc(callId, controlType);
    return result;
}

void QVCallSessionPrivate::switchCamera() {
    if (ended) return;
    if (auto m = host()) m->switchCamera(callId);
}

void QVCallSessionPrivate::enableQualityChecker(bool on) {
    std::lock_guard<std::recursive_mutex> g(qualityMutex);
    qualityCheckEnabled = on;
}

void QVCallSessionPrivate::handleMeta(std::shared_ptr<QVCallIntermediate> record) {
    if (!record) return;
    // The peer sent a record of this call: it knows of it, and it is there.
    placed = true;
    lastPeerSignMs = platform::Clock::nowMs();
    // Errors and terminates are handled before the dispatch lock is taken, so that the end of a
    // call does not wait for a status step running on another thread. An error code ends the call
    // whatever operation the record carries.
    if (record->errorCode != 0) {
        endWithReason(qvcall::FAIL, true);
        return;
    }
    if (record->op == qvcall::OP_TERMINATE) {
        // A negative reason is treated as an ordinary hang-up.
        const auto reason = record->endReason < 0 ? qvcall::HANGUP : static_cast<qvcall::EndReason>(record->endReason);
        endWithReason(reason, true);
        return;
    }
    // Keeps the session alive to the end of the handling, since a handler may end the call and
    // others may then let go of it.
    auto self = sharedSelf();
    {
        std::lock_guard<std::recursive_mutex> d(self->dispatchMutex);
        if (self->ended) return;
        const int32_t operation = record->operation;
        const int32_t op = record->op;
        // Stream control arrives either as an operation of its own or as a media request with its
        // own op. Both are handled here and bypass the status, so they work in whatever state the
        // call is.
        if (operation == protocol::ConferenceBody::STREAM_CONTROL ||
            (operation == protocol::ConferenceBody::MEDIA_REQUEST && op == qvcall::OP_STREAM_CONTROL)) {
            self->handleRemoteStreamControl(record->controlType);
            return;
        }
        if (operation != protocol::ConferenceBody::MEDIA_REQUEST) return;
        auto state = self->currentStatus();
        switch (op) {
            case qvcall::OP_PONG:
                state->handleRemotePong(self);
                break;
            // A call takes only the records of the other role: the caller's offer on the callee's
            // side, the callee's offer and answer on the caller's. Only the local user answers.
            case qvcall::OP_CALLER_INITIATE:
                if (!isCaller) state->handleRemoteInitiateInfo(self, record, true);
                break;
            case qvcall::OP_CALLEE_INITIATE:
                if (isCaller) state->handleRemoteInitiateInfo(self, record, false);
                break;
            // Candidates are taken from either role, since both sides gather them; the status
            // decides whether they are applied or held.
            case qvcall::OP_CANDIDATES:
                state->handleRemoteCandidate(self, record->cands);
                break;
            case qvcall::OP_CALLEE_ANSWER:
                if (isCaller) state->handleRemoteAnswerInfo(self, record);
                break;
            default:
                break;
        }
    }
}

void QVCallSessionPrivate::handleRemoteStreamControl(int32_t controlType) {
    {
        std::lock_guard<std::recursive_mutex> g(fieldsMutex);
        // A repeated type raises no second event, so a record delivered twice is harmless to the
        // listeners.
        if (controlType == remoteControlType) return;
        remoteControlType = controlType;
    }
    // Keeps the cast below inside the known types. An unknown value is still remembered:
    // PAUSE_VOICE, an unknown type and PAUSE_VOICE again raise two events.
    if (controlType < qvcall::PAUSE_VOICE || controlType > qvcall::RESUME_VIDEO) return;
    if (auto m = host()) {
        m->broadcastCallStateChangedWithId(callId, static_cast<qvcall::StreamControlType>(controlType));
    }
}

// --- media callbacks ---

void QVCallSessionPrivate::onReceiveLocalSdp(const std::string& sdp) {
    std::lock_guard<std::recursive_mutex> d(dispatchMutex);
    if (ended) return;
    currentStatus()->handleLocalSdp(sharedSelf(), sdp);
}

void QVCallSessionPrivate::onReceiveLocalCandidate(const std::string& candidate) {
    std::lock_guard<std::recursive_mutex> d(dispatchMutex);
    if (ended) return;
    currentStatus()->handleLocalCandidate(sharedSelf(), candidate);
}

void QVCallSessionPrivate::onReceiveClose(const std::string&) {
    // The close that follows this side's own hang-up comes after the end; any other means the
    // media connection went away under the call.
    endAsFailed("media connection closed");
}

void QVCallSessionPrivate::onReceiveError(std::shared_ptr<QVError> error) {
    // Only the description survives: the reported error carries CALL_CONNECTION_ERROR, whatever
    // code the media gave.
    endAsFailed(error && !error->mDescription.empty() ? error->mDescription : std::string("media failed"));
}

void QVCallSessionPrivate::onReceiveSetup(const std::string&) {
    // Set before the dispatch lock is waited for, because the keep-alive check and the disconnect
    // timer read it without that lock and must see at once that the link is up.
    mediaUp = true;
    linkSilent = false;
    std::lock_guard<std::recursive_mutex> d(dispatchMutex);
    if (ended) return;
    // The link came up: the caller is there and holds the call.
    announceProvedCall();
    // Has to follow announceProvedCall: while the proof is still awaited, statusSetupConnect only
    // notes the connected event and does not raise it.
    currentStatus()->connected(sharedSelf());
}

void QVCallSessionPrivate::onReceiveCallStatistics(std::shared_ptr<QVCallSessionStatistics> report) {
    bool checking = false;
    {
        std::lock_guard<std::recursive_mutex> g(qualityMutex);
        checking = qualityCheckEnabled;
    }
    auto m = host();
    std::lock_guard<std::recursive_mutex> g(statisticsMutex);
    statistics = report;
    // The report is already stored for getCallStatistics at this point, also when it is null or
    // the checker is off; only the quality verdict is skipped.
    if (!checking || !report) return;
    if (!qualityChecker) qualityChecker = std::make_shared<QVCallQualityChecker>();
    int32_t rtt, localVideo, localAudio, remoteVideo, remoteAudio;
    {
        // Read together under the report's own lock, so that the five numbers come from one state
        // of the report.
        std::lock_guard<std::recursive_mutex> r(report->mutex());
        rtt = report->connectionRtt();
        localVideo = report->localVideoPacketsLostRate();
        localAudio = report->localAudioPacketsLostRate();
        remoteVideo = report->remoteVideoPacketsLostRate();
        remoteAudio = report->remoteAudioPacketsLostRate();
    }
    auto verdict = qualityChecker->update(platform::Clock::nowMs(), rtt, localVideo, localAudio, remoteVideo, remoteAudio);
    if (!m) return;
    // A good verdict restores NORMAL only from POOR. A link marked DISCONNECTED keeps that mark
    // until onReceiveNetworkConnected, even if a late report looks fine.
    if (verdict) {
        networkStatus = qvcall::NETWORK_POOR;
        m->broadcastCallNetworkChangedWithId(callId, qvcall::NETWORK_POOR);
    } else if (networkStatus == qvcall::NETWORK_POOR) {
        networkStatus = qvcall::NETWORK_NORMAL;
        m->broadcastCallNetworkChangedWithId(callId, qvcall::NETWORK_NORMAL);
    }
}

void QVCallSessionPrivate::onReceiveNetworkConnected() {
    mediaUp = true;
    linkSilent = false;
    // mediaUp is set before this, so a disconnect callback that has already started finds the link
    // up and ends nothing.
    stopDisconnectTimer();
    auto m = host();
    if (!m) return;
    // The exchange gives one event per change: a link reported connected twice raises nothing the
    // second time, while one that was POOR or DISCONNECTED is reported as NORMAL.
    if (networkStatus.exchange(qvcall::NETWORK_NORMAL) != qvcall::NETWORK_NORMAL) {
        m->broadcastCallNetworkChangedWithId(callId, qvcall::NETWORK_NORMAL);
    }
}

void QVCallSessionPrivate::onReceiveNetworkDisconnected() {
    mediaUp = false;
    // Kept apart from mediaUp, which is also false for a link that has not come up yet.
    // noteMediaLive needs to know that the link was reported lost.
    linkSilent = true;
    // Before the answer no media flows by design: the silence ends nothing (the ring time-out
    // bounds a call that rings).
    if (mediaLive) startDisconnectTimer();
    auto m = host();
    if (!m) return;
    if (networkStatus.exchange(qvcall::NETWORK_DISCONNECTED) != qvcall::NETWORK_DISCONNECTED) {
        m->broadcastCallNetworkChangedWithId(callId, qvcall::NETWORK_DISCONNECTED);
    }
}

// --- status operations ---

void QVCallSessionPrivate::statusStartSendWaitRemotePing() {
    // The session owns the timer, so the callback holds it weakly; a strong pointer would form a
    // cycle and keep an abandoned session alive. A second start replaces the running probe timer.
    std::weak_ptr<QVCallSessionPrivate> weak = weak_from_this();
    auto fire = [weak]() {
        if (auto self = weak.lock()) self->sendWaitCalleePing();
    };
    std::shared_ptr<platform::DispatchTimer> previous;
    {
        std::lock_guard<std::mutex> g(timerMutex);
        if (ended) return;
        previous = std::move(waitCalleeTimer);
        waitCalleeTimer = platform::DispatchTimer::repeating(timerQueueLocked(), qvcall::kWaitCalleePingPeriodMs, fire);
    }
    if (previous) previous->cancel();
}

void QVCallSessionPrivate::stopWaitCalleeTimer() {
    std::shared_ptr<platform::DispatchTimer> timer;
    {
        std::lock_guard<std::mutex> g(timerMutex);
        timer = std::move(waitCalleeTimer);
    }
    if (timer) timer->cancel();
}

void QVCallSessionPrivate::startPingTimer() {
    auto m = host();
    int32_t interval = qvcall::kDefaultPingIntervalSec;
    if (m) {
        if (auto configs = m->getCallConfigs()) interval = configs->pingInterval;
    }
    // A configured interval below the minimum is raised to it. Without a host or configurations
    // the default stands.
    interval = std::max(interval, qvcall::kMinPingIntervalSec);
    std::weak_ptr<QVCallSessionPrivate> weak = weak_from_this();
    auto fire = [weak]() {
        if (auto self = weak.lock()) self->checkPeerAlive(self->sendPing());
    };
    // The count of silence starts here. Otherwise the time the call spent ringing would count, and
    // the first check could end a call just answered.
    lastPeerSignMs = platform::Clock::nowMs();
    std::shared_ptr<platform::DispatchTimer> previous;
    {
        std::lock_guard<std::mutex> g(timerMutex);
        if (ended) return;
        pingIntervalMs = int64_t{interval} * 1000;
        previous = std::move(pingTimer);
        pingTimer = platform::DispatchTimer::repeating(timerQueueLocked(), int64_t{interval} * 1000, fire);
    }
    if (previous) previous->cancel();
}

void QVCallSessionPrivate::stopPingTimer() {
    std::shared_ptr<platform::DispatchTimer> timer;
    {
        std::lock_guard<std::mutex> g(timerMutex);
        timer = std::move(pingTimer);
    }
    if (timer) timer->cancel();
}

void QVCallSessionPrivate::noteRemoteKeepAlive() { lastPeerSignMs = platform::Clock::nowMs(); }

// Runs after each keep-alive with the result of its send. A false result is read as this side's
// own link being down, so it must not count against the peer.
void QVCallSessionPrivate::checkPeerAlive(bool pingSent) {
    if (ended) return;
    const int64_t now = platform::Clock::nowMs();
    // While this side's link is down the peer cannot reach it either, and a connected media link
    // is a sign of the peer of its own.
    if (!pingSent || mediaUp) {
        // Moves the start of the silence forward, so the peer gets the full allowance again once
        // this side can send or the media link is lost.
        lastPeerSignMs = now;
        return;
    }
    int64_t period = 0;
    {
        std::lock_guard<std::mutex> g(timerMutex);
        // The peer's interval is not known here. Taking at least the default keeps a shorter local
        // setting from ending a call whose peer pings at the default pace.
        period = std::max<int64_t>(pingIntervalMs, int64_t{qvcall::kDefaultPingIntervalSec} * 1000);
    }
    if (now - lastPeerSignMs.load() >= qvcall::kKeepAliveMissedLimit * period) {
        endAsFailed("no keep-alive from the peer");
    }
}

void QVCallSessionPrivate::startDisconnectTimer() {
    std::weak_ptr<QVCallSessionPrivate> weak = weak_from_this();
    auto fire = [weak]() {
        auto self = weak.lock();
        // The test of mediaUp covers a timer that fires just as the link returns, when
        // stopDisconnectTimer comes too late to hold it.
        if (self && !self->mediaUp) self->endAsFailed("media disconnected");
    };
    std::lock_guard<std::mutex> g(timerMutex);
    // The first disconnection counts: a repeated report does not restart the wait.
    if (ended || disconnectTimer) return;
    disconnectTimer = platform::DispatchTimer::once(timerQueueLocked(), qvcall::kMediaDisconnectedEndMs, fire);
}

void QVCallSessionPrivate::stopDisconnectTimer() {
    std::shared_ptr<platform::DispatchTimer> timer;
    {
        std::lock_guard<std::mutex> g(timerMutex);
        timer = std::move(disconnectTimer);
    }
    if (timer) timer->cancel();
}

void QVCallSessionPrivate::noteMediaLive() {
    // This method sets mediaLive and then reads linkSilent; onReceiveNetworkDisconnected sets
    // linkSilent and then reads mediaLive. Whichever comes second starts the timer, and
    // startDisconnectTimer ignores a second start, so a loss during the answer is not missed.
    mediaLive = true;
    // A link that went silent while the call rang has the bound from the answer on; it is
    // stopped when the answered media brings the link back.
    if (linkSilent) startDisconnectTimer();
}

void QVCallSessionPrivate::startRingTimer(int64_t nominalMs) {
    std::weak_ptr<QVCallSessionPrivate> weak = weak_from_this();
    auto fire = [weak]() {
        auto self = weak.lock();
        if (!self) return;
        // Taken under the dispatch lock, as an answer is: an answer that came first stopped it.
        std::lock_guard<std::recursive_mutex> d(self->dispatchMutex);
        bool current = false;
        {
            // stopRingTimer leaves the pointer empty, which is how this callback learns that it
            // was stopped while it waited for the dispatch lock.
            std::lock_guard<std::mutex> g(self->timerMutex);
            current = self->ringTimer != nullptr;
        }
        if (!current || self->ended) return;
        QVLog::getInstance()->getLogStream() << "call " << self->callId << " not answered in time";
        self->endWithReason(qvcall::NORESPONSE, true);
    };
    std::lock_guard<std::mutex> g(timerMutex);
    // A ring timer that is already running is kept, so a later start cannot lengthen the time.
    if (ended || ringTimer) return;
    // A callee passes the limit less the time the invite was queued, which can be negative: with a
    // limit of 60000 and a wait of 65000 it would pass -5000, and the call would end as not
    // answered at once.
    ringTimer = platform::DispatchTimer::once(timerQueueLocked(), std::max<int64_t>(0, nominalMs), fire);
}

void QVCallSessionPrivate::stopRingTimer() {
    std::shared_ptr<platform::DispatchTimer> timer;
    {
        std::lock_guard<std::mutex> g(timerMutex);
        timer = std::move(ringTimer);
    }
    if (timer) timer->cancel();
}

void QVCallSessionPrivate::sendWaitCalleePing() {
    auto m = host();
    if (!m || ended) return;
    // Built without sendMeta, which has no case for a ping and ends the call when a needed record
    // is refused; a lost probe must not do that.
    auto record = routedRecord(qvcall::OP_PING);
    record->type = type;
    // Not sent: the next probe follows in kWaitCalleePingPeriodMs; the ring time-out bounds them.
    if (const int code = m->sendProbePing(record); code != 0) {
        QVLog::getInstance()->getLogStream() << "call " << callId << ": probe not sent (" << code << ")";
    }
}

// False means that nothing went out: the call is over, the host is gone or the send was refused.
// checkPeerAlive relies on that. The record carries `ctx`, which routedRecord leaves out.
bool QVCallSessionPrivate::sendPing() {
    if (ended) return false;
    auto m = host();
    if (!m) return false;
    auto record = std::make_shared<QVCallIntermediate>(qvcall::OP_PING);
    {
        std::lock_guard<std::recursive_mutex> g(fieldsMutex);
        record->callId = callId;
        record->remoteName = remoteName;
        record->remoteResource = peerResource;
        record->routeKey = routeKey;
        record->routeFlag = routeFlag;
        record->ctx = ctx;
        record->sessId = sessId;
    }
    return m->sendKeepAlive(record);
}

bool QVCallSessionPrivate::statusCreateRtc() {
    auto m = host();
    std::string config;
    {
        std::lock_guard<std::recursive_mutex> g(fieldsMutex);
        config = rtcCfg;
    }
    bool created = false;
    // The session passes itself as the listener, so the media's descriptions, candidates and link
    // changes come back through the onReceive methods. The configuration was copied beforehand, so
    // fieldsMutex is free during this call.
    if (m) created = m->createCallSessionRtc(sharedSelf(), callId, remoteName, isCaller, type, config,
                                             getCallStatistics(), std::string());
    if (!created) {
        // On false the call has already ended, and the caller must not go on to use the media.
        endWithReason(qvcall::FAIL, true);
        return false;
    }
    std::shared_ptr<QVSessionManager> sm;
    {
        std::lock_guard<std::recursive_mutex> g(managerMutex);
        sm = sessionManager;
    }
    std::lock_guard<std::recursive_mutex> g(statisticsMutex);
    metaStatistics->netType = QVCallUtils::getNetworkTypeDescription(sm ? sm->networkType() : 0);
    // The start time, which endWithReason turns into a duration. At least 1, because 0 stands for
    // a call without media.
    metaStatistics->length = std::max<int64_t>(1, platform::Clock::nowMs());
    return true;
}

bool QVCallSessionPrivate::isAnsweredByUser() {
    {
        std::lock_guard<std::recursive_mutex> g(fieldsMutex);
        // An answer that still waits for the connection counts as given; afterwards the status
        // number tells, 4 being answered.
        if (autoAnswer) return true;
    }
    return getStatus() >= 4;
}

void QVCallSessionPrivate::statusSetIsAutoAnswer(bool value) {
    std::lock_guard<std::recursive_mutex> g(fieldsMutex);
    autoAnswer = value;
}

void QVCallSessionPrivate::statusReceiveCalleeOnline() {
    // The callee has replied, so probing stops before the media is created. The result of the
    // creation needs no check: a failure has ended the call, and nothing follows here.
    stopWaitCalleeTimer();
    statusCreateRtc();
}

void QVCallSessionPrivate::statusReceiveCallerInitiateInfo(std::shared_ptr<QVCallIntermediate> record) {
    if (isCaller || !record) return;
    {
        std::lock_guard<std::recursive_mutex> g(fieldsMutex);
        // The callee gets no server reply of its own. Its routing comes from the caller's offer,
        // and the records it sends back carry the same values.
        sessId = record->sessId;
        rtcId = record->rtcId;
        routeKey = record->routeKey;
        routeFlag = record->routeFlag;
        ctx = record->ctx;
        ext = record->ext;
        // A peer's record never chooses how this side's media works, nor that it answers.
        rtcCfg = QVCallUtils::peerConfiguration(record->rtcCfg);
        // Read later by sendInitiateMeta to decide whether this side counts as connected as soon
        // as its own description is out.
        peerExpr = record->expr;
    }
    // The caller's time runs from before its invite was queued: the callee's ring is shorter by
    // the time the invite waited at the server.
    startRingTimer(qvcall::kRingTimeoutMs - std::max<int64_t>(0, record->queuedMs));
    // A call whose media could not be created has ended: nothing is applied, nothing announced.
    if (!statusCreateRtc()) return;
    auto m = host();
    if (!m) return;
    // The call is announced once the media has taken the offer (statusReceiveInitiateLocalSdp).
    if (!applyRemoteDescription(m, record->sdp)) return;
    // Candidates follow the description they belong to. Their results are ignored: one refused
    // candidate leaves others to try, while a refused description ends the call.
    for (const auto& candidate : record->cands) m->setRtcRemoteJson(callId, candidate);
}

bool QVCallSessionPrivate::applyRemoteDescription(QVCallHostLink::Lease& m, const std::string& sdp) {
    if (m->setRtcRemoteJson(callId, sdp)) return true;
    endAsFailed("remote description refused");
    return false;
}

void QVCallSessionPrivate::statusReceiveCalleeInitiateInfo(std::shared_ptr<QVCallIntermediate> record) {
    if (!isCaller || !record) return;
    // The callee has already answered. The flag makes statusSetupConnect carry the answer out once
    // the connection is there.
    if (record->ans) statusSetIsAutoAnswer(true);
    auto m = host();
    if (m) {
        if (!applyRemoteDescription(m, record->sdp)) return;
        for (const auto& candidate : record->cands) m->setRtcRemoteJson(callId, candidate);
    }
    // Candidates that came before the callee's description were held and are applied last. The
    // swap applies each one once and frees the lock before the media is called.
    std::vector<std::string> held;
    {
        std::lock_guard<std::recursive_mutex> g(candidatesMutex);
        held.swap(remoteCandidates);
    }
    if (m) {
        for (const auto& candidate : held) m->setRtcRemoteJson(callId, candidate);
    }
}

void QVCallSessionPrivate::statusReceiveRemoteCandidates(const std::vector<std::string>& candidates, bool hold) {
    std::lock_guard<std::recursive_mutex> g(candidatesMutex);
    if (hold) {
        for (const auto& candidate : candidates) {
            // Bounds what a peer can make this side store. The earliest candidates are kept, and
            // the rest of the batch is dropped without ending the call.
            if (remoteCandidates.size() >= qvcall::kMaxPendingCandidatesPerCall) break;
            remoteCandidates.push_back(candidate);
        }
        return;
    }
    auto m = host();
    if (!m) return;
    for (const auto& candidate : candidates) m->setRtcRemoteJson(callId, candidate);
}

void QVCallSessionPrivate::statusReceiveInitiateLocalSdp(const std::string& sdp) {
    // The media could not describe itself, so there is no offer or reply to send and the call
    // cannot go on.
    if (sdp.empty()) {
        endWithReason(qvcall::FAIL, true);
        return;
    }
    // A callee's first local description answers the caller's offer: the media took it, and the
    // call is offered to the user (a call that waits for its media proof, once its link is up).
    if (!isCaller && !awaitingMediaProof && !announceClaimed.exchange(true)) {
        if (auto m = host()) m->broadcastCallRemoteInitiateWithId(callId);
    }
    std::string first;
    {
        std::lock_guard<std::recursive_mutex> g(candidatesMutex);
        // Stored under the same lock in which the first candidate is tested. Description and
        // candidate may come in either order, and whichever comes second sends the initiate
        // record, so it goes out once.
        localSdp = sdp;
        if (firstLocalCandidate.empty() && sdp.find("candidate") != std::string::npos) {
            // The word is a marker, not a candidate: it says that the record need not wait,
            // because the description already contains candidates. The record then carries an
            // empty one.
            firstLocalCandidate = "candidate";
            first = "";
        } else if (firstLocalCandidate.empty()) {
            return;  // the offer waits for the first local candidate
        } else {
            // The marker must not reach the peer as a candidate, so it is replaced by an empty
            // string.
            first = firstLocalCandidate == "candidate" ? std::string() : firstLocalCandidate;
        }
    }
    if (!sendInitiateMeta(sdp, first)) return;
    std::vector<std::string> held;
    {
        std::lock_guard<std::recursive_mutex> g(candidatesMutex);
        held.swap(localCandidates);
    }
    // Held candidates go out only after the initiate record. A failed send stops the loop only if
    // it ended the call; with the media link up, a lost candidate is skipped.
    for (const auto& candidate : held) {
        if (!sendLocalCandidateMeta(candidate) && ended) return;
    }
}

void QVCallSessionPrivate::statusReceiveLocalCandidate(const std::string& candidate, bool hold) {
    std::string sdp;
    {
        std::lock_guard<std::recursive_mutex> g(candidatesMutex);
        // Suppose c1 and c2 arrive before the description, with `hold` set for c2. c1 is kept as
        // the first candidate and c2 is queued. A description without candidates of its own then
        // goes out with c1, and c2 follows in a record of its own.
        if (firstLocalCandidate.empty()) {
            // An empty first candidate sets the marker, so that the description no longer waits
            // for one.
            firstLocalCandidate = candidate.empty() ? "candidate" : candidate;
            if (localSdp.empty()) return;
            sdp = localSdp;
        } else {
            if (candidate.empty()) return;
            if (hold) {
                localCandidates.push_back(candidate);
                return;
            }
        }
    }
    // Filled only when the description was waiting for this first candidate: both go out in one
    // record, and no separate candidate record follows.
    if (!sdp.empty()) {
        sendInitiateMeta(sdp, candidate);
        return;
    }
    sendLocalCandidateMeta(candidate);
}

bool QVCallSessionPrivate::sendInitiateMeta(const std::string& sdp, const std::string& candidate) {
    auto record = std::make_shared<QVCallIntermediate>(isCaller ? qvcall::OP_CALLER_INITIATE
                                                                : qvcall::OP_CALLEE_INITIATE);
    record->sdp = sdp;
    record->cands.push_back(candidate);
    // A refused offer has ended the call.
    if (!sendMeta(record)) return false;
    auto self = sharedSelf();
    // The status is told only after a successful send. It is asked for anew here because the
    // handling so far may have replaced it.
    currentStatus()->sentInitiateInfo(self);
    bool direct = false;
    {
        std::lock_guard<std::recursive_mutex> g(fieldsMutex);
        // A callee whose caller did not set `expr` does not wait for the media link but goes on as
        // connected. With `expr` set, the connection is reported by onReceiveSetup.
        direct = !isCaller && !peerExpr;
    }
    if (direct) {
        // Must come before statusSetupConnect, which passes a waiting answer to the current
        // status; the old one would not treat the call as connected.
        changeCallSessionStatus(std::make_shared<QVCallSessionStatusConnected>());
        // Carried out as for a connection that came up: the connected event, then an answer the
        // user already gave.
        statusSetupConnect();
    }
    return true;
}

bool QVCallSessionPrivate::sendLocalCandidateMeta(const std::string& candidate) {
    auto record = std::make_shared<QVCallIntermediate>(qvcall::OP_CANDIDATES);
    record->cands.push_back(candidate);
    return sendMeta(record);
}

void QVCallSessionPrivate::statusSetupConnect() {
    {
        // The flag is tested under the lock announceProvedCall also takes, so the connected event
        // is either raised here or noted for that method, not lost between them.
        std::lock_guard<std::recursive_mutex> d(dispatchMutex);
        if (awaitingMediaProof) {
            connectedUnannounced = true;
        } else if (auto m = host()) {
            m->broadcastCallConnectedWithId(callId);
        }
    }
    bool pending = false;
    std::shared_ptr<QVCallIntermediate> heldAnswer;
    {
        std::lock_guard<std::recursive_mutex> g(fieldsMutex);
        // Both waiting answers are taken and cleared together, so each is carried out once, and
        // they are acted on after fieldsMutex is released.
        pending = autoAnswer;
        autoAnswer = false;
        heldAnswer.swap(heldRemoteAnswer);
    }
    if (pending) currentStatus()->answer(sharedSelf());
    // The status is fetched again, since carrying out the first answer may have replaced it.
    if (heldAnswer) currentStatus()->handleRemoteAnswerInfo(sharedSelf(), heldAnswer);
}

void QVCallSessionPrivate::statusHoldRemoteAnswer(std::shared_ptr<QVCallIntermediate> record) {
    if (!isCaller || !record) return;
    std::lock_guard<std::recursive_mutex> g(fieldsMutex);
    // Keeps a callee's answer that came before the connection; statusSetupConnect hands it to the
    // status then. A later answer replaces an earlier one.
    heldRemoteAnswer = std::move(record);
}

void QVCallSessionPrivate::statusSetupAnswer() {
    // From the answer on other bounds replace the ring limit: the disconnect timer, which
    // noteMediaLive allows, and the keep-alive check.
    stopRingTimer();
    noteMediaLive();
    if (auto m = host()) {
        // Asks the media for the answer description. It comes back through onReceiveLocalSdp, and
        // statusReceiveAnswerLocalSdp sends it to the caller; the answered event does not wait for
        // that.
        m->createRtcAnswer(callId);
        m->broadcastCallAnsweredWithId(callId);
    }
    startPingTimer();
}

void QVCallSessionPrivate::statusReceiveCalleeAnsweredInfo(std::shared_ptr<QVCallIntermediate> record) {
    if (!isCaller || !record) return;
    auto m = host();
    if (m) {
        // The caller's counterpart of statusSetupAnswer. A refused description ends the call at
        // this point, before the answered event and the keep-alive.
        if (!applyRemoteDescription(m, record->sdp)) return;
        for (const auto& candidate : record->cands) m->setRtcRemoteJson(callId, candidate);
    }
    stopRingTimer();
    noteMediaLive();
    if (m) m->broadcastCallAnsweredWithId(callId);
    startPingTimer();
}

void QVCallSessionPrivate::statusReceiveAnswerLocalSdp(const std::string& sdp) {
    // Ignored here, unlike an empty first description, which ends the call.
    if (sdp.empty()) return;
    auto record = std::make_shared<QVCallIntermediate>(qvcall::OP_CALLEE_ANSWER);
    record->sdp = sdp;
    sendMeta(record);
}

bool QVCallSessionPrivate::sendMeta(std::shared_ptr<QVCallIntermediate> record) {
    // After the end only the terminate itself goes out.
    if (ended && record->op != qvcall::OP_TERMINATE) return false;
    {
        std::lock_guard<std::recursive_mutex> g(fieldsMutex);
        record->callId = callId;
        record->sessId = sessId;
        record->remoteName = remoteName;
        record->remoteResource = peerResource;
        record->routeKey = routeKey;
        record->routeFlag = routeFlag;
        switch (record->op) {
            case qvcall::OP_CALLER_INITIATE:
                record->rtcId = rtcId;
                record->ctx = ctx;
                record->type = type;
                record->ext = ext;
                // The server's reply gives two configurations. The caller's own media runs on
                // rtcCfg, while the callee is sent rtcCfg2 in the field named rtcCfg.
                record->rtcCfg = rtcCfg2;
                break;
            case qvcall::OP_CALLEE_INITIATE:
            case qvcall::OP_CANDIDATES:
            case qvcall::OP_CALLEE_ANSWER:
                record->rtcId = rtcId;
                record->ctx = ctx;
                record->type = type;
                break;
            default:
                break;
        }
    }
    auto m = host();
    bool sent = false;
    switch (record->op) {
        case qvcall::OP_CALLER_INITIATE:
        case qvcall::OP_CALLEE_INITIATE:
        case qvcall::OP_CANDIDATES:
        case qvcall::OP_CALLEE_ANSWER:
            sent = m && m->sendCallInfoMeta(record);
            break;
        case qvcall::OP_TERMINATE: {
            {
                std::lock_guard<std::recursive_mutex> g(statisticsMutex);
                // A copy, so later changes to the session's statistics cannot alter a record that
                // is still held for sending. endWithReason has filled in the duration and the
                // status by now.
                record->statistics = std::make_shared<QVCallSessionMetaStatistics>(*metaStatistics);
            }
            sent = m && m->sendTerminate(record);
            // The call has ended here already; the peer's own bounds end its side.
            if (!sent) QVLog::getInstance()->getLogStream() << "call " << callId << ": terminate not sent";
            return sent;
        }
        default:
            // An op without a case is not sent, and the call goes on.
            return false;
    }
    if (sent) return true;
    // A link that is up needs no more candidates (one gathered late, after a network change).
    if (record->op == qvcall::OP_CANDIDATES && mediaUp) {
        QVLog::getInstance()->getLogStream() << "call " << callId << ": candidate not sent, the media link is up";
        return false;
    }
    // The peer cannot go on without the offer, the answers or the candidates: the call fails.
    endAsFailed("signalling record " + std::to_string(record->op) + " could not be sent");
    return false;
}

}  // namespace quorvel
