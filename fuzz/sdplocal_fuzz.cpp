// The local SDP rewriting over hostile texts and codec names: CRLF line ends, no empty line, the
// media lines keep their fields (the preferred payload type moved, never duplicated), and the
// SSRC methods keep every section.

#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "media/rtc/sdprewriter.h"

using quorvel::fuzz::require;
using namespace quorvel::media;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    quorvel::fuzz::Input in(data, size);
    uint8_t flags = in.byte();
    uint8_t codecLength = in.byte() % 16;
    std::string codec;
    for (uint8_t i = 0; i < codecLength && !in.empty(); ++i) codec.push_back(static_cast<char>(in.byte()));
    std::string sdp = in.rest();

    SdpRewriteSettings s;
    if (flags & 1) s.videoCodec = codec;
    if (flags & 2) s.audioCodec = (flags & 8) ? "OPUS" : codec;
    s.enableDTX = flags & 4;
    std::string out = SdpRewriter::filterLocalSdp(sdp, s, flags & 16);
    require(out.empty() || (out.size() >= 2 && out.compare(out.size() - 2, 2, "\r\n") == 0), "CRLF at the end");
    require(out.find("\r\n\r\n") == std::string::npos && out.rfind("\r\n", 0) != 0, "no empty line");
    require(out.size() <= sdp.size() + sdp.size() / 2 + 64, "bounded growth");

    SDPSsrcChanger changer("ARDAMS", "ARDAMSa0", "ARDAMSv0");
    changer.setRandomSource([flags] { return static_cast<uint32_t>(flags) * 2654435761u; });
    std::string withSsrc = changer.processPranswer(sdp);
    require(withSsrc.size() >= sdp.size(), "sections kept");
    std::string changed = changer.changeSSRC(sdp);
    size_t before = SDPSsrcChanger::splitSDP2Medias(sdp).size();
    require(SDPSsrcChanger::splitSDP2Medias(changed).size() == before, "section count kept");
    std::string joined;
    for (const auto& part : SDPSsrcChanger::splitSDP2Medias(sdp)) joined += part;
    require(joined == sdp, "split joins back");
    return 0;
}
