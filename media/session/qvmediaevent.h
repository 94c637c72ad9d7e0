#pragma once
// Readers of the signalling client's event records and of the remote camera control they carry.
// Every key is optional and typed: a key of the wrong JSON type reads as absent, texts are copied
// up to a cap, numbers saturate at the 64-bit range.

#include <cstdint>
#include <optional>
#include <string>

#include <rapidjson/document.h>

namespace quorvel::mediasession {

// Texts of an event longer than this are cut (SDP and candidates stay far below it).
inline constexpr size_t kMediaEventMaxText = 256 * 1024;

// Range of a remote camera control: point coordinates in ten-thousandths of the picture, zoom
// factor.
inline constexpr int64_t kRemoteCameraMaxCoordinate = 10000;
inline constexpr double kRemoteCameraMinZoom = 1.0;
inline constexpr double kRemoteCameraMaxZoom = 8.0;

struct MediaEvent {
    bool isEvent = false;  // "op" is "onEvent"
    int64_t event = 0;
    std::string connId;
    std::optional<std::string> argStr;
    std::optional<int64_t> argInt;

    std::optional<int64_t> role;
    std::string memId, ext, memName, streamName;
    int64_t streamType = 0;
    std::optional<int64_t> voff, aoff, useBackCamera, pubType;
    std::optional<int64_t> csrc;
    std::optional<std::string> config;
    std::optional<std::string> subsrId, streamId, rtcId, pubStreamId, sdp, cand;
    // Notice arguments: texts, except a number in "arg3" for some notices.
    std::optional<std::string> arg2, arg3Text;
    std::optional<int64_t> arg3Number;
    // Camera control parts; negative: not asked for.
    int64_t x = -1, y = -1, focus = -1, expo = -1, zoom = -1, pic = -1, frz = -1, tor = -1;
};

// Reads one event record; false when it is not an object.
bool readMediaEvent(const rapidjson::Value& value, MediaEvent& out);

// A remote camera control with its values checked: coordinates clamped to 0..1 of the picture,
// the zoom factor to 1..8.
struct CameraControl {
    bool interest = false;  // focus or exposure asked for
    double x = 0, y = 0;
    bool focus = false, exposure = false;
    std::optional<double> zoom;
    bool picture = false;
    std::optional<bool> freeze;
    std::optional<bool> torch;
};
CameraControl readCameraControl(const MediaEvent& event);

}  // namespace quorvel::mediasession
