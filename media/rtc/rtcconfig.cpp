/*
 * Turns JSON configurations and signalling records into the values the engine takes, and builds
 * the outgoing records in the same key layout. Configuration text is parsed by
 * readConfigurationJson, and applyConfiguration then spreads such a dictionary over the ICE server
 * list and the parameters. Remote text goes through readRemoteRecordJson to readRemoteRecord,
 * which sorts it into a description or a candidate by its type. Log output is built from masked
 * copies, so the values themselves stay unchanged. The functions share no mutable state; results
 * travel through return values and out parameters.
 */
#include "media/rtc/rtcconfig.h"

#include <cctype>

#include "engine/base/rtclog.h"
#include "media/rtc/xocutil.h"

namespace quorvel::media {

using platform::QVValue;

// Matches exact sizes only, in either orientation: 1280x720 and 720x1280 both give 2500, while
// 800x600 matches no row and gets the final 300.
int64_t calcMaxVideoKBps(int64_t width, int64_t height) {
    struct Entry {
        int64_t w, h, kbps;
    };
    static constexpr Entry kTable[] = {{352, 288, 300}, {640, 480, 850}, {1280, 720, 2500}, {1920, 1080, 10000}};
    for (const Entry& e : kTable) {
        if ((width == e.w && height == e.h) || (width == e.h && height == e.w)) return e.kbps;
    }
    return 300;
}

namespace {

// Goes through the JSON writer so that quotes and control characters inside the text come out
// escaped and cannot break up the log line.
std::string quoted(const std::string& text) {
    QVValue v(text);
    std::string out;
    if (!v.toJson(out)) out = "\"?\"";
    return out;
}

// Copies a value with every "credential" member (at any depth) replaced by "***".
QVValue masked(const QVValue& value, int depth = 0) {
    // Bounds the recursion on deeply nested input. The outermost value has depth 0, so levels 0 to
    // 32 are walked and whatever sits at level 33 is replaced, scalars included. Testing this
    // first means nothing below the limit is printed unmasked.
    if (depth > 32) return QVValue("…");
    if (value.isDictionary()) {
        QVValue out = value;
        for (auto& [key, member] : out.mutableDictionary()) {
            // The match is exact and case-sensitive, and covers "password" as well. The whole
            // member is replaced whatever its type, so a nested dictionary under such a key is not
            // walked.
            if (key == "credential" || key == "password") {
                member = QVValue("***");
            } else {
                member = masked(member, depth + 1);
            }
        }
        return out;
    }
    if (value.isArray()) {
        QVValue out = value;
        for (auto& member : out.mutableArray()) member = masked(member, depth + 1);
        return out;
    }
    return value;
}

std::string textOf(const QVValue& value) {
    std::string out;
    if (value.toJson(out)) return out;
    return "<unprintable>";
}

}  // namespace

std::string describeIceServer(const engine::IceServer& server) {
    return "url:" + quoted(server.uri) + ", username:" + quoted(server.username) + ", credential:\"***\"";
}

std::string describeConfiguration(const QVValue& configuration) { return textOf(masked(configuration)); }

std::string maskSdpForLog(std::string_view sdp) {
    std::string out;
    out.reserve(sdp.size());
    size_t start = 0;
    while (start < sdp.size()) {
        size_t end = sdp.find('\n', start);
        // The line keeps its own terminator. A last line without '\n' ends at the text's size,
        // which also ends the loop.
        size_t next = end == std::string_view::npos ? sdp.size() : end + 1;
        std::string_view line = sdp.substr(start, next - start);
        if (line.size() >= 10 && line.compare(0, 10, "a=ice-pwd:") == 0) {
            out += "a=ice-pwd:***";
            // Puts back the ending the line had, so "a=ice-pwd:abc\r\n" becomes
            // "a=ice-pwd:***\r\n" and the line structure of the SDP survives. An unterminated last
            // line gets none.
            if (line.back() == '\n') out += (line.size() >= 2 && line[line.size() - 2] == '\r') ? "\r\n" : "\n";
        } else {
            out.append(line);
        }
        start = next;
    }
    return out;
}

// Writes `out` only on success; on failure the caller's value is left as it was. `error` may be
// null. The size limit is checked before parsing so that oversized text costs no parser work.
bool readConfigurationJson(std::string_view text, QVValue& out, std::string* error) {
    if (text.size() > kRtcMaxJsonBytes) {
        if (error) *error = "configuration too large";
        return false;
    }
    QVValue parsed;
    std::string why;
    if (!QVValue::fromJson(text, parsed, &why)) {
        if (error) *error = why;
        return false;
    }
    if (!parsed.isDictionary()) {
        if (error) *error = "not an object";
        return false;
    }
    out = std::move(parsed);
    return true;
}

void applyConfiguration(const QVValue& c, QVRtcParameters& parameters, std::vector<engine::IceServer>& iceServers,
                        const void* owner) {
    // Anything but a dictionary changes nothing, neither the servers nor the parameters.
    if (!c.isDictionary()) return;
    static constexpr const char* kKeys[] = {
        kRtcKV_CaptureVideo_Boolean,      kRtcKV_RecvVideo_Boolean,         kRtcKV_CaptureAudio_Boolean,
        kRtcKV_RecvAudio_Boolean,         kRtcKV_CaptureView_Boolean,       kRtcKV_CustomVideoSource_Boolean,
        kRtcvKV_VideoWidth_Long,          kRtcvKV_VideoHeight_Long,         kRtcKV_RelayOnly_Boolean,
        kRtcKV_VideoResolutionLevel_Long, kRtcKV_MaxVideoKbps_Long,         kRtcKV_RelayVideoKbps_Long,
        kRtcKV_StartVideoKbps_Long,       kRtcKV_MaxAudioKbps_Long,         kRtcKV_RelayAudioKbps_Long,
        kRtcKV_PreferVCodec_String,       kRtcKV_PreferACodec_String,       kRtcKV_DisablePranswer_Boolean,
        kRtcKV_UseBackCamera_Boolean,     kRtcKV_EnableDTX_Boolean};
    // Logging only: the values take effect further down. The ICE servers are missing from the key
    // list because each one is logged as it is added.
    for (const char* key : kKeys) {
        if (const QVValue* value = c.find(key)) {
            engine::logExf(3, "<rtc>[I]|%p| change config: %s -> %s", owner, key, textOf(masked(*value)).c_str());
        }
    }
    // An absent key keeps the current servers, while a present one replaces the whole list. An
    // empty array, or a value that is no array, therefore clears it.
    if (const QVValue* servers = c.find(kRtcKV_IceServers_Array)) {
        std::vector<engine::IceServer> list;
        if (servers->isArray()) {
            for (const QVValue& entry : servers->array()) {
                // Tested before adding, so the list never exceeds kRtcMaxIceServers. The first
                // entries win and the message appears once.
                if (list.size() >= kRtcMaxIceServers) {
                    engine::logExf(3, "<rtc>[E]|%p| change config: more than %zu ice servers, rest dropped", owner,
                                   kRtcMaxIceServers);
                    break;
                }
                engine::IceServer server;
                // A missing or non-text field reads as an empty string, and the entry is still
                // added.
                auto text = [&](const char* k) {
                    const QVValue* v = entry.find(k);
                    return (v && v->isText()) ? v->text() : std::string();
                };
                server.uri = text("url");
                server.username = text("username");
                server.password = text("credential");
                engine::logExf(3, "<rtc>[I]|%p| change config: add iceserver: %s", owner,
                               describeIceServer(server).c_str());
                list.push_back(std::move(server));
            }
        } else {
            engine::logExf(3, "<rtc>[E]|%p| change config: iceServers is not a list, list emptied", owner);
        }
        iceServers = std::move(list);
    }
    parameters.applyConfiguration(c, owner);
}

namespace {

std::string lowerText(std::string text) {
    // The cast to unsigned char is needed because std::tolower is undefined for negative values,
    // which bytes above 127 can be where char is signed.
    for (char& ch : text) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return text;
}

// Accepts a number or a string of decimal digits, both limited to 0..kRtcMaxMLineIndex. Signs,
// spaces and empty text give nullopt; "007" gives 7.
std::optional<int64_t> integerOf(const QVValue& v) {
    if (v.isNumber()) {
        double d = v.doubleValue();
        // Written as a negated range test so that NaN, which fails every comparison, is refused
        // too. It must precede the integer conversion.
        if (!(d >= 0 && d <= static_cast<double>(kRtcMaxMLineIndex))) return std::nullopt;
        return v.int64Value();
    }
    if (v.isText()) {
        const std::string& t = v.text();
        // At most six digits keeps n at or below 999999, so the accumulation below cannot
        // overflow.
        if (t.empty() || t.size() > 6) return std::nullopt;
        int64_t n = 0;
        for (char ch : t) {
            if (ch < '0' || ch > '9') return std::nullopt;
            n = n * 10 + (ch - '0');
        }
        if (n > kRtcMaxMLineIndex) return std::nullopt;
        return n;
    }
    return std::nullopt;
}

}  // namespace

// Returns nullopt only when the type is missing, not text or empty. Any other record comes back
// even if incomplete or of an unknown type, so callers must check that `sdp` or `candidate` was
// filled in.
std::optional<RemoteRecord> readRemoteRecord(const QVValue& record, std::string* why) {
    const QVValue* type = record.find("type");
    if (!type || !type->isText() || type->text().empty()) {
        if (why) *why = "setRemoteJson: type nil";
        return std::nullopt;
    }
    RemoteRecord out;
    out.type = lowerText(type->text());
    if (out.type == "offer" || out.type == "answer" || out.type == "pranswer") {
        out.kind = RemoteRecord::Kind::Description;
        const QVValue* sdp = record.find("sdp");
        if (sdp && sdp->isText() && !sdp->text().empty()) out.sdp = sdp->text();
    } else if (out.type == "candidate") {
        out.kind = RemoteRecord::Kind::Candidate;
        const QVValue* index = record.find("mlineindex");
        const QVValue* line = record.find("candidate");
        const QVValue* mid = record.find("mid");
        std::optional<int64_t> n = index ? integerOf(*index) : std::nullopt;
        // All three parts must be present and valid, or the candidate stays unset as a whole; no
        // partial candidate is passed on.
        if (n && line && line->isText() && mid && mid->isText()) {
            out.candidate = engine::IceCandidate{mid->text(), static_cast<int32_t>(*n), line->text()};
        }
    }
    return out;
}

// Oversized text and parse failures give the same message as a missing type; the parser's own
// reason is dropped.
std::optional<RemoteRecord> readRemoteRecordJson(std::string_view text, std::string* why) {
    QVValue parsed;
    if (text.size() > kRtcMaxJsonBytes || !QVValue::fromJson(text, parsed, nullptr)) {
        if (why) *why = "setRemoteJson: type nil";
        return std::nullopt;
    }
    return readRemoteRecord(parsed, why);
}

// Uses the keys that readRemoteRecord looks up, so the result can be read back by it. "seq" is a
// constant 0 and is not read there.
QVValue dictFromSdp(const engine::SessionDescription& d) {
    QVValue out{QVValue::Dictionary{}};
    auto& m = out.mutableDictionary();
    m["type"] = QVValue(d.type);
    m["sdp"] = QVValue(d.sdp);
    m["seq"] = QVValue::int64(0);
    return out;
}

std::string jsonFromSdp(const engine::SessionDescription& d) { return textOf(dictFromSdp(d)); }

QVValue dictFromCandidate(const engine::IceCandidate& c) {
    QVValue out{QVValue::Dictionary{}};
    auto& m = out.mutableDictionary();
    m["type"] = QVValue("candidate");
    m["mlineindex"] = QVValue::int64(c.sdpMLineIndex);
    m["candidate"] = QVValue(c.sdp);
    m["mid"] = QVValue(c.sdpMid);
    m["seq"] = QVValue::int64(0);
    return out;
}

std::string jsonFromCandidate(const engine::IceCandidate& c) { return textOf(dictFromCandidate(c)); }

engine::MediaConstraints builtinPeerConnectionConstraints() {
    engine::MediaConstraints c;
    c.optional.push_back({"DtlsSrtpKeyAgreement", "true"});
    return c;
}

// Copies both lists but drops every DtlsSrtpKeyAgreement pair whose value is not exactly "true".
// Given only "false", the pair is logged and skipped, `present` stays false and "true" is appended
// to the optional list. A "true" in either list is kept and not added again.
engine::MediaConstraints checkedPeerConnectionConstraints(const engine::MediaConstraints& given, const void* owner) {
    engine::MediaConstraints out;
    bool present = false;
    auto copy = [&](const std::vector<engine::ConstraintPair>& from, std::vector<engine::ConstraintPair>& to) {
        for (const auto& pair : from) {
            if (pair.key == "DtlsSrtpKeyAgreement") {
                if (pair.value != "true") {
                    engine::logExf(3, "<rtc>[E]|%p| constraint DtlsSrtpKeyAgreement=%s ignored, DTLS-SRTP stays on",
                                   owner, quoted(pair.value).c_str());
                    continue;
                }
                present = true;
            }
            to.push_back(pair);
        }
    };
    copy(given.mandatory, out.mandatory);
    copy(given.optional, out.optional);
    if (!present) out.optional.push_back({"DtlsSrtpKeyAgreement", "true"});
    return out;
}

// A direction that is not wanted gets no pair at all rather than one set to "false".
engine::MediaConstraints offerConstraints(const QVRtcParameters& p) {
    engine::MediaConstraints c;
    if (p.receiveVideo()) c.mandatory.push_back({"OfferToReceiveVideo", "true"});
    if (p.receiveAudio()) c.mandatory.push_back({"OfferToReceiveAudio", "true"});
    return c;
}

}  // namespace quorvel::media
