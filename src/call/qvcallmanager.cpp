/*
 * Runs one-to-one calls and conference requests over the chat link, with at most one current call.
 * Received items are copied onto a serial queue and matched first to open requests by transaction
 * id, then to the current call by call id, sender and device; call events leave on the session
 * manager's callback thread. An outgoing call is a placement that the server's answer or a
 * time-out finishes, while a ticket request blocks its caller until it is answered, cancelled or
 * timed out. Items sent while a login is still running are held and later written in order. Queued
 * work reaches the manager through a shared guard, which the destructor clears.
 */
#include "src/call/qvcallmanager.h"

#include <rapidjson/document.h>

#include <algorithm>
#include <atomic>

#include "platform/clock.h"
#include "protocol/chatclient.h"
#include "protocol/conferencebody.h"
#include "protocol/jid.h"
#include "src/call/qvcallconstants.h"
#include "src/call/qvcallintermediate.h"
#include "src/call/qvcallsession.h"
#include "src/call/qvcallsessionprivate.h"
#include "src/call/qvcallutils.h"
#include "src/core/qvconfigmanager.h"
#include "src/core/qvjidutil.h"
#include "src/core/qvsessionmanager.h"
#include "src/core/qvsessiontoken.h"
#include "src/http/qvhttprequest.h"
#include "src/runtime/qverror.h"
#include "src/utils/qvlog.h"
#include "src/utils/qvutil.h"
#include "src/runtime/qvjsonreader.h"

namespace quorvel {

namespace {

Logstream callLog() { return QVLog::getInstance()->getLogStream(); }

// User names are compared without regard to letter case, so both sides of such a comparison pass
// through here.
std::string lower(const std::string& text) { return QVStringUtil::lowercaseString(text); }

// Anything but video counts as voice, including the -1 of a record that names no type.
qvcall::Type typeOf(int32_t value) { return value == qvcall::VIDEO ? qvcall::VIDEO : qvcall::VOICE; }

// The time stamp of a new call id: the current time in milliseconds, or one more than the last
// one handed out, so that two calls made within one millisecond never share an id.
int64_t nextCallStamp() {
    static std::atomic<int64_t> last{0};
    int64_t previous = last.load();
    int64_t stamp;
    do {
        // Example: with `last` at 1000 and the clock also at 1000 the stamp is 1001; with the
        // clock at 5000 it is 5000. A clock that was set back goes on counting from the last
        // stamp. When the exchange fails, `previous` holds the value now stored and the stamp is
        // worked out again.
        stamp = std::max<int64_t>(QVTimeUtil::intTimestamp(), previous + 1);
    } while (!last.compare_exchange_weak(previous, stamp));
    return stamp;
}

// A value outside the cases gives null, which requestMediaFromServer reports as a general error
// before it builds an address.
const char* restPath(QVMediaRestOp op) {
    switch (op) {
        case MEDIA_REST_TICKET:
            return "/quorvel/rtc/req/ticket";
        case MEDIA_REST_CHANGE_ROLES:
            return "/quorvel/rtc/chanage/roles";
        case MEDIA_REST_KICK_MEMBER:
            return "/quorvel/rtc/kick/member";
        case MEDIA_REST_DISBAND_CONFERENCE:
            return "/quorvel/rtc/disband/conference";
        case MEDIA_REST_SELECT_CONFERENCE:
            return "/quorvel/rtc/select/confr";
    }
    return nullptr;
}

}  // namespace

// Waits for the server's answer to the terminate a logout sends.
class QVCallManager::TerminateAck : public protocol::SyncTrackHandler {
public:
    // `answered` is set under the mutex before the notification, so the wait in writeItem also
    // sees an answer that came before the wait began. The answer's content is not looked at: its
    // arrival is enough.
    bool handleSync(const protocol::SyncDL&) override {
        std::lock_guard<std::mutex> g(mutex);
        answered = true;
        changed.notify_all();
        return true;
    }
    std::mutex mutex;
    std::condition_variable changed;
    bool answered = false;
};

QVCallManager::QVCallManager(std::shared_ptr<QVSessionManager> sm, std::shared_ptr<QVConfigManager> cm)
    : sessionManager(std::move(sm)),
      configManager(std::move(cm)),
      queue(platform::DispatchQueue::createSerial("CallManager")),
      guard(std::make_shared<Guard>()),
      hostLink(std::make_shared<QVCallHostLink>(this)),
      listeners(std::make_shared<Listeners>()),
      terminateAck(std::make_unique<TerminateAck>()) {
    callLog() << "=============== Call Manager init ===============";
    // The guard has to name its manager before the call handler is registered: items may arrive
    // from then on, and their queued tasks do nothing while the guard holds null.
    guard->manager = this;
    if (sessionManager) {
        callbackThread = sessionManager->callbackThread();
        if (protocol::ChatClient* client = sessionManager->chatClient()) {
            client->registerCallHandler(this);
            registered = true;
        }
        // The hook holds a plain pointer to this manager, which is why the destructor takes it out
        // before anything else.
        sessionManager->setBeforeLogoutHook([this](bool mayWait) { endCallBeforeLogout(mayWait); });
    }
}

QVCallManager::~QVCallManager() {
    // Teardown runs from the outside in: first the hook and the call handler go, so that the link
    // hands over nothing new, then onDestroy ends what is left. Only after that is the guard
    // cleared, and the listeners and the proxy go last, because onDestroy may still end a call.
    if (sessionManager) sessionManager->setBeforeLogoutHook(nullptr);
    if (registered && sessionManager) {
        if (protocol::ChatClient* client = sessionManager->chatClient()) client->removeCallHandler(this);
    }
    onDestroy();
    {
        // Waits for a queued task or timer that is running; none starts afterwards.
        std::lock_guard<std::recursive_mutex> g(guard->mutex);
        guard->manager = nullptr;
    }
    // Sessions the application still holds find no manager from here on.
    hostLink->detach();
    clearListeners();
    setRtcProxy(nullptr);
}

void QVCallManager::runOnQueue(std::function<void()> task) {
    std::weak_ptr<Guard> weak = guard;
    // The queued task holds the guard weakly and runs under its mutex. If the guard is gone or
    // names no manager, the task is skipped, so the plain `this` captured by callers is used only
    // while the manager exists. The destructor takes the same mutex and thereby waits for a task
    // that is running.
    queue->async([weak, task = std::move(task)]() {
        auto g = weak.lock();
        if (!g) return;
        std::lock_guard<std::recursive_mutex> lock(g->mutex);
        if (g->manager) task();
    });
}

void QVCallManager::onInit() {
    // The login of another user drops the ended call ids of the last one.
    const std::string owner = callOwner(configManager ? configManager->userName() : std::string());
    {
        std::lock_guard<std::mutex> g(endedMutex);
        takeEndedOwnerLocked(owner);
    }
    sendUnsentEnd();
    // The kept terminate was sent or held just above; now the held items get their turn on the
    // queue. If the login has not returned yet, the drain leaves them all in place and the
    // repeating check tries again every second.
    runOnQueue([this] { drainHeldSends(); });
}

void QVCallManager::onDestroy() {
    // What the ending login held goes with it: none of it may go out under the next login.
    std::deque<HeldSend> held;
    std::shared_ptr<platform::DispatchTimer> check;
    {
        std::lock_guard<std::mutex> g(heldMutex);
        // Items and timer are moved out under the lock and dealt with after it, so neither the
        // timer's cancel nor the items' destructors run with `heldMutex` held.
        held.swap(heldSends);
        check = std::move(heldSendCheck);
    }
    if (check) check->cancel();
    if (!held.empty()) callLog() << "qvcallmanager: logout drops " << held.size() << " held items";
    // Threads blocked in a ticket or configuration request return now with a cancel error and do
    // not sit out their 60 seconds.
    cancelAllWaits();
    {
        std::lock_guard<std::recursive_mutex> g(tsxMutex);
        tsxCallIds.clear();
    }
    {
        std::lock_guard<std::recursive_mutex> g(notifyMutex);
        notifyResults.clear();
    }
    {
        std::lock_guard<std::recursive_mutex> g(pendingMutex);
        pendingCandidates.clear();
    }
    std::map<std::string, Placement> dropped;
    {
        std::lock_guard<std::mutex> g(placementMutex);
        // The whole table is taken in one swap and the timers are cancelled outside the lock. A
        // timer that still fires finds no entry in takePlacement and does nothing.
        dropped.swap(placements);
    }
    for (auto& [tsx, placement] : dropped) {
        if (placement.timeout) placement.timeout->cancel();
    }
    std::string currentId;
    {
        // Only the id is copied under the lock. The call is ended after the lock is released, so
        // that session code and the posting of events do not run inside this section.
        std::lock_guard<std::recursive_mutex> g(currentCallMutex);
        if (current1v1Call) currentId = current1v1Call->getCallId();
    }
    if (!currentId.empty()) asyncEndCall(currentId, qvcall::HANGUP);
    // The ended call ids stay with their user (see endedCallIds): an invite of a call this login
    // ended, sent again to the next login of the same user, must not ring there.
}

// --- listeners, proxy, configuration ---

void QVCallManager::addListener(QVCallManagerListener* listener) {
    if (!listener) return;
    listeners->add(listener);
}

void QVCallManager::removeListener(QVCallManagerListener* listener) {
    if (listener) listeners->remove(listener);
}

void QVCallManager::clearListeners() { listeners->clear(); }

template <class Call>
void QVCallManager::post(std::shared_ptr<QVCallSession> session, Call call, EventLogin named) {
    auto thread = callbackThread;
    if (!thread || !session) return;
    // The task shares the listener set, the session and the login and does not touch the manager,
    // so an event may still be queued when the manager goes. The set is read when the task runs,
    // not when the event is posted.
    auto set = listeners;
    // The event belongs to the login current now, when it is produced, not to the one current
    // when the callback thread gets to it (a logout may end a call and a new login follow).
    auto login = sessionManager && named == EventLogin::Current ? sessionManager->sessionToken() : nullptr;
    thread->executeTask([set, session, call, login]() {
        QVEventLogin scope(login);
        set->forEach([&](QVCallManagerListener* listener) { call(listener, session); });
    });
}

// The forwarding methods below call the proxy with this mutex held, so replacing the proxy waits
// until another thread's call into the old one has returned. After this method returns they use
// the new pointer only.
void QVCallManager::setRtcProxy(QVCallRtcProxyInterface* proxy) {
    std::lock_guard<std::recursive_mutex> g(rtcProxyMutex);
    rtcProxy = proxy;
}

void QVCallManager::setCallConfigs(std::shared_ptr<QVCallConfigs> configs) {
    std::lock_guard<std::recursive_mutex> g(configsMutex);
    callConfigs = std::move(configs);
}

// Makes a default configuration when none is set, so the result is not null. Callers share the one
// object: a change made through it is seen by whoever reads it later.
std::shared_ptr<QVCallConfigs> QVCallManager::getCallConfigs() {
    std::lock_guard<std::recursive_mutex> g(configsMutex);
    if (!callConfigs) callConfigs = std::make_shared<QVCallConfigs>();
    return callConfigs;
}

void QVCallManager::setCallConferenceListener(QVCallConferenceListener* listener) {
    std::lock_guard<std::recursive_mutex> g(conferenceListenerMutex);
    conferenceListener = listener;
}

void QVCallManager::removeCallConferenceListener() {
    std::lock_guard<std::recursive_mutex> g(conferenceListenerMutex);
    conferenceListener = nullptr;
}

// --- RTC proxy forwarding ---

void QVCallManager::broadcastSendPushMessage(const std::string& from, const std::string& to, int type) {
    std::lock_guard<std::recursive_mutex> g(rtcProxyMutex);
    if (rtcProxy) rtcProxy->sendPushMessage(from, to, type);
}

bool QVCallManager::createCallSessionRtc(std::shared_ptr<QVCallRtcListener> listener, const std::string& callId,
                                         const std::string& remoteName, bool isCaller, qvcall::Type type,
                                         const std::string& rtcConfig, std::shared_ptr<QVCallSessionStatistics>,
                                         const std::string& rtcConfig2) {
    std::lock_guard<std::recursive_mutex> g(rtcProxyMutex);
    if (!rtcProxy) return false;
    return rtcProxy->createRtc(std::move(listener), callId, remoteName, isCaller, type, rtcConfig, rtcConfig2);
}

bool QVCallManager::setRtcRemoteJson(const std::string& callId, const std::string& json) {
    std::lock_guard<std::recursive_mutex> g(rtcProxyMutex);
    // Without a proxy the record counts as accepted, because false stands for a media connection
    // that refused what it was given. createCallSessionRtc decides the other way: without a proxy
    // no connection exists, and it returns false.
    return !rtcProxy || rtcProxy->setRtcRemoteJson(callId, json);
}

void QVCallManager::createRtcAnswer(const std::string& callId) {
    std::lock_guard<std::recursive_mutex> g(rtcProxyMutex);
    if (rtcProxy) rtcProxy->createRtcAnswer(callId);
}

void QVCallManager::updateRtc(const std::string& callId, qvcall::StreamControlType type) {
    std::lock_guard<std::recursive_mutex> g(rtcProxyMutex);
    if (rtcProxy) rtcProxy->updateRtc(callId, type);
}

void QVCallManager::endRtc(const std::string& callId) {
    std::lock_guard<std::recursive_mutex> g(rtcProxyMutex);
    if (rtcProxy) rtcProxy->endRtc(callId);
}

std::string QVCallManager::getReportString(const std::string& callId) {
    std::lock_guard<std::recursive_mutex> g(rtcProxyMutex);
    return rtcProxy ? rtcProxy->getRtcReport(callId) : std::string();
}

void QVCallManager::switchCamera(const std::string& callId) {
    std::lock_guard<std::recursive_mutex> g(rtcProxyMutex);
    if (rtcProxy) rtcProxy->switchCamera(callId);
}

// --- transaction tables ---

void QVCallManager::addTsxAndCallId(const std::string& tsxId, const std::string& callId) {
    // The table serves two uses: handleItem finds the call of an answer that comes without a call
    // id, and cancelWaitNotify finds the requests to wake when a call ends. Empty ids are refused,
    // because records without an id would otherwise share one entry.
    if (tsxId.empty() || callId.empty()) return;
    std::lock_guard<std::recursive_mutex> g(tsxMutex);
    tsxCallIds[tsxId] = callId;
}

std::string QVCallManager::getTsxValue(const std::string& tsxId, bool remove) {
    if (tsxId.empty()) return std::string();
    std::lock_guard<std::recursive_mutex> g(tsxMutex);
    auto it = tsxCallIds.find(tsxId);
    if (it == tsxCallIds.end()) return std::string();
    std::string value = it->second;
    if (remove) tsxCallIds.erase(it);
    return value;
}

std::vector<std::string> QVCallManager::getTsxIdsForValue(const std::string& callId, bool remove) {
    std::vector<std::string> ids;
    if (callId.empty()) return ids;
    std::lock_guard<std::recursive_mutex> g(tsxMutex);
    // A call may have several requests open, so the whole table is walked. erase already returns
    // the next entry, hence the jump over the increment after a removal.
    for (auto it = tsxCallIds.begin(); it != tsxCallIds.end();) {
        if (it->second == callId) {
            ids.push_back(it->first);
            if (remove) {
                it = tsxCallIds.erase(it);
                continue;
            }
        }
        ++it;
    }
    return ids;
}

void QVCallManager::removeTsxId(const std::string& tsxId) {
    std::lock_guard<std::recursive_mutex> g(tsxMutex);
    tsxCallIds.erase(tsxId);
}

void QVCallManager::addNotifyResult(const std::string& tsxId, std::shared_ptr<QVCallIntermediate> record) {
    if (tsxId.empty() || !record) return;
    std::lock_guard<std::recursive_mutex> g(notifyMutex);
    notifyResults[tsxId] = std::move(record);
}

std::shared_ptr<QVCallIntermediate> QVCallManager::getNotifyResult(const std::string& tsxId) {
    std::lock_guard<std::recursive_mutex> g(notifyMutex);
    auto it = notifyResults.find(tsxId);
    return it == notifyResults.end() ? nullptr : it->second;
}

void QVCallManager::removeNotifyResult(const std::string& tsxId) {
    std::lock_guard<std::recursive_mutex> g(notifyMutex);
    notifyResults.erase(tsxId);
}

// --- waits ---

void QVCallManager::armWait(const std::string& tsxId) {
    // Has to happen before the request is sent. An answer that arrives before the sender begins to
    // wait is then stored in the entry and picked up at once; without the entry, isWaiting would
    // say no and the answer would be handled as an ordinary call record.
    std::lock_guard<std::mutex> g(waitMutex);
    waits[tsxId] = AnswerWait();
}

bool QVCallManager::isWaiting(const std::string& tsxId) {
    std::lock_guard<std::mutex> g(waitMutex);
    auto it = waits.find(tsxId);
    return it != waits.end() && !it->second.done;
}

bool QVCallManager::deliverWait(const std::string& tsxId, int code) {
    std::lock_guard<std::mutex> g(waitMutex);
    auto it = waits.find(tsxId);
    // The first result wins: a second delivery for the same id returns false and leaves the stored
    // code as it is.
    if (it == waits.end() || it->second.done) return false;
    it->second.done = true;
    it->second.code = code;
    // One condition variable serves all waits, so each waiter is woken and looks up its own entry.
    // notify_one could wake the wrong one.
    waitChanged.notify_all();
    return true;
}

// Returns 0 for an answer, with its code in `code`, 1 for a time-out, and 2 when the wait was
// cancelled or has no entry. The entry is gone afterwards in each case, so the id must be armed
// again before another wait.
int QVCallManager::waitAnswer(const std::string& tsxId, int& code, long ms) {
    std::unique_lock<std::mutex> lock(waitMutex);
    // One fixed deadline covers the whole wait, so being woken for other requests does not
    // lengthen it.
    auto deadline = platform::Clock::deadlineAfterMs(ms);
    while (true) {
        auto it = waits.find(tsxId);
        if (it == waits.end()) return 2;
        if (it->second.done) {
            const bool cancelled = it->second.cancelled;
            code = it->second.code;
            waits.erase(it);
            return cancelled ? 2 : 0;
        }
        if (waitChanged.wait_until(lock, deadline) == std::cv_status::timeout) {
            auto again = waits.find(tsxId);
            // The result may have been delivered just as the time ran out. The second look makes
            // it count: the loop starts over and takes it as done instead of reporting a time-out.
            if (again != waits.end() && again->second.done) continue;
            if (again != waits.end()) waits.erase(again);
            return 1;
        }
    }
}

void QVCallManager::cancelAllWaits() {
    std::lock_guard<std::mutex> g(waitMutex);
    // Entries that already have a result are passed over, so their waiters still get it. The
    // others are marked and not erased; each waiter removes its own entry when it wakes.
    for (auto& [key, wait] : waits) {
        if (wait.done) continue;
        wait.done = true;
        wait.cancelled = true;
        wait.code = -1;
    }
    waitChanged.notify_all();
}

// --- current call ---

std::shared_ptr<QVCallSession> QVCallManager::getCurrent1v1Call(const std::string& callId, bool remove) {
    // An empty id stands for whatever call is current; any other id must match, so a late item of
    // an old call does not reach its successor. With `remove` the lookup and the clearing happen
    // under one lock, so of two threads that end the same call only one receives the session.
    std::lock_guard<std::recursive_mutex> g(currentCallMutex);
    if (!current1v1Call) return nullptr;
    if (!callId.empty() && current1v1Call->getCallId() != callId) return nullptr;
    auto session = current1v1Call;
    if (remove) current1v1Call.reset();
    return session;
}

// Clears the slot only while the named call still holds it: the late end of a replaced call leaves
// the new call in place.
void QVCallManager::resetCurrent1v1Call(const std::string& callId) {
    std::lock_guard<std::recursive_mutex> g(currentCallMutex);
    if (!callId.empty() && current1v1Call && current1v1Call->getCallId() == callId) current1v1Call.reset();
}

std::shared_ptr<QVCallSession> QVCallManager::create1v1CallSession(const std::string& callId,
                                                                   const std::string& localName,
                                                                   const std::string& remoteName, bool isCaller,
                                                                   qvcall::Type type, QVError& error) {
    error.setErrorCode(0);
    std::shared_ptr<QVCallSession> replaced;
    std::shared_ptr<QVCallSession> created;
    std::string currentId;
    {
        std::lock_guard<std::recursive_mutex> g(currentCallMutex);
        if (current1v1Call) {
            // Any current call makes an incoming one busy. An outgoing call is refused only when
            // the current one has a status above 2; otherwise it takes its place. With the current
            // call at status 3 the result is CALL_BUSY, at status 1 the old session moves to
            // `replaced`.
            if (!isCaller || current1v1Call->getStatus() > 2) {
                error.setErrorCode(QVError::CALL_BUSY);
            } else {
                replaced = current1v1Call;
            }
        }
        if (error.mErrorCode == 0) {
            // The session gets its timer queue, its managers and its host link before it enters
            // the slot, all under one lock, so a thread that finds the call current finds it set
            // up.
            created = std::make_shared<QVCallSession>(callId, localName, remoteName, isCaller, type);
            created->sessionPrivate()->setTimerQueue(queue);
            created->sessionPrivate()->setManager(sessionManager, configManager, hostLink);
            current1v1Call = created;
        }
        if (current1v1Call) currentId = current1v1Call->getCallId();
    }
    callLog() << "QVCallManager::new1v1Call id: " << currentId;
    // Runs after the lock is released, when the slot already holds the new call; the reset in
    // broadcastCallEnd compares ids and so leaves the new call alone. The waits are cancelled here
    // first, hence the false passed at the end.
    if (replaced) {
        cancelWaitNotify(replaced->getCallId());
        if (auto p = replaced->sessionPrivate()) p->endWithReason(qvcall::BUSY, false);
        broadcastCallEnd(replaced, qvcall::BUSY, std::make_shared<QVError>(0), false);
    }
    return created;
}

// Releases what a call still waits for: blocked requests are woken and its placements go together
// with their timers. The transaction ids are removed as they are listed, so a second run for the
// same call finds nothing.
void QVCallManager::cancelWaitNotify(const std::string& callId) {
    if (callId.empty()) return;
    for (const auto& tsx : getTsxIdsForValue(callId, true)) deliverWait(tsx, 2);
    dropPlacements(callId);
}

// --- one-to-one call control ---

std::shared_ptr<QVCallSession> QVCallManager::asyncMakeCall(const std::string& remoteName, qvcall::Type type,
                                                            const std::string& ext, QVError& error) {
    callLog() << "qvcallmanager::asyncMakeCall";
    error.setErrorCode(0);
    const std::string user = configManager ? configManager->userName() : std::string();
    if (user.empty()) {
        error.setErrorCode(QVError::USER_NOT_LOGIN);
        return nullptr;
    }
    if (type != qvcall::VOICE && type != qvcall::VIDEO) {
        error.setErrorCode(QVError::USER_ILLEGAL_ARGUMENT,
                           "call type " + std::to_string(static_cast<int32_t>(type)) + " is invalid: 0 voice, 1 video");
        return nullptr;
    }
    const std::string trimmed = QVStringUtil::trimWhiteSpace(remoteName);
    const std::string remote = lower(trimmed);
    // Oneself in any letter case is oneself.
    if (trimmed.empty() || remote == lower(QVStringUtil::trimWhiteSpace(user))) {
        error.setErrorCode(QVError::INVALID_USER_NAME);
        return nullptr;
    }
    // The id is the user name followed by the stamp: `alice` at 1700000000000 gets
    // `alice1700000000000`. The stamp rises with each call, so calling the same person twice gives
    // two ids.
    const std::string callId = user + std::to_string(nextCallStamp());
    auto session = create1v1CallSession(callId, user, remote, true, typeOf(type), error);
    if (!session) return nullptr;
    // The request goes out from here (one write); the rest runs when the server answers.
    startPlacement(session, callId, type, remote, ext);
    return session;
}

// The slot must hold this very session, which must not have ended. Each later step of a placement
// asks again, because the user may hang up, or another call may take the slot, while the request
// is out.
bool QVCallManager::isPlacementCurrent(const Placement& placement) {
    auto priv = placement.session ? placement.session->sessionPrivate() : nullptr;
    return priv && getCurrent1v1Call(placement.callId, false) == placement.session && !priv->isEnded();
}

// The call request goes out only for a call that is still current; the rest of the placement
// runs when the server's answer arrives (finishPlacement), or when it does not (the time-out).
void QVCallManager::startPlacement(std::shared_ptr<QVCallSession> session, std::string callId, qvcall::Type type,
                                   std::string remote, std::string ext) {
    Placement placement;
    placement.session = std::move(session);
    placement.callId = callId;
    placement.type = typeOf(type);
    placement.remote = remote;
    placement.ext = std::move(ext);
    // Read once and kept with the placement, so a setting changed while the request is out does
    // not alter how its answer is treated.
    placement.sendPush = getCallConfigs()->sendPushIfOffline;
    // Ended (or replaced) before its request went out: nothing is sent.
    if (!isPlacementCurrent(placement)) return;
    auto request = std::make_shared<QVCallIntermediate>(qvcall::OP_CALL_REQUEST);
    request->callId = callId;
    request->type = placement.type;
    const std::string appKey = configManager ? configManager->appKey() : std::string();
    const std::string domain = configManager ? configManager->chatDomain() : std::string();
    protocol::JID jid = QVCallUtils::jidFromString(remote, appKey, domain, "");
    request->remoteName = QVJidUtil::jidFromUserId(jid.userName(), jid.appkey(), jid.domain(), jid.clientResource());
    request->pushRequested = placement.sendPush;
    request->tsxId = QVUtil::getCallUUID();
    // asyncEndCall frees the current slot and posts the end event. asyncMakeCall still returns the
    // session without an error, so the application hears of this failure as an event.
    if (request->remoteName.empty() || !connected()) {
        asyncEndCall(callId, qvcall::FAIL);
        return;
    }
    const std::string tsx = request->tsxId;
    std::weak_ptr<Guard> weak = guard;
    // The timer carries just the transaction id and a weak guard, and the placement is looked up
    // when it fires. If the answer has already taken the entry, placementTimedOut finds nothing
    // and leaves the call alone.
    placement.timeout = platform::DispatchTimer::once(queue, qvcall::kServerAnswerTimeoutMs, [weak, tsx]() {
        auto g = weak.lock();
        if (!g) return;
        std::lock_guard<std::recursive_mutex> lock(g->mutex);
        if (g->manager) g->manager->placementTimedOut(tsx);
    });
    // Both tables are filled before the item goes out, because the answer may be handled on the
    // queue before sendItem returns. An answer that found no placement would not continue the
    // call.
    addTsxAndCallId(tsx, callId);
    {
        std::lock_guard<std::mutex> g(placementMutex);
        placements[tsx] = placement;
    }
    auto body = new protocol::ConferenceBody(protocol::ConferenceBody::MEDIA_REQUEST);
    body->setSessionId(callId);
    body->setContent(request->getContent());
    if (!sendItem(serverJid(), body)) {
        Placement failed;
        // Whoever takes the entry out decides the outcome. If an answer, the time-out or a hang-up
        // was quicker, takePlacement returns false and the call is not ended here.
        if (takePlacement(tsx, failed)) asyncEndCall(callId, qvcall::FAIL);
    }
}

// Removing the entry is the claim to finish the placement: the answer, the time-out and a failed
// send all come through here, and just one of them gets it. The timer is cancelled and the
// transaction id removed after the lock is released.
bool QVCallManager::takePlacement(const std::string& tsxId, Placement& placement) {
    {
        std::lock_guard<std::mutex> g(placementMutex);
        auto it = placements.find(tsxId);
        if (it == placements.end()) return false;
        placement = std::move(it->second);
        placements.erase(it);
    }
    if (placement.timeout) placement.timeout->cancel();
    removeTsxId(tsxId);
    return true;
}

// The timers are gathered under the lock and cancelled after it. The transaction ids are not
// touched, because cancelWaitNotify has already removed them when it calls this.
void QVCallManager::dropPlacements(const std::string& callId) {
    std::vector<std::shared_ptr<platform::DispatchTimer>> timers;
    {
        std::lock_guard<std::mutex> g(placementMutex);
        for (auto it = placements.begin(); it != placements.end();) {
            if (it->second.callId == callId) {
                timers.push_back(it->second.timeout);
                it = placements.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& timer : timers) {
        if (timer) timer->cancel();
    }
}

void QVCallManager::placementTimedOut(const std::string& tsxId) {
    Placement placement;
    if (!takePlacement(tsxId, placement)) return;
    callLog() << "qvcallmanager::placement: no answer to the call request, call " << placement.callId;
    if (isPlacementCurrent(placement)) asyncEndCall(placement.callId, qvcall::FAIL);
}

void QVCallManager::finishPlacement(Placement placement, std::shared_ptr<QVCallIntermediate> answer) {
    // Ended while the request was out: no push, no set-up, nothing more sent.
    if (!isPlacementCurrent(placement)) return;
    if (!answer || answer->errorCode != 0) {
        callLog() << "qvcallmanager::placement: call request refused, call " << placement.callId;
        asyncEndCall(placement.callId, qvcall::FAIL);
        return;
    }
    bool waitCallee = false;
    // For an offline callee the `sendPush` kept in the placement decides. Without it the call ends
    // as OFFLINE. With it, and with the server's word that a push was sent, the application is
    // asked to notify the callee and the set-up goes on in the mode that waits for the callee.
    if (!answer->calleeOnline) {
        if (!placement.sendPush) {
            asyncEndCall(placement.callId, qvcall::OFFLINE);
            return;
        }
        if (answer->pushSent) {
            broadcastSendPushMessage(configManager ? configManager->userName() : std::string(), placement.remote,
                                     placement.type);
            waitCallee = true;
        }
    }
    // The application's extension text travels on the answer, because the set-up below receives no
    // other record.
    answer->ext = placement.ext;
    placement.session->sessionPrivate()->setupCallerWithServerConfig(answer, waitCallee);
}

// Blocks the calling thread for up to 60 seconds. It must not run on the manager's queue: the
// answer is handled there, the queue is serial, and so the answer could not be processed while
// this waits. An ended call wakes it through the transaction id registered below.
std::shared_ptr<QVCallIntermediate> QVCallManager::getConfigFromServer(std::shared_ptr<QVCallIntermediate> request,
                                                                       QVError& error) {
    error.setErrorCode(0);
    if (!request || request->remoteName.empty()) {
        error.setErrorCode(QVError::CALL_CONNECTION_ERROR);
        return nullptr;
    }
    request->tsxId = QVUtil::getCallUUID();
    auto body = new protocol::ConferenceBody(protocol::ConferenceBody::MEDIA_REQUEST);
    body->setSessionId(request->callId);
    body->setContent(request->getContent());
    if (!connected()) {
        // Until sendItem is called the body belongs to this method, hence the delete. After that
        // it belongs to the item that sendItem builds, so it is not deleted here even when the
        // send fails.
        delete body;
        error.setErrorCode(QVError::SERVER_NOT_REACHABLE);
        return nullptr;
    }
    const std::string tsx = request->tsxId;
    addTsxAndCallId(tsx, request->callId);
    armWait(tsx);
    if (!sendItem(serverJid(), body)) {
        {
            std::lock_guard<std::mutex> g(waitMutex);
            waits.erase(tsx);
        }
        removeTsxId(tsx);
        error.setErrorCode(QVError::SERVER_NOT_REACHABLE);
        return nullptr;
    }
    int code = 0;
    const int rc = waitAnswer(tsx, code, qvcall::kServerAnswerTimeoutMs);
    std::shared_ptr<QVCallIntermediate> answer;
    if (rc == 2) {
        callLog() << "qvcallmanager::getConfigFromServer: Request P2P cancel";
        error.setErrorCode(QVError::CALL_CANCEL);
    } else {
        auto result = getNotifyResult(tsx);
        if (rc == 0 && code == 0 && result && result->errorCode == 0) {
            answer = result;
        } else {
            callLog() << "qvcallmanager::getConfigFromServer: Request P2P error";
            error.setErrorCode(QVError::CALL_CONNECTION_ERROR);
        }
    }
    // Both tables are tidied whatever the outcome, so a cancelled or timed-out request leaves no
    // entry behind.
    removeNotifyResult(tsx);
    removeTsxId(tsx);
    return answer;
}

void QVCallManager::asyncAnswerCall(const std::string& callId, QVError& error) {
    callLog() << "qvcallmanager::asyncAnswerCall";
    error.setErrorCode(0);
    if (callId.empty()) {
        error.setErrorCode(QVError::CALL_INVALID_ID);
        return;
    }
    auto session = getCurrent1v1Call(callId, false);
    if (!session || !session->sessionPrivate()) {
        error.setErrorCode(QVError::CALL_INVALID_ID);
        return;
    }
    // Before the login returns the answer's items are held until it does.
    if (linkState(sessionManager ? sessionManager->sessionToken() : nullptr) == LinkState::Down) {
        error.setErrorCode(QVError::SERVER_NOT_REACHABLE);
        return;
    }
    // Answering one's own outgoing call does nothing and leaves the error code at 0.
    if (!session->getIsCaller()) session->sessionPrivate()->answer();
}

void QVCallManager::asyncEndCall(const std::string& callId, qvcall::EndReason reason) {
    endCurrentCall(callId, reason, EventLogin::Current);
}

void QVCallManager::endCurrentCall(const std::string& callId, qvcall::EndReason reason, EventLogin named) {
    if (callId.empty()) return;
    callLog() << "qvcallmanager::endCall" << callId;
    // Taken out before its waits are woken, so that a woken placement finds it no longer current.
    auto session = getCurrent1v1Call(callId, true);
    cancelWaitNotify(callId);
    if (session && session->sessionPrivate()) {
        session->sessionPrivate()->endWithReason(reason, false);
        // The session is told the true reason, while the own application hears HANGUP for a call
        // its user rejected. The waits were cancelled above, hence the false.
        broadcastCallEnd(session, reason == qvcall::REJECT ? qvcall::HANGUP : reason, std::make_shared<QVError>(0),
                         false, named);
        return;
    }
    // Nothing to end: the application hears of no call that did not exist (a call that ended
    // meanwhile has reported its own end).
    callLog() << "qvcallmanager::asyncEndCall error: no call";
}

// The test for an empty id is needed because getCurrent1v1Call takes an empty id as any call and
// would answer yes for whichever is current.
bool QVCallManager::isCurrentCall(const std::string& callId) {
    return !callId.empty() && getCurrent1v1Call(callId, false) != nullptr;
}

void QVCallManager::updateCall(const std::string& callId, qvcall::StreamControlType type, QVError& error) {
    error.setErrorCode(0);
    if (callId.empty()) {
        error.setErrorCode(QVError::CALL_INVALID_ID);
        return;
    }
    callLog() << "qvcallmanager::updateCall";
    auto session = getCurrent1v1Call(callId, false);
    if (!session || !session->sessionPrivate()) {
        // Not the current call: a failure, not a success.
        error.setErrorCode(QVError::CALL_INVALID_ID);
        return;
    }
    error.setErrorCode(session->sessionPrivate()->updateStreamControlType(type));
}

// The empty id selects whatever call is current. Unlike endCurrentCall, this method itself posts
// no end event and wakes no waiting request.
void QVCallManager::forceEndAllCall() {
    auto session = getCurrent1v1Call("", true);
    if (session && session->sessionPrivate()) session->sessionPrivate()->endWithReason(qvcall::HANGUP, false);
}

// --- events ---

std::string QVCallManager::callOwner(const std::string& localUser) {
    // The owner is the app key and the lower-cased user name, as in `key/alice`. The same name
    // under another app key is another owner, and a login as `Alice` is the same one.
    return (configManager ? configManager->appKey() : std::string()) + "/" + lower(localUser);
}

// Needs `endedMutex` held. Marking and asking go through here as well as the login, so the ids
// remembered for one user are not consulted for another, whichever of the three comes first after
// a change of user.
void QVCallManager::takeEndedOwnerLocked(const std::string& owner) {
    if (owner == endedOwner) return;
    endedCallIds.clear();
    endedOwner = owner;
}

// Returns true the first time an id is seen, which is what limits a call id to one end event even
// when several paths end it. The list keeps 64 ids: the 65th pushes out the oldest, which from
// then on counts as not ended.
bool QVCallManager::markEnded(const std::string& owner, const std::string& callId) {
    std::lock_guard<std::mutex> g(endedMutex);
    takeEndedOwnerLocked(owner);
    if (std::find(endedCallIds.begin(), endedCallIds.end(), callId) != endedCallIds.end()) return false;
    endedCallIds.push_back(callId);
    while (endedCallIds.size() > qvcall::kEndedCallIdsKept) endedCallIds.pop_front();
    return true;
}

bool QVCallManager::wasEnded(const std::string& owner, const std::string& callId) {
    std::lock_guard<std::mutex> g(endedMutex);
    takeEndedOwnerLocked(owner);
    return std::find(endedCallIds.begin(), endedCallIds.end(), callId) != endedCallIds.end();
}

void QVCallManager::broadcastCallEnd(std::shared_ptr<QVCallSession> session, qvcall::EndReason reason,
                                     std::shared_ptr<QVError> error, bool cancelWaits, EventLogin named) {
    if (!session) return;
    const std::string callId = session->getCallId();
    callLog() << "qvcallmanager::broadcastCallEnd " << callId;
    if (cancelWaits) cancelWaitNotify(callId);
    // The session's own claim is tried before the id is marked, and a refused claim leaves the
    // list as it was. A session without a private part depends on the list alone.
    auto priv = session->sessionPrivate();
    // One end event per call id.
    const bool report = (!priv || priv->claimEndReport()) && markEnded(callOwner(session->getLocalName()), callId);
    // No longer current by the time a listener hears of the end.
    resetCurrent1v1Call(callId);
    if (report) {
        post(
            session,
            [reason, error](QVCallManagerListener* l, const std::shared_ptr<QVCallSession>& s) {
                l->onRecvCallEnded(s, reason, error);
            },
            named);
    }
}

void QVCallManager::broadcastCallEndWithId(const std::string& callId, qvcall::EndReason reason,
                                           std::shared_ptr<QVError> error, bool cancelWaits) {
    // The methods that take an id serve callers that hold no session. An event for a call that is
    // no longer current is dropped, and the empty id is refused separately because the lookup
    // would take it as any call.
    auto session = getCurrent1v1Call(callId, false);
    if (!session || callId.empty()) return;
    broadcastCallEnd(session, reason, std::move(error), cancelWaits);
}

void QVCallManager::broadcastCallRemoteInitiateWithId(const std::string& callId) {
    auto session = getCurrent1v1Call(callId, false);
    if (!session || callId.empty()) return;
    callLog() << "qvcallmanager::broadcastCallRemoteInitiate " << callId;
    post(session, [](QVCallManagerListener* l, const std::shared_ptr<QVCallSession>& s) { l->onRecvCallIncoming(s); });
}

void QVCallManager::broadcastCallConnectedWithId(const std::string& callId) {
    auto session = getCurrent1v1Call(callId, false);
    if (!session || callId.empty()) return;
    callLog() << "qvcallmanager::broadcastCallConnectedWithId " << callId;
    post(session, [](QVCallManagerListener* l, const std::shared_ptr<QVCallSession>& s) { l->onRecvCallConnected(s); });
}

void QVCallManager::broadcastCallAnsweredWithId(const std::string& callId) {
    auto session = getCurrent1v1Call(callId, false);
    if (!session || callId.empty()) return;
    callLog() << "qvcallmanager::broadcastCallAnswered " << callId;
    post(session, [](QVCallManagerListener* l, const std::shared_ptr<QVCallSession>& s) { l->onRecvCallAccepted(s); });
}

void QVCallManager::broadcastCallNetworkChangedWithId(const std::string& callId, qvcall::NetworkStatus status) {
    auto session = getCurrent1v1Call(callId, false);
    if (!session || callId.empty()) return;
    callLog() << "qvcallmanager::broadcastCallNetworkChangedWithId " << static_cast<int>(status);
    post(session, [status](QVCallManagerListener* l, const std::shared_ptr<QVCallSession>& s) {
        l->onRecvCallNetworkStatusChanged(s, status);
    });
}

void QVCallManager::broadcastCallStateChangedWithId(const std::string& callId, qvcall::StreamControlType type) {
    auto session = getCurrent1v1Call(callId, false);
    if (!session || callId.empty()) return;
    callLog() << "qvcallmanager::broadcastCallStateChangedWithId " << static_cast<int>(type);
    post(session, [type](QVCallManagerListener* l, const std::shared_ptr<QVCallSession>& s) {
        l->onRecvCallStateChanged(s, type);
    });
}

// --- received items ---

bool QVCallManager::handleConference(const protocol::Conference& conference) {
    // The queued task outlives this call, so it works on its own copy of the item. Everything that
    // touches call state runs on the serial queue, one item after the other, and the delivering
    // thread does not wait for it.
    auto copy = std::make_shared<protocol::Conference>(conference);
    runOnQueue([this, copy]() {
        handleItem(*copy);
        // Counted after handleItem returns, so a reader that sees the number rise knows that the
        // item has been worked through, not merely queued.
        std::lock_guard<std::mutex> g(countMutex);
        ++handledItems;
    });
    return true;
}

uint64_t QVCallManager::handledItemCount() const {
    std::lock_guard<std::mutex> g(countMutex);
    return handledItems;
}

bool QVCallManager::waitForPostedEvents(int64_t timeoutMs) {
    struct Marker {
        std::mutex mutex;
        std::condition_variable done;
        bool reached = false;
    };
    // Shared with the queued tasks, because they may still set it after this call has timed out
    // and returned. The call must not be made on the queue or on the callback thread, where it
    // would hold up the very task it waits for.
    auto marker = std::make_shared<Marker>();
    auto reach = [marker]() {
        std::lock_guard<std::mutex> g(marker->mutex);
        marker->reached = true;
        marker->done.notify_all();
    };
    // The manager's queue first (the items and the session logic they ran), then the callback
    // thread (the events they posted).
    auto thread = callbackThread;
    queue->async([thread, reach]() {
        if (thread) {
            thread->executeTask(reach);
        } else {
            reach();
        }
    });
    std::unique_lock<std::mutex> lock(marker->mutex);
    return platform::Clock::waitForMs(marker->done, lock, timeoutMs, [&] { return marker->reached; });
}

size_t QVCallManager::pendingCandidateCount() {
    std::lock_guard<std::recursive_mutex> g(pendingMutex);
    return pendingCandidates.size();
}

// The remote name may be a plain user name or a full address; when the split yields a user part,
// that part is compared. An empty sender, as on items of the service, is not the other party of
// any call.
bool QVCallManager::isRemoteParty(const std::shared_ptr<QVCallSession>& session, const std::string& user) {
    if (!session || user.empty()) return false;
    const std::string remote = session->getRemoteName();
    std::string remoteUser = QVCallUtils::seperateStringJid(remote)["username"];
    if (remoteUser.empty()) remoteUser = remote;
    return lower(remoteUser) == lower(user);
}

void QVCallManager::handleItem(const protocol::Conference& conference) {
    const std::string appKey = configManager ? configManager->appKey() : std::string();
    auto record = std::make_shared<QVCallIntermediate>(conference, appKey);
    // An empty sender marks an item of the service itself. Just such items may answer an open
    // request below, and they may report an error for the call without the sender and device
    // checks.
    const bool fromService = record->fromUser.empty();
    // With the item stamped 1000 and the queue read at 4500 the wait is 3500 ms. Without a stamp,
    // or with a read time before it, the value stays at -1 and both age checks of an invite pass.
    if (conference.timestamp() != 0 && conference.queueReadTime() >= conference.timestamp()) {
        record->queuedMs = static_cast<int64_t>(conference.queueReadTime() - conference.timestamp());
    }

    // An answer to the own call request may come without the call id.
    if (record->callId.empty() && !record->tsxId.empty()) {
        const std::string mapped = getTsxValue(record->tsxId, false);
        if (!mapped.empty()) record->callId = mapped;
    }
    // Taken out before the checks for calls, because an invitation names a conference and belongs
    // to no current call.
    if (record->op == qvcall::OP_CONF_INVITE) {
        onRecvInvite(record);
        return;
    }
    const bool signalling = record->operation == protocol::ConferenceBody::STREAM_CONTROL ||
                            record->operation == protocol::ConferenceBody::MEDIA_REQUEST;
    // Replies of the service are matched to their waiting request first, by transaction id, so
    // that a refusal wakes its request whatever else the reply names.
    if (signalling && fromService && !record->tsxId.empty() && record->endReason == 0) {
        // Placements are tried before the blocking waits. A transaction id is in one of the two
        // tables at most: startPlacement arms no wait, and the blocking requests make no
        // placement.
        Placement placement;
        if (takePlacement(record->tsxId, placement)) {
            finishPlacement(std::move(placement), record);
            return;
        }
    }
    if (signalling && fromService && !record->tsxId.empty() && record->endReason == 0 && isWaiting(record->tsxId)) {
        // The record is stored before the wait is woken, since the woken thread looks for it at
        // once and would report an error if it were not there.
        addNotifyResult(record->tsxId, record);
        deliverWait(record->tsxId, record->errorCode);
        return;
    }
    // From here on a record must have an operation, a call id or conference id, and either `op` or
    // a transaction id. Whatever lacks these cannot be assigned to anything.
    if (record->operation < 0 || (record->callId.empty() && record->confrId.empty()) ||
        (record->op < 0 && record->tsxId.empty())) {
        callLog() << "qvcallmanager::handleConference error";
        return;
    }
    // Only a record with a call id selects a call.
    auto session = record->callId.empty() ? nullptr : getCurrent1v1Call(record->callId, false);
    // An error ends the current call only if the service sent it or if it comes from the other
    // party, on the device the call is bound to. The same error from another user, or from a
    // second device of the peer, is logged and dropped.
    if (record->errorCode != 0) {
        if (session && session->sessionPrivate() &&
            (fromService || (isRemoteParty(session, record->fromUser) && isFromBoundDevice(session, record)))) {
            session->sessionPrivate()->endWithReason(qvcall::FAIL, true);
        } else {
            callLog() << "qvcallmanager::handleConference error reply dropped, call " << record->callId;
        }
        return;
    }
    // Handled before the checks of sender and device, because an initiate normally arrives while
    // no session for its call id exists yet.
    if (signalling && record->op == qvcall::OP_CALLER_INITIATE) {
        onRecvCallRemoteInitiate(record);
        return;
    }
    if (signalling && record->op == qvcall::OP_PING) {
        // The pointer is not null here: `operation` stays at -1 for an item without a body, and
        // `signalling` is then false.
        const protocol::ConferenceBody* body = conference.conferenceBody();
        record->routeKey = body->routeKey();
        record->routeFlag = body->routeFlag();
        onRecvCallRemotePing(record);
        return;
    }
    // Candidates can arrive ahead of their initiate. They are kept for onRecvCallRemoteInitiate;
    // without a session the record then runs on to the `no call` line at the end, which loses
    // nothing that was kept.
    if (signalling && record->op == qvcall::OP_CANDIDATES && !session) addPendingCandidate(record);
    if (session && session->sessionPrivate()) {
        if (!isRemoteParty(session, record->fromUser)) {
            callLog() << "qvcallmanager::handleConference dropped: sender is not the other party of call "
                      << record->callId;
            return;
        }
        auto priv = session->sessionPrivate();
        const std::string bound = priv->getPeerResource();
        if (!isFromBoundDevice(session, record)) {
            callLog() << "qvcallmanager::handleConference dropped: another device of the other party, call "
                      << record->callId;
            // Another device of the callee that picks up is told that the call is over, or it
            // would go on waiting for media. Its other records, such as candidates, are dropped
            // without an answer, so one pick-up does not set off a string of terminates.
            if (record->op == qvcall::OP_CALLEE_INITIATE || record->op == qvcall::OP_CALLEE_ANSWER) {
                sendTakenElsewhere(session, record);
            }
            return;
        }
        // The caller's call belongs to the first device of the callee that sends its media.
        if (bound.empty() && priv->getIsCaller() && !record->fromResource.empty() &&
            (record->op == qvcall::OP_CALLEE_INITIATE || record->op == qvcall::OP_CALLEE_ANSWER ||
             record->op == qvcall::OP_CANDIDATES)) {
            // Bound before the record is handled, so the next item from a different device already
            // fails the check above.
            priv->bindPeerResource(record->fromResource);
        }
        QVLog::getInstance()->getDebugLogStream() << "qvcallmanager::handleConference has 1v1 call" << record->callId;
        session->sessionPrivate()->handleMeta(record);
        return;
    }
    callLog() << "qvcallmanager::handleConference error: no call" << record->callId;
}

// An unknown device on either side passes: the call may not be bound yet, or the item may name no
// device. Only two known and different devices are a mismatch.
bool QVCallManager::isFromBoundDevice(const std::shared_ptr<QVCallSession>& session,
                                      const std::shared_ptr<QVCallIntermediate>& record) {
    auto priv = session ? session->sessionPrivate() : nullptr;
    if (!priv || !record) return false;
    const std::string bound = priv->getPeerResource();
    return bound.empty() || record->fromResource.empty() || record->fromResource == bound;
}

void QVCallManager::addPendingCandidate(std::shared_ptr<QVCallIntermediate> record) {
    // Without a sender the record would be of no use later, since the initiate takes over just the
    // candidates whose sender is the caller.
    if (record->fromUser.empty()) return;
    const int64_t now = platform::Clock::nowMs();
    std::lock_guard<std::recursive_mutex> g(pendingMutex);
    // Expired entries go first, so that they do not count against the limits below.
    pendingCandidates.remove_if(
        [now](const PendingCandidate& p) { return now - p.arrivedMs > qvcall::kPendingCandidateMaxAgeMs; });
    size_t sameCall = 0;
    std::set<std::string> calls;
    for (const auto& p : pendingCandidates) {
        calls.insert(p.record->callId);
        if (p.record->callId == record->callId) ++sameCall;
    }
    // Two limits apply: 32 records for one call id and 8 call ids at once. With 8 ids waiting, a
    // record for a ninth is refused, while an id already in the list may go on until it has 32. A
    // record counts once, however many candidates it holds.
    if (sameCall >= qvcall::kMaxPendingCandidatesPerCall ||
        (sameCall == 0 && calls.size() >= qvcall::kMaxPendingCandidateCalls)) {
        callLog() << "qvcallmanager::handleConference early candidates over the limit, call " << record->callId;
        return;
    }
    pendingCandidates.push_back({std::move(record), now});
}

void QVCallManager::sendBusyReply(const std::shared_ptr<QVCallIntermediate>& initiate, const std::string& peer) {
    sendRefusal(initiate, peer, qvcall::BUSY);
}

// Answers an invite that gets no session, so the terminate is filled from the invite itself: its
// call and session ids and its route. The own application hears nothing of it.
void QVCallManager::sendRefusal(const std::shared_ptr<QVCallIntermediate>& initiate, const std::string& peer,
                                qvcall::EndReason reason) {
    auto reply = std::make_shared<QVCallIntermediate>(qvcall::OP_TERMINATE);
    reply->callId = initiate->callId;
    reply->sessId = initiate->sessId;
    reply->remoteName = peer;
    reply->type = initiate->type;
    reply->endReason = reason;
    reply->routeKey = initiate->routeKey;
    reply->routeFlag = initiate->routeFlag;
    // Not sent: the caller's own ring time-out ends its call.
    if (!sendTerminate(reply)) {
        callLog() << "qvcallmanager::sendRefusal terminate (" << static_cast<int>(reason) << ") not sent, call "
                  << initiate->callId;
    }
}

void QVCallManager::onRecvCallRemoteInitiate(std::shared_ptr<QVCallIntermediate> record) {
    // The caller is who the server says sent the item, not the name the sender wrote.
    const std::string peer = record ? lower(record->fromUser) : std::string();
    if (!record || peer.empty()) return;
    if (record->errorCode != 0) {
        sendBusyReply(record, peer);
        return;
    }
    {
        std::lock_guard<std::recursive_mutex> g(currentCallMutex);
        // The invite of the call already in hand has arrived again. It must not be answered as
        // busy, which would end the very call it belongs to.
        if (current1v1Call && current1v1Call->getCallId() == record->callId) return;
    }
    const std::string self = configManager ? configManager->userName() : std::string();
    // An old invite (read from the queue after its call ended, also by the user's previous login,
    // or after its caller gave up) neither rings nor makes a call busy.
    if (wasEnded(callOwner(self), record->callId)) {
        callLog() << "qvcallmanager::onRecvCallRemoteInitiate invite of an ended call dropped, call "
                  << record->callId;
        return;
    }
    // A caller that still waits hears that its invite will not ring: no response (not busy).
    if (record->queuedMs > qvcall::kIncomingInviteMaxAgeMs) {
        // A wait of exactly 60000 ms still rings and 60001 is refused. An unknown wait is -1 and
        // goes on.
        callLog() << "qvcallmanager::onRecvCallRemoteInitiate stale invite refused, call " << record->callId
                  << ", queued ms " << record->queuedMs;
        sendRefusal(record, peer, qvcall::NORESPONSE);
        return;
    }
    // A record that names no mode has -1 and goes on, as does mode 0. Any higher mode is dropped
    // without an answer to the caller.
    if (record->cmode >= 1) {
        callLog() << "qvcallmanager::onRecvCallRemoteInitiate call mode " << record->cmode << " not handled, call "
                  << record->callId;
        return;
    }
    // A caller has one call at a time: its new invite replaces its own call still ringing here.
    if (auto ringing = getCurrent1v1Call("", false);
        ringing && ringing->sessionPrivate() && !ringing->getIsCaller() && isRemoteParty(ringing, peer) &&
        !ringing->sessionPrivate()->isAnsweredByUser()) {
        callLog() << "qvcallmanager::onRecvCallRemoteInitiate call " << ringing->getCallId() << " replaced by "
                  << record->callId;
        // Ends the old call and frees the current slot, so that create1v1CallSession below does
        // not report busy to the same caller. The old call's waits and placements go with it.
        asyncEndCall(ringing->getCallId(), qvcall::HANGUP);
    }
    // A queued invite whose caller has not shown itself yet (its media link is not up) has not
    // rung: it makes no other call busy, and gives way to this one.
    if (auto unproved = getCurrent1v1Call("", false);
        unproved && unproved->sessionPrivate() && !unproved->getIsCaller() &&
        unproved->sessionPrivate()->isAwaitingMediaProof()) {
        callLog() << "qvcallmanager::onRecvCallRemoteInitiate unproved call " << unproved->getCallId()
                  << " gives way to " << record->callId;
        asyncEndCall(unproved->getCallId(), qvcall::NORESPONSE);
    }
    QVError error(0);
    // With false for `isCaller`, any call still in the slot gives CALL_BUSY, and the caller gets a
    // busy terminate. The name passed as the remote party is the sender stamped by the server,
    // which later items are checked against.
    auto session = create1v1CallSession(record->callId, self, peer, false, typeOf(record->type), error);
    if (error.mErrorCode != 0 || !session || !session->sessionPrivate()) {
        sendBusyReply(record, peer);
        return;
    }
    auto priv = session->sessionPrivate();
    // The call belongs to the caller's device that sent the initiate.
    priv->bindPeerResource(record->fromResource);
    // From the offline queue: its caller may be gone; it rings once its media link is up.
    if (record->queuedMs > qvcall::kQueuedInviteProofMs) priv->requireMediaProof();
    // The order counts: the device is bound and the proof of media requested before the initiate
    // is handled, because handling it sets the call going. The early candidates follow it, since
    // they belong to the call that it sets up.
    priv->handleMeta(record);
    std::vector<std::shared_ptr<QVCallIntermediate>> early;
    {
        std::lock_guard<std::recursive_mutex> g(pendingMutex);
        for (const auto& p : pendingCandidates) {
            if (p.record->callId == record->callId && lower(p.record->fromUser) == peer) early.push_back(p.record);
        }
        // Candidates kept for other call ids are dropped here too. Those of this call were copied
        // out first and are handled after the lock is released.
        pendingCandidates.clear();
    }
    for (const auto& candidate : early) priv->handleMeta(candidate);
}

void QVCallManager::onRecvCallRemotePing(std::shared_ptr<QVCallIntermediate> record) {
    if (!record || record->callId.empty() || record->fromUser.empty() || record->errorCode != 0) return;
    // The other party's keep-alive of the current call is a sign of it; it is not answered.
    if (auto current = getCurrent1v1Call(record->callId, false)) {
        if (current->sessionPrivate() && isRemoteParty(current, record->fromUser)) {
            current->sessionPrivate()->noteRemoteKeepAlive();
        }
        // Also reached for a ping from someone who is not the other party: while the id is
        // current, it gets neither a pong nor counts as a sign of life.
        return;
    }
    // No current call has this id, so the ping is a caller's probe that asks whether this user is
    // reachable. The pong returns the ids and the route of the probe, so that the caller can
    // assign it.
    auto pong = std::make_shared<QVCallIntermediate>(qvcall::OP_PONG);
    pong->callId = record->callId;
    pong->sessId = record->sessId;
    pong->remoteName = lower(record->fromUser);
    pong->routeFlag = record->routeFlag;
    pong->routeKey = record->routeKey;
    // Not sent: the caller probes again while it waits.
    if (const int code = sendProbePong(pong); code != 0) {
        callLog() << "qvcallmanager::onRecvCallRemotePing pong not sent (" << code << "), call " << record->callId;
    }
}

void QVCallManager::onRecvInvite(std::shared_ptr<QVCallIntermediate> record) {
    if (!record || record->confrId.empty()) return;
    // The listener is called with the mutex held, so removing it on another thread waits until a
    // running call has returned. It also runs on the serial queue, so a slow listener holds up the
    // items behind it.
    std::lock_guard<std::recursive_mutex> g(conferenceListenerMutex);
    if (conferenceListener) {
        conferenceListener->onReceiveInvite(record->confrId, record->password, record->ext, record->fromUser);
    }
}

// --- outgoing items ---

bool QVCallManager::connected() {
    // A logged-out user sends nothing, even while its link is still being closed.
    return sessionManager && sessionManager->connectState() == 2 && sessionManager->loginState() == 2;
}

protocol::JID QVCallManager::peerJid(const std::string& name, const std::string& resource) {
    // An empty `resource` addresses every device of the user; a given one limits the item to that
    // device.
    return QVCallUtils::jidFromString(name, configManager ? configManager->appKey() : std::string(),
                                      configManager ? configManager->chatDomain() : std::string(), resource);
}

protocol::JID QVCallManager::serverJid() {
    // Only the domain is filled in, which addresses the service and no user.
    return protocol::JID("", "", configManager ? configManager->chatDomain() : std::string(), "");
}

// Up needs the value 2 from both the login and the connection. The pending state holds only for
// the login that is passed in and is still live, so a held item is judged by the login it was made
// under and not by a later one.
QVCallManager::LinkState QVCallManager::linkState(const std::shared_ptr<QVSessionToken>& login) {
    if (!sessionManager) return LinkState::Down;
    const int state = sessionManager->loginState();
    if (state == 2 && sessionManager->connectState() == 2) return LinkState::Up;
    // Logging in: the core made the login's token before the session login began.
    if (state == 1 && login && login->live()) return LinkState::LoginPending;
    return LinkState::Down;
}

bool QVCallManager::sendItem(const protocol::JID& to, protocol::ConferenceBody* body) {
    // The item takes over the body before the first return, so the callers have nothing to free on
    // any outcome. True means written or held; it does not say that the peer has received
    // anything.
    auto item = std::make_shared<protocol::Conference>(to, body);
    const std::string callId = body ? body->sessionId() : std::string();
    // The item belongs to the login current now, when it is made.
    auto login = sessionManager ? sessionManager->sessionToken() : nullptr;
    const LinkState state = linkState(login);
    if (state == LinkState::Down) return false;
    bool behindHeld = false;
    std::vector<std::shared_ptr<protocol::Conference>> purged;
    {
        std::lock_guard<std::mutex> g(heldMutex);
        if (state == LinkState::LoginPending) {
            if (heldSends.size() < qvcall::kMaxHeldSends) {
                // Held items count as sent. If one has to be dropped later, its call is not told
                // through this return value but ended by endCallOfUnsentItem.
                heldSends.push_back({item, login, callId, platform::Clock::nowMs()});
                armHeldSendCheckLocked();
                return true;
            }
            // The call cannot go on without this item: what it holds is of no use either, and its
            // terminate finds room.
            for (auto it = heldSends.begin(); it != heldSends.end();) {
                // Example: 128 items are held, five of them for this call, and a sixth arrives.
                // The five are removed and the sixth is refused, so the terminate that follows
                // finds room. The removed items are destroyed after the lock is released, as
                // `purged` lives outside it.
                if (!callId.empty() && it->callId == callId) {
                    purged.push_back(it->item);
                    it = heldSends.erase(it);
                } else {
                    ++it;
                }
            }
        } else if (!heldSends.empty() || drainingHeld) {
            // Items held before go first.
            heldSends.push_back({item, login, callId, platform::Clock::nowMs()});
            // Writing at once would overtake the items already held. A running drain counts too:
            // it may have taken the last item off the list without having written it yet.
            behindHeld = true;
        }
    }
    if (state == LinkState::LoginPending) {
        callLog() << "qvcallmanager: " << qvcall::kMaxHeldSends << " items held until the login returns, item of "
                  << callId << " refused, " << purged.size() << " of its held items dropped";
        return false;
    }
    if (behindHeld) {
        // If another thread is draining, this returns at once and that thread writes the new item,
        // since it goes on until it finds the list empty under the lock.
        drainHeldSends();
        return true;
    }
    return writeItem(*item);
}

// True means that a chat client was there to hand the item to, not that the server answered. An
// ordinary send returns at once; during a logout that may wait, the calling thread stays here for
// up to about two seconds.
bool QVCallManager::writeItem(protocol::Conference& item) {
    protocol::ChatClient* client = sessionManager ? sessionManager->chatClient() : nullptr;
    if (!client) return false;
    if (!loggingOut.load()) {
        client->send(item, nullptr, -1, true);
        return true;
    }
    // A logout is about to close the link: wait a little for the server to take the item.
    {
        std::lock_guard<std::mutex> g(terminateAck->mutex);
        // Reset before the send, because the answer may arrive before send returns; a reset after
        // it could wipe that answer and cost the full wait.
        terminateAck->answered = false;
    }
    const bool sent = client->send(item, terminateAck.get(), -1, true);
    if (sent) {
        std::unique_lock<std::mutex> lock(terminateAck->mutex);
        platform::Clock::waitForMs(terminateAck->changed, lock, qvcall::kLogoutTerminateWaitMs,
                                   [&] { return terminateAck->answered; });
    }
    // Taken back whether or not an answer came, so that a late one does not reach a handler that
    // serves the next item.
    client->removePendingAnswer(item.metaId(), terminateAck.get());
    return true;
}

// Needs `heldMutex` held. One repeating timer serves the whole list; the drain that empties the
// list takes the timer away, so the next held item starts a new one.
void QVCallManager::armHeldSendCheckLocked() {
    if (heldSendCheck) return;
    std::weak_ptr<Guard> weak = guard;
    heldSendCheck = platform::DispatchTimer::repeating(queue, qvcall::kHeldSendCheckMs, [weak]() {
        auto g = weak.lock();
        if (!g) return;
        std::lock_guard<std::recursive_mutex> lock(g->mutex);
        if (g->manager) g->manager->drainHeldSends();
    });
}

void QVCallManager::drainHeldSends() {
    {
        std::lock_guard<std::mutex> g(heldMutex);
        // One drain runs at a time. This also stops re-entry: dropping an item ends its call,
        // whose terminate may come back here through sendItem. It then waits at the end of the
        // list until the loop below reaches it.
        if (drainingHeld) return;
        drainingHeld = true;
    }
    std::shared_ptr<platform::DispatchTimer> check;
    while (true) {
        HeldSend next;
        std::string dropped;
        {
            std::lock_guard<std::mutex> g(heldMutex);
            if (heldSends.empty()) {
                // The flag is cleared under the same lock that showed the list empty. An item
                // added right after sees no running drain and starts its own, so none is left
                // lying.
                drainingHeld = false;
                check = std::move(heldSendCheck);
                break;
            }
            // Looked at but not yet removed: while the login is still running, the item has to
            // keep its place at the head.
            next = heldSends.front();
            const auto current = sessionManager ? sessionManager->sessionToken() : nullptr;
            const LinkState state = linkState(next.login);
            // The item's own login is checked first, so nothing made under one login goes out
            // under another. After that comes its age: held at 10000, it stays until 69999 and is
            // dropped from 70000 on. Last comes the link, and an item that passes all three is
            // written.
            if (!next.login || next.login != current || !next.login->live()) {
                dropped = "its login has ended";
            } else if (state == LinkState::LoginPending) {
                if (platform::Clock::nowMs() - next.heldAtMs < qvcall::kHeldSendMaxAgeMs) {
                    // The login has not returned yet: everything stays held, the check goes on.
                    drainingHeld = false;
                    return;
                }
                dropped = "the login did not return in time";
            } else if (state == LinkState::Down) {
                dropped = "the link is down";
            }
            heldSends.pop_front();
        }
        // Outside the lock, in order: an item this sends or ends with is added behind the rest.
        if (dropped.empty()) {
            writeItem(*next.item);
        } else {
            endCallOfUnsentItem(next.callId, "a held item was dropped: " + dropped);
        }
    }
    if (check) check->cancel();
}

// Ends the call only while it is still current. For an item without a call id, or for a call that
// is already over, the log line is all that remains.
void QVCallManager::endCallOfUnsentItem(const std::string& callId, const std::string& why) {
    callLog() << "qvcallmanager: " << why << ", call " << callId;
    auto session = callId.empty() ? nullptr : getCurrent1v1Call(callId, false);
    if (!session || !session->sessionPrivate()) return;
    session->sessionPrivate()->endWithReason(qvcall::FAIL, true,
                                             std::make_shared<QVError>(QVError::CALL_CONNECTION_ERROR, why));
}

namespace {

// The body is returned as a bare pointer that the caller has to hand to sendItem, whose item then
// owns it.
protocol::ConferenceBody* newBody(int operation, const QVCallIntermediate& record) {
    auto body = new protocol::ConferenceBody(static_cast<protocol::ConferenceBody::Operation>(operation));
    body->setSessionId(record.callId);
    return body;
}

}  // namespace

bool QVCallManager::sendCallInfoMeta(std::shared_ptr<QVCallIntermediate> record) {
    if (!record || record->callId.empty()) return false;
    record->version = configManager ? configManager->sdkVersion() : std::string();
    if (record->peerName.empty() && configManager) record->peerName = configManager->userName();
    auto body = newBody(protocol::ConferenceBody::MEDIA_REQUEST, *record);
    body->setPeerName(record->peerName);
    body->setRouteKey(record->routeKey);
    body->setRouteFlag(record->routeFlag);
    // An unset type of -1 is left off the body and not sent as a number.
    if (record->type >= 0) body->setType(record->type);
    body->setContent(record->getContent());
    return sendItem(peerJid(record->remoteName, record->remoteResource), body);
}

bool QVCallManager::sendTerminate(std::shared_ptr<QVCallIntermediate> record) {
    if (!record || record->callId.empty()) return false;
    auto body = newBody(protocol::ConferenceBody::MEDIA_REQUEST, *record);
    body->setRouteFlag(record->routeFlag);
    body->setRouteKey(record->routeKey);
    if (record->endReason >= 0) {
        body->setEndReason(static_cast<protocol::ConferenceBody::EndReason>(record->endReason));
    }
    body->setContent(record->getContent());
    if (sendItem(peerJid(record->remoteName, record->remoteResource), body)) return true;
    // Offered for the next login. keepUnsentEnd takes it only if a logout over a closed link is
    // ending this very call; in other cases the terminate is given up and the caller gets false.
    keepUnsentEnd(record);
    return false;
}

void QVCallManager::keepUnsentEnd(const std::shared_ptr<QVCallIntermediate>& terminate) {
    std::lock_guard<std::mutex> g(unsentEndMutex);
    // endCallBeforeLogout opens the place by writing the call id into it. With no id, the id of
    // another call, or a terminate already there, nothing is kept.
    if (unsentEnd.callId.empty() || unsentEnd.callId != terminate->callId || unsentEnd.terminate) return;
    // A copy, so that later changes to the sender's record do not reach the kept one.
    unsentEnd.terminate = std::make_shared<QVCallIntermediate>(*terminate);
    unsentEnd.atMs = platform::Clock::nowMs();
    callLog() << "qvcallmanager: the terminate of call " << terminate->callId << " waits for the next login";
}

void QVCallManager::sendUnsentEnd() {
    UnsentEnd kept;
    {
        std::lock_guard<std::mutex> g(unsentEndMutex);
        // Taken out and emptied in one step. If the send below fails, keepUnsentEnd takes the same
        // mutex, finds no call id and keeps nothing, so a terminate gets one try at the next login
        // and no more.
        std::swap(kept, unsentEnd);
    }
    if (!kept.terminate) return;
    const std::string owner = callOwner(configManager ? configManager->userName() : std::string());
    // Goes out only for the same user under the same app key and at most 60000 ms after it was
    // kept; a login by someone else drops it for good.
    if (kept.owner != owner || platform::Clock::nowMs() - kept.atMs > qvcall::kUnsentEndMaxAgeMs) {
        callLog() << "qvcallmanager: the kept terminate of call " << kept.callId << " is dropped";
        return;
    }
    // The peer may still hold the call (its server did not end it with the login): it hears the
    // end now, ahead of any call placed once this login has returned.
    const bool sent = sendTerminate(kept.terminate);
    callLog() << "qvcallmanager: the kept terminate of call " << kept.callId << (sent ? " sent" : " not sent");
}

int QVCallManager::sendUpdateControlTypeMeta(std::shared_ptr<QVCallIntermediate> record,
                                             qvcall::StreamControlType type) {
    if (!record || record->callId.empty() || record->remoteName.empty()) return QVError::CALL_INVALID_ID;
    auto build = [&](int operation) {
        auto body = newBody(operation, *record);
        body->setPeerName(record->peerName);
        body->setRouteFlag(record->routeFlag);
        body->setRouteKey(record->routeKey);
        body->setControlType(static_cast<protocol::ConferenceBody::StreamControlType>(type));
        body->setContent(record->getContent());
        return body;
    };
    // The first body is built while `op` is still the caller's; `op` then changes, so that the
    // JSON of the second names the stream control. The order of these lines is therefore fixed.
    // Both share one transaction id, because getContent makes a missing id only once.
    auto first = build(protocol::ConferenceBody::STREAM_CONTROL);
    record->op = qvcall::OP_STREAM_CONTROL;
    auto second = build(protocol::ConferenceBody::MEDIA_REQUEST);
    const protocol::JID to = peerJid(record->remoteName, record->remoteResource);
    const bool firstSent = sendItem(to, first);
    const bool secondSent = sendItem(to, second);
    // Either form tells the peer.
    return firstSent || secondSent ? 0 : QVError::SERVER_NOT_REACHABLE;
}

int QVCallManager::sendProbePing(std::shared_ptr<QVCallIntermediate> record) {
    if (!record || record->callId.empty() || record->remoteName.empty()) return QVError::CALL_CONNECTION_ERROR;
    auto body = newBody(protocol::ConferenceBody::MEDIA_REQUEST, *record);
    body->setPeerName(record->peerName);
    body->setRouteFlag(record->routeFlag);
    body->setRouteKey(record->routeKey);
    if (record->type >= 0) body->setType(record->type);
    body->setContent(record->getContent());
    // Sent without a device, so it goes to every device of the callee: the caller does not know
    // yet which of them will come online.
    return sendItem(peerJid(record->remoteName), body) ? 0 : QVError::SERVER_NOT_REACHABLE;
}

bool QVCallManager::sendKeepAlive(std::shared_ptr<QVCallIntermediate> record) {
    if (!record || record->callId.empty() || record->remoteName.empty()) return false;
    // A fresh record gives each keep-alive its own transaction id and keeps the content small.
    // Writing `record` itself would carry along whatever else it holds.
    QVCallIntermediate content("", "", qvcall::OP_PING);
    content.ctx = record->ctx;
    content.sessId = record->sessId;
    auto body = new protocol::ConferenceBody(protocol::ConferenceBody::MEDIA_REQUEST);
    body->setSessionId(record->callId);
    body->setRouteKey(record->routeKey);
    body->setRouteFlag(record->routeFlag);
    body->setContent(content.getContent());
    return sendItem(peerJid(record->remoteName, record->remoteResource), body);
}

void QVCallManager::sendTakenElsewhere(const std::shared_ptr<QVCallSession>& session,
                                       const std::shared_ptr<QVCallIntermediate>& record) {
    auto terminate = std::make_shared<QVCallIntermediate>(qvcall::OP_TERMINATE);
    terminate->callId = record->callId;
    terminate->sessId = record->sessId;
    terminate->remoteName = session->getRemoteName();
    // Without this the terminate would go to every device of the callee, including the one that
    // has the call.
    terminate->remoteResource = record->fromResource;
    terminate->routeKey = record->routeKey;
    terminate->routeFlag = record->routeFlag;
    terminate->endReason = qvcall::HANGUP;
    // Not sent: that device's call fails on its own bounds.
    if (!sendTerminate(terminate)) {
        callLog() << "qvcallmanager::sendTakenElsewhere terminate not sent, call " << record->callId;
    }
}

void QVCallManager::endCallBeforeLogout(bool mayWait) {
    auto session = getCurrent1v1Call("", false);
    if (!session) return;
    callLog() << "qvcallmanager: logout ends call " << session->getCallId();
    // A link already closed (the server ended the login) takes no terminate: it is kept for the
    // user's next login, so that a peer whose server does not end the call hears the end then.
    const bool linkClosed = !connected();
    if (linkClosed) {
        // The place has to be opened before the call is ended, because the terminate is made,
        // refused by sendItem and offered to keepUnsentEnd all within endCurrentCall below.
        std::lock_guard<std::mutex> g(unsentEndMutex);
        unsentEnd = UnsentEnd{callOwner(configManager ? configManager->userName() : std::string()),
                              session->getCallId(), nullptr, 0};
    }
    // While this is set, writeItem waits for the server to answer what it sends. It covers just
    // the end of the call and is cleared right after; with `mayWait` false the terminate is
    // written without a wait.
    loggingOut = mayWait;
    // The end goes to the listeners under no login, so the application's delegates (bound to the
    // login) never hear it: named with the ending login, it would reach them only when their queue
    // ran it before the logout ended that login. As with the conferences a logout leaves, the
    // logout's result is the end of the login's call.
    endCurrentCall(session->getCallId(), qvcall::HANGUP, EventLogin::None);
    loggingOut = false;
    if (linkClosed) {
        // Nothing kept (the call had not reached its peer): nothing waits for the next login.
        std::lock_guard<std::mutex> g(unsentEndMutex);
        if (!unsentEnd.terminate) unsentEnd = UnsentEnd{};
    }
}

int QVCallManager::sendProbePong(std::shared_ptr<QVCallIntermediate> record) {
    if (!record || record->callId.empty() || record->remoteName.empty()) return QVError::CALL_CONNECTION_ERROR;
    auto body = newBody(protocol::ConferenceBody::MEDIA_REQUEST, *record);
    body->setRouteKey(record->routeKey);
    body->setRouteFlag(record->routeFlag);
    body->setContent(record->getContent());
    return sendItem(peerJid(record->remoteName), body) ? 0 : QVError::SERVER_NOT_REACHABLE;
}

// --- conferences ---

std::string QVCallManager::confCreatorGetTicketFromServer(std::string& conferenceId, std::string& password,
                                                          QVError& error) {
    // Both strings are in and out: a creator may pass an empty id and receives the id and password
    // that the server's answer names.
    return getConfTicketFromServer(conferenceId, password, true, error);
}

std::string QVCallManager::confMemberGetTicketFromServer(const std::string& conferenceId, const std::string& password,
                                                         QVError& error) {
    // Copies, since the request writes the answered id and password back. A member gets only the
    // ticket.
    std::string id = conferenceId;
    std::string pw = password;
    return getConfTicketFromServer(id, pw, false, error);
}

// Blocks the calling thread for up to 60 seconds, so it must not run on the manager's queue, where
// the answer is handled. The creator may leave the id empty; a member has to name the conference.
std::string QVCallManager::getConfTicketFromServer(std::string& conferenceId, std::string& password, bool creator,
                                                   QVError& error) {
    error.setErrorCode(0);
    if (!creator && conferenceId.empty()) {
        error.setErrorCode(QVError::CALL_INVALID_ID);
        return std::string();
    }
    QVCallIntermediate request("", conferenceId, qvcall::OP_CONF_TICKET);
    request.tsxId = QVUtil::getCallUUID();
    request.password = password;
    request.isCreate = creator;
    auto body = new protocol::ConferenceBody(protocol::ConferenceBody::MEDIA_REQUEST);
    body->setConferenceId(conferenceId);
    body->setContent(request.getContent());
    if (!connected()) {
        delete body;
        error.setErrorCode(QVError::SERVER_NOT_REACHABLE);
        return std::string();
    }
    const std::string tsx = request.tsxId;
    // No call id is registered for this wait, so the end of a call does not wake it. An answer,
    // the time-out or the cancelling of all waits in onDestroy ends it.
    armWait(tsx);
    if (!sendItem(serverJid(), body)) {
        {
            std::lock_guard<std::mutex> g(waitMutex);
            waits.erase(tsx);
        }
        error.setErrorCode(QVError::SERVER_NOT_REACHABLE);
        return std::string();
    }
    int code = 0;
    const int rc = waitAnswer(tsx, code, qvcall::kServerAnswerTimeoutMs);
    std::string ticket;
    if (rc == 2) {
        callLog() << "QVCallManager::getTicketFromServer Request Ticket cancel";
        error.setErrorCode(QVError::CALL_CANCEL);
    } else {
        auto answer = getNotifyResult(tsx);
        // An answer without a ticket is a failure even when its code is 0. The caller's id and
        // password are overwritten on success only; after a failure they are as they were passed
        // in.
        if (rc == 0 && code == 0 && answer && answer->errorCode == 0 && !answer->ticket.empty()) {
            conferenceId = answer->confrId;
            password = answer->password;
            ticket = answer->ticket;
        } else {
            callLog() << "QVCallManager::getTicketFromServer  Request Ticket error";
            error.setErrorCode(QVError::CALL_CONNECTION_ERROR);
        }
    }
    removeNotifyResult(tsx);
    return ticket;
}

void QVCallManager::inviteUserToJoinConference(const std::string& conferenceId, const std::string& userName,
                                               const std::string& password, const std::string& ext,
                                               QVError& error) {
    error.setErrorCode(0);
    if (conferenceId.empty()) {
        error.setErrorCode(QVError::CALL_INVALID_ID);
        return;
    }
    if (userName.empty()) {
        error.setErrorCode(QVError::INVALID_USER_NAME);
        return;
    }
    QVCallIntermediate record("", conferenceId, qvcall::OP_CONF_INVITE);
    record.password = password;
    record.ext = ext;
    auto body = new protocol::ConferenceBody(protocol::ConferenceBody::MEDIA_REQUEST);
    // The conference id also goes out as the session id of the body, since an invitation has no
    // call of its own.
    body->setSessionId(conferenceId);
    body->setRouteFlag(0);
    body->setContent(record.getContent());
    protocol::JID to(userName, configManager ? configManager->appKey() : std::string(),
                     configManager ? configManager->chatDomain() : std::string(), "");
    // An application's request goes out only once its login has returned.
    if (!connected()) {
        delete body;
        error.setErrorCode(QVError::SERVER_NOT_REACHABLE);
        return;
    }
    if (!sendItem(to, body)) error.setErrorCode(QVError::SERVER_NOT_REACHABLE);
}

std::string QVCallManager::requestMediaFromServer(QVMediaRestOp op, const std::string& requestBody, QVError& error) {
    error.setErrorCode(0);
    const char* path = restPath(op);
    if (!path || !configManager) {
        error.setErrorCode(QVError::GENERAL_ERROR);
        return std::string();
    }
    const std::string base = configManager->restBaseUrl(false, false);
    const std::string url = base + path;
    // The body carries the user's token: https only, or a loopback or explicitly configured
    // private server.
    if (base.empty() || !configManager->plainHttpAllowedForSecrets(url)) {
        QVLog::getInstance()->getWarningLogStream() << "qvcallmanager::requestMediaFromServer: not sent to " << url
                                                    << " (no https)";
        error.setErrorCode(QVError::GENERAL_ERROR);
        return std::string();
    }
    int code = QVError::GENERAL_ERROR;
    std::string answer;
    // At most two attempts. Status -5 or -6 on the first leads to a second; on the second it falls
    // through and is reported as server not reachable. Any other status leaves the loop through
    // the break after the first attempt.
    for (int attempt = 0; attempt < qvcall::kMediaRestAttempts; ++attempt) {
        QVVector<std::string> headers;
        headers.push_back("Content-Type:application/json");
        QVHttpRequest request(url, headers, QVMap<std::string, QVAttributeValue>(), qvcall::kMediaRestTimeoutSec);
        request.jsonBody = requestBody;
        // Emptied for each attempt, so text from a failed first try does not get in front of the
        // second answer.
        answer.clear();
        const int64_t status = request.performWithMethod(answer, "POST");
        // The line names the path and the status only: the body carries tokens.
        callLog() << "qvcallmanager::requestMediaFromServer " << path << " :: retCode: " << status;
        if ((status == -5 || status == -6) && attempt + 1 < qvcall::kMediaRestAttempts) continue;
        // A 2xx status is not yet success: when the JSON has an integer `error`, that number
        // becomes the result, so 200 with {"error":5} reports 5. Text that does not parse is a
        // general error.
        if (status >= 200 && status <= 299) {
            rapidjson::Document doc;
            if (!json::parseDocument(doc, answer)) {
                code = QVError::GENERAL_ERROR;
            } else if (doc.IsObject() && doc.HasMember("error") && doc["error"].IsInt()) {
                code = doc["error"].GetInt();
            } else {
                code = static_cast<int>(status);
            }
        } else if (status == 401) {
            code = QVError::USER_AUTHENTICATION_FAILED;
        } else if (status == 404) {
            code = QVError::USER_NOT_FOUND;
        } else if (status == 504 || status == -3 || status == -4 || status == -5 || status == -6) {
            // A gateway time-out, our own time-out and a transport failure: the server was not reached.
            code = QVError::SERVER_NOT_REACHABLE;
        } else {
            code = QVError::GENERAL_ERROR;
        }
        break;
    }
    error.setErrorCode(code);
    // The answer is handed out only with code 0; with any other code the caller gets an empty
    // string and the code in `error`.
    return code == 0 ? answer : std::string();
}

}  // namespace quorvel
