/*
 * Turns one JSON event record into a flat MediaEvent, and the camera fields of that into a
 * CameraControl. Small typed readers look up a key and check its JSON type, and readMediaEvent
 * picks for each field between a default and an empty optional. readCameraControl is a separate
 * second step that works on the filled record alone, so camera values are range-checked there and
 * not while reading. No state is kept between calls.
 */
#include "media/session/qvmediaevent.h"

#include <algorithm>
#include <limits>

namespace quorvel::mediasession {

namespace {

const rapidjson::Value* eventMember(const rapidjson::Value& object, const char* key) {
    auto it = object.FindMember(key);
    return it == object.MemberEnd() ? nullptr : &it->value;
}

// Copies by the stored length, so a NUL inside the text does not end it, and the result does not
// depend on the JSON document staying alive.
std::optional<std::string> eventText(const rapidjson::Value& object, const char* key) {
    const rapidjson::Value* v = eventMember(object, key);
    if (v == nullptr || !v->IsString()) return std::nullopt;
    size_t length = std::min<size_t>(v->GetStringLength(), kMediaEventMaxText);
    return std::string(v->GetString(), length);
}

std::optional<int64_t> eventNumber(const rapidjson::Value& object, const char* key) {
    const rapidjson::Value* v = eventMember(object, key);
    if (v == nullptr) return std::nullopt;
    if (v->IsInt64()) return v->GetInt64();
    // A value above the int64 range reads as the maximum, not as absent. A number with a fraction,
    // such as 2.5, passes none of the three tests and reads as absent.
    if (v->IsUint64()) return std::numeric_limits<int64_t>::max();
    if (v->IsBool()) return v->GetBool() ? 1 : 0;
    return std::nullopt;
}

}  // namespace

bool readMediaEvent(const rapidjson::Value& value, MediaEvent& out) {
    // Reset first, so a record reused for several events keeps nothing of the last one, even when
    // this returns false.
    out = MediaEvent{};
    if (!value.IsObject()) return false;
    out.isEvent = eventText(value, "op").value_or("") == "onEvent";
    out.event = eventNumber(value, "event").value_or(0);
    out.connId = eventText(value, "connId").value_or("");
    out.argStr = eventText(value, "argStr");
    out.argInt = eventNumber(value, "argInt");
    out.role = eventNumber(value, "role");
    out.memId = eventText(value, "memId").value_or("");
    out.ext = eventText(value, "ext").value_or("");
    out.memName = eventText(value, "memName").value_or("");
    out.streamName = eventText(value, "streamName").value_or("");
    out.streamType = eventNumber(value, "streamType").value_or(0);
    out.voff = eventNumber(value, "voff");
    out.aoff = eventNumber(value, "aoff");
    out.useBackCamera = eventNumber(value, "useBackCamera");
    out.pubType = eventNumber(value, "pubType");
    out.csrc = eventNumber(value, "csrc");
    // A negative csrc becomes absent, so later code only has to test the optional.
    if (out.csrc && *out.csrc < 0) out.csrc.reset();
    out.config = eventText(value, "config");
    out.subsrId = eventText(value, "subsrId");
    out.streamId = eventText(value, "streamId");
    out.rtcId = eventText(value, "rtcId");
    out.pubStreamId = eventText(value, "pubStreamId");
    out.sdp = eventText(value, "sdp");
    out.cand = eventText(value, "cand");
    out.arg2 = eventText(value, "arg2");
    out.arg3Text = eventText(value, "arg3");
    if (!out.arg3Text) out.arg3Number = eventNumber(value, "arg3");
    out.x = eventNumber(value, "x").value_or(-1);
    out.y = eventNumber(value, "y").value_or(-1);
    out.focus = eventNumber(value, "focus").value_or(-1);
    out.expo = eventNumber(value, "expo").value_or(-1);
    out.zoom = eventNumber(value, "zoom").value_or(-1);
    out.pic = eventNumber(value, "pic").value_or(-1);
    out.frz = eventNumber(value, "frz").value_or(-1);
    out.tor = eventNumber(value, "tor").value_or(-1);
    return true;
}

CameraControl readCameraControl(const MediaEvent& event) {
    CameraControl control;
    if (event.focus >= 0 || event.expo >= 0) {
        control.interest = true;
        // Ten-thousandths become a fraction: 2500 gives 0.25, 12000 is clamped and gives 1.0, and
        // an absent x (-1) gives 0.
        control.x = static_cast<double>(std::clamp<int64_t>(event.x, 0, kRemoteCameraMaxCoordinate)) /
                    static_cast<double>(kRemoteCameraMaxCoordinate);
        control.y = static_cast<double>(std::clamp<int64_t>(event.y, 0, kRemoteCameraMaxCoordinate)) /
                    static_cast<double>(kRemoteCameraMaxCoordinate);
        control.focus = event.focus > 0;
        control.exposure = event.expo > 0;
    }
    if (event.zoom >= 0) {
        // 25000 asks for factor 2.5. Zero counts as a request and is raised to 1.0, while 100000
        // is cut from 10 to 8.
        double factor = static_cast<double>(event.zoom) / 10000.0;
        control.zoom = std::clamp(factor, kRemoteCameraMinZoom, kRemoteCameraMaxZoom);
    }
    control.picture = event.pic >= 1;
    // Three states: a negative value leaves the optional empty and the caller changes nothing,
    // while 0 explicitly asks for off.
    if (event.frz >= 0) control.freeze = event.frz != 0;
    if (event.tor >= 0) control.torch = event.tor > 0;
    return control;
}

}  // namespace quorvel::mediasession
