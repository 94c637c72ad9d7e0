// The remote description and candidate reader over hostile JSON: a type comes back in lower
// case, a candidate carries a media index in range, and the local records read back.

#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "media/rtc/rtcconfig.h"

using quorvel::fuzz::require;
using namespace quorvel::media;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    auto record = readRemoteRecordJson(text);
    if (!record) return 0;
    require(!record->type.empty(), "a type");
    for (char c : record->type) require(!(c >= 'A' && c <= 'Z'), "lower case");
    if (record->candidate) {
        require(record->kind == RemoteRecord::Kind::Candidate, "candidate kind");
        require(record->candidate->sdpMLineIndex >= 0 && record->candidate->sdpMLineIndex <= kRtcMaxMLineIndex,
                "index in range");
        auto again = readRemoteRecordJson(jsonFromCandidate(*record->candidate));
        require(again && again->candidate && again->candidate->sdp == record->candidate->sdp, "candidate round trip");
    }
    if (record->sdp) {
        auto again = readRemoteRecordJson(jsonFromSdp({record->type, *record->sdp}));
        require(again && again->sdp == record->sdp, "description round trip");
    }
    return 0;
}
