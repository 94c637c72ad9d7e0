/*
 * Builds pictures whose content follows from an index alone, and gathers what encoders and
 * decoders hand to their callbacks so that a test can examine it afterwards. A picture goes from
 * makeSyntheticFrame into an encoder, lands as an EncodedRecord in EncodedCollector, returns
 * through toEncodedImage to a decoder and ends as a copy in DecodedCollector. There readCounter
 * tells which frame it was and psnr how close it came. The collectors' mutexes cover the appends
 * only; code that reads the public vectors while callbacks may still run has to take the lock
 * itself.
 */
#pragma once
// Helpers of the codec suites: synthetic frames carrying their index, PSNR, frame collectors,
// temporary folders, running an external tool.

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/base/videoframe.h"
#include "engine/codec/videocodec.h"

namespace quorvel::engine::test {

// The counter: 12 bits in 12 blocks along the top of the frame, each block 1/16 of the width.
constexpr int kCounterBits = 12;

// Depends on the coordinates alone, so a given index yields the same picture in every run. The
// products are meant to wrap, which unsigned arithmetic defines.
inline uint32_t textureHash(uint32_t x, uint32_t y) {
    uint32_t h = x * 374761393u + y * 668265263u;
    h = (h ^ (h >> 13)) * 1274126177u;
    return h ^ (h >> 16);
}

// Frame `index`: a blocky texture moving 2 pixels right and 1 down per frame over a gradient, a
// band of fresh noise at the bottom (so that rate limits matter), and the index in black and
// white blocks along the top.
inline std::shared_ptr<I420Buffer> makeSyntheticFrame(int width, int height, int index) {
    auto b = I420Buffer::create(width, height);
    // Rounded down, while readCounter divides exactly: widths that are multiples of 16 keep the
    // two in step (640 gives 40). Below a width of 16 this is 0, and the y < block test then keeps
    // x / block from running.
    int block = width / 16;
    int noiseTop = height - height / 8;
    for (int y = 0; y < height; ++y) {
        uint8_t* row = b->dataY() + static_cast<size_t>(y) * static_cast<size_t>(b->strideY());
        for (int x = 0; x < width; ++x) {
            int v;
            if (y < block && x < block * kCounterBits) {
                // Bit 0 is the leftmost block: index 3 turns the first two white. Only the low 12
                // bits are drawn, so index 4096 reads as 0.
                v = ((index >> (x / block)) & 1) ? 235 : 16;
            } else if (y >= noiseTop) {
                // Values from 112 to 144. The index shifts the hashed row by thousands, so the
                // band has nothing in common with the previous frame for motion search to find.
                v = 128 + static_cast<int>(textureHash(static_cast<uint32_t>(x), static_cast<uint32_t>(y + index * 7919)) %
                                           33) - 16;
            } else {
                // The offset keeps the difference from going negative before the cast (up to index
                // 50000 at x = 0). A cell is 8 pixels wide: x = 8 in frame 4 hashes the same tx as
                // x = 0 in frame 0.
                uint32_t tx = static_cast<uint32_t>(x - 2 * index + 100000) / 8;
                uint32_t ty = static_cast<uint32_t>(y - index + 100000) / 8;
                // At most 48 + 63 + 95 = 206, so the cast to a byte loses nothing.
                v = 48 + (x * 64 / width) + static_cast<int>(textureHash(tx, ty) % 96);
            }
            row[x] = static_cast<uint8_t>(v);
        }
    }
    for (int y = 0; y < b->chromaHeight(); ++y) {
        uint8_t* u = b->dataU() + static_cast<size_t>(y) * static_cast<size_t>(b->strideU());
        uint8_t* v = b->dataV() + static_cast<size_t>(y) * static_cast<size_t>(b->strideV());
        for (int x = 0; x < b->chromaWidth(); ++x) {
            // Runs from 96 to 159 and wraps, drifting sideways with the index; the V plane below
            // stays the same in each frame.
            u[x] = static_cast<uint8_t>(96 + ((x + index) * 64 / b->chromaWidth()) % 64);
            v[x] = static_cast<uint8_t>(160 - (y * 64 / b->chromaHeight()));
        }
    }
    return b;
}

// Reads the counter back from a (possibly scaled) decoded picture.
inline int readCounter(const I420Buffer& b) {
    // Kept fractional for scaled pictures: at a width of 360 a block is 22.5 pixels and the centre
    // of bit 11 falls at x = 258.
    double block = b.width() / 16.0;
    int value = 0;
    for (int bit = 0; bit < kCounterBits; ++bit) {
        int cx = static_cast<int>((bit + 0.5) * block);
        int cy = static_cast<int>(0.5 * block);
        int sum = 0, n = 0;
        // A 3x3 mean at the block's centre rides out coding noise and blurred edges. The width
        // must be at least 32, or cy - 1 would lie above the picture.
        for (int dy = -1; dy <= 1; ++dy) {
            for (int dx = -1; dx <= 1; ++dx) {
                sum += b.dataY()[static_cast<size_t>(cy + dy) * static_cast<size_t>(b.strideY()) +
                                 static_cast<size_t>(cx + dx)];
                ++n;
            }
        }
        if (sum / n > 128) value |= 1 << bit;
    }
    return value;
}

// PSNR over the three planes of two pictures of one size (99 for identical pictures).
inline double psnr(const I420Buffer& a, const I420Buffer& b) {
    double sse = 0;
    size_t count = 0;
    // Both pictures are walked with the size of `a`, so `b` must not be smaller; their strides may
    // differ.
    auto plane = [&](const uint8_t* pa, int sa, const uint8_t* pb, int sb, int w, int h) {
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                double d = static_cast<double>(pa[static_cast<size_t>(y) * static_cast<size_t>(sa) + static_cast<size_t>(x)]) -
                           pb[static_cast<size_t>(y) * static_cast<size_t>(sb) + static_cast<size_t>(x)];
                sse += d * d;
            }
        }
        count += static_cast<size_t>(w) * static_cast<size_t>(h);
    };
    plane(a.dataY(), a.strideY(), b.dataY(), b.strideY(), a.width(), a.height());
    plane(a.dataU(), a.strideU(), b.dataU(), b.strideU(), a.chromaWidth(), a.chromaHeight());
    plane(a.dataV(), a.strideV(), b.dataV(), b.strideV(), a.chromaWidth(), a.chromaHeight());
    if (sse == 0) return 99.0;
    // One mean over the samples of all planes, so luma weighs more than chroma. An error of 1 in
    // every sample gives about 48.1 dB.
    double mse = sse / static_cast<double>(count);
    return 10.0 * std::log10(255.0 * 255.0 / mse);
}

struct EncodedRecord {
    std::vector<uint8_t> bytes;
    VideoFrameType type;
    int width;
    int height;
    uint32_t rtpTimestamp;
    int qualityDownscales;
    FragmentationHeader fragmentation;
};

class EncodedCollector : public EncodedImageCallback {
public:
    int32_t OnEncodedImage(const EncodedImage& image, const CodecSpecificInfo*,
                           const FragmentationHeader* fragmentation) override {
        std::lock_guard<std::mutex> lock(mutex_);
        // The bytes are copied, so the record does not depend on the encoder's buffer after the
        // callback returns. Without a fragmentation header a default one is stored.
        EncodedRecord r{std::vector<uint8_t>(image.buffer, image.buffer + image.length),
                        image.frameType,
                        image.encodedWidth,
                        image.encodedHeight,
                        image.rtpTimestamp,
                        image.qualityDownscales,
                        fragmentation ? *fragmentation : FragmentationHeader{}};
        records.push_back(std::move(r));
        return 0;
    }
    std::vector<EncodedRecord> records;
    std::mutex mutex_;
};

class DecodedCollector : public DecodedImageCallback {
public:
    // Keeps a copy: the decoder's pool buffer goes back to the pool.
    int32_t Decoded(const CodecVideoFrame& frame) override {
        std::lock_guard<std::mutex> lock(mutex_);
        CodecVideoFrame copy = frame;
        auto b = I420Buffer::create(frame.width(), frame.height());
        const I420Buffer& src = *frame.buffer;
        // Row by row, since the new buffer's stride may differ from the source's.
        for (int y = 0; y < src.height(); ++y)
            std::memcpy(b->dataY() + static_cast<size_t>(y) * b->strideY(), src.dataY() + static_cast<size_t>(y) * src.strideY(), src.width());
        for (int y = 0; y < src.chromaHeight(); ++y) {
            std::memcpy(b->dataU() + static_cast<size_t>(y) * b->strideU(), src.dataU() + static_cast<size_t>(y) * src.strideU(), src.chromaWidth());
            std::memcpy(b->dataV() + static_cast<size_t>(y) * b->strideV(), src.dataV() + static_cast<size_t>(y) * src.strideV(), src.chromaWidth());
        }
        // Replaces the reference that copying the frame took over, which would otherwise keep the
        // pool's buffer in use.
        copy.buffer = b;
        frames.push_back(copy);
        return 0;
    }
    std::vector<CodecVideoFrame> frames;
    std::mutex mutex_;
};

// The image points into `r.bytes` without copying, so the record must outlive it and stay
// unchanged. The fragmentation and the downscale count are not carried over.
inline EncodedImage toEncodedImage(EncodedRecord& r) {
    EncodedImage image;
    image.buffer = r.bytes.data();
    image.length = r.bytes.size();
    image.size = r.bytes.size();
    image.frameType = r.type;
    image.encodedWidth = r.width;
    image.encodedHeight = r.height;
    image.rtpTimestamp = r.rtpTimestamp;
    return image;
}

// A fresh folder under the system's temporary folder, removed at the end of the scope.
class TempDir {
public:
    TempDir() {
        std::string templ = (std::filesystem::temp_directory_path() / "codec_test_XXXXXX").string();
        // mkdtemp writes the chosen name over the X's, so it needs a writable, terminated copy.
        std::vector<char> buf(templ.begin(), templ.end());
        buf.push_back('\0');
        char* made = mkdtemp(buf.data());
        path_ = made ? made : "";
    }
    ~TempDir() {
        // The error_code form keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// The name goes into the shell text unquoted, so pass a plain command name.
inline bool toolPresent(const std::string& tool) {
    std::string cmd = "command -v " + tool + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

// Runs a shell command; answers its standard output and sets `status` to its exit code.
inline std::string runCommand(const std::string& command, int* status = nullptr) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) {
        if (status) *status = -1;
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    // Reached only after the output has been read to its end, so the command is not cut off by a
    // closed pipe. A command killed by a signal gives -1, as a failed popen does.
    int rc = pclose(p);
    if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

// Writes rows without their stride padding, Y then U then V, so repeated calls make a raw planar
// video file: 115200 bytes for each 320x240 frame.
inline void appendI420(FILE* f, const I420Buffer& b) {
    for (int y = 0; y < b.height(); ++y) fwrite(b.dataY() + static_cast<size_t>(y) * b.strideY(), 1, b.width(), f);
    for (int y = 0; y < b.chromaHeight(); ++y) fwrite(b.dataU() + static_cast<size_t>(y) * b.strideU(), 1, b.chromaWidth(), f);
    for (int y = 0; y < b.chromaHeight(); ++y) fwrite(b.dataV() + static_cast<size_t>(y) * b.strideV(), 1, b.chromaWidth(), f);
}

}  // namespace quorvel::engine::test
