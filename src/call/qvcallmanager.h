#pragma once
// The call-signalling manager of the core: places, answers, ends and updates one-to-one calls,
// routes every received CONFERENCE item, builds the outgoing ones, fetches conference tickets,
// sends conference invitations and runs the conference-administration REST requests.
//
// Media never passes here: every media action goes through the RTC proxy the call API installs,
// and every event goes to the registered listeners on the session manager's callback thread.
//
// Threads: API callers; the chat client's receive path (handleConference only posts); the
// manager's one serial queue (every received item, one at a time, never waiting: session logic
// of received records, call placement, which goes on in the handler of the server's answer, probe
// replies, and the sessions' timers, which the shared timer scheduler fires); the callback thread
// (listener fan-out); the media connection's threads through the QVCallSessionHost operations.
// No thread is created per call.
//
// Listeners: once removeListener returns, the listener is not called again and no callback of it
// runs on another thread (a removal from inside its own callback does not wait for itself).
//
// A call is bound to the one device of the other party that took part first (the resource the
// server stamped on its first record): records of that user's other devices are dropped, and a
// device that answered too late is sent a terminate of its own.
//
// Sends before the login returns: once the server has answered a login the link carries items (a
// callee reads an invite or a waiting caller's probe from its queue), but the session counts as
// logged in only when the login returns. What a call sends in between is held, with the login it
// was made under, at most kMaxHeldSends items, and goes out in order when that login returns (the
// core calls onInit then). While something is held a slow check (every kHeldSendCheckMs, no timer
// otherwise) drops what can no longer go out. An item whose login ended
// (logout, failed login, another login), whose link is down when the login returns, or that waited
// kHeldSendMaxAgeMs is dropped, and the current call it belongs to ends as failed. A logout drops
// everything held.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/dispatch.h"
#include "platform/listenerset.h"
#include "protocol/handlers.h"
#include "src/call/qvcallinterfaces.h"
#include "src/call/qvcallsessionhost.h"
#include "src/call/qvcalltypes.h"
#include "src/core/qvmanagerinterfaces.h"
#include "src/runtime/qvtaskqueue.h"

namespace quorvel {

namespace protocol {
class Conference;
class ConferenceBody;
class JID;
}  // namespace protocol

class QVCallIntermediate;
class QVCallSession;
class QVConfigManager;
class QVSessionManager;
class QVSessionToken;

class QVCallManager : public QVCoreCallManager, public protocol::CallEventHandler, public QVCallSessionHost {
public:
    QVCallManager(std::shared_ptr<QVSessionManager> sessionManager, std::shared_ptr<QVConfigManager> configManager);
    ~QVCallManager() override;
    QVCallManager(const QVCallManager&) = delete;
    QVCallManager& operator=(const QVCallManager&) = delete;

    // --- QVManagerBase ---
    // The login has returned: what was held for it goes out now.
    void onInit() override;
    // Logout: every wait is cancelled, the tables are emptied and the current call ends.
    void onDestroy() override;

    // --- QVCallManagerInterface ---
    void addListener(QVCallManagerListener* listener) override;
    void removeListener(QVCallManagerListener* listener) override;
    void clearListeners() override;
    void setRtcProxy(QVCallRtcProxyInterface* proxy) override;
    void setCallConfigs(std::shared_ptr<QVCallConfigs> configs) override;
    std::shared_ptr<QVCallConfigs> getCallConfigs() override;
    std::shared_ptr<QVCallSession> asyncMakeCall(const std::string& remoteName, qvcall::Type type,
                                                 const std::string& ext, QVError& error) override;
    void asyncAnswerCall(const std::string& callId, QVError& error) override;
    // Ends the current call with that id; an id that is no current call ends nothing and raises
    // no event.
    void asyncEndCall(const std::string& callId, qvcall::EndReason reason) override;
    bool isCurrentCall(const std::string& callId) override;
    void updateCall(const std::string& callId, qvcall::StreamControlType type, QVError& error) override;
    void forceEndAllCall() override;
    void setCallConferenceListener(QVCallConferenceListener* listener) override;
    void removeCallConferenceListener() override;
    std::string confCreatorGetTicketFromServer(std::string& conferenceId, std::string& password,
                                               QVError& error) override;
    std::string confMemberGetTicketFromServer(const std::string& conferenceId, const std::string& password,
                                              QVError& error) override;
    void inviteUserToJoinConference(const std::string& conferenceId, const std::string& userName,
                                    const std::string& password, const std::string& ext, QVError& error) override;
    // Posts a conference-administration body (blocking, 60 s). The answer text on success: a 2xx
    // JSON answer whose integer "error" is 0. Otherwise empty, with the code: the integer "error"
    // of a 2xx answer; the HTTP status of a 2xx JSON answer without one; 1 for a 2xx answer that is
    // not JSON; 202 for 401, 204 for 404; 300 for 504, a time-out or a server out of reach (after
    // one retry); 1 for any other status.
    std::string requestMediaFromServer(QVMediaRestOp op, const std::string& body, QVError& error) override;

    // --- protocol::CallEventHandler (receive thread): copies the item and queues its handling ---
    bool handleConference(const protocol::Conference& conference) override;

    // --- QVCallSessionHost ---
    bool sendCallInfoMeta(std::shared_ptr<QVCallIntermediate> record) override;
    bool sendTerminate(std::shared_ptr<QVCallIntermediate> record) override;
    int sendUpdateControlTypeMeta(std::shared_ptr<QVCallIntermediate> record, qvcall::StreamControlType type) override;
    int sendProbePing(std::shared_ptr<QVCallIntermediate> record) override;
    bool sendKeepAlive(std::shared_ptr<QVCallIntermediate> record) override;
    bool createCallSessionRtc(std::shared_ptr<QVCallRtcListener> listener, const std::string& callId,
                              const std::string& remoteName, bool isCaller, qvcall::Type type,
                              const std::string& rtcConfig, std::shared_ptr<QVCallSessionStatistics> statistics,
                              const std::string& rtcConfig2) override;
    bool setRtcRemoteJson(const std::string& callId, const std::string& json) override;
    void createRtcAnswer(const std::string& callId) override;
    void updateRtc(const std::string& callId, qvcall::StreamControlType type) override;
    void endRtc(const std::string& callId) override;
    std::string getReportString(const std::string& callId) override;
    void switchCamera(const std::string& callId) override;
    void broadcastCallEndWithId(const std::string& callId, qvcall::EndReason reason, std::shared_ptr<QVError> error,
                                bool cancelWaits) override;
    void broadcastCallConnectedWithId(const std::string& callId) override;
    void broadcastCallAnsweredWithId(const std::string& callId) override;
    void broadcastCallRemoteInitiateWithId(const std::string& callId) override;
    void broadcastCallNetworkChangedWithId(const std::string& callId, qvcall::NetworkStatus status) override;
    void broadcastCallStateChangedWithId(const std::string& callId, qvcall::StreamControlType type) override;

    // --- the manager's own operations ---
    int sendProbePong(std::shared_ptr<QVCallIntermediate> record);
    std::shared_ptr<QVCallSession> getCurrent1v1Call(const std::string& callId, bool remove);
    void resetCurrent1v1Call(const std::string& callId);
    std::shared_ptr<QVCallSession> create1v1CallSession(const std::string& callId, const std::string& localName,
                                                        const std::string& remoteName, bool isCaller,
                                                        qvcall::Type type, QVError& error);
    void cancelWaitNotify(const std::string& callId);
    std::shared_ptr<QVCallIntermediate> getConfigFromServer(std::shared_ptr<QVCallIntermediate> request,
                                                            QVError& error);
    std::string getConfTicketFromServer(std::string& conferenceId, std::string& password, bool creator,
                                        QVError& error);
    // The login an event names to the listeners (QVEventLogin): the one current when the event is
    // produced, or none (a bridge bound to the login never hands such an event on).
    enum class EventLogin { Current, None };
    void broadcastCallEnd(std::shared_ptr<QVCallSession> session, qvcall::EndReason reason,
                          std::shared_ptr<QVError> error, bool cancelWaits,
                          EventLogin named = EventLogin::Current);
    void broadcastSendPushMessage(const std::string& from, const std::string& to, int type);

    // Transaction tables.
    void addTsxAndCallId(const std::string& tsxId, const std::string& callId);
    std::string getTsxValue(const std::string& tsxId, bool remove);
    std::vector<std::string> getTsxIdsForValue(const std::string& callId, bool remove);
    void removeTsxId(const std::string& tsxId);
    void addNotifyResult(const std::string& tsxId, std::shared_ptr<QVCallIntermediate> record);
    std::shared_ptr<QVCallIntermediate> getNotifyResult(const std::string& tsxId);
    void removeNotifyResult(const std::string& tsxId);

    // Items handled so far by the incoming queue (dropped ones included); for tests that wait
    // for a quiet queue.
    uint64_t handledItemCount() const;
    size_t pendingCandidateCount();
    // Waits (nominal ms) until every item handed over before this call has been handled (session
    // logic included) and every listener event posted by then has been delivered.
    bool waitForPostedEvents(int64_t timeoutMs);

    // Ends the current call and sends its terminate while the link is still up; the session
    // manager runs it right before a logout (forced ones included) closes the link. With
    // `mayWait`, waits at most kLogoutTerminateWaitMs for the server to take the terminate. The
    // end event names no login: the listeners hear it, the application's delegates (bound to
    // the login) never do; the end of the login is the end of its call. On a link that is already
    // closed (the server ended the login) the terminate is kept, and goes out at the same user's
    // next login within kUnsentEndMaxAgeMs.
    void endCallBeforeLogout(bool mayWait);

private:
    using Listeners = platform::ListenerSet<QVCallManagerListener*>;
    // Lets queued tasks and timers reach the manager only while it lives: the destructor clears
    // `manager` under the lock, which waits for a task that is running.
    struct Guard {
        std::recursive_mutex mutex;
        QVCallManager* manager = nullptr;
    };
    // A call request waiting for the server's answer.
    struct Placement {
        std::shared_ptr<QVCallSession> session;
        std::string callId;
        qvcall::Type type = qvcall::VOICE;
        std::string remote;
        std::string ext;
        bool sendPush = false;
        std::shared_ptr<platform::DispatchTimer> timeout;
    };
    class TerminateAck;
    // An item made before its login returned.
    struct HeldSend {
        std::shared_ptr<protocol::Conference> item;
        std::shared_ptr<QVSessionToken> login;
        std::string callId;
        int64_t heldAtMs = 0;
    };
    // The terminate of a call a logout ended on a closed link, kept for its user's next login.
    struct UnsentEnd {
        std::string owner;
        std::string callId;  // the call being ended; the terminate is kept only for it
        std::shared_ptr<QVCallIntermediate> terminate;
        int64_t atMs = 0;
    };
    struct PendingCandidate {
        std::shared_ptr<QVCallIntermediate> record;
        int64_t arrivedMs = 0;
    };
    // One keyed wait for a server answer, armed before its request is sent so that an early
    // answer is kept.
    struct AnswerWait {
        bool done = false;
        bool cancelled = false;
        int code = 0;
    };

    void handleItem(const protocol::Conference& conference);
    void onRecvCallRemoteInitiate(std::shared_ptr<QVCallIntermediate> record);
    void onRecvCallRemotePing(std::shared_ptr<QVCallIntermediate> record);
    void onRecvInvite(std::shared_ptr<QVCallIntermediate> record);
    void sendBusyReply(const std::shared_ptr<QVCallIntermediate>& initiate, const std::string& peer);
    // A terminate of `reason` for an invite that does not become a call here.
    void sendRefusal(const std::shared_ptr<QVCallIntermediate>& initiate, const std::string& peer,
                     qvcall::EndReason reason);
    // Runs `task` on the manager's queue while the manager lives.
    void runOnQueue(std::function<void()> task);
    void startPlacement(std::shared_ptr<QVCallSession> session, std::string callId, qvcall::Type type,
                        std::string remote, std::string ext);
    void finishPlacement(Placement placement, std::shared_ptr<QVCallIntermediate> answer);
    void placementTimedOut(const std::string& tsxId);
    bool takePlacement(const std::string& tsxId, Placement& placement);
    void dropPlacements(const std::string& callId);
    bool isPlacementCurrent(const Placement& placement);
    // Tells a device of the other party that did not take the call that it was taken elsewhere.
    void sendTakenElsewhere(const std::shared_ptr<QVCallSession>& session,
                            const std::shared_ptr<QVCallIntermediate>& record);
    void addPendingCandidate(std::shared_ptr<QVCallIntermediate> record);
    // True when `user` is the other party of `session` (names compare lower-cased).
    bool isRemoteParty(const std::shared_ptr<QVCallSession>& session, const std::string& user);
    // False for a record of another device of the other party than the one the call is bound to
    // (a record without a device, or of a call not bound yet, passes).
    bool isFromBoundDevice(const std::shared_ptr<QVCallSession>& session,
                           const std::shared_ptr<QVCallIntermediate>& record);
    // Who a call belongs to here: the application key and the local user (lower-cased).
    std::string callOwner(const std::string& localUser);
    // True the first time a call id of `owner` is reported ended (of the last kEndedCallIdsKept
    // ids of one owner).
    bool markEnded(const std::string& owner, const std::string& callId);
    // True when the call id is among the ended ones remembered for `owner`.
    bool wasEnded(const std::string& owner, const std::string& callId);
    // Under endedMutex: the ended ids kept belong to `owner` from now on (another's are dropped).
    void takeEndedOwnerLocked(const std::string& owner);

    // Waits.
    void armWait(const std::string& tsxId);
    bool isWaiting(const std::string& tsxId);
    bool deliverWait(const std::string& tsxId, int code);
    // 0 answered (code set), 1 timed out, 2 cancelled; the wait is removed.
    int waitAnswer(const std::string& tsxId, int& code, long ms);
    void cancelAllWaits();

    template <class Call>
    void post(std::shared_ptr<QVCallSession> session, Call call, EventLogin named = EventLogin::Current);
    // asyncEndCall, its end event naming `named`.
    void endCurrentCall(const std::string& callId, qvcall::EndReason reason, EventLogin named);

    protocol::JID peerJid(const std::string& name, const std::string& resource = std::string());
    protocol::JID serverJid();
    // Sends when the chat link is connected and the login has returned; holds the item while
    // the login has not returned yet. True when the item went out or is held; false when it was
    // refused (the link is down, no login, or too much is held).
    bool sendItem(const protocol::JID& to, protocol::ConferenceBody* body);
    // Connected and logged in (the login has returned).
    bool connected();

    // How the chat link takes an item made under `login` now.
    enum class LinkState { Up, LoginPending, Down };
    LinkState linkState(const std::shared_ptr<QVSessionToken>& login);
    // Hands the item to the link (waits for the server's answer while a logout ends the call).
    bool writeItem(protocol::Conference& item);
    // Sends what is held, in order, once its login has returned; drops what cannot go out any
    // more. Returns at once when another thread is draining (that one sends what was added).
    void drainHeldSends();
    // Arms the check of the login state while something is held (under heldMutex).
    void armHeldSendCheckLocked();
    // An item of call `callId` will not go out: the current call of that id ends as failed.
    void endCallOfUnsentItem(const std::string& callId, const std::string& why);
    // Keeps a terminate that could not go out when it is that of the call a logout ends on a
    // closed link.
    void keepUnsentEnd(const std::shared_ptr<QVCallIntermediate>& terminate);
    // At a login: sends the kept terminate when it is the same user's and young enough; drops it
    // otherwise.
    void sendUnsentEnd();

    std::shared_ptr<QVSessionManager> sessionManager;
    std::shared_ptr<QVConfigManager> configManager;
    platform::DispatchQueuePtr queue;
    std::shared_ptr<Guard> guard;
    std::shared_ptr<QVCallHostLink> hostLink;
    std::shared_ptr<QVTaskQueue::QVTaskQueueThread> callbackThread;
    std::shared_ptr<Listeners> listeners;

    std::mutex placementMutex;
    std::map<std::string, Placement> placements;

    // Set while a logout ends the call: the terminate then waits for the server's answer.
    std::atomic<bool> loggingOut{false};
    std::unique_ptr<TerminateAck> terminateAck;

    // At most one: a user has one call at a time. It outlives the logout that kept it.
    std::mutex unsentEndMutex;
    UnsentEnd unsentEnd;

    std::recursive_mutex rtcProxyMutex;
    QVCallRtcProxyInterface* rtcProxy = nullptr;

    std::recursive_mutex configsMutex;
    std::shared_ptr<QVCallConfigs> callConfigs;

    std::recursive_mutex currentCallMutex;
    std::shared_ptr<QVCallSession> current1v1Call;

    std::recursive_mutex tsxMutex;
    std::map<std::string, std::string> tsxCallIds;

    std::recursive_mutex notifyMutex;
    std::map<std::string, std::shared_ptr<QVCallIntermediate>> notifyResults;

    std::recursive_mutex pendingMutex;
    std::list<PendingCandidate> pendingCandidates;

    std::recursive_mutex conferenceListenerMutex;
    QVCallConferenceListener* conferenceListener = nullptr;

    // Ended call ids of one user: they outlive a logout, since the user's next login may be sent
    // again what its last one had read and not confirmed (an invite it rang and ended); the first
    // use under another user drops them.
    std::mutex endedMutex;
    std::string endedOwner;
    std::deque<std::string> endedCallIds;

    // Items held until their login returns, in the order they were made.
    std::mutex heldMutex;
    std::deque<HeldSend> heldSends;
    bool drainingHeld = false;
    std::shared_ptr<platform::DispatchTimer> heldSendCheck;

    std::mutex waitMutex;
    std::condition_variable waitChanged;
    std::map<std::string, AnswerWait> waits;

    mutable std::mutex countMutex;
    uint64_t handledItems = 0;
    bool registered = false;
};

}  // namespace quorvel
