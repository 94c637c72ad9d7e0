#pragma once
// Every time limit and size cap of the RTC layer's devices, views and utilities.

#include <cstdint>

namespace quorvel::media {

// Camera: the largest wanted side considered when choosing a preset; the frame rate every camera
// capture object advertises; the frame-rate window; the quality of still pictures; how many
// numbered names a still picture tries when its name is taken.
constexpr int32_t kCameraMaxWantedSide = 8192;
constexpr int kCameraFormatFps = 15;
constexpr int64_t kCameraFrameRateWindowMs = 1000;
constexpr int kStillPictureJpegQuality = 90;
constexpr int kStillPictureMaxNameCollisions = 1000;

// Local view: the focus indicator's animation (nominal milliseconds), and the zoom range a pinch
// may reach.
constexpr int64_t kFocusAnimationMs = 1000;
constexpr double kPinchMinFactor = 1.0;
constexpr double kPinchMaxFactor = 8.0;

// CPU load: the window the first measurement waits for (real milliseconds).
constexpr int64_t kCpuFirstWindowMs = 200;

}  // namespace quorvel::media

namespace quorvel::media {

// RTC connection: how long a hang-up waits for candidate gathering before it closes the peer
// connection; the view-capture interval; the statistics interval; the largest side of an external
// frame; the XRGB format code of captured views.
constexpr int64_t kRtcHangupGatheringWaitMs = 10000;
constexpr int64_t kRtcViewCaptureIntervalMs = 100;
constexpr int64_t kRtcStatsIntervalMs = 1000;
constexpr int64_t kRtcMaxInputSide = 8192;
constexpr uint32_t kRtcFourccXRGB = 1095911234;
// The default media folder's name under the user's data folder (the client's work folder).
constexpr const char* kRtcWorkFolderName = "LumatrineSDK";
// Error codes a connection reports to its delegate: ICE (or DTLS under it) failed; the camera or
// the microphone could not be opened; the remote description was refused.
constexpr int kRtcErrorIceFailed = -21;
constexpr int kRtcErrorCameraOpen = -22;
constexpr int kRtcErrorMicrophoneOpen = -23;
constexpr int kRtcErrorRemoteDescription = -24;

}  // namespace quorvel::media
