/*
 * Turns payloads into zlib streams and back. Compression is one call into a buffer the size of the
 * input, while decompression streams into a buffer that grows up to a cap. Both work in a local
 * buffer and swap it into `out` only on success, so a failed call leaves the caller's string as it
 * was.
 */
#include "protocol/compression.h"

#include <algorithm>
#include <climits>

#include <zlib.h>

namespace quorvel::protocol {

CompressionBase::~CompressionBase() = default;

CompressionZlib::CompressionZlib(size_t maxInflated) : maxInflated_(maxInflated) {}

CompressionZlib::~CompressionZlib() = default;

bool CompressionZlib::init() { return true; }

void CompressionZlib::cleanup() {}

bool CompressionZlib::compress(const std::string& in, std::string& out) {
    if (in.empty()) return false;
    // No room beyond the input size: compress2 fails with Z_BUF_ERROR when the stream would come
    // out longer, which is how a payload that grows is refused.
    std::string buffer(in.size(), '\0');
    uLongf length = static_cast<uLongf>(buffer.size());
    const int rc = ::compress2(reinterpret_cast<Bytef*>(buffer.data()), &length,
                               reinterpret_cast<const Bytef*>(in.data()), static_cast<uLong>(in.size()),
                               Z_DEFAULT_COMPRESSION);
    if (rc != Z_OK) return false;
    buffer.resize(length);
    out.swap(buffer);
    return true;
}

bool CompressionZlib::decompress(const std::string& in, std::string& out) {
    if (in.empty() || in.size() > UINT_MAX) return false;

    z_stream stream{};
    if (inflateInit(&stream) != Z_OK) return false;
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    stream.avail_in = static_cast<uInt>(in.size());

    // The output grows by doubling from a guess, never past the cap; inflate continues where it
    // stopped instead of starting again.
    const size_t cap = std::min<size_t>(maxInflated_, UINT_MAX);
    // Dividing the cap instead of multiplying the input avoids overflow. With a 16 MiB cap, 1000
    // bytes start at 4000, 10 bytes at the 256 minimum, and anything above 4 MiB at the cap
    // itself.
    size_t guess = in.size() > cap / kInflateInitialFactor ? cap : in.size() * kInflateInitialFactor;
    guess = std::min(cap, std::max(guess, kInflateMinimumBuffer));
    std::string buffer(guess, '\0');
    size_t produced = 0;
    int rc = Z_OK;
    for (;;) {
        stream.next_out = reinterpret_cast<Bytef*>(buffer.data() + produced);
        stream.avail_out = static_cast<uInt>(buffer.size() - produced);
        rc = ::inflate(&stream, Z_NO_FLUSH);
        produced = buffer.size() - stream.avail_out;
        if (rc == Z_STREAM_END) break;
        if (rc == Z_BUF_ERROR && stream.avail_in == 0) break;  // truncated stream
        if (rc != Z_OK && rc != Z_BUF_ERROR) break;            // damaged stream
        if (stream.avail_out == 0) {
            if (buffer.size() >= cap) {
                // Full at the cap: the stream is only acceptable when it ends exactly here.
                unsigned char probe = 0;
                // With the output full, zlib may still have the checksum to read. One spare byte
                // lets it finish: Z_STREAM_END with the byte unused is an exact fit, while a
                // written byte means more data than the cap allows.
                stream.next_out = &probe;
                stream.avail_out = 1;
                rc = ::inflate(&stream, Z_NO_FLUSH);
                if (rc == Z_STREAM_END && stream.avail_out == 1) break;
                rc = Z_MEM_ERROR;
                break;
            }
            buffer.resize(std::min(cap, buffer.size() * 2));
        } else if (stream.avail_in == 0) {
            rc = Z_DATA_ERROR;  // input used up before the end of the stream
            break;
        }
    }
    inflateEnd(&stream);
    if (rc != Z_STREAM_END) return false;
    buffer.resize(produced);
    out.swap(buffer);
    return true;
}

}  // namespace quorvel::protocol
