#pragma once
// The media operations the conference manager uses, in one interface (not installed). The
// process's media is the media session manager; tests put a scripted one in its place before the
// client creates the conference manager.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "media/session/QVMediaLoggerDelegate.h"
#include "media/session/QVMediaRecords.h"
#include "media/session/QVMediaSessionDelegate.h"
#include "platform/dispatch.h"

namespace quorvel::media {
class QVCallRemoteView;
struct SampleBuffer;
}  // namespace quorvel::media
namespace quorvel::engine {
struct PixelBuffer;
}
namespace quorvel {
class QVSessionToken;
}
class QVConferenceManager;

namespace qvsdk {

class QVConferenceMedia {
public:
    virtual ~QVConferenceMedia() = default;

    // Once per manager, on the main queue: the RTC layer's process-wide start, the manager as the
    // media log's receiver, the subscription audio mix off. stop() undoes the start.
    virtual void start(std::weak_ptr<QVMediaLoggerDelegate> logger) = 0;
    virtual void stop() = 0;

    virtual std::shared_ptr<QVMediaSession> newSession(const std::string& ticket,
                                                       std::weak_ptr<QVMediaSessionDelegate> delegate,
                                                       quorvel::platform::DispatchQueuePtr delegateQueue) = 0;
    virtual void join(std::shared_ptr<QVMediaSession> session, std::shared_ptr<QVMediaPubConfig> config,
                      QVMediaDone onDone) = 0;
    virtual void exit(std::shared_ptr<QVMediaSession> session, QVMediaDone onDone) = 0;
    virtual void publish(std::shared_ptr<QVMediaSession> session, std::shared_ptr<QVMediaPubConfig> config,
                         QVMediaDone onDone) = 0;
    virtual void unpublish(std::shared_ptr<QVMediaSession> session, const std::string& publishId,
                           QVMediaDone onDone) = 0;
    virtual void subscribe(std::shared_ptr<QVMediaSession> session, const std::string& streamId,
                           std::shared_ptr<quorvel::media::QVCallRemoteView> view, QVMediaDone onDone) = 0;
    virtual void updateSubscribe(std::shared_ptr<QVMediaSession> session, const std::string& streamId,
                                 std::shared_ptr<quorvel::media::QVCallRemoteView> view, QVMediaDone onDone) = 0;
    virtual void unsubscribe(std::shared_ptr<QVMediaSession> session, const std::string& streamId,
                             QVMediaDone onDone) = 0;
    virtual void setAudioTalker(std::shared_ptr<QVMediaSession> session, int64_t interval, QVMediaDone onDone) = 0;
    // The controls of the own publication act only on `session` (onDone gets the media's error when
    // that session is not joined or does not publish; it may be empty).
    virtual void switchCamera(std::shared_ptr<QVMediaSession> session, QVMediaDone onDone) = 0;
    virtual void setMute(std::shared_ptr<QVMediaSession> session, bool enabled, QVMediaDone onDone) = 0;
    virtual void setVideo(std::shared_ptr<QVMediaSession> session, bool enabled, QVMediaDone onDone) = 0;
    virtual void updateSession(std::shared_ptr<QVMediaSession> session, int32_t maxVideoKbps, QVMediaDone onDone) = 0;
    virtual void inputVideoSampleBuffer(std::shared_ptr<QVMediaSession> session, const std::string& publishId,
                                        std::shared_ptr<quorvel::media::SampleBuffer> buffer, int32_t format,
                                        int32_t rotation, QVMediaDone onDone) = 0;
    virtual void inputVideoPixelBuffer(std::shared_ptr<QVMediaSession> session, const std::string& publishId,
                                       std::shared_ptr<quorvel::engine::PixelBuffer> buffer, int32_t format,
                                       int32_t rotation, QVMediaDone onDone) = 0;
    virtual void inputVideoData(std::shared_ptr<QVMediaSession> session, const std::string& publishId,
                                std::vector<uint8_t> data, uint64_t width, uint64_t height, int32_t format,
                                int32_t rotation, QVMediaDone onDone) = 0;
    // Process-wide, for every RTC connection made afterwards.
    virtual void setFixedVideoResolution(bool on) = 0;
    virtual void setMinVideoKbps(int32_t kbps) = 0;
};

// The media that conference managers created from now on use: the one set, or the process's
// media session manager (setting none restores it).
std::shared_ptr<QVConferenceMedia> conferenceMedia();
void setConferenceMedia(std::shared_ptr<QVConferenceMedia> media);
// The process's media session manager behind the interface.
std::shared_ptr<QVConferenceMedia> defaultConferenceMedia();

// Tests: a function that every global-queue task of the conference managers calls first (a test
// holds tasks there to change the login under them); none by default.
void setConferenceTaskGate(std::function<void()> gate);
// Tests: a function that kick and disband call on the caller's thread after their checks and
// before their request is queued (a test holds them there while another join completes); none
// by default.
void setConferenceAdministrationHook(std::function<void()> hook);

// Tests: a manager's source of the current login in place of its core client's (a manager made
// without a core client has none). Its delegates are bound to that source, and its joins take the
// login their conference's events belong to from it.
class QVConferenceLoginSeam {
public:
    static void setLoginSource(QVConferenceManager& manager,
                               std::function<std::shared_ptr<quorvel::QVSessionToken>()> source);
};

}  // namespace qvsdk
