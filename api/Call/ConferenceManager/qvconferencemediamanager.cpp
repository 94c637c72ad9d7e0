// The conference manager's media: the process's media session manager and the RTC layer.

#include "api/Call/ConferenceManager/qvconferencemedia.h"
#include "media/rtc/QVRtcConnection.h"
#include "media/session/QVMediaManager.h"

namespace qvsdk {

namespace {

// Connects the conference media interface to the process's shared media manager and to the
// process-wide switches of the RTC connection class. The adapter holds no state: session
// operations look up the shared manager at each call and pass their arguments on, while stop and
// the two video settings go straight to static functions. Results come back through the onDone
// callback given by the caller, unchanged by this layer. Call start before the session operations,
// since it initialises the RTC layer they run on.
class MediaManagerConference : public QVConferenceMedia {
public:
    // Touches global state only, so a second call repeats the initialisation and replaces the log
    // receiver. The interface therefore asks for one call per manager.
    void start(std::weak_ptr<QVMediaLoggerDelegate> logger) override {
        // The RTC layer is initialised before the shared manager is fetched and configured, so the
        // manager is not set up ahead of the layer beneath it.
        quorvel::media::QVRtcConnection::initGlobal();
        auto media = QVMediaManager::sharedManager();
        // The receiver is passed as a weak reference, so registering it here does not keep the
        // conference manager alive.
        media->setLoggerDelegate(std::move(logger));
        media->setSubscribeAudioMixEnabled(false);
    }
    // Reverses only initGlobal. The log receiver and the audio mix setting made in start are not
    // reset here.
    void stop() override { quorvel::media::QVRtcConnection::deinitGlobal(); }
    // The interface carries only a ticket, so the two text arguments after it are passed empty.
    // The delegate stays a weak reference: whoever wants the session's events must keep it alive.
    std::shared_ptr<QVMediaSession> newSession(const std::string& ticket, std::weak_ptr<QVMediaSessionDelegate> delegate,
                                               quorvel::platform::DispatchQueuePtr delegateQueue) override {
        return QVMediaManager::sharedManager()->newSessionWithTicket(ticket, "", "", std::move(delegate),
                                                                     std::move(delegateQueue));
    }
    // The session and the configuration are moved along, which passes on the references this call
    // received instead of adding new ones. The other operations do the same.
    void join(std::shared_ptr<QVMediaSession> session, std::shared_ptr<QVMediaPubConfig> config,
              QVMediaDone onDone) override {
        QVMediaManager::sharedManager()->join(std::move(session), std::move(config), std::move(onDone));
    }
    void exit(std::shared_ptr<QVMediaSession> session, QVMediaDone onDone) override {
        QVMediaManager::sharedManager()->exit(std::move(session), std::move(onDone));
    }
    void publish(std::shared_ptr<QVMediaSession> session, std::shared_ptr<QVMediaPubConfig> config,
                 QVMediaDone onDone) override {
        QVMediaManager::sharedManager()->publish(std::move(session), std::move(config), std::move(onDone));
    }
    // Ids are passed by reference, without a copy at this layer, so the caller's string has to
    // stay valid until the call returns.
    void unpublish(std::shared_ptr<QVMediaSession> session, const std::string& publishId, QVMediaDone onDone) override {
        QVMediaManager::sharedManager()->unpublish(std::move(session), publishId, std::move(onDone));
    }
    void subscribe(std::shared_ptr<QVMediaSession> session, const std::string& streamId,
                   std::shared_ptr<quorvel::media::QVCallRemoteView> view, QVMediaDone onDone) override {
        QVMediaManager::sharedManager()->subscribe(std::move(session), streamId, std::move(view), std::move(onDone));
    }
    void updateSubscribe(std::shared_ptr<QVMediaSession> session, const std::string& streamId,
                         std::shared_ptr<quorvel::media::QVCallRemoteView> view, QVMediaDone onDone) override {
        QVMediaManager::sharedManager()->updateSubscribe(std::move(session), streamId, std::move(view),
                                                         std::move(onDone));
    }
    void unsubscribe(std::shared_ptr<QVMediaSession> session, const std::string& streamId,
                     QVMediaDone onDone) override {
        QVMediaManager::sharedManager()->unsubscribe(std::move(session), streamId, std::move(onDone));
    }
    void setAudioTalker(std::shared_ptr<QVMediaSession> session, int64_t interval, QVMediaDone onDone) override {
        QVMediaManager::sharedManager()->setAudioTalker(std::move(session), interval, std::move(onDone));
    }
    // An empty onDone is passed on as it is, and the conference manager does give none for a
    // camera switch.
    void switchCamera(std::shared_ptr<QVMediaSession> session, QVMediaDone onDone) override {
        QVMediaManager::sharedManager()->switchCamera(std::move(session), std::move(onDone));
    }
    void setMute(std::shared_ptr<QVMediaSession> session, bool enabled, QVMediaDone onDone) override {
        QVMediaManager::sharedManager()->setMute(std::move(session), enabled, std::move(onDone));
    }
    void setVideo(std::shared_ptr<QVMediaSession> session, bool enabled, QVMediaDone onDone) override {
        QVMediaManager::sharedManager()->setVideo(std::move(session), enabled, std::move(onDone));
    }
    void updateSession(std::shared_ptr<QVMediaSession> session, int32_t maxVideoKbps, QVMediaDone onDone) override {
        QVMediaManager::sharedManager()->updateSession(std::move(session), maxVideoKbps, std::move(onDone));
    }
    void inputVideoSampleBuffer(std::shared_ptr<QVMediaSession> session, const std::string& publishId,
                                std::shared_ptr<quorvel::media::SampleBuffer> buffer, int32_t format, int32_t rotation,
                                QVMediaDone onDone) override {
        QVMediaManager::sharedManager()->inputVideoSampleBuffer(std::move(session), publishId, std::move(buffer),
                                                                format, rotation, std::move(onDone));
    }
    void inputVideoPixelBuffer(std::shared_ptr<QVMediaSession> session, const std::string& publishId,
                               std::shared_ptr<quorvel::engine::PixelBuffer> buffer, int32_t format, int32_t rotation,
                               QVMediaDone onDone) override {
        QVMediaManager::sharedManager()->inputVideoPixelBuffer(std::move(session), publishId, std::move(buffer),
                                                               format, rotation, std::move(onDone));
    }
    // The vector arrives as this call's own copy and is moved on, so forwarding adds no second
    // copy. That matters per frame: 640 by 480 at 1.5 bytes a pixel is 460,800 bytes.
    void inputVideoData(std::shared_ptr<QVMediaSession> session, const std::string& publishId,
                        std::vector<uint8_t> data, uint64_t width, uint64_t height, int32_t format, int32_t rotation,
                        QVMediaDone onDone) override {
        QVMediaManager::sharedManager()->inputVideoData(std::move(session), publishId, std::move(data), width, height,
                                                        format, rotation, std::move(onDone));
    }
    // This and the next setting take no session, because they do not belong to one publication;
    // _toMediaConfig calls both each time it converts stream parameters.
    void setFixedVideoResolution(bool on) override { quorvel::media::QVRtcConnection::enableFixedVideoResolution(on); }
    void setMinVideoKbps(int32_t kbps) override { quorvel::media::QVRtcConnection::setMinVideoKbps(kbps); }
};

}  // namespace

// The static is initialised once, and threads arriving together wait for it, so all callers share
// one adapter. Each gets its own shared pointer to it, and releasing that does not end the
// adapter's life.
std::shared_ptr<QVConferenceMedia> defaultConferenceMedia() {
    // Never destroyed: conference work still queued while the process exits uses it.
    static const std::shared_ptr<QVConferenceMedia>& media =
        *new const std::shared_ptr<QVConferenceMedia>(std::make_shared<MediaManagerConference>());
    return media;
}

}  // namespace qvsdk
