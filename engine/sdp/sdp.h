#pragma once
// Session descriptions of the engine: a model of what one description says, a generator that
// writes it in the single-stream shape peers of this system expect (CRLF lines, one audio and one
// video section bundled under the mids "audio" and "video"), and a tolerant parser for what those
// peers and our own rewriting produce.
//
// The parser is fed remote input: every size it reads is bounded (bytes, line length, sections,
// payload types, SSRC lines, candidates), and a description over a bound is refused with an error
// text, never cut silently.

#include <cstddef>
#include <cstdint>
#include <forward_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::engine::sdp {

// Bounds of remote input.
inline constexpr size_t kMaxDescriptionBytes = 64 * 1024;
inline constexpr size_t kMaxLineBytes = 4096;
inline constexpr size_t kMaxMediaSections = 8;
inline constexpr size_t kMaxPayloadTypesPerSection = 64;
inline constexpr size_t kMaxSsrcLinesPerSection = 64;
inline constexpr size_t kMaxCandidatesPerDescription = 64;
inline constexpr size_t kMaxFmtpParametersPerCodec = 32;
inline constexpr size_t kMaxAttributesPerSection = 1024;

inline constexpr const char* kAbsSendTimeUri = "http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time";
inline constexpr int kAbsSendTimeId = 3;
// The RTP header extension that names a packet's media section (RFC 8843).
inline constexpr const char* kMidExtensionUri = "urn:ietf:params:rtp-hdrext:sdes:mid";

inline constexpr int kOpusPayloadType = 111;
inline constexpr int kVp8PayloadType = 100;
inline constexpr int kH264PayloadType = 107;
inline constexpr int kCnPayloadType = 13;
inline constexpr int kVp8RtxPayloadType = 96;
inline constexpr int kH264RtxPayloadType = 97;
inline constexpr const char* kH264Fmtp = "profile-level-id=42e01f;packetization-mode=1";

// Texts of the model are slices (std::string_view) of storage the Description owns: a parsed
// description keeps one copy of its text and every field points into it, so parsing allocates for
// the lists of the model only, not for each field. A built description owns the texts it was built
// from the same way.
//
// Copying a Description copies every text it refers to into the copy's own storage: a copy never
// points into another model's buffer and outlives the original. Moving keeps the storage, so the
// slices stay valid. A MediaSection, Codec or DescriptionFields copied out of a Description still
// points into that description's storage and lives no longer than it; readers that keep a text
// beyond the model copy it into a std::string.
//
// A text set on a model from outside comes from keep() (or is a literal), so that it lives as long
// as the model: `d.media[0].candidates.push_back(d.keep(line))`. A std::string_view field takes a
// temporary std::string without complaint and then dangles: never assign one directly.

struct FmtpParameter {
    std::string_view key;
    std::string_view value;  // empty for a bare key
};

struct Codec {
    int payloadType = -1;
    std::string_view name;  // "opus", "VP8", "H264", "CN", "rtx"; empty when no rtpmap line names it
    int clockRate = 0;
    int channels = 0;  // 0 when the rtpmap line gives none
    std::vector<FmtpParameter> fmtp;
    std::vector<std::string_view> feedback;  // "nack", "nack pli", "ccm fir", "goog-remb"

    // The value of an fmtp parameter, or nullopt.
    std::optional<std::string_view> parameter(std::string_view key) const;
    // "key=value;key2=value2" in the stored order.
    std::string fmtpLine() const;
};

struct SsrcInfo {
    uint32_t ssrc = 0;
    std::string_view cname;
    std::string_view msid;  // "stream track"
    std::string_view mslabel;
    std::string_view label;

    // The stream and the track the source belongs to: the "mslabel" and "label" lines when both
    // are given (as this engine has always read them), else the "msid" line (all that current
    // browsers write); empty when none says. Views into the same text as the fields.
    std::string_view streamId() const { return useLabels() ? mslabel : msidPart(true); }
    std::string_view trackId() const { return useLabels() ? label : msidPart(false); }

private:
    bool useLabels() const { return !mslabel.empty() && !label.empty(); }
    std::string_view msidPart(bool stream) const {
        size_t space = msid.find(' ');
        if (space == std::string_view::npos || space == 0 || space + 1 >= msid.size()) return {};
        return stream ? msid.substr(0, space) : msid.substr(space + 1);
    }
};

struct SsrcGroup {
    std::string_view semantics;  // "FID"
    std::vector<uint32_t> ssrcs;
};

struct Extmap {
    int id = 0;
    std::string_view uri;
};

enum class Direction : int32_t { SendRecv = 0, SendOnly = 1, RecvOnly = 2, Inactive = 3 };
const char* directionName(Direction direction);

struct MediaSection {
    std::string_view kind;  // "audio" or "video"
    int port = 9;
    std::string_view protocol = "UDP/TLS/RTP/SAVPF";
    std::vector<int> payloadTypes;  // the m-line's order; a type listed twice is kept once
    std::string_view mid;
    Direction direction = Direction::SendRecv;
    bool rtcpMux = false;
    // a=bundle-only: offered with port 0, to be carried on the BUNDLE group's transport only.
    bool bundleOnly = false;
    int bandwidthAs = -1;  // b=AS in kbit/s, -1 when absent
    std::string_view iceUfrag;
    std::string_view icePwd;
    std::string_view fingerprintAlgorithm;  // "sha-256"
    std::string_view fingerprint;           // "AB:CD:..."
    std::string_view setup;                 // "actpass", "active", "passive"
    std::vector<Extmap> extmaps;
    std::vector<Codec> codecs;  // one per payload type of the m-line, in its order
    std::vector<SsrcInfo> ssrcs;
    std::vector<SsrcGroup> ssrcGroups;
    std::vector<std::string_view> candidates;  // "candidate:..." without "a="

    const Codec* codec(int payloadType) const;
    Codec* codec(int payloadType);
    // The codec the sender uses: the first payload type of the m-line (null when none).
    const Codec* sendCodec() const;
};

// What a description says; Description adds the storage its texts live in.
struct DescriptionFields {
    uint64_t sessionId = 0;
    uint64_t sessionVersion = 2;
    std::vector<std::string_view> bundleMids;
    std::string_view msidSemantic = "WMS";
    std::vector<std::string_view> msidStreams;  // after "WMS"
    // Session-level transport attributes; sections without their own inherit these.
    std::string_view iceUfrag;
    std::string_view icePwd;
    std::string_view fingerprintAlgorithm;
    std::string_view fingerprint;
    std::string_view setup;
    std::vector<MediaSection> media;

    const MediaSection* section(std::string_view kind) const;
    MediaSection* section(std::string_view kind);
};

class Description : public DescriptionFields {
public:
    Description() = default;
    Description(const Description& other);
    Description(Description&& other) noexcept = default;
    Description& operator=(const Description& other);
    Description& operator=(Description&& other) noexcept = default;
    ~Description() = default;

    // A copy of `text` in this model's storage, valid as long as the model (and its moves).
    std::string_view keep(std::string_view text);
    // Copies every text the model refers to into one buffer of its own and drops what it held
    // before; afterwards nothing of the model points outside it.
    void own();

private:
    friend bool parse(std::string_view text, Description& out, std::string* error);

    std::unique_ptr<char[]> buffer_;         // the parsed text, or the texts own() gathered
    std::forward_list<std::string> kept_;    // texts keep() added since (nodes never move)
};

// Whether the description lists `mid` in its BUNDLE group.
bool inBundle(const DescriptionFields& description, std::string_view mid);

// A section offered bundle-only (port 0 with a=bundle-only, its mid in the BUNDLE group) is not
// rejected: it is carried on the bundle's transport. Gives each such section the placeholder
// port 9, so that every reader of the model sees it as the live section it is, and the bundle's
// transport attributes where it names none of its own.
void acceptBundleOnlySections(Description& description);

// Parses `text`. On failure returns false with a one-line reason in `error`.
bool parse(std::string_view text, Description& out, std::string* error = nullptr);

// Writes the description with CRLF line ends.
std::string generate(const Description& description);

// What a local description is built from.
struct LocalTrackInfo {
    std::string streamLabel;  // "ARDAMS"
    std::string trackId;
    uint32_t ssrc = 0;
    uint32_t rtxSsrc = 0;  // video only; 0 without rtx
};

struct LocalParameters {
    uint64_t sessionId = 0;
    uint64_t sessionVersion = 2;
    std::string iceUfrag;
    std::string icePwd;
    std::string fingerprint;  // sha-256, "AB:CD:..."
    std::string setup;        // "actpass" in offers, "active" in answers
    std::string cname;
    std::optional<LocalTrackInfo> audio;
    std::optional<LocalTrackInfo> video;
    bool h264 = false;  // offered only while the plug-in is registered
    bool rtx = true;
    bool receiveAudio = true;
    bool receiveVideo = true;
};

// The offer of this engine.
Description buildOffer(const LocalParameters& local);
// The answer (or provisional answer) to `offer`: the offered codecs this engine supports, in the
// offer's order and with its payload types; a section without a local track says recvonly.
// Returns nullopt with a reason when the offer carries nothing this engine can take.
std::optional<Description> buildAnswer(const Description& offer, const LocalParameters& local, std::string* error);

}  // namespace quorvel::engine::sdp
