// The WAV reader with hostile files: a file is either refused with a reason, or its format is one
// the reader plays and every sample it promises can be read from the bytes present.

#include <cstdint>
#include <string>
#include <vector>

#include "engine/audio/wavconstants.h"
#include "engine/audio/wavfile.h"
#include "fuzz/fuzz_support.h"

using quorvel::fuzz::require;
namespace wav = quorvel::engine::wav;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string error;
    auto reader = quorvel::engine::WavReader::fromBytes(data, size, &error);
    if (!reader) {
        require(!error.empty(), "refused without a reason");
        return 0;
    }
    const auto& f = reader->format();
    require(f.bitsPerSample == 16, "bits");
    require(f.channels >= 1 && f.channels <= wav::kMaxChannels, "channels");
    require(f.sampleRate >= wav::kMinSampleRate && f.sampleRate <= wav::kMaxSampleRate, "rate");
    require(f.blockAlign == f.channels * 2, "block align");
    require(reader->frameCount() * f.blockAlign <= size, "more samples than bytes");
    std::vector<int16_t> out(256 * f.channels);
    uint64_t total = 0;
    for (;;) {
        size_t n = reader->read(out.data(), 256);
        if (n == 0) break;
        total += n;
    }
    require(!reader->failed(), "read failed");
    require(total == reader->frameCount(), "frames read");
    return 0;
}
