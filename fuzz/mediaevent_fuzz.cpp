// The readers of the signalling client's event records and of the remote camera control they
// carry. Checks what the header promises: a record that is not an object reads as nothing, texts
// stay within the cap, a contributing source is never negative, and a camera control's point lies
// in the picture and its zoom factor within 1..8.

#include <cstddef>
#include <cstdint>

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

#include "fuzz/fuzz_support.h"
#include "media/session/qvmediaevent.h"

using quorvel::fuzz::require;
using namespace quorvel::mediasession;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    rapidjson::Document doc;
    doc.Parse<rapidjson::kParseStopWhenDoneFlag>(reinterpret_cast<const char*>(data), size);
    if (doc.HasParseError()) return 0;
    MediaEvent event;
    bool read = readMediaEvent(doc, event);
    require(read == doc.IsObject(), "objects and only objects are read");
    if (!read) return 0;
    for (const auto* text : {&event.argStr, &event.config, &event.sdp, &event.cand, &event.arg2, &event.arg3Text}) {
        if (*text) require((*text)->size() <= kMediaEventMaxText, "texts within the cap");
    }
    require(!event.csrc || *event.csrc >= 0, "no negative contributing source");
    require(!(event.arg3Text && event.arg3Number), "arg3 is a text or a number");
    CameraControl control = readCameraControl(event);
    require(control.x >= 0 && control.x <= 1 && control.y >= 0 && control.y <= 1, "point in the picture");
    if (control.zoom) require(*control.zoom >= 1 && *control.zoom <= 8, "zoom within 1..8");
    require(control.interest == (event.focus >= 0 || event.expo >= 0), "interest only when asked for");
    return 0;
}
