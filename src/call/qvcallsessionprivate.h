#pragma once
// The logic of one one-to-one call: identity and route data, the current state, the call's
// signalling records, the probe and keep-alive timers, statistics, the call report and network
// quality. The media connection reports back through QVCallRtcListener.
//
// Threads that enter a session: API callers, the call manager's serial queue (received records,
// in arrival order, and the timers' firings), and the media connection's callback thread. A
// session has no thread of its own: its probe and keep-alive timers run on the shared timer
// scheduler. State dispatches are serialised by one lock, and each takes the current state by
// shared pointer, so switching states never frees a state that is running.
//
// A call whose media cannot work ends as failed: a media error (ICE or DTLS failed, the remote
// description refused), a connection that closed on its own, an answered call whose media has
// been disconnected for longer than kMediaDisconnectedEndMs, or an answered call that hears
// nothing of its peer (keep-alive or any other record, or a connected media link) for
// kKeepAliveMissedLimit keep-alive periods while its own keep-alives go out. While a call rings its
// media is silent by design (the callee's provisional answer is inactive): a disconnection then
// ends nothing; the bound starts at the answer when the link is down by then.
// A call that rings unanswered for kRingTimeoutMs ends with reason 1 (no response) and a terminate
// of that reason, so that the other side ends too.
// A callee's call is announced to the application once its media has taken the caller's offer
// (the first local description); a call that ends before that is never announced. A call of an
// invite that waited in the offline queue (requireMediaProof) is announced only once its media
// link is up: until then its caller may be gone.
//
// The session reaches its manager only through a host link (qvcallsessionhost.h), never by a
// kept address, and every media action goes through the host, so the manager's current media
// proxy is used (or none, once the application cleared it).

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "src/call/qvcallintermediate.h"
#include "src/call/qvcallinterfaces.h"
#include "platform/dispatch.h"
#include "src/call/qvcallsessionhost.h"
#include "src/call/qvcalltypes.h"

namespace quorvel {

class QVCallQualityChecker;
class QVCallSessionHost;
class QVCallSessionStatus;
class QVConfigManager;
class QVSessionManager;

class QVCallSessionPrivate : public QVCallRtcListener, public std::enable_shared_from_this<QVCallSessionPrivate> {
public:
    QVCallSessionPrivate(const std::string& callId, const std::string& localName, const std::string& remoteName,
                         bool isCaller, qvcall::Type type);
    ~QVCallSessionPrivate() override;
    QVCallSessionPrivate(const QVCallSessionPrivate&) = delete;
    QVCallSessionPrivate& operator=(const QVCallSessionPrivate&) = delete;

    // --- QVCallRtcListener (the media connection's thread) ---
    void onReceiveLocalSdp(const std::string& sdp) override;
    void onReceiveLocalCandidate(const std::string& candidate) override;
    void onReceiveLocalCandidateCompleted() override {}
    void onReceiveSetup(const std::string& text) override;
    void onReceiveClose(const std::string& text) override;
    void onReceiveError(std::shared_ptr<QVError> error) override;
    void onReceiveCallStatistics(std::shared_ptr<QVCallSessionStatistics> statistics) override;
    void onReceiveNetworkConnected() override;
    void onReceiveNetworkDisconnected() override;

    const std::string& getCallId() const { return callId; }
    const std::string& getLocalName() const { return localName; }
    const std::string& getRemoteName() const { return remoteName; }
    qvcall::Type getType() const { return type; }
    bool getIsCaller() const { return isCaller; }
    std::string getExt();
    int getStatus();
    std::string getStatusDescription();
    std::shared_ptr<QVCallSessionStatistics> getCallStatistics();
    // True once the call has ended (the first end wins).
    bool isEnded() const { return ended.load(); }
    // True once the local user answered this incoming call (also before its media connected).
    bool isAnsweredByUser();
    // True for the first caller only: the call's end event goes out once.
    bool claimEndReport() { return !endReported.exchange(true); }

    // The manager's link; a plain host (tests) gets a link of its own.
    void setManager(std::shared_ptr<QVSessionManager> sessionManager, std::shared_ptr<QVConfigManager> configManager,
                    std::shared_ptr<QVCallHostLink> link);
    void setManager(std::shared_ptr<QVSessionManager> sessionManager, std::shared_ptr<QVConfigManager> configManager,
                    QVCallSessionHost* manager);
    // The queue the timers fire on (the manager's serial queue); the global queue without one.
    void setTimerQueue(platform::DispatchQueuePtr queue);
    // The device of the other party the call is bound to (the first that took part); empty until
    // then. Only the first binding counts.
    void bindPeerResource(const std::string& resource);
    std::string getPeerResource();
    void setupCallerWithServerConfig(std::shared_ptr<QVCallIntermediate> reply, bool waitCallee);
    void answer();
    // A callee's call of an invite from the offline queue: announced (incoming, then connected)
    // only once its media link is up. Called before the invite is handed to the session.
    void requireMediaProof();
    // True while such a call waits for its media link: nothing of it has been announced.
    bool isAwaitingMediaProof();
    // Ends the call once: timers stopped, media closed, a terminate with the call report sent and,
    // with `reportEnd`, the end reported (with `error`, or code 0 without one). Later calls do
    // nothing.
    void endWithReason(qvcall::EndReason reason, bool reportEnd, std::shared_ptr<QVError> error = nullptr);
    void sendEndMeta(bool withTerminate, qvcall::EndReason reason, bool reportEnd,
                     std::shared_ptr<QVError> error = nullptr);
    // 0 sent (or the same type again); 300 not connected; 800 ended, detached, no call id or no
    // remote name (then nothing is sent).
    int updateStreamControlType(qvcall::StreamControlType controlType);
    void switchCamera();
    void enableQualityChecker(bool on);
    // A record the manager received for this call.
    void handleMeta(std::shared_ptr<QVCallIntermediate> record);
    // The peer's keep-alive of this call came (the manager answers it with nothing).
    void noteRemoteKeepAlive();
    std::shared_ptr<QVCallSessionPrivate> sharedSelf() { return shared_from_this(); }

    // --- used by the states ---
    void changeCallSessionStatus(std::shared_ptr<QVCallSessionStatus> newStatus);
    void statusStartSendWaitRemotePing();
    // False when the media connection could not be created (the call has then ended).
    bool statusCreateRtc();
    void statusSetIsAutoAnswer(bool value);
    void statusReceiveCalleeOnline();
    void statusReceiveCallerInitiateInfo(std::shared_ptr<QVCallIntermediate> record);
    void statusReceiveCalleeInitiateInfo(std::shared_ptr<QVCallIntermediate> record);
    void statusReceiveRemoteCandidates(const std::vector<std::string>& candidates, bool hold);
    void statusReceiveInitiateLocalSdp(const std::string& sdp);
    void statusReceiveLocalCandidate(const std::string& candidate, bool hold);
    void statusSetupConnect();
    void statusSetupAnswer();
    void statusReceiveCalleeAnsweredInfo(std::shared_ptr<QVCallIntermediate> record);
    // An answer of the callee that came before this side's media was connected.
    void statusHoldRemoteAnswer(std::shared_ptr<QVCallIntermediate> record);
    void statusReceiveAnswerLocalSdp(const std::string& sdp);

    // --- timers and sends ---
    void stopWaitCalleeTimer();
    void startPingTimer();
    void stopPingTimer();
    void sendWaitCalleePing();
    bool sendPing();

private:
    std::shared_ptr<QVCallSessionStatus> currentStatus();
    QVCallHostLink::Lease host();
    platform::DispatchQueuePtr timerQueueLocked();
    // False when the record did not go out (nor is held for the login's return): a refused
    // offer or answer has then ended the call as failed, and so has a refused candidate unless
    // the media link is up.
    bool sendMeta(std::shared_ptr<QVCallIntermediate> record);
    bool sendInitiateMeta(const std::string& sdp, const std::string& candidate);
    bool sendLocalCandidateMeta(const std::string& candidate);
    std::shared_ptr<QVCallIntermediate> routedRecord(int32_t op);
    void handleRemoteStreamControl(int32_t controlType);
    void stopTimers();
    // Ends the call as failed with a connection error of that text.
    void endAsFailed(const std::string& why);
    // Hands a remote description to the media; false (and the call ended) when it was refused.
    bool applyRemoteDescription(QVCallHostLink::Lease& m, const std::string& sdp);
    void startDisconnectTimer();
    void stopDisconnectTimer();
    // The ring time-out: ends the call with reason 1 unless it was answered by then.
    void startRingTimer(int64_t nominalMs);
    void stopRingTimer();
    // The call is answered: from now on its media is meant to flow, and the media bound applies.
    void noteMediaLive();
    // A callee's call waiting for its media proof: the link is up, the call is announced.
    void announceProvedCall();
    // A keep-alive period passed: ends the call when the peer has been silent too long.
    void checkPeerAlive(bool pingSent);

    std::recursive_mutex fieldsMutex;  // route data, autoAnswer, control types, peerExpr
    const std::string callId;
    const std::string localName;
    const std::string remoteName;
    const qvcall::Type type;
    const bool isCaller;
    std::string ext;
    int32_t localControlType = -1;
    int32_t remoteControlType = -1;
    std::string sessId;
    int32_t routeFlag = 0;
    std::string routeKey;
    std::string ctx;
    std::string rtcId;
    std::string rtcCfg;
    std::string rtcCfg2;
    bool autoAnswer = false;
    bool peerExpr = false;
    std::string peerResource;
    std::shared_ptr<QVCallIntermediate> heldRemoteAnswer;

    std::recursive_mutex qualityMutex;
    bool qualityCheckEnabled = false;

    std::atomic<int32_t> networkStatus{qvcall::NETWORK_DISCONNECTED};
    // The media link is up (set up or back, and not disconnected since).
    std::atomic<bool> mediaUp{false};
    // The call was answered: its media is meant to flow (the media bound applies).
    std::atomic<bool> mediaLive{false};
    // The link was reported disconnected and has not come back (a link that never came up is
    // not counted: its set-up fails on its own).
    std::atomic<bool> linkSilent{false};

    std::recursive_mutex statisticsMutex;  // statistics, metaStatistics, qualityChecker
    std::shared_ptr<QVCallQualityChecker> qualityChecker;
    std::shared_ptr<QVCallSessionStatistics> statistics;
    std::shared_ptr<QVCallSessionMetaStatistics> metaStatistics;

    std::recursive_mutex managerMutex;  // the three below
    std::shared_ptr<QVSessionManager> sessionManager;
    std::shared_ptr<QVConfigManager> configManager;
    std::shared_ptr<QVCallHostLink> link;

    std::mutex timerMutex;  // the three below
    platform::DispatchQueuePtr timerQueue;
    std::shared_ptr<platform::DispatchTimer> waitCalleeTimer;
    std::shared_ptr<platform::DispatchTimer> pingTimer;
    std::shared_ptr<platform::DispatchTimer> disconnectTimer;
    std::shared_ptr<platform::DispatchTimer> ringTimer;
    int64_t pingIntervalMs = 0;
    // The last sign of the peer (a record or a keep-alive of the call), Clock milliseconds.
    std::atomic<int64_t> lastPeerSignMs{0};

    std::recursive_mutex statusMutex;
    std::shared_ptr<QVCallSessionStatus> status;
    // Serialises state dispatches across the threads that raise events.
    std::recursive_mutex dispatchMutex;
    // Under dispatchMutex: the call is announced only once its media link is up, and it switched
    // to connected before that (its connected event follows the announcement).
    bool awaitingMediaProof = false;
    bool connectedUnannounced = false;

    std::recursive_mutex candidatesMutex;  // the caches, localSdp, firstLocalCandidate
    std::string localSdp;
    std::string firstLocalCandidate;
    std::vector<std::string> localCandidates;
    std::vector<std::string> remoteCandidates;

    std::atomic<bool> ended{false};
    // The peer has been told of the call (always for a callee; for a caller once the server
    // answered its request): only then does an end send a terminate.
    std::atomic<bool> placed{false};
    std::atomic<bool> endReported{false};
    // A callee's call was announced to the application, or ended before it could be.
    std::atomic<bool> announceClaimed{false};
};

}  // namespace quorvel
