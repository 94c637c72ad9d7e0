#pragma once
// QVCallSession: the application's view of one one-to-one call. It reads everything from the
// core's call on demand (identity, type, status, extension, the latest media statistics), pauses
// and resumes media and switches the camera through the core, and hands the application's video
// views to the call's media connection.
//
// A new object is made each time the call manager returns a call or reports an event, so several
// objects can stand for one call: they share the call, each keeps its own views and camera side.
// The getters may be called from any thread.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "api/Helper/QVError.h"
#include "api/Helper/Util/QVImageUtil.h"
#include "include/lumatrine/export.h"
#include "media/rtc/QVCallLocalView.h"
#include "media/rtc/QVCallRemoteView.h"

namespace quorvel {
class QVCallSession;
}  // namespace quorvel
class IQVCallManager;

class QV_EXPORT QVCallSession {
public:
    explicit QVCallSession(std::shared_ptr<quorvel::QVCallSession> coreCall);
    // A wrapper of the core's call, or null for none. `manager` is the call manager that made it:
    // the video bitrate is read from and written to its call options.
    static std::shared_ptr<QVCallSession> initWithCoreCall(std::shared_ptr<quorvel::QVCallSession> coreCall,
                                                           std::weak_ptr<IQVCallManager> manager = {});

    std::string callId() const;
    std::string localName() const;
    std::string remoteName() const;
    // 0 voice, 1 video.
    int type() const;
    bool isCaller() const;
    // 2 until the media is connected, 3 connected, 4 answered, 0 without a call.
    int status() const;
    std::string ext() const;
    // From the latest statistics: 2 relayed, 1 direct, 0 otherwise; the last value read when there
    // are no statistics.
    int connectType();
    // The statistics below are -1 before the first report.
    int videoLatency() const;
    int localVideoFrameRate() const;
    int remoteVideoFrameRate() const;
    int localVideoBitrate() const;
    int remoteVideoBitrate() const;
    int localVideoLostRateInPercent() const;
    int remoteVideoLostRateInPercent() const;
    QVSize remoteVideoResolution() const;

    // Stream controls; nil on success (asking for the last control again changes nothing).
    std::shared_ptr<QVError> pauseVoice();
    std::shared_ptr<QVError> resumeVoice();
    std::shared_ptr<QVError> pauseVideo();
    std::shared_ptr<QVError> resumeVideo();
    // Switches the call's camera when `isFront` differs from the side last asked through this object.
    void switchCameraPosition(bool isFront);

    // Video calls only: the view goes to the call's media connection (or waits for it); null
    // removes it.
    void setLocalVideoView(std::shared_ptr<quorvel::media::QVCallLocalView> view);
    void setRemoteVideoView(std::shared_ptr<quorvel::media::QVCallRemoteView> view);
    std::shared_ptr<quorvel::media::QVCallLocalView> localVideoView() const { return _localVideoView; }
    std::shared_ptr<quorvel::media::QVCallRemoteView> remoteVideoView() const { return _remoteVideoView; }

    // Recording and capture to files are not supported: NO and error 1 "not supported".
    bool screenCaptureToFilePath(const std::string& path, std::shared_ptr<QVError>* error = nullptr);
    bool startVideoRecordingToFilePath(const std::string& path, std::shared_ptr<QVError>* error = nullptr);
    // Empty text and error 1 "not supported".
    std::string stopVideoRecording(std::shared_ptr<QVError>* error = nullptr);

    // Older names.
    [[deprecated("use callId")]] std::string sessionId() const { return callId(); }
    [[deprecated("use localName")]] std::string username() const { return localName(); }
    [[deprecated("use remoteName")]] std::string remoteUsername() const { return remoteName(); }
    [[deprecated("use videoLatency")]] int getVideoLatency() const { return videoLatency(); }
    [[deprecated("use videoLatency")]] int getVideoTimedelay() const { return videoLatency(); }
    [[deprecated("use remoteVideoFrameRate")]] int getVideoFrameRate() const { return remoteVideoFrameRate(); }
    [[deprecated("use remoteVideoFrameRate")]] int getVideoFramerate() const { return remoteVideoFrameRate(); }
    [[deprecated("use remoteVideoLostRateInPercent")]] int getVideoLostRateInPercent() const {
        return remoteVideoLostRateInPercent();
    }
    [[deprecated("use remoteVideoLostRateInPercent")]] int getVideoLostcnt() const {
        return remoteVideoLostRateInPercent();
    }
    [[deprecated("use remoteVideoBitrate")]] int getVideoRemoteBitrate() const { return remoteVideoBitrate(); }
    [[deprecated("use localVideoBitrate")]] int getVideoLocalBitrate() const { return localVideoBitrate(); }
    [[deprecated("use remoteVideoResolution")]] int getVideoWidth() const;
    [[deprecated("use remoteVideoResolution")]] int getVideoHeight() const;
    [[deprecated("not measured")]] int getVoiceVolume() const { return 0; }
    // The maximum video rate of the call manager's current options.
    [[deprecated("use QVCallOptions::maxVideoKbps")]] int64_t videoBitrate() const;
    [[deprecated("use QVCallOptions::setMaxVideoKbps")]] void setVideoBitrate(int64_t kbps);
    [[deprecated("use switchCameraPosition")]] void setCameraBackOrFront(bool isFront) { switchCameraPosition(isFront); }
    [[deprecated("not supported")]] void takeRemotePicture(const std::string& path) {
        screenCaptureToFilePath(path);
    }
    // NO: recording is not supported.
    [[deprecated("not supported")]] bool startVideoRecord(const std::string& path) {
        return startVideoRecordingToFilePath(path);
    }
    [[deprecated("not supported")]] std::string stopVideoRecord() { return stopVideoRecording(); }

    // The core's call (null for none).
    const std::shared_ptr<quorvel::QVCallSession>& coreCall() const { return _coreCall; }

private:
    std::shared_ptr<QVError> update(int control);
    // A statistic, or -1 before the first report.
    template <class Read>
    int statistic(Read read) const;

    std::shared_ptr<quorvel::QVCallSession> _coreCall;
    std::weak_ptr<IQVCallManager> _manager;
    std::atomic<bool> _isFront{true};
    std::atomic<int> _connectType{0};
    std::shared_ptr<quorvel::media::QVCallLocalView> _localVideoView;
    std::shared_ptr<quorvel::media::QVCallRemoteView> _remoteVideoView;
};
