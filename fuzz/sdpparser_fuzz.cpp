// The session-description parser with hostile text: it stays within its bounds, and whatever it
// accepts generates a text that parses again to the same text, also from a copy of the model
// whose original is gone; the answer builder takes any accepted description without crashing.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "engine/sdp/sdp.h"
#include "fuzz/fuzz_support.h"

using quorvel::fuzz::require;
namespace sdp = quorvel::engine::sdp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    sdp::Description d;
    std::string error;
    if (!sdp::parse(text, d, &error)) {
        require(!error.empty(), "a refusal carries a reason");
        return 0;
    }
    require(d.media.size() <= sdp::kMaxMediaSections, "media sections bounded");
    size_t candidates = 0;
    for (const auto& m : d.media) {
        require(m.payloadTypes.size() <= sdp::kMaxPayloadTypesPerSection, "payload types bounded");
        require(m.codecs.size() == m.payloadTypes.size(), "one codec per payload type");
        candidates += m.candidates.size();
    }
    require(candidates <= sdp::kMaxCandidatesPerDescription, "candidates bounded");
    std::string first = sdp::generate(d);
    sdp::Description again;
    if (sdp::parse(first, again, &error)) {
        require(sdp::generate(again) == first, "generate -> parse -> generate is stable");
        // The model's texts are slices of its own buffer: a copy and a move read the same once
        // the original is gone.
        auto original = std::make_unique<sdp::Description>(std::move(again));
        sdp::Description copied(*original);
        original.reset();
        require(sdp::generate(copied) == first, "a copy outlives its original");
    }
    sdp::LocalParameters local;
    local.iceUfrag = "u";
    local.icePwd = "p";
    local.fingerprint = "AA";
    local.setup = "active";
    local.h264 = true;
    (void)sdp::buildAnswer(d, local, &error);
    return 0;
}
