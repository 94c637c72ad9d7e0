#pragma once
// The process-wide media configuration store: named integer and text settings that the engine's
// extensions read at the moment they need them, reached from outside through the exported
// `xmedia_*` functions. Beside it sit three process-wide video overrides.
//
// Every text value ever set is kept for the life of the process, so a pointer handed out by
// `xmedia_get_str_config` stays readable even after another thread sets the item again; code of
// the library reads copies (`mediaConfigText`).

#include <cstdint>
#include <optional>
#include <string>

#include "include/lumatrine/media.h"

extern "C" {

// (The exported xmedia_* functions are declared in the public C header.)

// The echo-cancellation snapshot.
typedef struct xaec_config {
    int32_t enable;
    int32_t aecType;
    int32_t aecmMode;
    int32_t playoutDelay;
    int32_t recordDelay;
    int32_t shift;
    int32_t taken;
} xaec_config;

// Internal to the library.
const xaec_config* xmedia_get_aec_config(void);
const xaec_config* xmedia_get_aec_config_flush(const char* origin);
void setdisableResize(bool value);
void setconfigminbitrate(int32_t kbps);
void setrecordreqkeyframe(bool value);
}

namespace quorvel::engine {

// A copy of a text item; nullopt for an unknown name, empty text when it is empty.
std::optional<std::string> mediaConfigText(const std::string& name);

// The video overrides, each one atomic value.
struct VideoOverrides {
    static bool disableResize();
    static bool isNeedDisableResize();
    static int32_t configMinBitrate();
    static bool isConfigMinBitrate();
    // Clears the "was set" mark once the send-side estimator took the value.
    static void clearConfigMinBitrate();
    static bool recordReqKeyFrame();
};

// A copy of the echo-cancellation snapshot, taken under the store's lock (taken first when it
// never was); readers on other threads use this rather than the shared record, which a flush may
// be rewriting.
xaec_config currentAecConfig();

// Every item back to its value at start (tests only; texts set earlier stay readable).
void resetMediaConfigForTests();

}  // namespace quorvel::engine
