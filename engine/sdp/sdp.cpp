#include "engine/sdp/sdp.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <type_traits>

namespace quorvel::engine::sdp {

namespace {

// The parser runs on every description a peer sends and every one the RTC layer rewrites, so it
// walks the text once, slices it without copying, and allocates only for what the model keeps.

const std::vector<std::string>& videoFeedback() {
    static const std::vector<std::string> fb = {"ccm fir", "nack", "nack pli", "goog-remb"};
    return fb;
}

// The small helpers below run several times a line: always inlined.
#define SDP_INLINE [[gnu::always_inline]] inline

// [from, to) of `s`; callers keep both within it.
SDP_INLINE std::string_view slice(std::string_view s, size_t from, size_t to) {
    return std::string_view(s.data() + from, to - from);
}
SDP_INLINE std::string_view tail(std::string_view s, size_t from) { return slice(s, from, s.size()); }

// Position of `c` in `s`, or `s.size()`.
SDP_INLINE size_t findOr(std::string_view s, char c, size_t from = 0) {
    if (from >= s.size()) return s.size();
    const void* p = std::memchr(s.data() + from, c, s.size() - from);
    return p ? static_cast<size_t>(static_cast<const char*>(p) - s.data()) : s.size();
}

SDP_INLINE bool startsWith(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && std::memcmp(s.data(), prefix.data(), prefix.size()) == 0;
}

SDP_INLINE std::string_view trim(std::string_view s) {
    const char* b = s.data();
    const char* e = b + s.size();
    while (b < e && (*b == ' ' || *b == '\t')) ++b;
    while (e > b && (e[-1] == ' ' || e[-1] == '\t')) --e;
    return std::string_view(b, static_cast<size_t>(e - b));
}

// A decimal number filling the whole of `s` (spaces and tabs around it allowed). It reads as
// std::from_chars does: a leading digit run is stored even when more text follows (and false is
// returned), a value out of range stores nothing.
template <class T>
SDP_INLINE bool toNumber(std::string_view s, T& out) {
    static_assert(std::is_integral_v<T>);
    using U = std::make_unsigned_t<T>;
    s = trim(s);
    const char* p = s.data();
    const char* end = p + s.size();
    bool negative = false;
    if constexpr (std::is_signed_v<T>) {
        if (p < end && *p == '-') {
            negative = true;
            ++p;
        }
    }
    if (p == end || *p < '0' || *p > '9') return false;
    U value = 0;
    bool overflow = false;
    for (; p < end && *p >= '0' && *p <= '9'; ++p) {
        U digit = static_cast<U>(*p - '0');
        if (value > (std::numeric_limits<U>::max() - digit) / 10) overflow = true;
        else value = static_cast<U>(value * 10 + digit);
    }
    if (overflow) return false;
    if constexpr (std::is_signed_v<T>) {
        U limit = static_cast<U>(std::numeric_limits<T>::max()) + (negative ? 1u : 0u);
        if (value > limit) return false;
        out = negative ? static_cast<T>(0 - value) : static_cast<T>(value);
    } else {
        out = value;
    }
    return p == end;
}

// The words of `s` separated by runs of spaces (a tab belongs to its word): the first `cap` go
// to `out`, the return value counts them all.
size_t splitSpaces(std::string_view s, std::string_view* out, size_t cap) {
    const char* p = s.data();
    size_t n = s.size();
    size_t count = 0;
    size_t i = 0;
    while (i < n) {
        while (i < n && p[i] == ' ') ++i;
        if (i == n) break;
        const void* space = std::memchr(p + i, ' ', n - i);
        size_t j = space ? static_cast<size_t>(static_cast<const char*>(space) - p) : n;
        {
            if (count < cap) out[count] = std::string_view(p + i, j - i);
            ++count;
        }
        i = j;
    }
    return count;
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
        size_t end = findOr(line, ';', start);
        std::string_view item = trim(slice(line, start, end));
        start = end + 1;
        if (item.empty()) continue;
        size_t eq = findOr(item, '=');
        std::string_view key = trim(slice(item, 0, eq));
        std::string_view value = eq == item.size() ? std::string_view() : trim(tail(item, eq + 1));
        if (key.empty()) continue;  // "=1": a value without a name is no parameter
        auto it = std::find_if(codec.fmtp.begin(), codec.fmtp.end(), [&](const FmtpParameter& p) { return p.key == key; });
        if (it != codec.fmtp.end()) {
            it->value.assign(value);
        } else {
            if (codec.fmtp.size() >= kMaxFmtpParametersPerCodec) return false;
            if (codec.fmtp.empty()) codec.fmtp.reserve(4);
            FmtpParameter& p = codec.fmtp.emplace_back();
            p.key.assign(key);
            p.value.assign(value);
        }
    }
    return true;
}

SsrcInfo* ssrcEntry(MediaSection& m, uint32_t ssrc) {
    for (auto& s : m.ssrcs)
        if (s.ssrc == ssrc) return &s;
    if (m.ssrcs.empty()) m.ssrcs.reserve(2);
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
    // Literals: their length is known, no strlen.
    template <size_t N>
    Writer& operator<<(const char (&v)[N]) {
        out.append(v, N - 1);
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

// The attributes the engine reads, told apart by length first.
enum class Attribute {
    Other,
    Mid,
    SendRecv,
    SendOnly,
    RecvOnly,
    Inactive,
    RtcpMux,
    IceUfrag,
    IcePwd,
    Setup,
    Fingerprint,
    Candidate,
    Extmap,
    Rtpmap,
    Fmtp,
    RtcpFb,
    Ssrc,
    SsrcGroup,
    Group,
    MsidSemantic,
};

// `name` equals the literal (a fixed-length compare the compiler writes out in place).
template <size_t N>
SDP_INLINE bool is(std::string_view name, const char (&literal)[N]) {
    return name.size() == N - 1 && std::memcmp(name.data(), literal, N - 1) == 0;
}

Attribute attributeOf(std::string_view name) {
    switch (name.size()) {
        case 3:
            if (is(name, "mid")) return Attribute::Mid;
            break;
        case 4:
            if (is(name, "ssrc")) return Attribute::Ssrc;
            if (is(name, "fmtp")) return Attribute::Fmtp;
            break;
        case 5:
            if (is(name, "setup")) return Attribute::Setup;
            if (is(name, "group")) return Attribute::Group;
            break;
        case 6:
            if (is(name, "rtpmap")) return Attribute::Rtpmap;
            if (is(name, "extmap")) return Attribute::Extmap;
            break;
        case 7:
            if (is(name, "ice-pwd")) return Attribute::IcePwd;
            if (is(name, "rtcp-fb")) return Attribute::RtcpFb;
            break;
        case 8:
            if (is(name, "sendrecv")) return Attribute::SendRecv;
            if (is(name, "rtcp-mux")) return Attribute::RtcpMux;
            if (is(name, "sendonly")) return Attribute::SendOnly;
            if (is(name, "recvonly")) return Attribute::RecvOnly;
            if (is(name, "inactive")) return Attribute::Inactive;
            break;
        case 9:
            if (is(name, "candidate")) return Attribute::Candidate;
            if (is(name, "ice-ufrag")) return Attribute::IceUfrag;
            break;
        case 10:
            if (is(name, "ssrc-group")) return Attribute::SsrcGroup;
            break;
        case 11:
            if (is(name, "fingerprint")) return Attribute::Fingerprint;
            break;
        case 13:
            if (is(name, "msid-semantic")) return Attribute::MsidSemantic;
            break;
        default:
            break;
    }
    return Attribute::Other;
}

bool parseFingerprint(std::string_view value, std::string& algorithm, std::string& fingerprint, std::string* error) {
    std::string_view parts[2];
    if (splitSpaces(value, parts, 2) != 2) return fail(error, "malformed fingerprint line");
    algorithm.assign(parts[0]);
    fingerprint.assign(parts[1]);
    return true;
}

// Applies one "a=" attribute of a media section. False with `error` set on a bounded or
// malformed value that would change what the engine does.
bool sectionAttribute(MediaSection& m, Attribute kind, std::string_view name, std::string_view value, bool hasValue,
                      size_t& candidates, size_t& ssrcLines, std::string* error) {
    switch (kind) {
        case Attribute::Mid:
            m.mid.assign(trim(value));
            return true;
        case Attribute::SendRecv:
            if (!hasValue) m.direction = Direction::SendRecv;
            return true;
        case Attribute::SendOnly:
            if (!hasValue) m.direction = Direction::SendOnly;
            return true;
        case Attribute::RecvOnly:
            if (!hasValue) m.direction = Direction::RecvOnly;
            return true;
        case Attribute::Inactive:
            if (!hasValue) m.direction = Direction::Inactive;
            return true;
        case Attribute::RtcpMux:
            m.rtcpMux = true;
            return true;
        case Attribute::IceUfrag:
            m.iceUfrag.assign(trim(value));
            return true;
        case Attribute::IcePwd:
            m.icePwd.assign(trim(value));
            return true;
        case Attribute::Setup:
            m.setup.assign(trim(value));
            return true;
        case Attribute::Fingerprint:
            return parseFingerprint(value, m.fingerprintAlgorithm, m.fingerprint, error);
        case Attribute::Candidate: {
            if (++candidates > kMaxCandidatesPerDescription) return fail(error, "too many candidates");
            if (m.candidates.empty()) m.candidates.reserve(16);
            std::string& line = m.candidates.emplace_back();
            line.reserve(10 + value.size());
            line.append("candidate:", 10).append(value);
            return true;
        }
        case Attribute::Extmap: {
            std::string_view parts[2];
            if (splitSpaces(value, parts, 2) < 2) return fail(error, "malformed extmap line");
            std::string_view id = slice(parts[0], 0, findOr(parts[0], '/'));
            int n = 0;
            if (!toNumber(id, n) || n < 1 || n > 255) return fail(error, "bad extmap id");
            m.extmaps.push_back({n, std::string(parts[1])});
            return true;
        }
        case Attribute::Rtpmap:
        case Attribute::Fmtp:
        case Attribute::RtcpFb: {
            size_t sp = findOr(value, ' ');
            if (sp == value.size()) return fail(error, "malformed " + std::string(name) + " line");
            std::string_view ptText = slice(value, 0, sp);
            std::string_view rest = trim(tail(value, sp + 1));
            if (kind == Attribute::RtcpFb && ptText == "*") {
                for (auto& c : m.codecs)
                    if (std::find(c.feedback.begin(), c.feedback.end(), rest) == c.feedback.end() && c.feedback.size() < 16)
                        c.feedback.emplace_back(rest);
                return true;
            }
            int pt = 0;
            if (!toNumber(ptText, pt) || pt < 0 || pt > 127) return fail(error, "bad payload type in " + std::string(name));
            Codec* c = m.codec(pt);
            if (!c) return true;  // a line for a payload type the m-line does not list
            if (kind == Attribute::Rtpmap) {
                size_t slash = findOr(rest, '/');
                if (slash == rest.size()) return fail(error, "malformed rtpmap line");
                std::string_view enc = trim(slice(rest, 0, slash));
                if (enc.empty()) return fail(error, "rtpmap line without an encoding name");
                std::string_view rate = tail(rest, slash + 1);
                size_t slash2 = findOr(rate, '/');
                int clock = 0;
                int channels = 0;
                if (!toNumber(slice(rate, 0, slash2), clock) || clock <= 0) return fail(error, "bad clock rate");
                if (slash2 != rate.size() && (!toNumber(tail(rate, slash2 + 1), channels) || channels < 1 || channels > 8))
                    return fail(error, "bad channel count");
                c->name.assign(enc);
                c->clockRate = clock;
                c->channels = channels;
            } else if (kind == Attribute::Fmtp) {
                if (!mergeFmtp(*c, rest)) return fail(error, "too many fmtp parameters");
            } else if (std::find(c->feedback.begin(), c->feedback.end(), rest) == c->feedback.end()) {
                if (c->feedback.size() >= 16) return fail(error, "too many rtcp-fb lines");
                if (c->feedback.empty()) c->feedback.reserve(4);
                c->feedback.emplace_back(rest);
            }
            return true;
        }
        case Attribute::Ssrc: {
            if (++ssrcLines > kMaxSsrcLinesPerSection) return fail(error, "too many ssrc lines");
            size_t sp = findOr(value, ' ');
            uint32_t ssrc = 0;
            if (!toNumber(slice(value, 0, sp), ssrc)) return fail(error, "bad ssrc");
            SsrcInfo* s = ssrcEntry(m, ssrc);
            if (sp == value.size()) return true;
            std::string_view attr = trim(tail(value, sp + 1));
            size_t colon = findOr(attr, ':');
            std::string_view key = slice(attr, 0, colon);
            std::string_view v = colon == attr.size() ? std::string_view() : tail(attr, colon + 1);
            if (key == "cname") {
                s->cname.assign(v);
            } else if (key == "msid") {
                s->msid.assign(v);
                // "<stream> <track>" names the stream and the track where no mslabel or label
                // line does (peers that write only msid); those lines, when present, hold (an
                // empty one names nothing).
                std::string_view parts[2];
                if (splitSpaces(v, parts, 2) == 2) {
                    if (s->mslabel.empty()) s->mslabel.assign(parts[0]);
                    if (s->label.empty()) s->label.assign(parts[1]);
                }
            } else if (key == "mslabel") {
                if (!v.empty()) s->mslabel.assign(v);
            } else if (key == "label") {
                if (!v.empty()) s->label.assign(v);
            }
            return true;
        }
        case Attribute::SsrcGroup: {
            std::string_view parts[9];
            size_t count = splitSpaces(value, parts, 9);
            if (count < 2 || count > 9) return fail(error, "malformed ssrc-group line");
            SsrcGroup g;
            g.semantics.assign(parts[0]);
            g.ssrcs.reserve(count - 1);
            for (size_t i = 1; i < count; ++i) {
                uint32_t ssrc = 0;
                if (!toNumber(parts[i], ssrc)) return fail(error, "bad ssrc in ssrc-group");
                g.ssrcs.push_back(ssrc);
            }
            if (m.ssrcGroups.size() >= kMaxSsrcLinesPerSection) return fail(error, "too many ssrc groups");
            m.ssrcGroups.push_back(std::move(g));
            return true;
        }
        default:
            // Other attributes (rtcp, maxptime, msid, ice-options, ...) do not change what the
            // engine does.
            return true;
    }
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
    if (std::memchr(text.data(), '\0', text.size()) != nullptr) return fail(error, "description holds a NUL byte");
    out.media.reserve(2);
    size_t candidates = 0;
    size_t ssrcLines = 0;
    size_t attributes = 0;
    bool first = true;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = findOr(text, '\n', pos);
        std::string_view line = slice(text, pos, end);
        pos = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.size() > kMaxLineBytes) return fail(error, "line too long");
        if (line.empty()) continue;
        if (line.size() < 2 || line[1] != '=') return fail(error, "malformed line");
        char type = line[0];
        std::string_view value = tail(line, 2);
        if (first) {
            if (type != 'v' || trim(value) != "0") return fail(error, "description does not start with v=0");
            first = false;
            continue;
        }
        MediaSection* m = out.media.empty() ? nullptr : &out.media.back();
        if (type == 'a') {
            if (++attributes > kMaxAttributesPerSection) return fail(error, "too many attributes");
            // Attribute names are short: a plain scan beats a library call here.
            size_t colon = 0;
            while (colon < value.size() && value[colon] != ':') ++colon;
            bool hasValue = colon != value.size();
            std::string_view name = slice(value, 0, colon);
            std::string_view arg = hasValue ? tail(value, colon + 1) : std::string_view();
            Attribute kind = attributeOf(name);
            if (m) {
                if (!sectionAttribute(*m, kind, name, arg, hasValue, candidates, ssrcLines, error)) return false;
                continue;
            }
            switch (kind) {
                case Attribute::Group: {
                    std::string_view parts[kMaxMediaSections + 1];
                    size_t count = splitSpaces(arg, parts, kMaxMediaSections + 1);
                    if (count != 0 && parts[0] == "BUNDLE") {
                        if (count - 1 > kMaxMediaSections) return fail(error, "too many bundled mids");
                        out.bundleMids.reserve(count - 1);
                        for (size_t i = 1; i < count; ++i) out.bundleMids.emplace_back(parts[i]);
                    }
                    break;
                }
                case Attribute::MsidSemantic: {
                    std::string_view parts[kMaxSsrcLinesPerSection + 1];
                    size_t count = splitSpaces(arg, parts, kMaxSsrcLinesPerSection + 1);
                    if (count == 0) break;  // no semantics named, so no streams either
                    out.msidSemantic.assign(parts[0]);
                    if (count - 1 > kMaxSsrcLinesPerSection) return fail(error, "too many streams");
                    out.msidStreams.reserve(count - 1);
                    for (size_t i = 1; i < count; ++i) out.msidStreams.emplace_back(parts[i]);
                    break;
                }
                case Attribute::IceUfrag:
                    out.iceUfrag.assign(trim(arg));
                    break;
                case Attribute::IcePwd:
                    out.icePwd.assign(trim(arg));
                    break;
                case Attribute::Setup:
                    out.setup.assign(trim(arg));
                    break;
                case Attribute::Fingerprint:
                    if (!parseFingerprint(arg, out.fingerprintAlgorithm, out.fingerprint, error)) return false;
                    break;
                default:
                    break;
            }
        } else if (type == 'm') {
            if (out.media.size() >= kMaxMediaSections) return fail(error, "too many media sections");
            std::string_view parts[kMaxPayloadTypesPerSection + 3];
            size_t count = splitSpaces(value, parts, kMaxPayloadTypesPerSection + 3);
            if (count < 3) return fail(error, "malformed m-line");
            int port = 0;
            if (!toNumber(parts[1], port) || port < 0 || port > 65535) return fail(error, "bad port in m-line");
            if (count - 3 > kMaxPayloadTypesPerSection) return fail(error, "too many payload types");
            int types[kMaxPayloadTypesPerSection];
            size_t distinct = 0;
            for (size_t i = 3; i < count; ++i) {
                int pt = 0;
                if (!toNumber(parts[i], pt) || pt < 0 || pt > 127) return fail(error, "bad payload type in m-line");
                if (std::find(types, types + distinct, pt) != types + distinct) continue;  // listed twice: kept once, at its first place
                types[distinct++] = pt;
            }
            MediaSection& section = out.media.emplace_back();
            section.kind.assign(parts[0]);
            section.port = port;
            section.protocol.assign(parts[2]);
            section.payloadTypes.assign(types, types + distinct);
            section.codecs.resize(distinct);
            for (size_t i = 0; i < distinct; ++i) {
                Codec& c = section.codecs[i];
                c.payloadType = types[i];
                c.name.assign(staticPayloadName(types[i], c.clockRate));
            }
            // Session-level transport attributes are the default of every section.
            section.iceUfrag = out.iceUfrag;
            section.icePwd = out.icePwd;
            section.fingerprintAlgorithm = out.fingerprintAlgorithm;
            section.fingerprint = out.fingerprint;
            section.setup = out.setup;
            ssrcLines = 0;
            attributes = 0;
        } else if (type == 'o') {
            std::string_view parts[3];
            if (splitSpaces(value, parts, 3) >= 3) {
                toNumber(parts[1], out.sessionId);
                toNumber(parts[2], out.sessionVersion);
            }
        } else if (type == 'b') {
            if (m && startsWith(value, "AS:")) {
                int as = 0;
                if (!toNumber(tail(value, 3), as) || as < 0) return fail(error, "bad b=AS value");
                m->bandwidthAs = as;
            }
        }
        // v, s, t, c and other lines carry nothing the engine uses.
    }
    if (first) return fail(error, "empty description");
    return true;
}

namespace {

// An upper estimate of the generated size, so the text is written into one allocation.
size_t estimatedSize(const Description& d) {
    size_t n = 256;
    for (const auto& s : d.bundleMids) n += s.size() + 1;
    for (const auto& s : d.msidStreams) n += s.size() + 1;
    for (const auto& m : d.media) {
        n += 256 + m.kind.size() + m.protocol.size() + 4 * m.payloadTypes.size() + m.iceUfrag.size() + m.icePwd.size() +
             m.fingerprintAlgorithm.size() + m.fingerprint.size() + m.setup.size() + m.mid.size();
        for (const auto& c : m.candidates) n += c.size() + 4;
        for (const auto& e : m.extmaps) n += e.uri.size() + 16;
        for (const auto& c : m.codecs) {
            n += 32 + c.name.size();
            for (const auto& fb : c.feedback) n += 16 + fb.size();
            for (const auto& p : c.fmtp) n += 16 + p.key.size() + p.value.size();
        }
        for (const auto& g : m.ssrcGroups) n += 16 + g.semantics.size() + 11 * g.ssrcs.size();
        for (const auto& s : m.ssrcs) n += 96 + s.cname.size() + s.msid.size() + s.mslabel.size() + s.label.size();
    }
    return n;
}

}  // namespace

std::string generate(const Description& d) {
    Writer o;
    o.out.reserve(estimatedSize(d));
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
        o << "a=" << std::string_view(directionName(m.direction)) << "\r\n";
        if (m.rtcpMux) o << "a=rtcp-mux\r\n";
        for (const auto& c : m.codecs) {
            if (c.name.empty()) continue;  // a payload type the peer listed without naming it
            o << "a=rtpmap:" << c.payloadType << ' ' << c.name << '/' << c.clockRate;
            if (c.channels > 0) o << '/' << c.channels;
            o << "\r\n";
            for (const auto& fb : c.feedback) o << "a=rtcp-fb:" << c.payloadType << ' ' << fb << "\r\n";
            if (!c.fmtp.empty()) {
                // The same text as fmtpLine(), written in place.
                o << "a=fmtp:" << c.payloadType << ' ';
                bool firstParameter = true;
                for (const auto& p : c.fmtp) {
                    if (!firstParameter) o << ';';
                    firstParameter = false;
                    o << p.key;
                    if (!p.value.empty()) o << '=' << p.value;
                }
                o << "\r\n";
            }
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

// Encoding names compare without regard to case ("OPUS" is "opus").
bool sameEncoding(std::string_view name, std::string_view want) {
    if (name.size() != want.size()) return false;
    for (size_t i = 0; i < name.size(); ++i) {
        char a = name[i];
        char b = want[i];
        if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
        if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
        if (a != b) return false;
    }
    return true;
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
                if (audio) take = sameEncoding(c->name, "opus") || sameEncoding(c->name, "CN");
                if (video)
                    take = sameEncoding(c->name, "VP8") ||
                           (sameEncoding(c->name, "H264") && local.h264 && isSupportedH264(*c));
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
                if (!sameEncoding(c->name, "CN")) chosenMain.push_back(pt);
            }
            if (video && local.rtx) {
                for (int pt : om.payloadTypes) {
                    const Codec* c = om.codec(pt);
                    if (!c || !sameEncoding(c->name, "rtx")) continue;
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
