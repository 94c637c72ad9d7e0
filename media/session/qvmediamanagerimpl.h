#pragma once
// The media manager's state record and internal operations (not installed). Everything here is
// read and written on the work queue "QVMediaManager.WorkQ" only, except where a field says.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <rapidjson/document.h>

#include "media/rtc/QVRtcConnection.h"
#include "media/session/QVMediaManager.h"
#include "media/session/SRWebSocketExt.h"
#include "media/session/qvmediaevent.h"
#include "media/session/qvmedialog.h"
#include "media/signal/XClientBridger.h"
#include "platform/dispatch.h"
#include "platform/reachability.h"

namespace quorvel::mediasession {

// Named limits and values of the manager.
inline constexpr int64_t kSignalTimerIntervalMs = 1000;
inline constexpr int64_t kDefaultTalkerIntervalMs = 300;
inline constexpr int64_t kTalkerLevelThreshold = 800;
inline constexpr const char* kWorkQueueName = "QVMediaManager.WorkQ";

// One RTC connection of the manager: the connection (whose name is its id) and what the manager
// keeps beside it.
struct RtcConnectionExt {
    std::shared_ptr<media::QVRtcConnection> rtc;
    std::shared_ptr<QVMediaSession> ownConn;
    std::string streamId;
    std::string pubStreamId;
    std::shared_ptr<media::CapturableView> pubView;
    int32_t pubType = -1;
    std::optional<int64_t> csrc;
    // The views given to the connection (kept for a reopen).
    std::shared_ptr<media::QVCallLocalView> localVideoView;
    std::shared_ptr<media::QVCallRemoteView> remoteVideoView;
    const std::string& name() const { return rtc->name(); }
};

struct QVMediaStreamSubscription {
    std::shared_ptr<RtcConnectionExt> rtc;
    std::string subscribeId;
    std::shared_ptr<media::QVCallRemoteView> view;
};

// Builds a request for the signalling client.
class SignalRequest {
public:
    explicit SignalRequest(const char* op);
    SignalRequest& text(const char* key, const std::string& value);
    SignalRequest& number(const char* key, int64_t value);
    SignalRequest& boolean(const char* key, bool value);
    const rapidjson::Document& document() const { return doc_; }

private:
    rapidjson::Document doc_;
};

// The network status the signalling client is told: 0 none, 1 Wi-Fi or wired, 2 cellular. A host
// whose only interface is loopback counts as reachable (its servers are local).
int32_t netStatusFromFlags(bool readable, uint32_t flags, bool onlyLoopback);
bool hostHasOnlyLoopback();

// How a ticket appears in a log line: its length and the start of its SHA-256, never its text.
std::string ticketForLog(const std::string& ticket);

// Replaces every dotted IPv4 address in `candidate` by `host`.
std::string replaceCandidateAddresses(const std::string& candidate, const std::string& host);

std::shared_ptr<media::QVRtcConnectionDelegate> makeMediaRtcDelegate(std::weak_ptr<QVMediaManager> manager);
std::shared_ptr<platform::WebSocketDelegate> makeMediaSocketDelegate(std::weak_ptr<QVMediaManager> manager);

// Test hooks (see qvmediamanagerseam.h).
struct ManagerTestHooks {
    std::function<bool()> onlyLoopbackProbe;  // default: hostHasOnlyLoopback
    std::string pictureDirectory;             // default: the data folder + "/QMediaPicture"
    std::function<void()> onTimerCheck;       // runs on the work queue before each "timerCheck"
};
ManagerTestHooks& managerTestHooks();

}  // namespace quorvel::mediasession

struct __attribute__((visibility("hidden"))) QVMediaManager::Impl : public quorvel::xsig::XClientBridgerDelegate {
    using RtcExt = quorvel::mediasession::RtcConnectionExt;
    using Subscription = quorvel::mediasession::QVMediaStreamSubscription;

    explicit Impl(QVMediaManager* owner);
    ~Impl() override;

    QVMediaManager* owner;
    std::weak_ptr<QVMediaManager> weakOwner;
    quorvel::platform::DispatchQueuePtr workQueue;
    std::unique_ptr<quorvel::xsig::XClientBridger> bridger;

    // Tables.
    std::map<std::string, std::shared_ptr<QVMediaSession>> connDict;
    std::map<std::string, std::shared_ptr<RtcExt>> rtcDict;
    // Subscriptions by their id, which names the session (getSubcribeId). Streams and their
    // contributing sources by session and the server's id: two servers may use the same ids.
    // Every source entry names a stream of the stream table that carries that source.
    using StreamKey = std::pair<std::string, std::string>;  // session instance id, stream id
    using SourceKey = std::pair<std::string, int64_t>;       // session instance id, source
    std::map<std::string, std::shared_ptr<Subscription>> subsrDict;
    std::map<StreamKey, std::shared_ptr<QVMediaStream>> streamDict;
    std::map<SourceKey, std::shared_ptr<QVMediaStream>> csrcDict;
    std::map<std::string, std::shared_ptr<QVMediaPlugin>> plugInDict;
    // Leaves whose exit waits for the session's lost socket to come back, by session id: each
    // completes once, when that session closes.
    std::map<std::string, std::vector<std::pair<std::shared_ptr<QVMediaSession>, QVMediaDone>>> pendingExits;
    std::string myRtcId;
    std::string myMicRtcId;
    std::shared_ptr<QVMediaSession> pubSession;
    std::shared_ptr<quorvel::media::QVCallLocalView> localView;
    std::shared_ptr<quorvel::media::QVCallRemoteView> remoteView;
    bool isSupportTorch = false;

    // Settings.
    std::string specificUrl;
    std::string specificCandIp;
    quorvel::platform::QVValue rtcConfig;
    bool isTimerActive = false;
    uint64_t timerChain = 0;  // a restarted timer leaves the earlier chain's pending tick stale
    std::shared_ptr<quorvel::platform::DispatchTimer> timer;
    // The pending audio-level poll of each session with talker notices.
    std::map<const QVMediaSession*, std::shared_ptr<quorvel::platform::DispatchTimer>> talkerTimers;
    std::unique_ptr<quorvel::platform::ReachabilityMonitor> internetReachability;
    mutable std::mutex caLock;
    std::string caFile;  // under caLock

    // Delegates handed to connections and sockets (held weakly by them).
    std::shared_ptr<quorvel::media::QVRtcConnectionDelegate> rtcDelegate;
    std::shared_ptr<quorvel::platform::WebSocketDelegate> socketDelegate;

    // Log sink (any thread).
    QVMediaLog mediaLog;

    // Runs `work` on the work queue with the manager kept alive.
    void async(std::function<void(QVMediaManager&)> work);
    void log(const char* format, ...) __attribute__((format(printf, 2, 3)));

    // Shared operations (work queue).
    int32_t invoke(const quorvel::mediasession::SignalRequest& request, rapidjson::Document* reply = nullptr);
    std::shared_ptr<QVMediaError> newErrorWithCode(int32_t code, const std::string& desc);
    bool invokeResult(const std::shared_ptr<QVMediaSession>& session, int32_t status, const QVMediaObject& result,
                      const QVMediaDone& block);
    bool checkExistSession(const std::shared_ptr<QVMediaSession>& session, const QVMediaDone& block, bool exist,
                           const char* origin);
    bool checkExistSubscribe(const std::shared_ptr<QVMediaSession>& session, const QVMediaDone& block, bool exist,
                             const std::string& streamId, const std::string& subscribeId);
    bool checkExistSameRtc(const std::shared_ptr<quorvel::media::QVRtcConnection>& rtc, const char* origin,
                           std::shared_ptr<RtcExt>* found);
    std::shared_ptr<QVMediaSession> checkExistSameWebsocket(const SRWebSocketExt& socket, const char* origin);
    // The subscription's id, which is also the id of its connection in the signalling client: one
    // per session and stream, so that two conferences whose servers use the same stream ids never
    // share one.
    static std::string getSubcribeId(const QVMediaSession& session, const std::string& streamId) {
        return "rtc-" + session.instanceId() + "-" + streamId;
    }
    // The stream table and its source table change together.
    void putStream(const std::shared_ptr<QVMediaSession>& session, const std::string& streamId,
                   const std::shared_ptr<QVMediaStream>& stream);
    void dropStream(const std::shared_ptr<QVMediaSession>& session, const std::string& streamId);
    static void makePubArg(int32_t type, const std::shared_ptr<QVMediaPubConfig>& config,
                           quorvel::mediasession::SignalRequest& request);
    // Drops the session from the tables. Leaves still waiting for its exit complete with
    // `exitResult` (0: the exit went out, or the server no longer knew the session).
    void closeSession(const std::shared_ptr<QVMediaSession>& session, int32_t exitResult = -109);
    void bindLocalView(std::shared_ptr<quorvel::media::QVCallLocalView> view);
    std::shared_ptr<RtcExt> rtcOf(const std::string& id) const;
    // The own connection `id` (the publishing or the microphone one) when `session` is joined and
    // that connection is its own; otherwise none, with a log line and `block` given the error
    // (-142 for a session not joined, -102 for one without that connection).
    std::shared_ptr<RtcExt> ownRtcOf(const std::shared_ptr<QVMediaSession>& session, const std::string& id,
                                     const QVMediaDone& block, const char* origin);

    // Session invoker: completions and events to the application, notices to plug-ins first.
    void invokeBlock(const QVMediaDone& block, const QVMediaObject& result, const std::shared_ptr<QVMediaError>& error,
                     const std::shared_ptr<QVMediaSession>& session);
    void invokeEvent(const std::shared_ptr<QVMediaSession>& session,
                     std::function<void(QVMediaSessionDelegate&, const std::shared_ptr<QVMediaSession>&)> call);
    void invokeOnNotice(int32_t code, const QVMediaObject& arg1, const QVMediaObject& arg2, const QVMediaObject& arg3,
                        const std::shared_ptr<QVMediaSession>& session);

    // Signalling events (bridge delegate).
    int32_t onJsonSendWithConn(const std::string& conn, const std::string& msg) override;
    rapidjson::Document onJsonCallback(const rapidjson::Value& event) override;
    int32_t handleEvent(const quorvel::mediasession::MediaEvent& event, const std::shared_ptr<QVMediaSession>& session);
    void openWebsocket(const std::shared_ptr<QVMediaSession>& session, const std::string& address);
    void newRtc(const quorvel::mediasession::MediaEvent& event, const std::shared_ptr<QVMediaSession>& session);
    void setRtc(RtcExt& rtc, const quorvel::mediasession::MediaEvent& event);
    int32_t remoteCameraControl(const quorvel::mediasession::MediaEvent& event,
                                const std::shared_ptr<QVMediaSession>& session);

    // Socket reports (work queue).
    void invokeConnWithWebsocket(const std::shared_ptr<SRWebSocketExt>& socket, const char* op);
    void receivedText(const std::shared_ptr<SRWebSocketExt>& socket, const std::string& text);

    // Timer, network, talkers.
    void startTimer();
    void stopTimer() { isTimerActive = false; }
    void fireNextTimer(uint64_t chain);
    void startReachability();
    void updateInterfaceWithReachability();
    void fireNextGetAudioVolume(const std::shared_ptr<QVMediaSession>& session, int64_t interval);
    void extracted(const std::shared_ptr<QVMediaSession>& session);
    void doParseAudioVolume(const std::shared_ptr<QVMediaSession>& session, const quorvel::platform::QVValue& volumes);

    // Test reset: closes everything (work queue).
    void shutdownForTesting();
};
