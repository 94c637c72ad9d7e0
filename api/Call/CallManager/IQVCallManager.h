#pragma once
// IQVCallManager: what the client object hands out as its call manager (QVClient::callManager()),
// the whole public interface of one-to-one audio and video calls. An application places, answers
// and ends calls through it with no cast; QVCallManager implements it.
//
// Call types: 0 voice, 1 video. End reasons: 0 hang-up, 1 no response, 2 rejected, 3 busy,
// 4 failed, 5 unsupported, 6 offline. Errors: 800 "Call id is invalid" for an empty call id or one
// that is not the current call (answering, ending, pausing and resuming; such an end raises no
// event); the core's codes otherwise (101 empty callee or the own name, 201 no user logged in,
// 205 a call type other than 0 or 1, 300 chat link not connected, 801 another call in progress).
//
// Ringing: a call rings until the callee's user answers or rejects it, either side ends it, or
// 60 s pass unanswered; then it ends on both sides with reason 1 (no response) and both
// applications hear callDidEnd. While it rings no media flows (the callee's camera and microphone
// stay closed), and the silence is no failure: a call ends as failed (reason 4) for a media link
// down 20 s only once it was answered. An invite that waited at the server for longer than the
// ring time-out does not ring and its caller's call ends with reason 1; one that waited in the
// offline queue rings once its media link is up (its caller is there), and until then makes no
// other caller's call busy.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "api/Call/CallManager/QVCallOptions.h"
#include "api/Helper/QVError.h"
#include "include/lumatrine/export.h"
#include "platform/dispatch.h"

class QVCallBuilderDelegate;
class QVCallManagerDelegate;
class QVCallSession;

namespace quorvel::engine {
struct PixelBuffer;
}  // namespace quorvel::engine
namespace quorvel::media {
struct SampleBuffer;
}  // namespace quorvel::media

class QV_EXPORT IQVCallManager {
public:
    using SessionCompletion = std::function<void(std::shared_ptr<QVCallSession>, std::shared_ptr<QVError>)>;
    using FrameCompletion = std::function<void(std::shared_ptr<QVError>)>;

    virtual ~IQVCallManager() = default;

    // Delegates of call events: a null queue means the main queue.
    virtual void addDelegate(const std::shared_ptr<QVCallManagerDelegate>& delegate,
                             quorvel::platform::DispatchQueuePtr queue = nullptr) = 0;
    virtual void removeDelegate(const std::shared_ptr<QVCallManagerDelegate>& delegate) = 0;
    // Hears of an offline callee (options: isSendPushIfOffline). A null delegate is ignored (the
    // previous one stays); held weakly.
    virtual void setBuilderDelegate(const std::shared_ptr<QVCallBuilderDelegate>& delegate) = 0;

    // The options of the calls to come; later changes through the options take effect at once.
    // Null sets the defaults.
    virtual void setCallOptions(std::shared_ptr<QVCallOptions> options) = 0;
    // The current call options (default options are made on first use).
    virtual std::shared_ptr<QVCallOptions> getCallOptions() = 0;

    // Starts a call of `type` (0 voice, 1 video; any other is refused with 205) to `remoteName`
    // with the application's extension text `ext`; the completion runs on the main queue with the
    // new call or an error. Started while the automatic login of start-up runs, the call is placed
    // once that login has returned; a failed login ends it with its error, a logout first with 201.
    virtual void startCall(int type, const std::string& remoteName, const std::string& ext,
                           SessionCompletion completion) = 0;
    // Answers the incoming call with that id: null, or the error.
    virtual std::shared_ptr<QVError> answerIncomingCall(const std::string& callId) = 0;
    // Ends the current call with `reason` and returns at once; the end comes as an event. An id
    // that is not the current call returns 800 and raises no event.
    virtual std::shared_ptr<QVError> endCall(const std::string& callId, int reason) = 0;
    // Ends the current call, whatever it is.
    virtual void forceEndAllCall() = 0;
    // Pause and resume this side's voice or video of the call; `error` (when given) takes the
    // error of the operation, null on success.
    virtual void pauseVoiceWithSession(const std::string& callId, std::shared_ptr<QVError>* error = nullptr) = 0;
    virtual void resumeVoiceWithSession(const std::string& callId, std::shared_ptr<QVError>* error = nullptr) = 0;
    virtual void pauseVideoWithSession(const std::string& callId, std::shared_ptr<QVError>* error = nullptr) = 0;
    virtual void resumeVideoWithSession(const std::string& callId, std::shared_ptr<QVError>* error = nullptr) = 0;
    // Adaptive bitrate is always on; the call has no effect.
    virtual void enableAdaptiveBirateStreaming(bool enable) = 0;

    // External video for a call (options: enableCustomizeVideoData). The completion runs once on
    // the main queue: with the media layer's result when the frame was handed to the call's
    // connection, otherwise (no such call, no bytes) without an error.
    virtual void inputVideoSampleBuffer(const quorvel::media::SampleBuffer& sample, const std::string& callId,
                                        uint32_t format, int32_t rotation, FrameCompletion completion) = 0;
    virtual void inputVideoPixelBuffer(const quorvel::engine::PixelBuffer& buffer, const std::string& callId,
                                       uint32_t format, int32_t rotation, FrameCompletion completion) = 0;
    virtual void inputVideoData(const void* data, uint64_t size, const std::string& callId, int64_t widthInPixels,
                                int64_t heightInPixels, uint32_t format, int32_t rotation,
                                FrameCompletion completion) = 0;
};
