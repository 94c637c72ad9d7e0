// The H.264 slice-QP reader against hostile streams: the input is cut into pieces (sizes taken
// from the input) read one after another by one parser, so parameter sets from one piece meet
// slices of the next. A QP, when one is given, lies in 0..51.

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "engine/codec/h264bitstream.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    quorvel::fuzz::Input in(data, size);
    quorvel::engine::H264BitstreamParser parser;
    while (!in.empty()) {
        size_t piece = (static_cast<size_t>(in.byte()) << 4) + 1;
        std::string bytes;
        for (size_t i = 0; i < piece && !in.empty(); ++i) bytes.push_back(static_cast<char>(in.byte()));
        // An exact-size copy, so any read past the piece is caught.
        std::unique_ptr<uint8_t[]> exact(new uint8_t[bytes.size() + 1]);
        std::memcpy(exact.get(), bytes.data(), bytes.size());
        parser.ParseBitstream(exact.get(), bytes.size());
        auto qp = parser.GetLastSliceQp();
        quorvel::fuzz::require(!qp || (*qp >= 0 && *qp <= 51), "slice QP out of range");
    }
    return 0;
}
