#include "engine/sdp/sdp.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quorvel::engine::sdp {

namespace {

// The parser runs on every description a peer sends and every one the RTC layer rewrites, so it
// copies the text once into the model, walks it once, and keeps slices of it: it allocates only
// for the lists of the model.

// Never destroyed: a signalling queue's thread may still build a description while the process
// exits and its statics go.
const std::vector<std::string_view>& videoFeedback() {
    static const auto* fb = new std::vector<std::string_view>{"ccm fir", "nack", "nack pli", "goog-remb"};
    return *fb;
}

// The small helpers below run several times a line: always inlined.
#define SDP_INLINE [[gnu::always_inline]] inline

// [from, to) of `s`; callers keep both within it.
SDP_INLINE std::string_view slice(std::string_view s, size_t from, size_t to) {
    return std::string_view(s.data() + from, to - from);
}
SDP_INLINE std::string_view tail(std::string_view s, size_t from) { return slice(s, from, s.size()); }

// The parser's copy of a text ends in this many zero bytes, so that whole blocks may be read past
// the text's end. The helpers marked "padded" below read up to 64 bytes from a position inside the
// copy and are used on slices of it only.
constexpr size_t kScanPadding = 64;

// Position of `c` in `s` (padded), or `s.size()`. The parser looks for it in a few bytes (after a
// payload type, an SSRC): one 16-byte compare instead of a loop whose end the processor cannot
// foresee.
SDP_INLINE size_t findOr(std::string_view s, char c, size_t from = 0) {
    const char* p = s.data();
    size_t n = s.size();
#if defined(__SSE2__)
    const __m128i wanted = _mm_set1_epi8(c);
    for (; from < n; from += 16) {
        __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + from));
        unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, wanted)));
        if (mask != 0) {
            size_t at = from + static_cast<size_t>(__builtin_ctz(mask));
            return at < n ? at : n;
        }
    }
    return n;
#else
    while (from < n && p[from] != c) ++from;
    return from < n ? from : n;
#endif
}

// The line ends ('\n') of the parser's copy (padded), in order. With SSE2 it compares 64 bytes at a
// time and hands out the line ends of a block from its bit mask, instead of one library call per
// line.
class LineEnds {
public:
    LineEnds(const char* text, size_t size) : text_(text), size_(size) { load(); }

    // The next line end, or the size of the text after the last one.
    SDP_INLINE size_t next() {
#if defined(__SSE2__)
        while (mask_ == 0) {
            block_ += 64;
            if (block_ >= size_) return size_;
            load();
        }
        size_t at = block_ + static_cast<size_t>(__builtin_ctzll(mask_));
        mask_ &= mask_ - 1;
        return at;  // the padding holds no '\n', so `at` < size_
#else
        if (block_ >= size_) return size_;
        const void* p = std::memchr(text_ + block_, '\n', size_ - block_);
        size_t at = p ? static_cast<size_t>(static_cast<const char*>(p) - text_) : size_;
        block_ = at + 1;
        return at;
#endif
    }

private:
    SDP_INLINE void load() {
#if defined(__SSE2__)
        const __m128i newline = _mm_set1_epi8('\n');
        const __m128i* at = reinterpret_cast<const __m128i*>(text_ + block_);
        auto bits = [&](int i) {
            return static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(at + i), newline))));
        };
        mask_ = bits(0) | bits(1) << 16 | bits(2) << 32 | bits(3) << 48;
#endif
    }

    const char* text_;
    size_t size_;
    size_t block_ = 0;  // SSE2: start of the block `mask_` describes; otherwise where to search on
    uint64_t mask_ = 0;
};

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
    // Up to 18 digits cannot overflow 64 bits: one range check at the end.
    const char* fast = end - p > 18 ? p + 18 : end;
    uint64_t wide = 0;
    for (unsigned digit; p < fast && (digit = static_cast<unsigned char>(*p) - unsigned{'0'}) <= 9; ++p) wide = wide * 10 + digit;
    if (wide > std::numeric_limits<U>::max()) return false;
    U value = static_cast<U>(wide);
    for (unsigned digit; p < end && (digit = static_cast<unsigned char>(*p) - unsigned{'0'}) <= 9; ++p)
        if (__builtin_mul_overflow(value, U{10}, &value) || __builtin_add_overflow(value, static_cast<U>(digit), &value))
            return false;
    if constexpr (std::is_signed_v<T>) {
        U limit = static_cast<U>(std::numeric_limits<T>::max()) + (negative ? 1u : 0u);
        if (value > limit) return false;
        out = negative ? static_cast<T>(0 - value) : static_cast<T>(value);
    } else {
        out = value;
    }
    return p == end;
}

// toNumber() for a slice of the parser's copy (padded): a number of up to 8 digits filling the
// slice, the common case, is read without a loop; anything else goes to toNumber().
template <class T>
SDP_INLINE bool readNumber(std::string_view s, T& out) {
#if defined(__SSE2__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    if (s.empty()) return false;
    const char* p = s.data();
    __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i outside = _mm_or_si128(_mm_cmplt_epi8(chunk, _mm_set1_epi8('0')), _mm_cmpgt_epi8(chunk, _mm_set1_epi8('9')));
    size_t digits = static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(_mm_movemask_epi8(outside)) | 0x10000u));
    if (digits != 0 && digits <= 8 && digits == s.size()) {
        uint64_t w;
        std::memcpy(&w, p, 8);
        // One digit a byte, the first in the lowest; what follows the digits is shifted out (a
        // borrow of the subtraction only runs upwards, into those bytes), leading zeros come in.
        w = (w - 0x3030303030303030ull) << (8 * (8 - digits));
        w = (w * 10 + (w >> 8)) & 0x00FF00FF00FF00FFull;
        w = (w * 100 + (w >> 16)) & 0x0000FFFF0000FFFFull;
        w = (w * 10000 + (w >> 32)) & 0xFFFFFFFFull;
        if (w > std::numeric_limits<std::make_unsigned_t<T>>::max() ||
            (std::is_signed_v<T> && w > static_cast<uint64_t>(std::numeric_limits<T>::max())))
            return false;
        out = static_cast<T>(w);
        return true;
    }
#endif
    return toNumber(s, out);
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

// The next word of `s` from `pos`, words being separated by runs of spaces (a tab belongs to its
// word); false after the last.
SDP_INLINE bool nextWord(std::string_view s, size_t& pos, std::string_view& word) {
    const char* p = s.data();
    size_t n = s.size();
    while (pos < n && p[pos] == ' ') ++pos;
    if (pos == n) return false;
    size_t start = pos;
    while (pos < n && p[pos] != ' ') ++pos;
    word = std::string_view(p + start, pos - start);
    return true;
}

// Names of the static payload types a peer may list without an rtpmap line.
std::string_view staticPayloadName(int pt, int& clock) {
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
// `kPadded`: `line` is a slice of the parser's copy, searched 16 bytes at a time.
template <bool kPadded>
bool mergeFmtp(Codec& codec, std::string_view line) {
    size_t n = line.size();
    size_t start = 0;
    while (start <= n) {
        // One item, "key=value" or "key", up to the next ';'.
        size_t end, eq;
        if constexpr (kPadded) {
            end = findOr(line, ';', start);
            eq = findOr(slice(line, 0, end), '=', start);
        } else {
            end = start;
            while (end < n && line[end] != ';') ++end;
            eq = start;
            while (eq < end && line[eq] != '=') ++eq;
        }
        std::string_view key, value;
        if (eq == end) {
            key = trim(slice(line, start, end));
        } else {
            key = trim(slice(line, start, eq));
            value = trim(slice(line, eq + 1, end));
        }
        start = end + 1;
        if (key.empty()) continue;  // an empty item, or "=1": a value without a name is no parameter
        FmtpParameter* known = nullptr;
        for (auto& parameter : codec.fmtp)
            if (parameter.key == key) known = &parameter;
        if (known) {
            known->value = value;
        } else {
            if (codec.fmtp.size() >= kMaxFmtpParametersPerCodec) return false;
            if (codec.fmtp.empty()) codec.fmtp.reserve(4);
            codec.fmtp.push_back({key, value});
        }
    }
    return true;
}

SsrcInfo* ssrcEntry(MediaSection& m, uint32_t ssrc) {
    // The lines of one SSRC follow each other.
    if (!m.ssrcs.empty() && m.ssrcs.back().ssrc == ssrc) return &m.ssrcs.back();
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
    BundleOnly,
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

// The attribute `value` starts with `name`, as the whole of it or followed by a colon (a
// fixed-length compare the compiler writes out in place).
template <size_t N>
SDP_INLINE bool named(std::string_view value, const char (&name)[N], size_t& length) {
    constexpr size_t n = N - 1;
    if (value.size() < n || std::memcmp(value.data(), name, n) != 0 || (value.size() != n && value[n] != ':')) return false;
    length = n;
    return true;
}

// `text` equals the literal (a fixed-length compare the compiler writes out in place).
template <size_t N>
SDP_INLINE bool is(std::string_view text, const char (&literal)[N]) {
    return text.size() == N - 1 && std::memcmp(text.data(), literal, N - 1) == 0;
}

// Adds `item` to `list` unless it is there: false when the list is full.
SDP_INLINE bool addOnce(std::vector<std::string_view>& list, std::string_view item, size_t cap) {
    for (std::string_view known : list)
        if (known.size() == item.size() && std::memcmp(known.data(), item.data(), item.size()) == 0) return true;
    if (list.size() >= cap) return false;
    if (list.empty()) list.reserve(4);
    list.push_back(item);
    return true;
}

// The kind of the attribute line `value` ("name" or "name:argument") and the length of its name.
// Told apart by the first letter, so the name is never scanned for its colon; the name of an
// attribute the engine does not read is not needed, and its length is left 0.
SDP_INLINE Attribute attributeOf(std::string_view value, size_t& length) {
    length = 0;
    if (value.empty()) return Attribute::Other;
    switch (value[0]) {
        case 'b':
            if (named(value, "bundle-only", length)) return Attribute::BundleOnly;
            break;
        case 'c':
            if (named(value, "candidate", length)) return Attribute::Candidate;
            break;
        case 'e':
            if (named(value, "extmap", length)) return Attribute::Extmap;
            break;
        case 'f':
            if (named(value, "fmtp", length)) return Attribute::Fmtp;
            if (named(value, "fingerprint", length)) return Attribute::Fingerprint;
            break;
        case 'g':
            if (named(value, "group", length)) return Attribute::Group;
            break;
        case 'i':
            if (named(value, "ice-ufrag", length)) return Attribute::IceUfrag;
            if (named(value, "ice-pwd", length)) return Attribute::IcePwd;
            if (named(value, "inactive", length)) return Attribute::Inactive;
            break;
        case 'm':
            if (named(value, "mid", length)) return Attribute::Mid;
            if (named(value, "msid-semantic", length)) return Attribute::MsidSemantic;
            break;
        case 'r':
            if (named(value, "rtpmap", length)) return Attribute::Rtpmap;
            if (named(value, "rtcp-fb", length)) return Attribute::RtcpFb;
            if (named(value, "rtcp-mux", length)) return Attribute::RtcpMux;
            if (named(value, "recvonly", length)) return Attribute::RecvOnly;
            break;
        case 's':
            if (named(value, "ssrc", length)) return Attribute::Ssrc;
            if (named(value, "ssrc-group", length)) return Attribute::SsrcGroup;
            if (named(value, "setup", length)) return Attribute::Setup;
            if (named(value, "sendrecv", length)) return Attribute::SendRecv;
            if (named(value, "sendonly", length)) return Attribute::SendOnly;
            break;
        default:
            break;
    }
    return Attribute::Other;
}

bool parseFingerprint(std::string_view value, std::string_view& algorithm, std::string_view& fingerprint,
                      std::string* error) {
    std::string_view parts[2];
    if (splitSpaces(value, parts, 2) != 2) return fail(error, "malformed fingerprint line");
    algorithm = parts[0];
    fingerprint = parts[1];
    return true;
}

// Applies one "a=" attribute of a media section. False with `error` set on a bounded or
// malformed value that would change what the engine does.
bool sectionAttribute(MediaSection& m, Attribute kind, std::string_view name, std::string_view value, bool hasValue,
                      size_t& ssrcLines, Codec*& lastCodec, std::string* error) {
    switch (kind) {
        case Attribute::Mid:
            m.mid = trim(value);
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
        case Attribute::BundleOnly:
            if (!hasValue) m.bundleOnly = true;
            return true;
        case Attribute::IceUfrag:
            m.iceUfrag = trim(value);
            return true;
        case Attribute::IcePwd:
            m.icePwd = trim(value);
            return true;
        case Attribute::Setup:
            m.setup = trim(value);
            return true;
        case Attribute::Fingerprint:
            return parseFingerprint(value, m.fingerprintAlgorithm, m.fingerprint, error);
        case Attribute::Extmap: {
            std::string_view parts[2];
            if (splitSpaces(value, parts, 2) < 2) return fail(error, "malformed extmap line");
            std::string_view id = slice(parts[0], 0, findOr(parts[0], '/'));
            int n = 0;
            if (!readNumber(id, n) || n < 1 || n > 255) return fail(error, "bad extmap id");
            m.extmaps.push_back({n, parts[1]});
            return true;
        }
        case Attribute::Rtpmap:
        case Attribute::Fmtp:
        case Attribute::RtcpFb: {
            size_t sp = findOr(value, ' ');
            if (sp == value.size()) return fail(error, "malformed " + std::string(name) + " line");
            std::string_view ptText = slice(value, 0, sp);
            std::string_view rest = trim(tail(value, sp + 1));
            if (kind == Attribute::RtcpFb && is(ptText, "*")) {
                for (auto& c : m.codecs) addOnce(c.feedback, rest, 16);  // a full list takes no more
                return true;
            }
            int pt = 0;
            if (!readNumber(ptText, pt) || pt < 0 || pt > 127) return fail(error, "bad payload type in " + std::string(name));
            // The lines of one payload type follow each other: the codec of the last is tried first.
            Codec* c = lastCodec && lastCodec->payloadType == pt ? lastCodec : m.codec(pt);
            if (!c) return true;  // a line for a payload type the m-line does not list
            lastCodec = c;
            if (kind == Attribute::Rtpmap) {
                size_t slash = findOr(rest, '/');
                if (slash == rest.size()) return fail(error, "malformed rtpmap line");
                std::string_view enc = trim(slice(rest, 0, slash));
                if (enc.empty()) return fail(error, "rtpmap line without an encoding name");
                std::string_view rate = tail(rest, slash + 1);
                size_t slash2 = findOr(rate, '/');
                int clock = 0;
                int channels = 0;
                if (!readNumber(slice(rate, 0, slash2), clock) || clock <= 0) return fail(error, "bad clock rate");
                if (slash2 != rate.size() && (!readNumber(tail(rate, slash2 + 1), channels) || channels < 1 || channels > 8))
                    return fail(error, "bad channel count");
                c->name = enc;
                c->clockRate = clock;
                c->channels = channels;
            } else if (kind == Attribute::Fmtp) {
                if (!mergeFmtp<true>(*c, rest)) return fail(error, "too many fmtp parameters");
            } else if (!addOnce(c->feedback, rest, 16)) {
                return fail(error, "too many rtcp-fb lines");
            }
            return true;
        }
        case Attribute::Ssrc: {
            if (++ssrcLines > kMaxSsrcLinesPerSection) return fail(error, "too many ssrc lines");
            size_t sp = findOr(value, ' ');
            uint32_t ssrc = 0;
            if (!readNumber(slice(value, 0, sp), ssrc)) return fail(error, "bad ssrc");
            SsrcInfo* s = ssrcEntry(m, ssrc);
            if (sp == value.size()) return true;
            std::string_view attr = trim(tail(value, sp + 1));
            size_t colon = findOr(attr, ':');
            std::string_view key = slice(attr, 0, colon);
            std::string_view v = colon == attr.size() ? std::string_view() : tail(attr, colon + 1);
            if (is(key, "cname")) s->cname = v;
            else if (is(key, "msid")) s->msid = v;
            else if (is(key, "mslabel")) s->mslabel = v;
            else if (is(key, "label")) s->label = v;
            return true;
        }
        case Attribute::SsrcGroup: {
            std::string_view parts[9];
            size_t count = splitSpaces(value, parts, 9);
            if (count < 2 || count > 9) return fail(error, "malformed ssrc-group line");
            SsrcGroup g;
            g.semantics = parts[0];
            g.ssrcs.reserve(count - 1);
            for (size_t i = 1; i < count; ++i) {
                uint32_t ssrc = 0;
                if (!readNumber(parts[i], ssrc)) return fail(error, "bad ssrc in ssrc-group");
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


namespace {

// Calls `f` on every text of the model.
template <class F>
void forEachText(DescriptionFields& d, F&& f) {
    for (auto& s : d.bundleMids) f(s);
    f(d.msidSemantic);
    for (auto& s : d.msidStreams) f(s);
    f(d.iceUfrag);
    f(d.icePwd);
    f(d.fingerprintAlgorithm);
    f(d.fingerprint);
    f(d.setup);
    for (auto& m : d.media) {
        f(m.kind);
        f(m.protocol);
        f(m.mid);
        f(m.iceUfrag);
        f(m.icePwd);
        f(m.fingerprintAlgorithm);
        f(m.fingerprint);
        f(m.setup);
        for (auto& e : m.extmaps) f(e.uri);
        for (auto& c : m.codecs) {
            f(c.name);
            for (auto& p : c.fmtp) {
                f(p.key);
                f(p.value);
            }
            for (auto& fb : c.feedback) f(fb);
        }
        for (auto& s : m.ssrcs) {
            f(s.cname);
            f(s.msid);
            f(s.mslabel);
            f(s.label);
        }
        for (auto& g : m.ssrcGroups) f(g.semantics);
        for (auto& c : m.candidates) f(c);
    }
}

}  // namespace

Description::Description(const Description& other) : DescriptionFields(other) { own(); }

Description& Description::operator=(const Description& other) {
    if (this != &other) *this = Description(other);
    return *this;
}

std::string_view Description::keep(std::string_view text) {
    if (text.empty()) return {};
    return kept_.emplace_front(text);
}

void Description::own() {
    size_t total = 0;
    forEachText(*this, [&](std::string_view& t) { total += t.size(); });
    std::unique_ptr<char[]> buffer(total == 0 ? nullptr : new char[total]);
    char* next = buffer.get();
    forEachText(*this, [&](std::string_view& t) {
        if (t.empty()) {
            t = {};
            return;
        }
        std::memcpy(next, t.data(), t.size());
        t = std::string_view(next, t.size());
        next += t.size();
    });
    // Only now may the old storage go: the texts were copied out of it above.
    buffer_ = std::move(buffer);
    kept_.clear();
}

const char* directionName(Direction direction) {
    switch (direction) {
        case Direction::SendRecv: return "sendrecv";
        case Direction::SendOnly: return "sendonly";
        case Direction::RecvOnly: return "recvonly";
        case Direction::Inactive: return "inactive";
    }
    return "inactive";
}

std::optional<std::string_view> Codec::parameter(std::string_view key) const {
    for (const auto& p : fmtp)
        if (p.key == key) return p.value;
    return std::nullopt;
}

std::string Codec::fmtpLine() const {
    std::string out;
    for (const auto& p : fmtp) {
        if (!out.empty()) out += ';';
        out += p.key;
        if (!p.value.empty()) {
            out += '=';
            out += p.value;
        }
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

const MediaSection* DescriptionFields::section(std::string_view kind) const {
    for (const auto& m : media)
        if (m.kind == kind) return &m;
    return nullptr;
}

MediaSection* DescriptionFields::section(std::string_view kind) {
    for (auto& m : media)
        if (m.kind == kind) return &m;
    return nullptr;
}

bool inBundle(const DescriptionFields& d, std::string_view mid) {
    return !mid.empty() && std::find(d.bundleMids.begin(), d.bundleMids.end(), mid) != d.bundleMids.end();
}

void acceptBundleOnlySections(Description& d) {
    // The section whose transport the group uses: the first live one of the group.
    const MediaSection* tagged = nullptr;
    for (const auto& m : d.media) {
        if (m.port != 0 && inBundle(d, m.mid)) {
            tagged = &m;
            break;
        }
    }
    if (!tagged) return;
    // Copies first: the loop below writes into the vector `tagged` points into.
    MediaSection transport = *tagged;
    for (auto& m : d.media) {
        if (m.port != 0 || !m.bundleOnly || !inBundle(d, m.mid)) continue;
        m.port = 9;
        if (m.iceUfrag.empty() && m.icePwd.empty()) {
            m.iceUfrag = transport.iceUfrag;
            m.icePwd = transport.icePwd;
        }
        if (m.fingerprint.empty()) {
            m.fingerprintAlgorithm = transport.fingerprintAlgorithm;
            m.fingerprint = transport.fingerprint;
        }
    }
}

bool parse(std::string_view input, Description& out, std::string* error) {
    out = Description{};
    if (input.size() > kMaxDescriptionBytes) return fail(error, "description too large");
    if (std::memchr(input.data(), '\0', input.size()) != nullptr) return fail(error, "description holds a NUL byte");
    // Every text of the model is a slice of this copy.
    out.buffer_.reset(new char[input.size() + kScanPadding]);
    if (!input.empty()) std::memcpy(out.buffer_.get(), input.data(), input.size());
    std::memset(out.buffer_.get() + input.size(), 0, kScanPadding);
    const std::string_view text(out.buffer_.get(), input.size());
    LineEnds lineEnds(text.data(), text.size());
    out.media.reserve(2);
    size_t candidates = 0;
    size_t ssrcLines = 0;
    size_t attributes = 0;
    Codec* lastCodec = nullptr;  // into the codecs of the current section, which never grow
    bool first = true;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = lineEnds.next();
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
            size_t nameLength = 0;
            Attribute kind = attributeOf(value, nameLength);
            bool hasValue = nameLength != value.size();
            std::string_view name = slice(value, 0, nameLength);
            // Without a value, an empty slice at the line's end (still inside the copy).
            std::string_view arg = hasValue ? tail(value, nameLength + 1) : tail(value, value.size());
            if (m) {
                // The most frequent lines, candidates and attributes the engine does not read, are
                // taken here.
                if (kind == Attribute::Other) continue;
                if (kind == Attribute::Candidate) {
                    if (++candidates > kMaxCandidatesPerDescription) return fail(error, "too many candidates");
                    if (m->candidates.empty()) m->candidates.reserve(32);
                    // The attribute text itself: the name, its colon and the value follow each other.
                    m->candidates.push_back(hasValue ? value : std::string_view("candidate:"));
                    continue;
                }
                if (!sectionAttribute(*m, kind, name, arg, hasValue, ssrcLines, lastCodec, error)) return false;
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
                    size_t at = 0;
                    std::string_view word;
                    if (!nextWord(arg, at, word)) break;  // no semantics named, so no streams either
                    out.msidSemantic = word;
                    while (nextWord(arg, at, word)) {
                        if (out.msidStreams.size() >= kMaxSsrcLinesPerSection) {
                            out.msidStreams.clear();
                            return fail(error, "too many streams");
                        }
                        out.msidStreams.push_back(word);
                    }
                    break;
                }
                case Attribute::IceUfrag:
                    out.iceUfrag = trim(arg);
                    break;
                case Attribute::IcePwd:
                    out.icePwd = trim(arg);
                    break;
                case Attribute::Setup:
                    out.setup = trim(arg);
                    break;
                case Attribute::Fingerprint:
                    if (!parseFingerprint(arg, out.fingerprintAlgorithm, out.fingerprint, error)) return false;
                    break;
                default:
                    break;
            }
        } else if (type == 'm') {
            if (out.media.size() >= kMaxMediaSections) return fail(error, "too many media sections");
            size_t at = 0;
            std::string_view kindWord, portWord, protocolWord, word;
            if (!nextWord(value, at, kindWord) || !nextWord(value, at, portWord) || !nextWord(value, at, protocolWord))
                return fail(error, "malformed m-line");
            int port = 0;
            if (!readNumber(portWord, port) || port < 0 || port > 65535) return fail(error, "bad port in m-line");
            int types[kMaxPayloadTypesPerSection];
            size_t distinct = 0;
            size_t listed = 0;
            bool badType = false;
            while (nextWord(value, at, word)) {
                if (++listed > kMaxPayloadTypesPerSection) return fail(error, "too many payload types");
                int pt = 0;
                if (!readNumber(word, pt) || pt < 0 || pt > 127) badType = true;  // refused once the count is known good
                if (badType || std::find(types, types + distinct, pt) != types + distinct) continue;  // listed twice: kept once, at its first place
                types[distinct++] = pt;
            }
            if (badType) return fail(error, "bad payload type in m-line");
            MediaSection& section = out.media.emplace_back();
            section.kind = kindWord;
            section.port = port;
            section.protocol = protocolWord;
            section.payloadTypes.assign(types, types + distinct);
            section.codecs.resize(distinct);
            for (size_t i = 0; i < distinct; ++i) {
                Codec& c = section.codecs[i];
                c.payloadType = types[i];
                c.name = staticPayloadName(types[i], c.clockRate);
            }
            // Session-level transport attributes are the default of every section.
            section.iceUfrag = out.iceUfrag;
            section.icePwd = out.icePwd;
            section.fingerprintAlgorithm = out.fingerprintAlgorithm;
            section.fingerprint = out.fingerprint;
            section.setup = out.setup;
            ssrcLines = 0;
            attributes = 0;
            lastCodec = nullptr;
        } else if (type == 'o') {
            std::string_view parts[3];
            if (splitSpaces(value, parts, 3) >= 3) {
                readNumber(parts[1], out.sessionId);
                readNumber(parts[2], out.sessionVersion);
            }
        } else if (type == 'b') {
            if (m && startsWith(value, "AS:")) {
                int as = 0;
                if (!readNumber(tail(value, 3), as) || as < 0) return fail(error, "bad b=AS value");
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
             m.fingerprintAlgorithm.size() + m.fingerprint.size() + m.setup.size() + m.mid.size() + 16;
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
        if (m.bundleOnly) o << "a=bundle-only\r\n";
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

// The builders below point the model at `local`, the offer and literals, and end with own().
void addTrack(Description& d, MediaSection& m, const LocalTrackInfo& t, const std::string& cname, bool rtx) {
    std::string_view msid = d.keep(t.streamLabel + ' ' + t.trackId);
    auto info = [&](uint32_t ssrc) {
        SsrcInfo s;
        s.ssrc = ssrc;
        s.cname = cname;
        s.msid = msid;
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

MediaSection transportSection(const LocalParameters& local, std::string_view kind) {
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
    if (local.audio) addTrack(d, a, *local.audio, local.cname, false);

    MediaSection v = transportSection(local, "video");
    Codec vp8 = makeCodec(kVp8PayloadType, "VP8", 90000, 0);
    vp8.feedback = videoFeedback();
    v.payloadTypes.push_back(kVp8PayloadType);
    v.codecs.push_back(vp8);
    if (local.h264) {
        Codec h264 = makeCodec(kH264PayloadType, "H264", 90000, 0);
        h264.feedback = videoFeedback();
        mergeFmtp<false>(h264, kH264Fmtp);
        v.payloadTypes.push_back(kH264PayloadType);
        v.codecs.push_back(h264);
    }
    if (local.rtx) {
        Codec rtx = makeCodec(kVp8RtxPayloadType, "rtx", 90000, 0);
        rtx.fmtp = {{"apt", d.keep(std::to_string(kVp8PayloadType))}};
        v.payloadTypes.push_back(kVp8RtxPayloadType);
        v.codecs.push_back(rtx);
        if (local.h264) {
            Codec rtx2 = makeCodec(kH264RtxPayloadType, "rtx", 90000, 0);
            rtx2.fmtp = {{"apt", d.keep(std::to_string(kH264PayloadType))}};
            v.payloadTypes.push_back(kH264RtxPayloadType);
            v.codecs.push_back(rtx2);
        }
    }
    v.extmaps.push_back({kAbsSendTimeId, kAbsSendTimeUri});
    v.direction = directionFor(local.video.has_value(), local.receiveVideo);
    if (local.video) addTrack(d, v, *local.video, local.cname, local.rtx);

    d.media.push_back(std::move(a));
    d.media.push_back(std::move(v));
    d.own();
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
        // A section the offerer disabled (port 0) stays rejected; one offered bundle-only is live.
        bool live = om.port != 0 || (om.bundleOnly && inBundle(offer, om.mid));
        if (live && (audio || video)) {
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
                    std::vector<std::string_view> fb;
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
                    addTrack(d, m, *track, local.cname, video && local.rtx);
                    // Only streams whose tracks are sent are listed.
                    if (std::find(d.msidStreams.begin(), d.msidStreams.end(), track->streamLabel) == d.msidStreams.end())
                        d.msidStreams.push_back(track->streamLabel);
                }
                accepted = true;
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
    // The accepted sections of the offer's group, in the group's order: its first (the section
    // whose transport the bundle uses) stays first.
    for (const auto& mid : offer.bundleMids) {
        for (const auto& m : d.media) {
            if (m.mid == mid && m.port != 0) {
                d.bundleMids.push_back(m.mid);
                break;
            }
        }
    }
    d.own();
    return d;
}

}  // namespace quorvel::engine::sdp
