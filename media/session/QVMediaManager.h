#pragma once
// QVMediaManager: the process-wide manager of multi-party media sessions. It makes sessions from
// conference tickets, drives the conference signalling client, opens one WebSocket per session and
// runs one RTC connection per published or subscribed stream.
//
// Threads: every operation returns at once and does its work, in call order, on the serial queue
// "QVMediaManager.WorkQ", which holds all manager state and is the only thread that enters the
// signalling client. Completions and session events reach the application on the session's
// delegate queue (a direct call when the session has none); notices reach the plug-ins first.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "include/lumatrine/export.h"
#include "media/session/QVMediaLoggerDelegate.h"
#include "media/session/QVMediaRecords.h"
#include "media/session/QVMediaSessionDelegate.h"
#include "platform/dispatch.h"
#include "platform/qvvalue.h"

// A point given as fractions of the picture (0.25 is a quarter of the width or height).
struct QVMediaPoint {
    double x = 0;
    double y = 0;
};

class QV_EXPORT QVMediaManager : public QVMediaLoggerDelegate, public std::enable_shared_from_this<QVMediaManager> {
public:
    // The singleton, created on the first call (initialises the RTC layer once).
    static std::shared_ptr<QVMediaManager> sharedManager();
    // Plain construction gives none: the manager exists only through sharedManager().
    static std::shared_ptr<QVMediaManager> init() { return nullptr; }
    ~QVMediaManager() override;
    QVMediaManager(const QVMediaManager&) = delete;
    QVMediaManager& operator=(const QVMediaManager&) = delete;

    // The RTC layer's version text.
    std::string version() const;

    // The names of the public facade (QMediaManager): the singleton, the version, and a copy of
    // an error (none for none).
    static std::shared_ptr<QVMediaManager> shared() { return sharedManager(); }
    std::string getVersion() const { return version(); }
    static std::shared_ptr<QVMediaError> convertError(const std::shared_ptr<QVMediaError>& error);

    // Sessions.
    // A session from a conference ticket (JSON object text), or none when the ticket is not a JSON
    // object. Synchronous; touches no manager state. The session is not joined yet.
    std::shared_ptr<QVMediaSession> newSessionWithTicket(const std::string& ticket, const std::string& nickName,
                                                         const std::string& extension,
                                                         std::weak_ptr<QVMediaSessionDelegate> delegate,
                                                         quorvel::platform::DispatchQueuePtr delegateQueue);
    // Result: the publish id of the stream published with the join (none without a configuration);
    // on failure the session.
    void join(std::shared_ptr<QVMediaSession> session, std::shared_ptr<QVMediaPubConfig> publishConfig,
              QVMediaDone onDone);
    // Leaves the conference. Result: the session. `onDone` runs once the exit went out on an open
    // socket (at once for a session whose socket is up; for one whose socket is lost, when the
    // session has closed after reopening it), without error; or with -109 (not connected; -108
    // without a network) when the session closed without its exit going out: the server may list
    // the user until it drops the member itself. -142 for a session not joined.
    void exit(std::shared_ptr<QVMediaSession> session, QVMediaDone onDone);
    void exit(std::shared_ptr<QVMediaSession> session, int32_t reason, QVMediaDone onDone);

    // Publish and subscribe.
    // Result: the publish id (the new own connection's id).
    void publish(std::shared_ptr<QVMediaSession> session, std::shared_ptr<QVMediaPubConfig> publishConfig,
                 QVMediaDone onDone);
    // An empty publish id closes the current own publication. Result: the closed publication's id.
    void unpublish(std::shared_ptr<QVMediaSession> session, const std::string& publishId, QVMediaDone onDone);
    // Result: the subscription id ("rtc-", the session's id, "-" and the stream id). Video is
    // received when a view is given.
    void subscribe(std::shared_ptr<QVMediaSession> session, const std::string& streamId,
                   std::shared_ptr<quorvel::media::QVCallRemoteView> view, QVMediaDone onDone);
    void unsubscribe(std::shared_ptr<QVMediaSession> session, const std::string& streamId, QVMediaDone onDone);
    void updateSubscribe(std::shared_ptr<QVMediaSession> session, const std::string& streamId,
                         std::shared_ptr<quorvel::media::QVCallRemoteView> view, QVMediaDone onDone);
    // The own publication's maximum video bitrate (0: the connection's default).
    void updateSession(std::shared_ptr<QVMediaSession> session, int32_t maxVideoKbps, QVMediaDone onDone = nullptr);

    // Device and stream controls of the own publication. Each acts only when `session` is joined
    // and holds the own publication; otherwise nothing changes and `onDone` (when given) gets the
    // error: -142 for a session that is not joined (left, closed, or never joined), -102 for one
    // that publishes nothing. On success `onDone` gets (none, none). A mute or video change the
    // server cannot be told now (the session's socket is lost, or the send was refused) changes
    // the device and gives -109 (not connected): the session tells the server the state of the
    // publication once it has re-entered.
    void switchCamera(std::shared_ptr<QVMediaSession> session, QVMediaDone onDone = nullptr);
    void setMute(std::shared_ptr<QVMediaSession> session, bool enabled, QVMediaDone onDone = nullptr);
    void setVideo(std::shared_ptr<QVMediaSession> session, bool enabled, QVMediaDone onDone = nullptr);
    void switchTorch(std::shared_ptr<QVMediaSession> session, bool on);
    void enableStatistics(std::shared_ptr<QVMediaSession> session, bool enabled);
    // Application frames for a publication made with an external video source. Result: the publish id.
    void inputVideoSampleBuffer(std::shared_ptr<QVMediaSession> session, const std::string& publishId,
                                std::shared_ptr<quorvel::media::SampleBuffer> sampleBuffer, int32_t format,
                                int32_t rotation, QVMediaDone onDone);
    void inputVideoPixelBuffer(std::shared_ptr<QVMediaSession> session, const std::string& publishId,
                               std::shared_ptr<quorvel::engine::PixelBuffer> pixelBuffer, int32_t format,
                               int32_t rotation, QVMediaDone onDone);
    void inputVideoData(std::shared_ptr<QVMediaSession> session, const std::string& publishId,
                        std::vector<uint8_t> data, uint64_t widthInPixels, uint64_t heightInPixels, int32_t format,
                        int32_t rotation, QVMediaDone onDone);
    // A JPEG of the own publication's camera written into `picturePath`. Result: the file's path.
    void takeCameraPicture(std::shared_ptr<QVMediaSession> session, const std::string& picturePath,
                           QVMediaDone onDone);
    // Recording of all played-out audio. Start result: true; stop result: the file's path.
    void startRecordPlayout(std::shared_ptr<QVMediaSession> session, QVMediaDone onDone);
    void stopRecordPlayout(std::shared_ptr<QVMediaSession> session, QVMediaDone onDone);

    // Remote controls and talker notices.
    // Focus and exposure of a remote stream's camera at a point. Completes with (none, none) on
    // success, else with the error.
    void remoteCamera(std::shared_ptr<QVMediaSession> session, const std::string& streamId, bool focus,
                      bool exposure, QVMediaPoint atPoint, QVMediaDone onDone);
    // Zoom of a remote stream's camera.
    void remoteCamera(std::shared_ptr<QVMediaSession> session, const std::string& streamId, double zoomWith,
                      QVMediaDone onDone);
    // A control message to a member, or to the publisher of a stream. Result: the member or stream id.
    void sendCtrlCodeRemoteMemberIdMessageContextOnDone(std::shared_ptr<QVMediaSession> session, int32_t code,
                                                        const std::string& remoteMemberId, const std::string& message,
                                                        const std::string& context, QVMediaDone onDone);
    void sendCtrlCodeRemoteStreamIdMessageContextOnDone(std::shared_ptr<QVMediaSession> session, int32_t code,
                                                        const std::string& remoteStreamId, const std::string& message,
                                                        const std::string& context, QVMediaDone onDone);
    // Talker notices (131) every `noticeInterval` ms (0: 300 ms; negative: off).
    void setAudioTalker(std::shared_ptr<QVMediaSession> session, int64_t noticeInterval, QVMediaDone onDone);

    // Process-wide settings, effective for events handled after the change.
    // A fixed signalling address and a fixed media host for remote candidates (empty clears).
    void setSpecificServerUrl(const std::string& url, const std::string& mediaHost);
    // A connection configuration applied over the server's (a null value clears it).
    void setDefaultRtcConfigureWithDict(const quorvel::platform::QVValue& dict);
    void setSubscribeAudioMixEnabled(bool enabled);
    bool subscribeAudioMixEnabled() const { return subscribeAudioMixEnabled_.load(); }
    // Whether a remote member's camera control may take a picture here (off by default).
    void setAllowRemoteCameraPicture(bool allowed) { allowRemoteCameraPicture_.store(allowed); }
    bool allowRemoteCameraPicture() const { return allowRemoteCameraPicture_.load(); }
    // Whether a session WebSocket may use ws:// to an address other than loopback (off by default).
    void setAllowInsecureWebSocket(bool allowed) { allowInsecureWebSocket_.store(allowed); }
    bool allowInsecureWebSocket() const { return allowInsecureWebSocket_.load(); }
    // A PEM file of certificate authorities trusted for wss:// beside the system store (empty: none).
    void setWebSocketCAFile(const std::string& path);
    std::string webSocketCAFile() const;

    // Media log. The sink; callable from any thread.
    void onLogMessage(const std::string& line) override;
    // The entry of media engine lines: forwards to onLogMessage().
    void logMessage(const std::string& line);
    // Opens (on) or closes (off) the log file "QMediaLog-<time>.txt" in `path` (empty: the media
    // working folder + "/Log"), on the work queue.
    void setLogToFileEnabled(bool on, const std::string& path);
    std::shared_ptr<QVMediaLoggerDelegate> loggerDelegate() const;
    void setLoggerDelegate(std::weak_ptr<QVMediaLoggerDelegate> delegate);

    // Plug-ins: the first registration under a name stays.
    void registerPluginName(const std::string& name, std::shared_ptr<QVMediaPlugin> plugin);
    // The manager's work queue.
    quorvel::platform::DispatchQueuePtr workQueue() const;

    // The manager's state and internal operations (not part of the interface).
    struct __attribute__((visibility("hidden"))) Impl;
    Impl& impl() { return *impl_; }

private:
    QVMediaManager();

    std::unique_ptr<Impl> impl_;
    std::atomic<bool> subscribeAudioMixEnabled_{false};
    std::atomic<bool> allowRemoteCameraPicture_{false};
    std::atomic<bool> allowInsecureWebSocket_{false};
};
