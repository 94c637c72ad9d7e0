// Publishing, subscribing, the speaker notices, the device controls and the application's video
// frames of a conference.

#include <atomic>

#include "api/Call/ConferenceManager/QVConferenceManager.h"
#include "api/Call/ConferenceManager/qvconferencemedia.h"
#include "api/Call/QVLog.h"
#include "media/rtc/QVCallLocalView.h"

using quorvel::platform::DispatchQueue;

namespace {

// Turns application requests on a conference into operations on its media session and brings the
// results back to the main queue. Requests first resolve the conference through sessionOf, which
// also starts the media; the device controls use the stricter controlledSessionOf, which also
// wants the session registered in _sessions. The controls report acceptance at once through an out
// parameter. Publishing, subscribing and frames report later through a completion, wrapped so that
// the media's error becomes a conference error first.
std::shared_ptr<QVError> streamError(int code, const char* text) { return QVError::errorWithDescription(text, code); }

constexpr const char* kStreamsCallNotExist = "Call does not exist";
constexpr const char* kStreamsStreamNotExist = "Call stream does not exist";

// Completions are queued through here as tasks of their own, so a caller already on the main queue
// gets its completion after the current call has returned, even when the request was refused at
// once.
void streamsOnMain(std::function<void()> task) { DispatchQueue::main()->async(std::move(task)); }

// A media completion that hands the mapped error to the application's completion on the main
// queue.
QVMediaDone errorDone(QVConferenceErrorCompletion completion) {
    // Without an application completion there is nothing to map or queue, so the media gets an
    // empty callback.
    if (!completion) return nullptr;
    return [completion](const QVMediaObject&, const std::shared_ptr<QVMediaError>& mediaError) {
        auto error = QVConferenceError::errorWithMediaError(mediaError);
        streamsOnMain([completion, error] { completion(error); });
    };
}

void failWith(const QVConferenceErrorCompletion& completion, std::shared_ptr<QVError> error) {
    if (completion) streamsOnMain([completion, error] { completion(error); });
}

// The completion of one external frame: called once, whichever of the two roads comes first
// (the media result when the frame was handed on, otherwise "no error").
struct FrameCompletion {
    explicit FrameCompletion(QVConferenceErrorCompletion c) : completion(std::move(c)) {}
    // exchange sets the flag and returns its old value in one atomic step, so of two threads
    // finishing together one reads false and queues the call, while the other reads true and
    // returns.
    void finish(std::shared_ptr<QVError> error) {
        if (!completion || done.exchange(true)) return;
        // The task takes its own copy of the member, so it does not depend on this object still
        // existing when it runs.
        streamsOnMain([completion = completion, error] { completion(error); });
    }
    QVConferenceErrorCompletion completion;
    std::atomic<bool> done{false};
};

}  // namespace

// Null when there is no conference, no media or no session in the conference record. A result does
// not prove that this manager still has the session registered; controlledSessionOf adds that
// check.
std::shared_ptr<QVMediaSession> QVConferenceManager::sessionOf(const std::shared_ptr<QVCallConference>& conference) {
    if (!conference || !_media) return nullptr;
    auto session = conference->getMediaSession();
    if (session) ensureMediaStarted();
    return session;
}

// Besides filling the result, this changes state outside it: the preview mode of the local view
// and two process-wide video settings. Null parameters give a null configuration, which
// publishConference passes on as it is.
std::shared_ptr<QVMediaPubConfig> QVConferenceManager::_toMediaConfig(const std::shared_ptr<QVStreamParam>& param) {
    if (!param) return nullptr;
    std::shared_ptr<QVMediaPubConfig> config;
    // Type 1 publishes a window and sets no preview here; every other value takes the normal path
    // with localView as its preview.
    if (param->type == 1) {
        config = QVMediaPubConfig::windowConfiguration(param->desktopView);
        config->pubType = 1;
    } else {
        config = QVMediaPubConfig::normalConfiguration();
        config->pubType = 0;
        config->previewView = param->localView;
    }
    config->name = param->streamName;
    config->useBackCamera = param->isBackCamera;
    // The sense is inverted: enableVideo true becomes videoOff false, while mute keeps the sense
    // of isMute.
    config->videoOff = !param->enableVideo;
    config->mute = param->isMute;
    config->extension = param->ext;
    config->externalVideoSource = param->enableCustomizeVideoData;
    // The camera preview shows directly unless the application supplies the frames.
    if (config->previewView) config->previewView->setPreviewDirectly(!param->enableCustomizeVideoData);
    config->maxAudioKbps = param->maxAudioKbps;
    config->maxVideoKbps = param->maxVideoKbps;
    // Only 1 to 3 select a size; 2, for example, gives 640 by 480. Other values leave the width
    // and height the configuration was created with.
    switch (param->videoResolution) {
        case 1:
            config->videoWidth = 352, config->videoHeight = 288;
            break;
        case 2:
            config->videoWidth = 640, config->videoHeight = 480;
            break;
        case 3:
            config->videoWidth = 1280, config->videoHeight = 720;
            break;
        default:
            break;
    }
    // These are not fields of the configuration, so each publication passes its own values over
    // those of the one before. publishConference builds the configuration before calling publish,
    // so they are handed over first.
    if (auto media = qvsdk::conferenceMedia()) {
        media->setFixedVideoResolution(param->isFixedVideoResolution);
        media->setMinVideoKbps(param->minVideoKbps);
    }
    return config;
}

void QVConferenceManager::publishConference(std::shared_ptr<QVCallConference> conference,
                                            std::shared_ptr<QVStreamParam> streamParam,
                                            QVConferencePublishCompletion completion) {
    // On the caller's thread, like the device controls: the media manager takes its operations in
    // the order they are called, so a mute asked right after the publish finds its microphone.
    auto session = sessionOf(conference);
    if (!session) {
        auto error = streamError(QVConferenceError::CallStreamNotExist, kStreamsCallNotExist);
        if (completion) streamsOnMain([completion, error] { completion(std::string(), error); });
        return;
    }
    _media->publish(session, _toMediaConfig(streamParam),
                    [completion](const QVMediaObject& result, const std::shared_ptr<QVMediaError>& e) {
                        if (!completion) return;
                        const auto* id = std::get_if<std::string>(&result);
                        const std::string publishId = id ? *id : std::string();
                        auto error = QVConferenceError::errorWithMediaError(e);
                        streamsOnMain([completion, publishId, error] { completion(publishId, error); });
                    });
}

void QVConferenceManager::unpublishConference(std::shared_ptr<QVCallConference> conference,
                                              const std::optional<std::string>& streamId,
                                              QVConferenceErrorCompletion completion) {
    auto session = sessionOf(conference);
    // Only absence is tested: an id that is present but empty goes on to the media. The session
    // lookup comes first, so the media may be started even when the id is missing.
    if (!streamId || !session) {
        failWith(completion, streamError(QVConferenceError::CallStreamNotExist, kStreamsCallNotExist));
        return;
    }
    _media->unpublish(session, *streamId, errorDone(std::move(completion)));
}

void QVConferenceManager::subscribeConference(std::shared_ptr<QVCallConference> conference,
                                              const std::optional<std::string>& streamId,
                                              std::shared_ptr<quorvel::media::QVCallRemoteView> remoteVideoView,
                                              QVConferenceErrorCompletion completion) {
    auto session = sessionOf(conference);
    if (!streamId || !session) {
        failWith(completion, streamError(QVConferenceError::CallStreamNotExist, kStreamsStreamNotExist));
        return;
    }
    _media->subscribe(session, *streamId, std::move(remoteVideoView), errorDone(std::move(completion)));
}

void QVConferenceManager::updateConference(std::shared_ptr<QVCallConference> conference,
                                           const std::optional<std::string>& streamId,
                                           std::shared_ptr<quorvel::media::QVCallRemoteView> remoteVideoView,
                                           QVConferenceErrorCompletion completion) {
    auto session = sessionOf(conference);
    if (!streamId || !session) {
        failWith(completion, streamError(QVConferenceError::CallStreamNotExist, kStreamsStreamNotExist));
        return;
    }
    _media->updateSubscribe(session, *streamId, std::move(remoteVideoView), errorDone(std::move(completion)));
}

void QVConferenceManager::unsubscribeConference(std::shared_ptr<QVCallConference> conference,
                                                const std::optional<std::string>& streamId,
                                                QVConferenceErrorCompletion completion) {
    auto session = sessionOf(conference);
    if (!streamId || !session) {
        failWith(completion, streamError(QVConferenceError::CallStreamNotExist, kStreamsCallNotExist));
        return;
    }
    _media->unsubscribe(session, *streamId, errorDone(std::move(completion)));
}

// The interval is passed on unchanged. Since stopMonitorSpeaker uses the same media operation with
// -1, giving -1 here makes the same media request as a stop.
void QVConferenceManager::startMonitorSpeaker(std::shared_ptr<QVCallConference> conference, int64_t timeInterval,
                                              QVConferenceErrorCompletion completion) {
    auto session = sessionOf(conference);
    if (!session) {
        failWith(completion, streamError(QVConferenceError::CallNotExist, kStreamsCallNotExist));
        return;
    }
    _media->setAudioTalker(session, timeInterval, errorDone(std::move(completion)));
}

void QVConferenceManager::stopMonitorSpeaker(std::shared_ptr<QVCallConference> conference) {
    // Without a session there is nothing to stop. The empty callback means that the media's result
    // is not reported to the application.
    if (auto session = sessionOf(conference)) _media->setAudioTalker(session, -1, nullptr);
}

// Gives the session only while this manager's own table holds it, otherwise null with the error
// filled in, so the controls need to test just the pointer. A caller that does not want the error
// may pass null for it.
std::shared_ptr<QVMediaSession> QVConferenceManager::controlledSessionOf(const std::shared_ptr<QVCallConference>& conference,
                                                                         const char* origin,
                                                                         std::shared_ptr<QVError>* error) {
    auto session = sessionOf(conference);
    bool own = false;
    // sessionOf has returned before _lock is taken, so the media is not started under it, and the
    // lock is released again before the caller reaches the media.
    if (session) {
        std::lock_guard<std::mutex> g(_lock);
        auto it = _sessions.find(session->instanceId());
        // An equal instance id is not enough: the entry must hold this very session object, so a
        // record carrying a different object with the same id is refused.
        own = it != _sessions.end() && it->second.session == session;
    }
    if (!own) {
        // A conference that was left, or whose login ended, has no media to control: the current
        // publication (maybe another conference's, or the next user's) stays as it is.
        QVLog::log(std::string("conference ") + origin + ": no media session of this login, nothing changed");
        if (error) *error = streamError(QVConferenceError::CallNotExist, kStreamsCallNotExist);
        return nullptr;
    }
    // Clears what an earlier call may have left in the caller's variable, so null means accepted.
    // The media's own result comes separately and does not change it.
    if (error) *error = nullptr;
    return session;
}

void QVConferenceManager::updateConferenceWithSwitchCamera(std::shared_ptr<QVCallConference> conference,
                                                           std::shared_ptr<QVError>* error) {
    if (auto session = controlledSessionOf(conference, "switch camera", error)) _media->switchCamera(session, nullptr);
}

namespace {

// The media result of a mute or video change, which the caller was told was taken: a change the
// server could not be told yet reaches it once the session is back (the media manager keeps it);
// any other failure is logged.
QVMediaDone controlLogged(const char* origin) {
    // origin is kept as a bare pointer until the media answers, so the text must outlive the call;
    // the string literals passed below do.
    return [origin](const QVMediaObject&, const std::shared_ptr<QVMediaError>& mediaError) {
        if (!mediaError || mediaError->code() == 0) return;
        if (mediaError->code() == -109) {
            QVLog::log(std::string("conference ") + origin + ": connection lost, the server is told once it is back");
        } else {
            QVLog::log(std::string("conference ") + origin + ": not applied, media code " +
                       std::to_string(mediaError->code()));
        }
    };
}

}  // namespace

// The error parameter tells at once whether the session was accepted; the media's outcome reaches
// only the log.
void QVConferenceManager::updateConferenceIsMute(std::shared_ptr<QVCallConference> conference, bool isMute,
                                                 std::shared_ptr<QVError>* error) {
    if (auto session = controlledSessionOf(conference, "mute", error)) {
        _media->setMute(session, isMute, controlLogged("mute"));
    }
}

void QVConferenceManager::updateConferenceEnableVideo(std::shared_ptr<QVCallConference> conference, bool enableVideo,
                                                      std::shared_ptr<QVError>* error) {
    if (auto session = controlledSessionOf(conference, "video", error)) {
        _media->setVideo(session, enableVideo, controlLogged("video"));
    }
}

// The rate goes on unchanged and without a callback, so unlike mute and video a later media
// failure leaves no log line from here.
void QVConferenceManager::updateConferenceMaxVideoKbps(std::shared_ptr<QVCallConference> conference,
                                                       int32_t maxVideoKbps, std::shared_ptr<QVError>* error) {
    if (auto session = controlledSessionOf(conference, "max video rate", error)) {
        _media->updateSession(session, maxVideoKbps, nullptr);
    }
}

namespace {

// Hands a frame on when the conference, the publish id and a session are there; the completion
// runs once either way.
template <class Hand>
void inputFrame(const std::shared_ptr<QVMediaSession>& session, bool given, const std::string& publishedStreamId,
                QVConferenceErrorCompletion completion, Hand hand) {
    // Shared because the media callback keeps it after this function returns. Copies of that
    // callback use the same flag, so a repeated answer does not call the application twice.
    auto once = std::make_shared<FrameCompletion>(std::move(completion));
    // Checked before hand is called, so hand can rely on a session and a non-empty id. A dropped
    // frame completes without an error, so that result does not prove that the frame was handed
    // on.
    if (!given || publishedStreamId.empty() || !session) {
        once->finish(nullptr);
        return;
    }
    // hand runs before this function returns. The input methods depend on that, since their
    // lambdas capture parameters and locals by reference; queueing hand for later would leave
    // those references dangling.
    hand(session, [once](const QVMediaObject&, const std::shared_ptr<QVMediaError>& e) {
        once->finish(QVConferenceError::errorWithMediaError(e));
    });
}

}  // namespace

void QVConferenceManager::inputVideoSampleBuffer(std::shared_ptr<quorvel::media::SampleBuffer> sampleBuffer,
                                                 std::shared_ptr<QVCallConference> conference,
                                                 const std::string& publishedStreamId, int32_t format,
                                                 int32_t rotation, QVConferenceErrorCompletion completion) {
    // Used only inside the lambda, which is not reached without media because sessionOf then gives
    // null.
    auto media = _media;
    inputFrame(sessionOf(conference), conference != nullptr, publishedStreamId, std::move(completion),
               [&](const std::shared_ptr<QVMediaSession>& session, QVMediaDone done) {
                   media->inputVideoSampleBuffer(session, publishedStreamId, sampleBuffer, format, rotation,
                                                 std::move(done));
               });
}

void QVConferenceManager::inputVideoPixelBuffer(std::shared_ptr<quorvel::engine::PixelBuffer> pixelBuffer,
                                                std::shared_ptr<QVCallConference> conference,
                                                const std::string& publishedStreamId, int32_t format,
                                                int32_t rotation, QVConferenceErrorCompletion completion) {
    auto media = _media;
    inputFrame(sessionOf(conference), conference != nullptr, publishedStreamId, std::move(completion),
               [&](const std::shared_ptr<QVMediaSession>& session, QVMediaDone done) {
                   media->inputVideoPixelBuffer(session, publishedStreamId, pixelBuffer, format, rotation,
                                                std::move(done));
               });
}

void QVConferenceManager::inputVideoData(const std::vector<uint8_t>& data, std::shared_ptr<QVCallConference> conference,
                                         const std::string& publishedStreamId, uint64_t widthInPixels,
                                         uint64_t heightInPixels, int32_t format, int32_t rotation,
                                         QVConferenceErrorCompletion completion) {
    auto media = _media;
    // Empty data counts as not given, so it ends like a missing conference. The data size is not
    // compared with the width and height here.
    inputFrame(sessionOf(conference), conference != nullptr && !data.empty(), publishedStreamId,
               std::move(completion), [&](const std::shared_ptr<QVMediaSession>& session, QVMediaDone done) {
                   // The interface takes the vector by value, so the bytes are copied during this
                   // call and the caller may reuse its buffer afterwards.
                   media->inputVideoData(session, publishedStreamId, data, widthInPixels, heightInPixels, format,
                                         rotation, std::move(done));
               });
}
