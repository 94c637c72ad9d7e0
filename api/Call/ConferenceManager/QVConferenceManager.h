#pragma once
// QVConferenceManager: the application's manager of multi-party conferences. The client object
// creates it on its first read and hands it the application key, the user name and the user
// token after every login, for its REST calls.
//
// A conference is a media session of the media session manager (QVMediaManager), made from a
// ticket that the call core fetches over REST. The manager keeps one joined conference, whose
// session events reach the application's delegates; it does no media work itself.
//
// Threads: create, join and the administration requests run their REST step on the global queue
// (it blocks a thread for the request); every completion runs on the main queue. They take the
// user (name, token, login) when they are called and end with 201 when that login has ended by
// the time their task runs. Publishing and the device controls go to the media on the caller's
// thread, so that they take effect in the order they were called. The tokens of
// the REST calls (the user's and a conference's role token) live in memory only and are never
// logged; the call core sends them only over https, or to loopback or a configured private
// server.
//
// Errors: the conference codes 800-815 are made here directly. Failures of the call core pass
// through QVError::errorWithCoreError, which keeps only the public codes (a REST "error" outside
// them, for example 809, becomes 1); REST answers 401 give 202, 404 give 204, 504 and time-outs
// 300, a 2xx answer that is not JSON 1, and a 2xx JSON answer without an integer "error" its HTTP
// status. Media failures are mapped by QVConferenceError.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/Call/ConferenceManager/Conference/QVCallConference.h"
#include "api/Call/ConferenceManager/QVConferenceError.h"
#include "api/Call/ConferenceManager/QVConferenceManagerDelegate.h"
#include "api/Helper/QVManager.h"
#include "include/lumatrine/export.h"
#include "media/session/QVMediaLoggerDelegate.h"
#include "media/session/QVMediaSessionDelegate.h"
#include "platform/dispatch.h"
#include "platform/qvvalue.h"

namespace quorvel::media {
class QVCallRemoteView;
struct SampleBuffer;
}  // namespace quorvel::media
namespace quorvel::engine {
struct PixelBuffer;
}
namespace qvsdk {
class QVConferenceListener;
class QVConferenceLoginSeam;
class QVConferenceMedia;
}  // namespace qvsdk
namespace quorvel {
class QVCallManagerInterface;
class QVSessionToken;
}

using QVConferenceCompletion = std::function<void(std::shared_ptr<QVCallConference>, std::shared_ptr<QVError>)>;
// (conference, the conference's password, error).
using QVConferenceCreateCompletion =
    std::function<void(std::shared_ptr<QVCallConference>, const std::string&, std::shared_ptr<QVError>)>;
using QVConferenceErrorCompletion = std::function<void(std::shared_ptr<QVError>)>;
// (publish id, empty when none; error).
using QVConferencePublishCompletion = std::function<void(const std::string&, std::shared_ptr<QVError>)>;

class QV_EXPORT IQVConferenceManager {
public:
    virtual ~IQVConferenceManager() = default;

    // A missing queue is the main queue.
    virtual void addDelegate(const std::shared_ptr<QVConferenceManagerDelegate>& delegate,
                             quorvel::platform::DispatchQueuePtr delegateQueue) = 0;
    virtual void removeDelegate(const std::shared_ptr<QVConferenceManagerDelegate>& delegate) = 0;

    // Creates a conference of `type` (the server's numbering) and joins it: completion(conference,
    // the password the server answered, error). The conference carries its id and role token.
    virtual void createAndJoinConferenceWithType(int64_t type, const std::string& password,
                                                 QVConferenceCreateCompletion completion) = 0;
    // Type 10 while mode() is 0, else type 11.
    [[deprecated("use createAndJoinConferenceWithType")]] virtual void createAndJoinConferenceWithPassword(
        const std::string& password, QVConferenceCreateCompletion completion) = 0;
    // Joins the conference `confId` with its password. Its creator (an admin) joining again gets
    // its role token from the server, and may kick, change roles and disband as after the creation.
    virtual void joinConferenceWithConfId(const std::string& confId, const std::string& password,
                                          QVConferenceCompletion completion) = 0;
    virtual void joinConferenceWithTicket(const std::string& ticket, QVConferenceCompletion completion) = 0;
    // Completes once the exit went out to the server: at once while the conference's socket is up;
    // while it is lost, when the session has reopened it and sent the exit. An exit that could not
    // go out (the socket did not come back) completes with an error; the conference is left on
    // this side either way.
    virtual void leaveConference(std::shared_ptr<QVCallConference> conference,
                                 QVConferenceErrorCompletion completion) = 0;
    virtual void inviteUserToJoinConference(std::shared_ptr<QVCallConference> conference, const std::string& userName,
                                            const std::string& password, const std::string& ext,
                                            std::shared_ptr<QVError>* error = nullptr) = 0;
    virtual int32_t mode() const = 0;
    virtual void setMode(int32_t mode) = 0;

    // Administration: the conference query, and for the joined conference that this user created,
    // role changes, kicks and disbanding.
    virtual void getConference(const std::string& confId, const std::string& password,
                               QVConferenceCompletion completion) = 0;
    virtual void changeMemberRoleWithConfId(const std::string& confId, const std::vector<std::string>& memberNames,
                                            int64_t role, QVConferenceErrorCompletion completion) = 0;
    virtual void kickMemberWithConfId(const std::string& confId, const std::vector<std::string>& memberNames,
                                      QVConferenceErrorCompletion completion) = 0;
    virtual void destroyConferenceWithId(const std::string& confId, QVConferenceErrorCompletion completion) = 0;
    // The member name of a user: the application key, "_" and the user name.
    virtual std::string getMemberNameWithAppkey(const std::string& appkey, const std::string& username) const = 0;

    // Streams. A missing stream id (std::nullopt) ends with 812; an empty one goes to the media
    // manager, which answers for it.
    virtual void publishConference(std::shared_ptr<QVCallConference> conference,
                                   std::shared_ptr<QVStreamParam> streamParam,
                                   QVConferencePublishCompletion completion) = 0;
    virtual void unpublishConference(std::shared_ptr<QVCallConference> conference,
                                     const std::optional<std::string>& streamId,
                                     QVConferenceErrorCompletion completion) = 0;
    virtual void subscribeConference(std::shared_ptr<QVCallConference> conference,
                                     const std::optional<std::string>& streamId,
                                     std::shared_ptr<quorvel::media::QVCallRemoteView> remoteVideoView,
                                     QVConferenceErrorCompletion completion) = 0;
    virtual void updateConference(std::shared_ptr<QVCallConference> conference,
                                  const std::optional<std::string>& streamId,
                                  std::shared_ptr<quorvel::media::QVCallRemoteView> remoteVideoView,
                                  QVConferenceErrorCompletion completion) = 0;
    virtual void unsubscribeConference(std::shared_ptr<QVCallConference> conference,
                                       const std::optional<std::string>& streamId,
                                       QVConferenceErrorCompletion completion) = 0;
    // Speaker notices every `timeInterval` ms (conferenceSpeakerDidChange).
    virtual void startMonitorSpeaker(std::shared_ptr<QVCallConference> conference, int64_t timeInterval,
                                     QVConferenceErrorCompletion completion) = 0;
    virtual void stopMonitorSpeaker(std::shared_ptr<QVCallConference> conference) = 0;

    // Devices of the own publication, for the conference given only. A conference without a media
    // session of the current login (never joined, left, ended by the server, or of a login that
    // ended) changes nothing and sets `error` (when given) to 809; otherwise `error` is set to
    // none and the media acts when that conference holds the own publication. Mute and video
    // changes reach the server at once, or, while the conference's connection is lost, once the
    // session is back (the device changes at once either way).
    virtual void updateConferenceWithSwitchCamera(std::shared_ptr<QVCallConference> conference,
                                                  std::shared_ptr<QVError>* error = nullptr) = 0;
    virtual void updateConferenceIsMute(std::shared_ptr<QVCallConference> conference, bool isMute,
                                        std::shared_ptr<QVError>* error = nullptr) = 0;
    virtual void updateConferenceEnableVideo(std::shared_ptr<QVCallConference> conference, bool enableVideo,
                                             std::shared_ptr<QVError>* error = nullptr) = 0;
    virtual void updateConferenceMaxVideoKbps(std::shared_ptr<QVCallConference> conference, int32_t maxVideoKbps,
                                              std::shared_ptr<QVError>* error = nullptr) = 0;

    // Application video frames for a publication made with enableCustomizeVideoData. The
    // completion runs exactly once: with the media result when the frame was handed on, otherwise
    // without error (a dropped frame is no error).
    virtual void inputVideoSampleBuffer(std::shared_ptr<quorvel::media::SampleBuffer> sampleBuffer,
                                        std::shared_ptr<QVCallConference> conference,
                                        const std::string& publishedStreamId, int32_t format, int32_t rotation,
                                        QVConferenceErrorCompletion completion) = 0;
    virtual void inputVideoPixelBuffer(std::shared_ptr<quorvel::engine::PixelBuffer> pixelBuffer,
                                       std::shared_ptr<QVCallConference> conference,
                                       const std::string& publishedStreamId, int32_t format, int32_t rotation,
                                       QVConferenceErrorCompletion completion) = 0;
    virtual void inputVideoData(const std::vector<uint8_t>& data, std::shared_ptr<QVCallConference> conference,
                                const std::string& publishedStreamId, uint64_t widthInPixels,
                                uint64_t heightInPixels, int32_t format, int32_t rotation,
                                QVConferenceErrorCompletion completion) = 0;
};

class QV_EXPORT QVConferenceManager : public QVManager,
                                      public IQVConferenceManager,
                                      public QVMediaSessionDelegate,
                                      public QVMediaLoggerDelegate,
                                      public std::enable_shared_from_this<QVConferenceManager> {
public:
    QVConferenceManager(quorvel::QVChatClient* client, std::shared_ptr<QVReachability> reachability);
    ~QVConferenceManager() override;
    static std::shared_ptr<QVConferenceManager> initWithClient(quorvel::QVChatClient* client,
                                                               std::shared_ptr<QVReachability> reachability);
    // The credentials of the REST calls. Another user name (none at logout) also forgets the
    // joined conference.
    void setAppkey(const std::string& appkey, const std::string& username, const std::string& token);
    // Where the user token of the REST calls comes from: asked on the request's thread each time
    // an operation makes its request, before it checks that the caller's login still runs (so a
    // login's token, a reconnect's new one included, is used however the login began). Without a
    // source, the token given with setAppkey.
    void setTokenSource(std::function<std::string()> source);
    // The end of a login (logout, account removed, kicked by another device, forbidden): the
    // identity goes, the operations of that login still queued end with 201, a join still running
    // ends with 201, and every conference this manager joined or is joining is left (exit at the
    // server; the media manager closes its connections and frees camera and microphone). The exits
    // are queued on the media manager's work queue before this returns, so that whatever the next
    // login asks of the media runs after them. The application hears no conference delegate call
    // for it: the delegates are bound to the login, whose reports end with it; the end of the login
    // (the logout's result, the client delegate's event) is the end of its conferences.
    void endLogin();
    std::string appkey() const;
    std::string username() const;
    bool hasToken() const;
    // The application key, "_" and the user name; empty unless both are set.
    std::string userId() const;

    // The joined conference: the last one whose join succeeded and that was not left since.
    std::shared_ptr<QVCallConference> joinedCall() const;
    std::string joinedCallId() const;

    // Nothing to do when the application moves to the background or the foreground.
    void applicationDidEnterBackground() {}
    void applicationWillEnterForeground() {}

    void addDelegate(const std::shared_ptr<QVConferenceManagerDelegate>& delegate,
                     quorvel::platform::DispatchQueuePtr delegateQueue) override;
    void removeDelegate(const std::shared_ptr<QVConferenceManagerDelegate>& delegate) override;
    void createAndJoinConferenceWithType(int64_t type, const std::string& password,
                                         QVConferenceCreateCompletion completion) override;
    void createAndJoinConferenceWithPassword(const std::string& password,
                                             QVConferenceCreateCompletion completion) override;
    void joinConferenceWithConfId(const std::string& confId, const std::string& password,
                                  QVConferenceCompletion completion) override;
    void joinConferenceWithTicket(const std::string& ticket, QVConferenceCompletion completion) override;
    void leaveConference(std::shared_ptr<QVCallConference> conference, QVConferenceErrorCompletion completion) override;
    void inviteUserToJoinConference(std::shared_ptr<QVCallConference> conference, const std::string& userName,
                                    const std::string& password, const std::string& ext,
                                    std::shared_ptr<QVError>* error = nullptr) override;
    int32_t mode() const override;
    void setMode(int32_t mode) override;

    void getConference(const std::string& confId, const std::string& password,
                       QVConferenceCompletion completion) override;
    void changeMemberRoleWithConfId(const std::string& confId, const std::vector<std::string>& memberNames,
                                    int64_t role, QVConferenceErrorCompletion completion) override;
    void kickMemberWithConfId(const std::string& confId, const std::vector<std::string>& memberNames,
                              QVConferenceErrorCompletion completion) override;
    void destroyConferenceWithId(const std::string& confId, QVConferenceErrorCompletion completion) override;
    std::string getMemberNameWithAppkey(const std::string& appkey, const std::string& username) const override;

    void publishConference(std::shared_ptr<QVCallConference> conference, std::shared_ptr<QVStreamParam> streamParam,
                           QVConferencePublishCompletion completion) override;
    void unpublishConference(std::shared_ptr<QVCallConference> conference, const std::optional<std::string>& streamId,
                             QVConferenceErrorCompletion completion) override;
    void subscribeConference(std::shared_ptr<QVCallConference> conference, const std::optional<std::string>& streamId,
                             std::shared_ptr<quorvel::media::QVCallRemoteView> remoteVideoView,
                             QVConferenceErrorCompletion completion) override;
    void updateConference(std::shared_ptr<QVCallConference> conference, const std::optional<std::string>& streamId,
                          std::shared_ptr<quorvel::media::QVCallRemoteView> remoteVideoView,
                          QVConferenceErrorCompletion completion) override;
    void unsubscribeConference(std::shared_ptr<QVCallConference> conference, const std::optional<std::string>& streamId,
                               QVConferenceErrorCompletion completion) override;
    void startMonitorSpeaker(std::shared_ptr<QVCallConference> conference, int64_t timeInterval,
                             QVConferenceErrorCompletion completion) override;
    void stopMonitorSpeaker(std::shared_ptr<QVCallConference> conference) override;
    void updateConferenceWithSwitchCamera(std::shared_ptr<QVCallConference> conference,
                                          std::shared_ptr<QVError>* error = nullptr) override;
    void updateConferenceIsMute(std::shared_ptr<QVCallConference> conference, bool isMute,
                                std::shared_ptr<QVError>* error = nullptr) override;
    void updateConferenceEnableVideo(std::shared_ptr<QVCallConference> conference, bool enableVideo,
                                     std::shared_ptr<QVError>* error = nullptr) override;
    void updateConferenceMaxVideoKbps(std::shared_ptr<QVCallConference> conference, int32_t maxVideoKbps,
                                      std::shared_ptr<QVError>* error = nullptr) override;
    void inputVideoSampleBuffer(std::shared_ptr<quorvel::media::SampleBuffer> sampleBuffer,
                                std::shared_ptr<QVCallConference> conference, const std::string& publishedStreamId,
                                int32_t format, int32_t rotation, QVConferenceErrorCompletion completion) override;
    void inputVideoPixelBuffer(std::shared_ptr<quorvel::engine::PixelBuffer> pixelBuffer,
                               std::shared_ptr<QVCallConference> conference, const std::string& publishedStreamId,
                               int32_t format, int32_t rotation, QVConferenceErrorCompletion completion) override;
    void inputVideoData(const std::vector<uint8_t>& data, std::shared_ptr<QVCallConference> conference,
                        const std::string& publishedStreamId, uint64_t widthInPixels, uint64_t heightInPixels,
                        int32_t format, int32_t rotation, QVConferenceErrorCompletion completion) override;

    // Media session events (main queue) and media log lines. An event of the joined conference
    // belongs to the login that joined it: the delegates hear it only while that login lasts.
    void onQMediaSessionJoinMember(const std::shared_ptr<QVMediaSession>& session,
                                   const std::shared_ptr<QVMediaMember>& member) override;
    void onQMediaSessionExitMember(const std::shared_ptr<QVMediaSession>& session,
                                   const std::shared_ptr<QVMediaMember>& member) override;
    void onQMediaSessionRoleUpdated(const std::shared_ptr<QVMediaSession>& session) override;
    void onQMediaSessionAddStream(const std::shared_ptr<QVMediaSession>& session,
                                  const std::shared_ptr<QVMediaStream>& stream) override;
    void onQMediaSessionRemoveStream(const std::shared_ptr<QVMediaSession>& session,
                                     const std::shared_ptr<QVMediaStream>& stream) override;
    void onQMediaSessionUpdateStream(const std::shared_ptr<QVMediaSession>& session,
                                     const std::shared_ptr<QVMediaStream>& stream) override;
    void onQMediaSessionPassiveCloseReasonDesc(const std::shared_ptr<QVMediaSession>& session, int32_t reason,
                                               const std::string& desc) override;
    void onQMediaSessionNoticeArg1Arg2Arg3(const std::shared_ptr<QVMediaSession>& session, int32_t code,
                                           const QVMediaObject& arg1, const QVMediaObject& arg2,
                                           const QVMediaObject& arg3) override;
    void onLogMessage(const std::string& line) override;
    // An invitation heard by the call core.
    void didRecvInviteWithConfId(const std::string& confId, const std::string& password, const std::string& ext);

    // The administration request: the parameters with "terminal" added, sent through the call core
    // and blocking the calling thread; the parsed answer, or a null value (with `error` set when
    // the request failed).
    quorvel::platform::QVValue _requestWithOp(int32_t op, const quorvel::platform::QVValue& params,
                                              std::shared_ptr<QVError>* error);
    // The publish configuration for stream parameters; also sets the process-wide fixed-resolution
    // and minimum-video-bitrate values of the RTC layer. None for none.
    static std::shared_ptr<QVMediaPubConfig> _toMediaConfig(const std::shared_ptr<QVStreamParam>& param);

private:
    friend class qvsdk::QVConferenceLoginSeam;
    // The user an operation was called for: read when it is called, checked when its task runs.
    struct Identity {
        std::string userId;
        std::string token;
        uint64_t generation = 0;
    };
    Identity identity() const;
    // The user token for a request of `user`: the source's current one, else the one set.
    std::string tokenFor(const Identity& user) const;
    // Whether the login of `generation` is still the current one.
    bool isCurrent(uint64_t generation) const;
    using JoinDone = std::function<void(std::shared_ptr<QVCallConference>, const std::string&, std::shared_ptr<QVError>)>;
    struct PendingJoin;
    // The join shared by create and join by id or ticket, for the login of `generation`:
    // completion(conference, password, error), on the main queue, or at once on this thread when
    // no session could be made or that login has ended.
    void joinStep(const std::string& confId, const std::string& password, const std::string& ticket,
                  uint64_t generation, JoinDone done);
    // The session is no longer this manager's to leave at the end of the login.
    void forgetSession(const std::string& callId);
    // The session callback gate: a delegate list and the joined session; `login` gets the login
    // that joined it (null: none).
    bool passesGate(const std::shared_ptr<QVMediaSession>& session,
                    std::shared_ptr<quorvel::QVSessionToken>* login) const;
    // Records over media records, naming users with this manager's application key.
    std::shared_ptr<QVCallConference> conferenceOver(const std::shared_ptr<QVMediaSession>& session) const;
    std::shared_ptr<QVCallStream> streamOver(const std::shared_ptr<QVMediaStream>& stream) const;
    std::string userNameOf(const std::string& memberName) const;
    std::string clientAppkey() const;
    void ensureMediaStarted();
    std::string token() const;
    quorvel::QVCallManagerInterface* callManager() const;
    // The checks of kick and disband, on one read of the joined conference: 800 for an empty id or
    // one other than the joined conference's, 210 when the joined conference has no role token;
    // on success `roleToken` gets that conference's role token.
    std::shared_ptr<QVError> administrationCheck(const std::string& confId, std::string* roleToken) const;
    // The media session of a conference, when there is one and media to drive it.
    std::shared_ptr<QVMediaSession> sessionOf(const std::shared_ptr<QVCallConference>& conference);
    // The session of a device control: the conference's media session when it is one this login
    // joined and has not left; otherwise none, with a log line and `error` set to 809.
    std::shared_ptr<QVMediaSession> controlledSessionOf(const std::shared_ptr<QVCallConference>& conference,
                                                        const char* origin, std::shared_ptr<QVError>* error);

    mutable std::mutex _lock;
    std::string _appkey;
    std::string _username;
    std::string _token;
    std::function<std::string()> _tokenSource;
    std::string _userId;
    int32_t _mode = 0;
    std::shared_ptr<QVCallConference> _joinedCall;
    std::string _joinedCallId;
    // The login under which the joined conference was joined: its events are that login's. A join
    // made while an automatic login of this user had not yet reached the core takes that login
    // when its first event comes, if the core has it by then and the user is still the same.
    mutable std::shared_ptr<quorvel::QVSessionToken> _joinedLogin;
    mutable bool _joinedAwaitsLogin = false;
    // The core client's current login; empty without a core client.
    std::function<std::shared_ptr<quorvel::QVSessionToken>()> _loginSource;
    std::once_flag _mediaStart;
    bool _mediaStarted = false;
    uint64_t _identityGeneration = 0;  // bumped when the user changes and at the end of a login
    // The sessions this manager joined or is joining, by call id, with the join still running
    // (none once it completed): left at the end of the login.
    struct OwnSession {
        std::shared_ptr<QVMediaSession> session;
        std::shared_ptr<PendingJoin> join;
    };
    std::map<std::string, OwnSession> _sessions;
    // Orders each join of a login before the exits queued at its end (held while the join is
    // handed to the media, never across a wait).
    std::mutex _mediaOrderLock;
    struct DelegateList;
    const std::unique_ptr<DelegateList> _delegates;
    const std::shared_ptr<qvsdk::QVConferenceMedia> _media;
    std::unique_ptr<qvsdk::QVConferenceListener> _listener;
};
