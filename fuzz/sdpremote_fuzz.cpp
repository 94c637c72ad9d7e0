// The remote SDP rewriting over hostile texts: CRLF line ends (every LF follows a CR; a CR inside
// a line is the sender's and stays), no empty line, and growth bounded by the added bandwidth and
// start-bitrate lines.

#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "media/rtc/sdprewriter.h"

using quorvel::fuzz::require;
using namespace quorvel::media;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    quorvel::fuzz::Input in(data, size);
    uint8_t flags = in.byte();
    SdpRewriteSettings s;
    s.maxVideoKbps = (flags & 1) ? 850 : 0;
    s.startVideoKbps = (flags & 2) ? 600 : 0;
    s.maxAudioKbps = (flags & 4) ? 32 : 0;
    s.enableDTX = flags & 8;
    bool dtx = flags & 16;
    std::string sdp = in.rest();
    std::string out = SdpRewriter::filterRemoteSdp(sdp, s, dtx);
    require(out.empty() || out.compare(out.size() - 2, 2, "\r\n") == 0, "CRLF at the end");
    require(out.find("\r\n\r\n") == std::string::npos && out.rfind("\r\n", 0) != 0, "no empty line");
    for (size_t i = 0; i < out.size(); ++i) {
        if (out[i] == '\n') require(i > 0 && out[i - 1] == '\r', "every LF after a CR");
    }
    size_t lines = 1;
    for (char c : sdp) lines += c == '\n';
    // The start-bitrate line repeats its rtpmap line's payload field: at most one copy per line.
    require(out.size() <= 2 * sdp.size() + lines * 48, "bounded growth");
    return 0;
}
