// The remote SDP rewriting over hostile texts: CRLF line ends, no empty line, no CR inside a
// line, and growth bounded by the added bandwidth and start-bitrate lines.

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
    for (size_t i = 0; i + 1 < out.size(); ++i) {
        if (out[i] == '\r') require(out[i + 1] == '\n', "CR only before LF");
    }
    size_t lines = 1;
    for (char c : sdp) lines += c == '\n';
    require(out.size() <= sdp.size() + lines * 48, "bounded growth");
    // A second pass changes nothing more than the first would add again.
    std::string again = SdpRewriter::filterRemoteSdp(out, s, dtx);
    require(again.size() <= out.size() + lines * 48, "second pass bounded");
    return 0;
}
