/*
 * Holds named integer and text settings, a snapshot of the echo-cancellation items and a few video
 * overrides for the whole process. Settings and snapshot live in one Store under one mutex; the
 * maps get their keys at start, so an unknown name is refused rather than added. Logging is done
 * outside the lock, from values copied while it was held. The snapshot is filled from the integer
 * items on first use and then stays as it is until a flush rebuilds it. The overrides are separate
 * atomics that the mutex does not cover.
 */
#include "engine/base/xmediaconfig.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include "engine/base/engineconstants.h"
#include "engine/base/rtclog.h"

namespace quorvel::engine {
namespace {

struct IntItem {
    int32_t value;
    int32_t min;
    int32_t max;
    int32_t initial;
};

// A deque is needed here: push_back leaves existing elements in place, while a vector would move
// them on growth, and short strings keep their characters inside the object. The list starts with
// one empty string, so current() has an element to return from the beginning.
struct TextItem {
    // Every value ever set, the current one last; nothing is freed, so a pointer handed out
    // stays valid.
    std::deque<std::string> values{std::string()};
    const std::string& current() const { return values.back(); }
};

struct Store {
    std::mutex mutex;
    // Each entry is value, min, max, initial: AEC-Type starts at 4 and accepts 0 to 4. Every
    // minimum is 0, which leaves -1 free to mean an unknown name.
    std::map<std::string, IntItem> ints{
        {"Send-XEst-Enable", {1, 0, 1, 1}},   {"Send-XEst-Dump", {0, 0, 1, 0}},
        {"Recv-XEst-Enable", {1, 0, 1, 1}},   {"Recv-XEst-Dump", {0, 0, 1, 0}},
        {"AEC-Enable", {0, 0, 1, 0}},         {"AEC-Type", {4, 0, 4, 4}},
        {"AEC-AECM-Mode", {3, 0, 4, 3}},      {"AEC-Playout-Delay", {30, 0, 2000, 30}},
        {"AEC-Record-Delay", {30, 0, 2000, 30}}, {"AEC-AECM-Suppress-Shift", {1, 0, 10, 1}},
    };
    std::map<std::string, TextItem> texts{{"Doc-Dir", {}}, {"Playing-File", {}}};
    xaec_config aec{};
};

Store& store() {
    static Store* s = new Store();  // lives for the process; engine threads may read at exit
    return *s;
}

std::atomic<bool> gDisableResize{false};
std::atomic<bool> gIsNeedDisableResize{false};
std::atomic<int32_t> gConfigMinBitrate{0};
std::atomic<bool> gIsConfigMinBitrate{false};
std::atomic<bool> gRecordReqKeyFrame{false};
std::atomic<bool> gTextCutNoted{false};

// Null becomes the empty name, which is no key in either map, so a null name ends up on the
// unknown-name path.
const char* safe(const char* name) { return name ? name : ""; }

// Reads and writes through one call: a negative value only reads, so getSet("Send-XEst-Enable",
// -1) returns the current setting, while 0 or more is stored and returned.
int32_t getSet(const char* name, int32_t value) {
    Store& s = store();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = s.ints.find(name);
    if (it == s.ints.end()) return -1;
    if (value < 0) return it->second.value;
    it->second.value = value;
    return value;
}

// The caller must hold s.mutex. The at() calls throw on a missing key, so each name here has to
// stay in the table of Store.
void takeAecSnapshot(Store& s) {
    auto v = [&](const char* n) { return s.ints.at(n).value; };
    s.aec.enable = v("AEC-Enable");
    s.aec.aecType = v("AEC-Type");
    s.aec.aecmMode = v("AEC-AECM-Mode");
    s.aec.playoutDelay = v("AEC-Playout-Delay");
    s.aec.recordDelay = v("AEC-Record-Delay");
    s.aec.shift = v("AEC-AECM-Suppress-Shift");
    s.aec.taken = 1;
}

void logAec(const xaec_config& c) {
    rprintlogf("<mc>[I] xaec config --");
    rprintlogf("<mc>[I] xaec->enable=%d", c.enable);
    rprintlogf("<mc>[I] xaec->aecType=%d", c.aecType);
    rprintlogf("<mc>[I] xaec->aecmMode=%d", c.aecmMode);
    rprintlogf("<mc>[I] xaec->playoutDelay=%d", c.playoutDelay);
    rprintlogf("<mc>[I] xaec->recordDelay=%d", c.recordDelay);
    rprintlogf("<mc>[I] xaec->shift=%d", c.shift);
}

}  // namespace

std::optional<std::string> mediaConfigText(const std::string& name) {
    Store& s = store();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = s.texts.find(name);
    if (it == s.texts.end()) return std::nullopt;
    return it->second.current();
}

bool VideoOverrides::disableResize() { return gDisableResize.load(); }
bool VideoOverrides::isNeedDisableResize() { return gIsNeedDisableResize.load(); }
int32_t VideoOverrides::configMinBitrate() { return gConfigMinBitrate.load(); }
bool VideoOverrides::isConfigMinBitrate() { return gIsConfigMinBitrate.load(); }
void VideoOverrides::clearConfigMinBitrate() { gIsConfigMinBitrate.store(false); }
bool VideoOverrides::recordReqKeyFrame() { return gRecordReqKeyFrame.load(); }

xaec_config currentAecConfig() {
    Store& s = store();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (s.aec.taken) return s.aec;
    }
    // The first lock is already released here because this call locks the same non-recursive
    // mutex; holding it would deadlock. The second lock then protects the copy from a flush
    // running at the same time.
    xmedia_get_aec_config();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.aec;
}

void resetMediaConfigForTests() {
    Store& s = store();
    std::lock_guard<std::mutex> lock(s.mutex);
    for (auto& [name, item] : s.ints) item.value = item.initial;
    // Appends an empty value instead of clearing the list, so pointers handed out earlier keep
    // their text.
    for (auto& [name, item] : s.texts) item.values.emplace_back();
    s.aec = xaec_config{};
    // The video overrides too, "never set" marks included.
    gDisableResize.store(false);
    gIsNeedDisableResize.store(false);
    gConfigMinBitrate.store(0);
    gIsConfigMinBitrate.store(false);
    gRecordReqKeyFrame.store(false);
}

}  // namespace quorvel::engine

using namespace quorvel::engine;

extern "C" {

int32_t xmedia_get_int_config(const char* name) {
    auto& s = store();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        auto it = s.ints.find(safe(name));
        if (it != s.ints.end()) return it->second.value;
    }
    rprintlogf("<mc>[E] xmedia_get_int_config: can't find config [%s]", safe(name));
    return -1;
}

int32_t xmedia_set_int_config(const char* name, int32_t value) {
    auto& s = store();
    int32_t old = 0, min = 0, max = 0;
    bool found = false, inRange = false;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        auto it = s.ints.find(safe(name));
        if (it != s.ints.end()) {
            found = true;
            old = it->second.value;
            min = it->second.min;
            max = it->second.max;
            // Both ends are allowed. Setting AEC-Type to 5 fails against 0 to 4, leaves the 4 in
            // place and returns -1.
            inRange = value >= min && value <= max;
            if (inRange) it->second.value = value;
        }
    }
    if (!found) {
        rprintlogf("<mc>[E] xmedia_set_int_config: can't find config [%s]", safe(name));
        return -1;
    }
    if (!inRange) {
        rprintlogf("<mc>[I] fail to set xmedia config [%s] to [%d], exceed range [%d] - [%d]", safe(name), value, min,
                   max);
        return -1;
    }
    rprintlogf("<mc>[I] set xmedia config [%s] = [%d] -> [%d]", safe(name), old, value);
    return 0;
}

const char* xmedia_get_str_config(const char* name) {
    auto& s = store();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        auto it = s.texts.find(safe(name));
        if (it != s.texts.end()) {
            const std::string& v = it->second.current();
            // An empty text and an unknown name both give null; only the unknown name is logged.
            // The pointer remains usable after the lock is gone because TextItem keeps old values.
            return v.empty() ? nullptr : v.c_str();
        }
    }
    rprintlogf("<mc>[E] xmedia_get_str_config: can't find config [%s]", safe(name));
    return nullptr;
}

char* xmedia_get_str_config_copy(const char* name) {
    auto& s = store();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        auto it = s.texts.find(safe(name));
        if (it != s.texts.end()) {
            const std::string& v = it->second.current();
            // strdup allocates with malloc, so the caller owns the copy and releases it with free.
            return v.empty() ? nullptr : strdup(v.c_str());
        }
    }
    rprintlogf("<mc>[E] xmedia_get_str_config_copy: can't find config [%s]", safe(name));
    return nullptr;
}

int32_t xmedia_set_str_config(const char* name, const char* value) {
    auto& s = store();
    // A null value is stored as empty text, which the getters then report as null.
    std::string text = value ? value : "";
    bool cut = false;
    if (text.size() > kConfigTextMaxBytes) {
        text.resize(kConfigTextMaxBytes);
        cut = true;
    }
    std::string old;
    bool found = false;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        auto it = s.texts.find(safe(name));
        if (it != s.texts.end()) {
            found = true;
            old = it->second.current();
            // Pushes a new element rather than assigning to the last one, since callers may still
            // hold a pointer into that one.
            it->second.values.push_back(text);
        }
    }
    if (!found) {
        rprintlogf("<mc>[E] xmedia_set_str_config: can't find config [%s]", safe(name));
        return -1;
    }
    // exchange returns the previous flag, so with several threads cutting values at once just one
    // of them logs. From here on name cannot be null, as a null name was not found above.
    if (cut && !gTextCutNoted.exchange(true)) {
        rprintlogf("<mc>[E] xmedia config [%s]: value cut to %zu bytes (noted once)", name, kConfigTextMaxBytes);
    }
    rprintlogf("<mc>[I] set xmedia config [%s] = [%s] -> [%s]", name, old.c_str(), text.c_str());
    return 0;
}

int32_t xmedia_set_doc_dir(const char* directory) { return xmedia_set_str_config("Doc-Dir", directory); }
const char* xmedia_get_doc_dir(void) { return xmedia_get_str_config("Doc-Dir"); }
int32_t xmedia_get_set_enable_send_xbwe(int32_t v) { return getSet("Send-XEst-Enable", v); }
int32_t xmedia_get_set_enable_send_xbwe_dump(int32_t v) { return getSet("Send-XEst-Dump", v); }
int32_t xmedia_get_set_enable_recv_xbwe(int32_t v) { return getSet("Recv-XEst-Enable", v); }
int32_t xmedia_get_set_enable_recv_xbwe_dump(int32_t v) { return getSet("Recv-XEst-Dump", v); }
const char* xmedia_get_version(void) { return "5798cfc6"; }

const xaec_config* xmedia_get_aec_config(void) {
    auto& s = store();
    xaec_config copy{};
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        // Once taken, the snapshot is returned unchanged, even if AEC items were set since;
        // xmedia_get_aec_config_flush picks those up.
        if (s.aec.taken) return &s.aec;
        takeAecSnapshot(s);
        copy = s.aec;
    }
    logAec(copy);
    return &s.aec;
}

// Rebuilds the snapshot on every call, in the same record that earlier callers of
// xmedia_get_aec_config point to, so they see the new values too.
const xaec_config* xmedia_get_aec_config_flush(const char* origin) {
    rprintlogf("<mc>[I] xmedia_get_aec_config_flush origin=[%s]", safe(origin));
    auto& s = store();
    xaec_config copy{};
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        takeAecSnapshot(s);
        copy = s.aec;
    }
    logAec(copy);
    return &s.aec;
}

void setdisableResize(bool value) {
    gDisableResize.store(value);
    // The mark is stored after the value, so a reader that sees it set for the first time also
    // finds the value that came with it.
    gIsNeedDisableResize.store(true);
}

void setconfigminbitrate(int32_t kbps) {
    // Value first, then mark, as in setdisableResize. The mark tells a configured 0 from the
    // initial 0 and stays set until clearConfigMinBitrate.
    gConfigMinBitrate.store(kbps);
    gIsConfigMinBitrate.store(true);
}

void setrecordreqkeyframe(bool value) { gRecordReqKeyFrame.store(value); }

}  // extern "C"
