#include "engine/sdp/sdp.h"

#include <algorithm>
#include <charconv>
#include <type_traits>

namespace quorvel::engine::sdp {

namespace {

const std::vector<std::string>& videoFeedback() {
    static const std::vector<std::string> fb = {"ccm fir", "nack", "nack pli", "goog-remb"};
    return fb;
}

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

template <class T>
bool toNumber(std::string_view s, T& out) {
    s = trim(s);
    if (s.empty()) return false;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && ptr == s.data() + s.size();
}

std::vector<std::string_view> splitSpaces(std::string_view s) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && s[i] == ' ') ++i;
        size_t j = i;
        while (j < s.size() && s[j] != ' ') ++j;
        if (j > i) out.push_back(s.substr(i, j - i));
        i = j;
    }
    return out;
}

// Names of the static payload types a peer may list without an rtpmap line.
const char* staticPayloadName(int pt, int& clock) {
    switch (pt) {
        case 0: clock = 8000; return "PCMU";
        case 8: clock = 8000; return "PCMA";
        case 9: clock = 8000; return "G722";
        case 13: clock = 8000; return "CN";
        default: clock = 0; return "";
    }
}

// Adds or overrides the parameters of `line` ("a=1;b=2") in `codec`: a second fmtp line for one
// payload type merges into the first.
bool mergeFmtp(Codec& codec, std::string_view line) {
    size_t start = 0;
    while (start <= line.size()) {
        size_t end = line.find(';', start);
        if (end == std::string_view::npos) end = line.size();
        std::string_view item = trim(line.substr(start, end - start));
        if (!item.empty()) {
            size_t eq = item.find('=');
            std::string key(trim(item.substr(0, eq)));
            std::string value = eq == std::string_view::npos ? std::string() : std::string(trim(item.substr(eq + 1)));
            if (key.empty()) {  // "=1": a value without a name is no parameter
                start = end + 1;
                continue;
            }
            auto it = std::find_if(codec.fmtp.begin(), codec.fmtp.end(), [&](const FmtpParameter& p) { return p.key == key; });
            if (it != codec.fmtp.end()) {
                it->value = value;
            } else {
                if (codec.fmtp.size() >= kMaxFmtpParametersPerCodec) return false;
                codec.fmtp.push_back({key, value});
            }
        }
        start = end + 1;
    }
    return true;
}

SsrcInfo* ssrcEntry(MediaSection& m, uint32_t ssrc, bool create) {
    for (auto& s : m.ssrcs)
        if (s.ssrc == ssrc) return &s;
    if (!create) return nullptr;
    m.ssrcs.push_back(SsrcInfo{ssrc, {}, {}, {}, {}});
    return &m.ssrcs.back();
}

// Appends to one string (cheaper than a stream for the few hundred short pieces of a description).
struct Writer {
    std::string out;
    Writer& operator<<(std::string_view v) {
        out.append(v);
        return *this;
    }
    Writer& operator<<(const char* v) {
        out.append(v);
        return *this;
    }
    Writer& operator<<(const std::string& v) {
        out.append(v);
        return *this;
    }
    Writer& operator<<(char c) {
        out.push_back(c);
        return *this;
    }
    template <class T, class = std::enable_if_t<std::is_integral_v<T>>>
    Writer& operator<<(T v) {
        char buf[24];
        auto [ptr, ec] = std::to_chars(buf, buf + sizeof(buf), v);
        (void)ec;
        out.append(buf, ptr);
        return *this;
    }
};

bool fail(std::string* error, std::string text) {
    if (error) *error = std::move(text);
    return false;
}

// Applies one "a=" attribute of a media section. False with `error` set on a bounded or
// malformed value that would change what the engine does.
bool sectionAttribute(MediaSection& m, std::string_view name, std::string_view value, bool hasValue, size_t& candidates,
                      size_t& ssrcLines, std::string* error) {
    if (name == "mid") {
        m.mid = std::string(trim(value));
    } else if (name == "sendrecv" && !hasValue) {
        m.direction = Direction::SendRecv;
    } else if (name == "sendonly" && !hasValue) {
        m.direction = Direction::SendOnly;
    } else if (name == "recvonly" && !hasValue) {
        m.direction = Direction::RecvOnly;
    } else if (name == "inactive" && !hasValue) {
        m.direction = Direction::Inactive;
    } else if (name == "rtcp-mux") {
        m.rtcpMux = true;
    } else if (name == "ice-ufrag") {
        m.iceUfrag = std::string(trim(value));
    } else if (name == "ice-pwd") {
        m.icePwd = std::string(trim(value));
    } else if (name == "setup") {
        m.setup = std::string(trim(value));
    } else if (name == "fingerprint") {
        auto parts = splitSpaces(value);
        if (parts.size() != 2) return fail(error, "malformed fingerprint line");
        m.fingerprintAlgorithm = std::string(parts[0]);
        m.fingerprint = std::string(parts[1]);
    } else if (name == "candidate") {
        if (++candidates > kMaxCandidatesPerDescription) return fail(error, "too many candidates");
        std::string line;
        line.reserve(10 + value.size());
        line.append("candidate:").append(value);
        m.candidates.push_back(std::move(line));
    } else if (name == "extmap") {
        auto parts = splitSpaces(value);
        if (parts.size() < 2) return fail(error, "malformed extmap line");
        std::string_view id = parts[0].substr(0, parts[0].find('/'));
        int n = 0;
        if (!toNumber(id, n) || n < 1 || n > 255) return fail(error, "bad extmap id");
        m.extmaps.push_back({n, std::string(parts[1])});
    } else if (name == "rtpmap" || name == "fmtp" || name == "rtcp-fb") {
        size_t sp = value.find(' ');
        if (sp == std::string_view::npos) return fail(error, "malformed " + std::string(name) + " line");
        std::string_view ptText = value.substr(0, sp);
        std::string_view rest = trim(value.substr(sp + 1));
        if (name == "rtcp-fb" && ptText == "*") {
            for (auto& c : m.codecs)
                if (std::find(c.feedback.begin(), c.feedback.end(), rest) == c.feedback.end() && c.feedback.size() < 16)
                    c.feedback.emplace_back(rest);
            return true;
        }
        int pt = 0;
        if (!toNumber(ptText, pt) || pt < 0 || pt > 127) return fail(error, "bad payload type in " + std::string(name));
        Codec* c = m.codec(pt);
        if (!c) return true;  // a line for a payload type the m-line does not list
        if (name == "rtpmap") {
            size_t slash = rest.find('/');
            if (slash == std::string_view::npos) return fail(error, "malformed rtpmap line");
            std::string_view enc = trim(rest.substr(0, slash));
            if (enc.empty()) return fail(error, "rtpmap line without an encoding name");
            std::string_view tail = rest.substr(slash + 1);
            size_t slash2 = tail.find('/');
            int clock = 0;
            int channels = 0;
            if (!toNumber(tail.substr(0, slash2), clock) || clock <= 0) return fail(error, "bad clock rate");
            if (slash2 != std::string_view::npos && (!toNumber(tail.substr(slash2 + 1), channels) || channels < 1 || channels > 8))
                return fail(error, "bad channel count");
            c->name = std::string(enc);
            c->clockRate = clock;
            c->channels = channels;
        } else if (name == "fmtp") {
            if (!mergeFmtp(*c, rest)) return fail(error, "too many fmtp parameters");
        } else {
            if (std::find(c->feedback.begin(), c->feedback.end(), rest) == c->feedback.end()) {
                if (c->feedback.size() >= 16) return fail(error, "too many rtcp-fb lines");
                c->feedback.emplace_back(rest);
            }
        }
    } else if (name == "ssrc") {
        if (++ssrcLines > kMaxSsrcLinesPerSection) return fail(error, "too many ssrc lines");
        size_t sp = value.find(' ');
        uint32_t ssrc = 0;
        if (!toNumber(value.substr(0, sp), ssrc)) return fail(error, "bad ssrc");
        SsrcInfo* s = ssrcEntry(m, ssrc, true);
        if (sp == std::string_view::npos) return true;
        std::string_view attr = trim(value.substr(sp + 1));
        size_t colon = attr.find(':');
        std::string_view key = attr.substr(0, colon);
        std::string v = colon == std::string_view::npos ? std::string() : std::string(attr.substr(colon + 1));
        if (key == "cname") s->cname = std::move(v);
        else if (key == "msid") s->msid = std::move(v);
        else if (key == "mslabel") s->mslabel = std::move(v);
        else if (key == "label") s->label = std::move(v);
    } else if (name == "ssrc-group") {
        auto parts = splitSpaces(value);
        if (parts.size() < 2 || parts.size() > 9) return fail(error, "malformed ssrc-group line");
        SsrcGroup g;
        g.semantics = std::string(parts[0]);
        for (size_t i = 1; i < parts.size(); ++i) {
            uint32_t ssrc = 0;
            if (!toNumber(parts[i], ssrc)) return fail(error, "bad ssrc in ssrc-group");
            g.ssrcs.push_back(ssrc);
        }
        if (m.ssrcGroups.size() >= kMaxSsrcLinesPerSection) return fail(error, "too many ssrc groups");
        m.ssrcGroups.push_back(std::move(g));
    }
    // Other attributes (rtcp, maxptime, msid, ice-options, ...) do not change what the engine does.
    return true;
}

}  // namespace

const char* directionName(Direction direction) {
    switch (direction) {
        case Direction::SendRecv: return "sendrecv";
        case Direction::SendOnly: return "sendonly";
        case Direction::RecvOnly: return "recvonly";
        case Direction::Inactive: return "inactive";
    }
    return "inactive";
}

std::optional<std::string> Codec::parameter(std::string_view key) const {
    for (const auto& p : fmtp)
        if (p.key == key) return p.value;
    return std::nullopt;
}

std::string Codec::fmtpLine() const {
    std::string out;
    for (const auto& p : fmtp) {
        if (!out.empty()) out += ';';
        out += p.key;
        if (!p.value.empty()) out += '=' + p.value;
    }
    return out;
}

const Codec* MediaSection::codec(int payloadType) const {
    for (const auto& c : codecs)
        if (c.payloadType == payloadType) return &c;
    return nullptr;
}

Codec* MediaSection::codec(int payloadType) {
    for (auto& c : codecs)
        if (c.payloadType == payloadType) return &c;
    return nullptr;
}

const Codec* MediaSection::sendCodec() const { return payloadTypes.empty() ? nullptr : codec(payloadTypes.front()); }

const MediaSection* Description::section(std::string_view kind) const {
    for (const auto& m : media)
        if (m.kind == kind) return &m;
    return nullptr;
}

MediaSection* Description::section(std::string_view kind) {
    for (auto& m : media)
        if (m.kind == kind) return &m;
    return nullptr;
}

bool parse(std::string_view text, Description& out, std::string* error) {
    out = Description{};
    if (text.size() > kMaxDescriptionBytes) return fail(error, "description too large");
    if (text.find('\0') != std::string_view::npos) return fail(error, "description holds a NUL byte");
    size_t candidates = 0;
    size_t ssrcLines = 0;
    size_t attributes = 0;
    bool first = true;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.size() > kMaxLineBytes) return fail(error, "line too long");
        if (line.empty()) continue;
        if (line.size() < 2 || line[1] != '=') return fail(error, "malformed line");
        char type = line[0];
        std::string_view value = line.substr(2);
        if (first) {
            if (type != 'v' || trim(value) != "0") return fail(error, "description does not start with v=0");
            first = false;
            continue;
        }
        MediaSection* m = out.media.empty() ? nullptr : &out.media.back();
        if (type == 'o') {
            auto parts = splitSpaces(value);
            if (parts.size() >= 3) {
                toNumber(parts[1], out.sessionId);
                toNumber(parts[2], out.sessionVersion);
            }
        } else if (type == 'm') {
            if (out.media.size() >= kMaxMediaSections) return fail(error, "too many media sections");
            auto parts = splitSpaces(value);
            if (parts.size() < 3) return fail(error, "malformed m-line");
            MediaSection section;
            section.kind = std::string(parts[0]);
            if (!toNumber(parts[1], section.port) || section.port < 0 || section.port > 65535)
                return fail(error, "bad port in m-line");
            section.protocol = std::string(parts[2]);
            if (parts.size() - 3 > kMaxPayloadTypesPerSection) return fail(error, "too many payload types");
            for (size_t i = 3; i < parts.size(); ++i) {
                int pt = 0;
                if (!toNumber(parts[i], pt) || pt < 0 || pt > 127) return fail(error, "bad payload type in m-line");
                if (std::find(section.payloadTypes.begin(), section.payloadTypes.end(), pt) != section.payloadTypes.end())
                    continue;  // listed twice: kept once, at its first place
                section.payloadTypes.push_back(pt);
                Codec c;
                c.payloadType = pt;
                c.name = staticPayloadName(pt, c.clockRate);
                section.codecs.push_back(std::move(c));
            }
            // Session-level transport attributes are the default of every section.
            section.iceUfrag = out.iceUfrag;
            section.icePwd = out.icePwd;
            section.fingerprintAlgorithm = out.fingerprintAlgorithm;
            section.fingerprint = out.fingerprint;
            section.setup = out.setup;
            out.media.push_back(std::move(section));
            ssrcLines = 0;
            attributes = 0;
        } else if (type == 'b') {
            if (m && startsWith(value, "AS:")) {
                int as = 0;
                if (!toNumber(value.substr(3), as) || as < 0) return fail(error, "bad b=AS value");
                m->bandwidthAs = as;
            }
        } else if (type == 'a') {
            if (++attributes > kMaxAttributesPerSection) return fail(error, "too many attributes");
            size_t colon = value.find(':');
            std::string_view name = value.substr(0, colon);
            std::string_view arg = colon == std::string_view::npos ? std::string_view() : value.substr(colon + 1);
            bool hasValue = colon != std::string_view::npos;
            if (!m) {
                if (name == "group") {
                    auto parts = splitSpaces(arg);
                    if (!parts.empty() && parts[0] == "BUNDLE") {
                        if (parts.size() - 1 > kMaxMediaSections) return fail(error, "too many bundled mids");
                        for (size_t i = 1; i < parts.size(); ++i) out.bundleMids.emplace_back(parts[i]);
                    }
                } else if (name == "msid-semantic") {
                    auto parts = splitSpaces(arg);
                    if (!parts.empty()) out.msidSemantic = std::string(parts[0]);
                    if (parts.size() - 1 > kMaxSsrcLinesPerSection) return fail(error, "too many streams");
                    for (size_t i = 1; i < parts.size(); ++i) out.msidStreams.emplace_back(parts[i]);
                } else if (name == "ice-ufrag") {
                    out.iceUfrag = std::string(trim(arg));
                } else if (name == "ice-pwd") {
                    out.icePwd = std::string(trim(arg));
                } else if (name == "setup") {
                    out.setup = std::string(trim(arg));
                } else if (name == "fingerprint") {
                    auto parts = splitSpaces(arg);
                    if (parts.size() != 2) return fail(error, "malformed fingerprint line");
                    out.fingerprintAlgorithm = std::string(parts[0]);
                    out.fingerprint = std::string(parts[1]);
                }
            } else if (!sectionAttribute(*m, name, arg, hasValue, candidates, ssrcLines, error)) {
                return false;
            }
        }
        // v, s, t, c and other lines carry nothing the engine uses.
    }
    if (first) return fail(error, "empty description");
    return true;
}

std::string generate(const Description& d) {
    Writer o;
    o.out.reserve(4096);
    o << "v=0\r\n"
      << "o=- " << d.sessionId << ' ' << d.sessionVersion << " IN IP4 127.0.0.1\r\n"
      << "s=-\r\n"
      << "t=0 0\r\n";
    if (!d.bundleMids.empty()) {
        o << "a=group:BUNDLE";
        for (const auto& mid : d.bundleMids) o << ' ' << mid;
        o << "\r\n";
    }
    o << "a=msid-semantic: " << d.msidSemantic;
    for (const auto& s : d.msidStreams) o << ' ' << s;
    o << "\r\n";
    for (const auto& m : d.media) {
        o << "m=" << m.kind << ' ' << m.port << ' ' << m.protocol;
        for (int pt : m.payloadTypes) o << ' ' << pt;
        o << "\r\n"
          << "c=IN IP4 0.0.0.0\r\n";
        if (m.bandwidthAs >= 0) o << "b=AS:" << m.bandwidthAs << "\r\n";
        o << "a=rtcp:9 IN IP4 0.0.0.0\r\n";
        for (const auto& c : m.candidates) o << "a=" << c << "\r\n";
        if (!m.iceUfrag.empty()) o << "a=ice-ufrag:" << m.iceUfrag << "\r\n";
        if (!m.icePwd.empty()) o << "a=ice-pwd:" << m.icePwd << "\r\n";
        if (!m.fingerprint.empty()) o << "a=fingerprint:" << m.fingerprintAlgorithm << ' ' << m.fingerprint << "\r\n";
        if (!m.setup.empty()) o << "a=setup:" << m.setup << "\r\n";
        if (!m.mid.empty()) o << "a=mid:" << m.mid << "\r\n";
        for (const auto& e : m.extmaps) o << "a=extmap:" << e.id << ' ' << e.uri << "\r\n";
        o << "a=" << directionName(m.direction) << "\r\n";
        if (m.rtcpMux) o << "a=rtcp-mux\r\n";
        for (const auto& c : m.codecs) {
            if (c.name.empty()) continue;  // a payload type the peer listed without naming it
            o << "a=rtpmap:" << c.payloadType << ' ' << c.name << '/' << c.clockRate;
            if (c.channels > 0) o << '/' << c.channels;
            o << "\r\n";
            for (const auto& fb : c.feedback) o << "a=rtcp-fb:" << c.payloadType << ' ' << fb << "\r\n";
            if (!c.fmtp.empty()) o << "a=fmtp:" << c.payloadType << ' ' << c.fmtpLine() << "\r\n";
        }
        for (const auto& g : m.ssrcGroups) {
            o << "a=ssrc-group:" << g.semantics;
            for (uint32_t s : g.ssrcs) o << ' ' << s;
            o << "\r\n";
        }
        for (const auto& s : m.ssrcs) {
            if (!s.cname.empty()) o << "a=ssrc:" << s.ssrc << " cname:" << s.cname << "\r\n";
            if (!s.msid.empty()) o << "a=ssrc:" << s.ssrc << " msid:" << s.msid << "\r\n";
            if (!s.mslabel.empty()) o << "a=ssrc:" << s.ssrc << " mslabel:" << s.mslabel << "\r\n";
            if (!s.label.empty()) o << "a=ssrc:" << s.ssrc << " label:" << s.label << "\r\n";
            if (s.cname.empty() && s.msid.empty() && s.mslabel.empty() && s.label.empty())
                o << "a=ssrc:" << s.ssrc << "\r\n";
        }
    }
    return std::move(o.out);
}

namespace {

void addTrack(MediaSection& m, const LocalTrackInfo& t, const std::string& cname, bool rtx) {
    auto info = [&](uint32_t ssrc) {
        SsrcInfo s;
        s.ssrc = ssrc;
        s.cname = cname;
        s.msid = t.streamLabel + ' ' + t.trackId;
        s.mslabel = t.streamLabel;
        s.label = t.trackId;
        return s;
    };
    if (rtx && t.rtxSsrc != 0) m.ssrcGroups.push_back({"FID", {t.ssrc, t.rtxSsrc}});
    m.ssrcs.push_back(info(t.ssrc));
    if (rtx && t.rtxSsrc != 0) m.ssrcs.push_back(info(t.rtxSsrc));
}

Direction directionFor(bool send, bool receive) {
    if (send) return receive ? Direction::SendRecv : Direction::SendOnly;
    return receive ? Direction::RecvOnly : Direction::Inactive;
}

MediaSection transportSection(const LocalParameters& local, const std::string& kind) {
    MediaSection m;
    m.kind = kind;
    m.mid = kind;
    m.rtcpMux = true;
    m.iceUfrag = local.iceUfrag;
    m.icePwd = local.icePwd;
    m.fingerprintAlgorithm = "sha-256";
    m.fingerprint = local.fingerprint;
    m.setup = local.setup;
    return m;
}

Codec makeCodec(int pt, const char* name, int clock, int channels) {
    Codec c;
    c.payloadType = pt;
    c.name = name;
    c.clockRate = clock;
    c.channels = channels;
    return c;
}

void addStreams(Description& d, const LocalParameters& local) {
    for (const auto* t : {&local.audio, &local.video}) {
        if (*t && std::find(d.msidStreams.begin(), d.msidStreams.end(), (*t)->streamLabel) == d.msidStreams.end())
            d.msidStreams.push_back((*t)->streamLabel);
    }
}

bool isSupportedH264(const Codec& c) {
    auto mode = c.parameter("packetization-mode");
    auto profile = c.parameter("profile-level-id");
    return mode && *mode == "1" && profile && profile->size() == 6 && (profile->substr(0, 2) == "42");
}

}  // namespace

Description buildOffer(const LocalParameters& local) {
    Description d;
    d.sessionId = local.sessionId;
    d.sessionVersion = local.sessionVersion;
    d.bundleMids = {"audio", "video"};
    d.msidSemantic = "WMS";
    addStreams(d, local);

    MediaSection a = transportSection(local, "audio");
    a.payloadTypes = {kOpusPayloadType, kCnPayloadType};
    Codec opus = makeCodec(kOpusPayloadType, "opus", 48000, 2);
    opus.fmtp = {{"minptime", "10"}, {"useinbandfec", "1"}};
    a.codecs = {opus, makeCodec(kCnPayloadType, "CN", 8000, 0)};
    a.extmaps.push_back({kAbsSendTimeId, kAbsSendTimeUri});
    a.direction = directionFor(local.audio.has_value(), local.receiveAudio);
    if (local.audio) addTrack(a, *local.audio, local.cname, false);

    MediaSection v = transportSection(local, "video");
    Codec vp8 = makeCodec(kVp8PayloadType, "VP8", 90000, 0);
    vp8.feedback = videoFeedback();
    v.payloadTypes.push_back(kVp8PayloadType);
    v.codecs.push_back(vp8);
    if (local.h264) {
        Codec h264 = makeCodec(kH264PayloadType, "H264", 90000, 0);
        h264.feedback = videoFeedback();
        mergeFmtp(h264, kH264Fmtp);
        v.payloadTypes.push_back(kH264PayloadType);
        v.codecs.push_back(h264);
    }
    if (local.rtx) {
        Codec rtx = makeCodec(kVp8RtxPayloadType, "rtx", 90000, 0);
        rtx.fmtp = {{"apt", std::to_string(kVp8PayloadType)}};
        v.payloadTypes.push_back(kVp8RtxPayloadType);
        v.codecs.push_back(rtx);
        if (local.h264) {
            Codec rtx2 = makeCodec(kH264RtxPayloadType, "rtx", 90000, 0);
            rtx2.fmtp = {{"apt", std::to_string(kH264PayloadType)}};
            v.payloadTypes.push_back(kH264RtxPayloadType);
            v.codecs.push_back(rtx2);
        }
    }
    v.extmaps.push_back({kAbsSendTimeId, kAbsSendTimeUri});
    v.direction = directionFor(local.video.has_value(), local.receiveVideo);
    if (local.video) addTrack(v, *local.video, local.cname, local.rtx);

    d.media.push_back(std::move(a));
    d.media.push_back(std::move(v));
    return d;
}

std::optional<Description> buildAnswer(const Description& offer, const LocalParameters& local, std::string* error) {
    Description d;
    d.sessionId = local.sessionId;
    d.sessionVersion = local.sessionVersion;
    d.msidSemantic = "WMS";
    bool accepted = false;
    for (const auto& om : offer.media) {
        MediaSection m = transportSection(local, om.kind);
        m.mid = om.mid;
        m.protocol = om.protocol;
        bool audio = om.kind == "audio";
        bool video = om.kind == "video";
        if (audio || video) {
            std::vector<int> chosenMain;
            for (int pt : om.payloadTypes) {
                const Codec* c = om.codec(pt);
                if (!c) continue;
                bool take = false;
                if (audio) take = c->name == "opus" || c->name == "CN";
                if (video) take = c->name == "VP8" || (c->name == "H264" && local.h264 && isSupportedH264(*c));
                if (!take) continue;
                Codec a = *c;
                if (video) {
                    std::vector<std::string> fb;
                    for (const auto& f : c->feedback)
                        if (std::find(videoFeedback().begin(), videoFeedback().end(), f) != videoFeedback().end()) fb.push_back(f);
                    a.feedback = std::move(fb);
                } else {
                    a.feedback.clear();
                }
                m.payloadTypes.push_back(pt);
                m.codecs.push_back(std::move(a));
                if (c->name != "CN") chosenMain.push_back(pt);
            }
            if (video && local.rtx) {
                for (int pt : om.payloadTypes) {
                    const Codec* c = om.codec(pt);
                    if (!c || c->name != "rtx") continue;
                    auto apt = c->parameter("apt");
                    int target = -1;
                    if (!apt || !toNumber(*apt, target)) continue;
                    if (std::find(chosenMain.begin(), chosenMain.end(), target) == chosenMain.end()) continue;
                    Codec r = *c;
                    r.feedback.clear();
                    m.payloadTypes.push_back(pt);
                    m.codecs.push_back(std::move(r));
                }
            }
            if (!chosenMain.empty()) {
                for (const auto& e : om.extmaps)
                    if (e.uri == kAbsSendTimeUri) m.extmaps.push_back(e);
                bool remoteSends = om.direction == Direction::SendRecv || om.direction == Direction::SendOnly;
                bool remoteReceives = om.direction == Direction::SendRecv || om.direction == Direction::RecvOnly;
                const auto& track = audio ? local.audio : local.video;
                bool send = track.has_value() && remoteReceives;
                m.direction = directionFor(send, remoteSends && (audio ? local.receiveAudio : local.receiveVideo));
                if (send) {
                    addTrack(m, *track, local.cname, video && local.rtx);
                    // Only streams whose tracks are sent are listed.
                    if (std::find(d.msidStreams.begin(), d.msidStreams.end(), track->streamLabel) == d.msidStreams.end())
                        d.msidStreams.push_back(track->streamLabel);
                }
                accepted = true;
                if (std::find(offer.bundleMids.begin(), offer.bundleMids.end(), om.mid) != offer.bundleMids.end())
                    d.bundleMids.push_back(om.mid);
                d.media.push_back(std::move(m));
                continue;
            }
        }
        // A section this engine cannot take is rejected (port 0), keeping the m-line order.
        m.port = 0;
        m.payloadTypes = om.payloadTypes.empty() ? std::vector<int>{0} : std::vector<int>{om.payloadTypes.front()};
        m.codecs.clear();
        m.direction = Direction::Inactive;
        d.media.push_back(std::move(m));
    }
    if (!accepted) {
        if (error) *error = "the offer carries no codec this engine supports";
        return std::nullopt;
    }
    return d;
}

}  // namespace quorvel::engine::sdp
