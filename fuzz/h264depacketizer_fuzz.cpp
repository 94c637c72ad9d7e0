// The H.264 depacketizer with hostile payloads: its output is bounded by the payload (a start
// code and at most one header byte more per unit), and a single-NAL or STAP-A payload it accepts
// packetizes back to payloads that read to the same Annex B bytes.

#include <cstdint>
#include <vector>

#include "engine/video/h264packetizer.h"
#include "fuzz/fuzz_support.h"

using namespace quorvel::engine;
using quorvel::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto d = depacketizeH264(data, size);
    if (!d) return 0;
    require(d->nalUnits <= kH264MaxStapNals, "unit cap");
    require(d->annexB.size() <= size + 4 * d->nalUnits + 1, "output bound");
    if (!d->beginsNal || !d->fuEnd) return 0;
    // Split the Annex B output back into units and packetize them again with a small limit.
    std::vector<uint8_t> buffer = d->annexB;
    FragmentationHeader frag;
    size_t pos = 0;
    for (size_t u = 0; u < d->nalUnits; ++u) {
        require(buffer.size() - pos >= 5 && buffer[pos] == 0 && buffer[pos + 1] == 0 && buffer[pos + 2] == 0 &&
                    buffer[pos + 3] == 1,
                "start code");
        size_t start = pos + 4;
        // The next start code of this output (unit bodies may hold 00 00 00 01 too: use the
        // recorded order by searching from the end of the previous unit).
        size_t end = buffer.size();
        if (u + 1 < d->nalUnits) {
            end = start + 1;
            while (end + 4 <= buffer.size() &&
                   !(buffer[end] == 0 && buffer[end + 1] == 0 && buffer[end + 2] == 0 && buffer[end + 3] == 1))
                ++end;
            if (end + 4 > buffer.size()) return 0;  // ambiguous split: nothing to compare
        }
        frag.offsets.push_back(start);
        frag.lengths.push_back(end - start);
        pos = end;
    }
    auto payloads = packetizeH264(buffer.data(), buffer.size(), frag, 100);
    if (payloads.empty()) {
        // Only a split inside a unit's body can give a unit the packetizer refuses.
        bool badType = false;
        for (size_t u = 0; u < frag.size(); ++u) {
            uint8_t t = buffer[frag.offsets[u]] & 0x1f;
            badType = badType || t == 0 || t > 23;
        }
        require(badType, "packetizes again");
        return 0;
    }
    std::vector<uint8_t> back;
    for (const auto& p : payloads) {
        require(p.size() <= 100, "payload limit");
        auto again = depacketizeH264(p.data(), p.size());
        require(again.has_value(), "rereads");
        back.insert(back.end(), again->annexB.begin(), again->annexB.end());
    }
    require(back == buffer, "same bytes");
    return 0;
}
