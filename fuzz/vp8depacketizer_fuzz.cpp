// The VP8 depacketizer with hostile payloads: what it accepts has its data inside the payload,
// and packetizing that data again reads back to the same bytes.

#include <cstdint>

#include "engine/video/vp8packetizer.h"
#include "fuzz/fuzz_support.h"

using namespace quorvel::engine;
using quorvel::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto d = depacketizeVp8(data, size);
    if (!d) return 0;
    require(d->dataOffset >= 1 && d->dataOffset < size && d->dataOffset + d->dataBytes == size, "data inside");
    require(!d->keyFrame || d->beginningOfFrame, "key only at the beginning");
    auto payloads = packetizeVp8(data + d->dataOffset, d->dataBytes, d->descriptor.pictureId & 0x7fff, false, 64);
    size_t total = 0;
    for (const auto& p : payloads) {
        require(p.size() <= 64, "payload limit");
        auto again = depacketizeVp8(p.data(), p.size());
        require(again.has_value(), "rereads");
        for (size_t i = again->dataOffset; i < p.size(); ++i)
            require(p[i] == data[d->dataOffset + total + i - again->dataOffset], "same bytes");
        total += again->dataBytes;
    }
    require(total == d->dataBytes, "all bytes");
    return 0;
}
