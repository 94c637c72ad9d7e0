#pragma once
// QVCallManager: the application's manager of one-to-one audio and video calls, the
// implementation of IQVCallManager (whose header describes the operations; applications use that
// interface through QVClient::callManager()).
// The client object creates it at start-up over the core client and hands it out as its call
// manager. It runs no call logic itself: starting, answering, ending, pausing and resuming go to
// the call core; media goes through the one RTC proxy it makes; call events come back through
// its event bridge to the delegates added here; views set on call sessions reach the call's
// media connection through the "HandleSetVideoView" notice.
//
// Call types: 0 voice, 1 video. End reasons: 0 hang-up, 1 no response, 2 rejected, 3 busy,
// 4 failed, 5 unsupported, 6 offline. Errors: 800 "Call id is invalid" for an empty call id or one
// that is not the current call; the core's codes otherwise (101 empty callee or the own name,
// 201 no user logged in, 300 chat link not connected, 801 another call in progress).

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "api/Call/CallManager/IQVCallManager.h"
#include "api/Call/CallManager/QVCallManagerDelegate.h"
#include "api/Call/CallManager/QVCallOptions.h"
#include "api/Call/CallManager/QVCallSession.h"
#include "api/Helper/QVError.h"
#include "api/Helper/QVManager.h"
#include "include/lumatrine/export.h"
#include "media/rtc/QVRtcConnection.h"
#include "platform/dispatch.h"
#include "platform/qvvalue.h"

namespace quorvel {
class QVCallManagerInterface;
}  // namespace quorvel
namespace qvsdk {
struct QVClientView;
class QVCallManagerListener;
class QVCallRtcProxy;
}  // namespace qvsdk

class QV_EXPORT QVCallManager : public QVManager, public IQVCallManager, public std::enable_shared_from_this<QVCallManager> {
public:
    using IQVCallManager::FrameCompletion;
    using IQVCallManager::SessionCompletion;

    QVCallManager(quorvel::QVChatClient* client, std::shared_ptr<QVReachability> reachability);
    ~QVCallManager() override;
    // Registers the bridge and the proxy with the core, posts the media layer's initialisation to
    // the main queue and observes the view and audio-session notices.
    static std::shared_ptr<QVCallManager> initWithClient(quorvel::QVChatClient* client,
                                                         std::shared_ptr<QVReachability> reachability);
    // Removes this manager's listener from its core manager.
    void removeCallListener();
    // Nothing to do when the application moves to the background or the foreground.
    void applicationDidEnterBackground() {}
    void applicationWillEnterForeground() {}

    // Delegates: a null queue means the main queue.
    void addDelegate(const std::shared_ptr<QVCallManagerDelegate>& delegate,
                     quorvel::platform::DispatchQueuePtr queue = nullptr) override;
    void removeDelegate(const std::shared_ptr<QVCallManagerDelegate>& delegate) override;
    // A null delegate is ignored (the previous one stays); held weakly.
    void setBuilderDelegate(const std::shared_ptr<QVCallBuilderDelegate>& delegate) override;

    // Stores the options and shares their configuration with the core (null: the core's defaults),
    // so later changes through the options reach the core at once.
    void setCallOptions(std::shared_ptr<QVCallOptions> options) override;
    std::shared_ptr<QVCallOptions> getCallOptions() override;
    // Plain access to the same field; setOptions does not reach the core.
    std::shared_ptr<QVCallOptions> options() const;
    void setOptions(std::shared_ptr<QVCallOptions> options);

    // Starts a call on the global queue; the completion runs on the main queue. Made while the
    // automatic login of start-up runs (the user reads as logged in before the core has a login),
    // the call is placed once that login has returned, or ends with the error that ended it.
    void startCall(int type, const std::string& remoteName, const std::string& ext,
                   SessionCompletion completion) override;
    std::shared_ptr<QVError> answerIncomingCall(const std::string& callId) override;
    // Ends the call on the global queue and returns at once; the end comes as an event.
    std::shared_ptr<QVError> endCall(const std::string& callId, int reason) override;
    void forceEndAllCall() override;
    void pauseVoiceWithSession(const std::string& callId, std::shared_ptr<QVError>* error = nullptr) override;
    void resumeVoiceWithSession(const std::string& callId, std::shared_ptr<QVError>* error = nullptr) override;
    void pauseVideoWithSession(const std::string& callId, std::shared_ptr<QVError>* error = nullptr) override;
    void resumeVideoWithSession(const std::string& callId, std::shared_ptr<QVError>* error = nullptr) override;
    // Adaptive bitrate is always on; the call has no effect.
    void enableAdaptiveBirateStreaming(bool enable) override { (void)enable; }

    // External video for a call (options: enableCustomizeVideoData). The completion runs once on
    // the main queue: with the media layer's result when the frame was handed to the call's
    // connection, otherwise (no such call, no bytes) without an error.
    void inputVideoSampleBuffer(const quorvel::media::SampleBuffer& sample, const std::string& callId,
                                uint32_t format, int32_t rotation, FrameCompletion completion) override;
    void inputVideoPixelBuffer(const quorvel::engine::PixelBuffer& buffer, const std::string& callId,
                               uint32_t format, int32_t rotation, FrameCompletion completion) override;
    void inputVideoData(const void* data, uint64_t size, const std::string& callId, int64_t widthInPixels,
                        int64_t heightInPixels, uint32_t format, int32_t rotation,
                        FrameCompletion completion) override;

    // Older names.
    [[deprecated("use startCall")]] void startVoiceCall(const std::string& remoteName, SessionCompletion completion) {
        startCall(0, remoteName, std::string(), std::move(completion));
    }
    [[deprecated("use startCall")]] void startVideoCall(const std::string& remoteName, SessionCompletion completion) {
        startCall(1, remoteName, std::string(), std::move(completion));
    }
    [[deprecated("use startCall")]] std::shared_ptr<QVCallSession> makeVoiceCall(
        const std::string& remoteName, std::shared_ptr<QVError>* error = nullptr) {
        return _makeCallWithType(0, remoteName, error);
    }
    [[deprecated("use startCall")]] std::shared_ptr<QVCallSession> makeVideoCall(
        const std::string& remoteName, std::shared_ptr<QVError>* error = nullptr) {
        return _makeCallWithType(1, remoteName, error);
    }
    // Pauses (YES) or resumes (NO) voice; the error of that operation, null on success.
    [[deprecated("use pauseVoiceWithSession")]] std::shared_ptr<QVError> markCallSession(const std::string& callId,
                                                                                          bool isSilence);
    [[deprecated("use pauseVoiceWithSession")]] void pauseVoiceTransfer(const std::string& callId) {
        pauseVoiceWithSession(callId);
    }
    [[deprecated("use resumeVoiceWithSession")]] void resumeVoiceTransfer(const std::string& callId) {
        resumeVoiceWithSession(callId);
    }
    [[deprecated("use pauseVideoWithSession")]] void pauseVideoTransfer(const std::string& callId) {
        pauseVideoWithSession(callId);
    }
    [[deprecated("use resumeVideoWithSession")]] void resumeVideoTransfer(const std::string& callId) {
        resumeVideoWithSession(callId);
    }
    [[deprecated("use pauseVoiceWithSession and pauseVideoWithSession")]] void pauseVoiceAndVideoTransfer(
        const std::string& callId) {
        pauseVoiceWithSession(callId);
        pauseVideoWithSession(callId);
    }
    [[deprecated("use resumeVoiceWithSession and resumeVideoWithSession")]] void resumeVoiceAndVideoTransfer(
        const std::string& callId) {
        resumeVoiceWithSession(callId);
        resumeVideoWithSession(callId);
    }
    [[deprecated("use enableAdaptiveBirateStreaming")]] void setVideoAdaptive(bool enable) {
        enableAdaptiveBirateStreaming(enable);
    }
    // The synchronous start, on the caller's thread (no quality checker). While the automatic
    // login of start-up runs it waits for that login, as the other managers' blocking forms do.
    std::shared_ptr<QVCallSession> _makeCallWithType(int type, const std::string& remoteName,
                                                     std::shared_ptr<QVError>* error = nullptr);

protected:
    // The core's call manager (null without a core client).
    virtual quorvel::QVCallManagerInterface* coreCallManager() const;
    // What initWithClient does after construction (the manager must be held by a shared pointer).
    void setUp();

private:
    // The client object hands the manager a view of itself (qvsdk::QVManagerSeam::setClientView).
    friend class qvsdk::QVManagerSeam;
    // What the client object that made this manager tells of itself.
    std::shared_ptr<const qvsdk::QVClientView> _clientView;

    std::shared_ptr<QVError> streamControl(const std::string& callId, int control);
    void handleSetVideoView(const quorvel::platform::QVValue& notice);
    void handleCustomAudioSessionCategoryOptions(const quorvel::platform::QVValue& notice);

    std::unique_ptr<qvsdk::QVCallManagerListener> callListener_;
    std::unique_ptr<qvsdk::QVCallRtcProxy> rtcProxy_;
    // The options are read on the core's call threads (each new connection) and set by the
    // application: one lock for the reference.
    mutable std::mutex _optionsLock;
    std::shared_ptr<QVCallOptions> _options;
    uint64_t viewObserver_ = 0;
    uint64_t audioObserver_ = 0;
};
