#pragma once
// One real-time peer connection of the media layer: an engine peer connection with its local and
// remote media, configuration, negotiation through JSON records, ICE state, statistics and the
// two-stage hang-up.
//
// Threads: every operation logs its "[rapi]++ " line on the caller's thread and does its work on
// the process-wide serial queue "rtc.WorkQ"; delegate calls run there too, except the
// microphone-permission failure (the permission callback's thread) and the audio-level update
// (kind 2, the engine's thread). The work queue may wait for
// the main queue; the main queue never waits for the work queue.
//
// Ownership: connections are shared; the registry holds a negotiating connection until its
// clean-up, queued work holds it until it has run, timers hold it weakly, the delegate is weak.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/api/peerconnection.h"
#include "engine/video/vcapture.h"
#include "include/lumatrine/media.h"
#include "media/rtc/QVCallLocalView.h"
#include "media/rtc/QVCallRemoteView.h"
#include "media/rtc/qvrtcparameters.h"
#include "media/rtc/qvrtcstatistics.h"
#include "media/rtc/rtccamera.h"
#include "media/rtc/rtcconfig.h"
#include "media/rtc/sdprewriter.h"
#include "platform/dispatch.h"
#include "platform/qvvalue.h"

namespace quorvel::media {

class QVRtcConnection;

class QVRtcConnectionDelegate {
public:
    // The optional operations.
    enum class Op { LocalCandidateComplete, Error, GetStats, Setup, Close, Reconnect, Disconnect, Update };
    virtual ~QVRtcConnectionDelegate() = default;
    virtual bool responds(Op op) const {
        (void)op;
        return false;
    }
    virtual void rtcConnectionDidGetLocalSdp(const std::shared_ptr<QVRtcConnection>& conn, const std::string& json) = 0;
    virtual void rtcConnectionDidGetLocalCandidate(const std::shared_ptr<QVRtcConnection>& conn,
                                                   const std::string& json) = 0;
    virtual void rtcConnectionDidLocalCandidateComplete(const std::shared_ptr<QVRtcConnection>&, const std::string&) {}
    virtual void rtcConnectionDidError(const std::shared_ptr<QVRtcConnection>&, const RtcErrorPtr&) {}
    virtual void rtcConnectionDidGetStats(const std::shared_ptr<QVRtcConnection>&, const QVRtcStatistics&) {}
    virtual void rtcConnectionDidSetup(const std::shared_ptr<QVRtcConnection>&, const std::string&) {}
    virtual void rtcConnectionDidClose(const std::shared_ptr<QVRtcConnection>&, const std::string&) {}
    virtual void rtcConnectionDidReconnect(const std::shared_ptr<QVRtcConnection>&, const std::string&) {}
    virtual void rtcConnectionDidDisconnect(const std::shared_ptr<QVRtcConnection>&, const std::string&) {}
    virtual void rtcConnectionDidUpdate(const std::shared_ptr<QVRtcConnection>&, int64_t kind,
                                        const platform::QVValue& value1, const platform::QVValue& value2,
                                        const platform::QVValue& value3) {
        (void)kind, (void)value1, (void)value2, (void)value3;
    }
};

// The platform's microphone permission.
enum class RecordPermission { Undetermined, Denied, Restricted, Granted };
class PermissionProvider {
public:
    virtual ~PermissionProvider() = default;
    virtual RecordPermission recordPermission() { return RecordPermission::Granted; }
    // Asks the user; `answer` may run on any thread.
    virtual void requestRecordPermission(std::function<void(bool granted)> answer) { answer(true); }
};

// A view whose picture is captured ten times a second as local video (XRGB, 1095911234).
class CapturableView {
public:
    virtual ~CapturableView() = default;
    virtual int width() const = 0;
    virtual int height() const = 0;
    // Draws the picture into `pixels` (width × 4 bytes per row, byte order X, R, G, B); called on
    // the main queue.
    virtual void render(std::vector<uint8_t>& pixels) = 0;
};

// A media sample: the image buffer it carries, when it carries one.
struct SampleBuffer {
    std::optional<engine::PixelBuffer> imageBuffer;
};

class QV_EXPORT QVRtcConnection : public std::enable_shared_from_this<QVRtcConnection> {
public:
    // Process-wide.
    static void initGlobalWithQueue(platform::DispatchQueuePtr queue);
    static void initGlobal() { initGlobalWithQueue(nullptr); }
    // Releases the engine factory; refused (logged) while connections live.
    static bool deinitGlobal();
    static std::string getVersion();
    // The media folder: the library's work folder ($XDG_DATA_HOME/LumatrineSDK, else
    // ~/.local/share/LumatrineSDK) unless one was set for the initialisation. It is made (0700)
    // when a connection first uses media, not before.
    static std::string getWorkingDir();
    // Settings taken by the next initialisation: working directory, engine factory maker,
    // permission provider.
    static void setWorkingDirForInit(std::string directory);
    // Test hook, not exported: the maker of the engine factory (an empty one: the real engine).
    QV_HIDDEN static void setFactoryMaker(std::function<std::shared_ptr<engine::PeerConnectionFactory>()> maker);
    static void setPermissionProvider(std::shared_ptr<PermissionProvider> provider);
    static platform::DispatchQueuePtr workQueue();
    static std::shared_ptr<engine::PeerConnectionFactory> factory();
    static std::shared_ptr<RtcCameraHub> cameraHub();
    // Test hooks, not exported. Connections in the registry (read on the work queue).
    QV_HIDDEN static size_t registrySize();
    // Runs the timers whose media-clock time has come (tests drive the manual clock, then poll).
    QV_HIDDEN static void pollTimers();
    // Runs `task` on the work queue and waits for it (tests; never from the main queue).
    QV_HIDDEN static void syncOnWorkQueue(const std::function<void()>& task);

    static std::shared_ptr<QVRtcConnection> initWithDelegate(std::weak_ptr<QVRtcConnectionDelegate> delegate,
                                                             std::string name);
    virtual ~QVRtcConnection();

    // Configuration.
    void setConfigureJson(const std::optional<std::string>& json);
    void setConfigure(const platform::QVValue& dictionary);
    void clearIceServers();
    void addIceServerUri(std::string uri, std::string username, std::string password);
    void setDefaultPeerConnectionConstraints(std::optional<engine::MediaConstraints> constraints);

    // Negotiation.
    void createOffer();
    void createAnswer();
    // A dictionary, or JSON text of one; the lower-case type, or nullopt when unreadable.
    std::optional<std::string> setRemoteJson(const platform::QVValue& record);

    // ICE, statistics, hang-up.
    void setStatsEnable(bool enabled);
    std::string getReportString();
    void hangup();

    // Local media and views.
    void createMediaTrack();
    void startCapture();
    void stopCapture();
    void setMuteEnabled(bool muted);
    void setLocalVideoView(std::shared_ptr<QVCallLocalView> view);
    void setRemoteVideoView(std::shared_ptr<QVCallRemoteView> view);

    // Camera controls.
    void switchCamera();
    void setUseBackCamera(bool back);
    void keepCameraAtOpenedOnce(bool flag);
    void switchTorchOn(bool on);
    void zoomWithFactor(double factor);
    void freezeVideo(bool freeze);
    void takeCameraPicture(std::string path, PictureDone done);
    // Focus and exposure at a point given as a fraction of the picture (from the remote side's
    // mirrored picture when `fromRemote`).
    void interestAt(Point ratioPoint, bool focus, bool exposure, bool fromRemote);

    // External video input; `done` runs on the work queue once the frame was handed on or dropped.
    void inputVideoSampleBuffer(const SampleBuffer& sample, uint32_t format, int32_t rotation,
                                std::function<void()> done);
    void inputVideoPixelBuffer(const engine::PixelBuffer& buffer, uint32_t format, int32_t rotation,
                               std::function<void()> done);
    void inputVideoData(const void* data, int64_t width, int64_t height, uint32_t format, int32_t rotation,
                        std::function<void()> done, uint64_t size = UINT64_MAX);
    void setCaptureFromView(std::shared_ptr<CapturableView> view);

    // Engine extensions.
    // The maximum video send rate; 0 or less: the default for the configured video size.
    void setMaxVideoKBps(int64_t kbps);
    // The text values of the dictionary go to the engine's `configurePC` ("audioLevelNoticeInterval"
    // starts the audio-level updates, kind 2); `done` gets its result, false without a peer
    // connection.
    void configurePCWithDictionary(const platform::QVValue& dictionary, std::function<void(bool)> done);
    // The audio-level dictionary (keys are decimal texts: each contributing source heard, "-1" the
    // incoming level, "-2" the outgoing level, 0 while muted); nothing without a peer connection
    // or after the hang-up.
    void getAudioVolumeWithOnDone(std::function<void(std::optional<platform::QVValue>)> done);

    // Class operations.
    static void setDefaultCameraPosition(int64_t position);
    static void setMaxVideoFrameRate(int32_t fps);
    static void setMinVideoKbps(int32_t kbps);
    static void enableFixedVideoResolution(bool on);
    // Recording of all played-out audio into the media folder: the factory's result; the stop
    // gives the recording's path, or nothing.
    static void startRecordPlayoutWithOnDone(std::function<void(bool)> done);
    static void stopRecordPlayoutWithOnDone(std::function<void(std::optional<std::string>)> done);
    // The audio-level dictionary of each connection given, under its key; hung-up connections and
    // those without a peer connection are left out.
    static void getAudioVolumeOfRtcDict(std::map<std::string, std::shared_ptr<QVRtcConnection>> connections,
                                        std::function<void(platform::QVValue)> done);

    // State (read on the work queue, or in tests after a drain).
    const std::string& name() const { return name_; }
    const QVRtcParameters& parameters() const { return parameters_; }
    const std::vector<engine::IceServer>& iceServers() const { return iceServers_; }
    std::shared_ptr<engine::PeerConnection> peerConnection() const { return peerConnection_; }
    std::shared_ptr<engine::VideoTrack> localVideoTrack() const { return localVideoTrack_; }
    std::shared_ptr<engine::AudioTrack> localAudioTrack() const { return localAudioTrack_; }
    std::shared_ptr<engine::VideoTrack> remoteVideoTrack() const { return remoteVideoTrack_; }
    std::shared_ptr<engine::MediaStream> localStream() const { return localStream_; }
    rtc_vcapture_st* captureObject() const { return capture_; }
    bool isHangup() const { return isHangup_; }
    bool isInitiator() const { return isInitiator_; }
    bool isPranswerState() const { return isPranswerState_; }
    bool isGathring() const { return isGathring_; }
    bool isCameraOpened() const { return isCameraOpened_; }
    bool videoCaptureStarted() const { return videoCaptureStarted_; }
    bool isCaptureVideo() const { return isCaptureVideo_; }
    bool isMute() const { return isMute_; }
    bool isStatiTimer() const { return isStatiTimer_; }
    bool isViewCaptureTimer() const { return isViewCaptureTimer_; }
    const SDPSsrcChanger& ssrcChanger() const { return ssrcChanger_; }
    engine::MediaConstraints defaultPeerConnectionConstraints() const;
    engine::MediaConstraints defaultOfferConstraints() const { return offerConstraints(parameters_); }
    engine::MediaConstraints defaultAnswerConstraints() const { return offerConstraints(parameters_); }

private:
    class Observer;
    class ViewLink;
    QVRtcConnection(std::weak_ptr<QVRtcConnectionDelegate> delegate, std::string name);

    void log(const char* format, ...) const __attribute__((format(printf, 2, 3)));
    void logError(const char* format, ...) const __attribute__((format(printf, 2, 3)));
    // Queues `work` after the "[rapi]-- " line; with `checkHangup` it stops after "<name> but hangup".
    void queue(std::string name, std::function<void()> work, bool checkHangup = true);
    std::shared_ptr<QVRtcConnectionDelegate> delegate() const { return delegate_.lock(); }
    bool responds(QVRtcConnectionDelegate::Op op, const std::shared_ptr<QVRtcConnectionDelegate>& d) const;
    void callDidErrorCode(int code, const std::string& text);
    SdpRewriteSettings rewriteSettings() const;

    void resetMembers();
    void resetResources();
    void storeSelf();
    bool cleanSelf();
    void doSetConfigure(const platform::QVValue& dictionary);
    void createConnectionInternal();

    void didCreateLocalSdp(std::optional<engine::SessionDescription> description, std::string error);
    void didSetLocalSdp(std::string error);
    void didSetRemoteSdp(std::string error);
    void doCreateAnswer();

    void onIceConnectionChanged(engine::IceConnectionState state);
    void onIceGatheringComplete();
    void onIceCandidate(const engine::IceCandidate& candidate);
    void onAddedStream(const std::shared_ptr<engine::MediaStream>& stream);
    void onAudioLevelChange(const engine::AudioLevels& levels, int32_t level);
    std::optional<platform::QVValue> audioVolumeDictionary();
    static void ensureMediaFolder();
    void enableStats(bool on);
    void statsTick();
    bool getStatsCapable() const;
    void didGetStats(const std::vector<engine::LegacyStatsReport>& reports);
    bool checkHangup();
    void doHangupClean();

    void checkMediaTracksInternal();
    std::shared_ptr<engine::VideoTrack> createLocalVideoTrack();
    std::shared_ptr<engine::AudioTrack> createLocalAudioTrack();
    bool addCapturerToHub();
    void updateCaptureVideo();
    void updateMute();
    bool isOpenCamera() const;
    void checkLocalView();
    bool doAddLocalView();
    void doRemoveLocalView();
    void checkRemoteView();
    void checkRemoveRemoteView();
    void viewCaptureTick();
    void captureViewFrame();
    void handFrame(const uint8_t* data, int64_t width, int64_t height, uint32_t format, uint64_t size,
                   int32_t rotation);

    static void doSetMaxVideoFrameRate(int32_t fps);
    static void doSetMinVideoKbps(int32_t kbps);

    // Fields (work queue only, except where noted).
    std::weak_ptr<QVRtcConnectionDelegate> delegate_;
    std::string name_;
    std::shared_ptr<Observer> observer_;
    std::shared_ptr<engine::PeerConnection> peerConnection_;
    std::shared_ptr<engine::MediaStream> localStream_;
    std::shared_ptr<engine::AudioTrack> localAudioTrack_;
    std::shared_ptr<engine::VideoTrack> localVideoTrack_;
    std::shared_ptr<engine::BridgeVideoSource> localVideoSource_;
    rtc_vcapture_st* capture_ = nullptr;  // our reference, dropped with the track
    std::shared_ptr<engine::VideoTrack> remoteVideoTrack_;
    std::shared_ptr<QVCallLocalView> localVideoView_;
    std::shared_ptr<QVCallRemoteView> remoteVideoView_;
    std::optional<engine::MediaConstraints> peerConnectionConstraints_;
    SDPSsrcChanger ssrcChanger_{"ARDAMS", "ARDAMSa0", "ARDAMSv0"};
    QVRtcParameters parameters_;
    std::vector<engine::IceServer> iceServers_;
    std::shared_ptr<StatsBuilder> statsBuilder_;
    std::shared_ptr<CapturableView> view4Capture_;

    // Under lock_ (read by getReportString on the caller's thread).
    mutable std::recursive_mutex lock_;
    std::string connectionType_;
    std::optional<QVRtcStatistics> lastStatics_;
    std::string localAudioCodec_, localVideoCodec_, remoteAudioCodec_, remoteVideoCodec_;
    int64_t recvVideoFrames_ = 0;

    std::atomic<bool> isHangup_{false};
    int64_t hangupTimestamp_ = 0;
    bool isInitiator_ = false;
    bool isAddLocalView_ = false;
    bool isAddRemoteView_ = false;
    bool isSetupConnection_ = false;
    bool isPranswerState_ = false;
    bool isMute_ = false;
    bool isCaptureVideo_ = true;
    bool isReportStats_ = false;
    bool videoCaptureStarted_ = false;
    bool isGathring_ = false;
    bool remoteDtx_ = false;
    bool isStatiTimer_ = false;
    bool isViewCaptureTimer_ = false;
    bool isKeepCameraAtOpened_ = false;
    bool isCameraOpened_ = false;
    bool iceFailedReported_ = false;
};

// A second public name without behaviour of its own.
class QV_EXPORT RtcConnection : public QVRtcConnection {};

}  // namespace quorvel::media

// RtcConnectionCtrlSetVideoParameter, RtcConnectionEnableH264 and lapi_register_input_local_video
// are declared in the public C header.
