#pragma once
// Text rewriting of session descriptions, line by line, never parsed into a model.
//
// Local descriptions are rewritten before they are set on the engine (codec preference, DTX for
// the audio codec); `SDPSsrcChanger` keeps the SSRC and CNAME values the provisional answer
// announced and adds SSRC lines to sections without any. Remote descriptions are rewritten before
// they are set (bandwidth lines, video start bitrate, comfort-noise lines).
//
// All matching is hand-written: codec names are compared literally, ignoring case, so a name from
// a server is never turned into a pattern.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::media {

// A text from a peer made fit for one log line: control characters shown as "\xNN", cut after
// `limit` bytes (marked "…").
std::string logSafe(std::string_view text, size_t limit = 512);

// The values of a connection the rewriting reads.
struct SdpRewriteSettings {
    std::string videoCodec;  // empty: no preference
    std::string audioCodec;  // empty: no preference
    bool enableDTX = false;
    int64_t maxVideoKbps = 0;
    int64_t startVideoKbps = 0;
    int64_t maxAudioKbps = 0;
    std::string name;             // the connection's name, for log lines
    const void* owner = nullptr;  // the connection, for log lines
};

class SdpRewriter {
public:
    // The payload type when `line` is an rtpmap line of `codec` ("a=rtpmap:<pt> <codec>/<n>[/<n>…]",
    // an optional trailing CR, any case), else -1.
    static int64_t matchCodecRtpmap(std::string_view line, std::string_view codec);

    // The media line with `payloadType` moved to the front of its format list (a later occurrence
    // is dropped). A line of three fields or fewer is returned unchanged.
    static std::string adjustSdpMLine(std::string_view line, std::string_view payloadType);

    // Codec preference, then the DTX lines; every line ends with CRLF. `remoteDtx` is read only.
    static std::string filterLocalSdp(std::string_view sdp, const SdpRewriteSettings& settings, bool remoteDtx);
    // The DTX step on lines (empty lines dropped).
    static std::vector<std::string> filterLocalSdpLines(const std::vector<std::string>& lines,
                                                        const SdpRewriteSettings& settings, bool remoteDtx);

    // Bandwidth, start bitrate and comfort-noise rules; CRLF line ends. `remoteDtx` is set when the
    // text announces DTX (the comfort-noise rule of this pass uses the value it had on entry).
    static std::string filterRemoteSdp(std::string_view sdp, const SdpRewriteSettings& settings, bool& remoteDtx);
};

class SDPSsrcChanger {
public:
    SDPSsrcChanger(std::string label, std::string audioId, std::string videoId);

    // Adds SSRC lines (one audio SSRC, two video SSRCs in an FID group) to media sections without
    // any, under a fresh start SSRC and CNAME, remembered for `changeSSRC`.
    std::string processPranswer(std::string_view sdp);
    // Rewrites the SSRCs and CNAME of the audio and video sections to those `processPranswer`
    // announced last (sections of a kind never announced stay as they are).
    std::string changeSSRC(std::string_view sdp) const;
    // One section: CNAME replaced; SSRCs of the FID group mapped to ssrc, ssrc+1, … as whole
    // decimal tokens of the a=ssrc:, a=ssrc-group: and msid lines; without an FID group every
    // "a=ssrc:<digits>" gets `ssrc`.
    static std::string changeMediaSSRC(std::string_view section, int64_t ssrc, std::string_view cname);
    // Splits at "\r\nm="; joining the parts gives the input back.
    static std::vector<std::string> splitSDP2Medias(std::string_view sdp);
    // A multiple of 20 in [100000000, 200000000).
    int64_t getNextStartSSRC();

    const std::string& lastCname() const { return lastCname_; }
    int64_t lastAudioSsrc() const { return lastAudioSsrc_; }
    int64_t lastVideoSsrc() const { return lastVideoSsrc_; }

    // Replaces the random source (tests).
    void setRandomSource(std::function<uint32_t()> source) { random_ = std::move(source); }

private:
    std::string label_;
    std::string audioId_;
    std::string videoId_;
    std::string lastCname_;
    int64_t lastAudioSsrc_ = 0;
    int64_t lastVideoSsrc_ = 0;
    std::function<uint32_t()> random_;
};

}  // namespace quorvel::media
