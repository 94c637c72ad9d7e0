/*
 * Writes and reads 16-bit PCM WAV files. For a recording, `createNumberedFile` gives a descriptor,
 * `WavWriter::adopt` takes it over and writes a provisional header, `write` collects little-endian
 * bytes in a buffer, and `close` flushes them and patches the sizes. For playback, a file or
 * memory block becomes a `WavByteSource`, `parse` walks its chunks up to the samples, and `read`
 * decodes from there on. A reader is handed out only after `parse` succeeded, so its format fields
 * are already checked when the frame counts divide by `blockAlign`.
 */
#include "engine/audio/wavfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "engine/audio/wavconstants.h"

namespace quorvel::engine {
namespace {

// WAV numbers are little-endian; shifting byte by byte gives that on any host. 16000 (0x3E80) is
// stored as 80 3E.
void put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

uint32_t get32(const uint8_t* p) {
    // Each byte is widened before its shift, because a top byte of 0x80 or more shifted by 24
    // would not fit a signed int.
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

void setError(std::string* error, std::string text) {
    if (error) *error = std::move(text);
}

bool writeAll(int fd, const uint8_t* data, size_t size) {
    while (size > 0) {
        // A write may take only part of the data, so the loop goes on with the rest. An
        // interrupted call is repeated; after any other failure `errno` is left for the caller's
        // message.
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool pwriteAll(int fd, const uint8_t* data, size_t size, off_t offset) {
    while (size > 0) {
        // Writing at an explicit offset leaves the descriptor's own position alone, which lets
        // `close` patch the header behind the samples.
        ssize_t n = ::pwrite(fd, data, size, offset);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
        offset += n;
    }
    return true;
}

bool formatWritable(int sampleRate, int channels) {
    return channels >= 1 && channels <= wav::kMaxChannels && sampleRate >= static_cast<int>(wav::kMinSampleRate) &&
           sampleRate <= static_cast<int>(wav::kMaxSampleRate);
}

// The tail shared by the extensible form's sub-format identifiers; the PCM one starts 01 00.
constexpr uint8_t kSubFormatTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                        0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
constexpr uint16_t kFormatPcm = 1;
// With this tag the real sample format stands in the sub-format identifier further on in the
// chunk.
constexpr uint16_t kFormatExtensible = 0xFFFE;

class MemorySource : public WavByteSource {
public:
    MemorySource(const uint8_t* data, size_t size) : bytes_(data, data + size) {}
    uint64_t size() const override { return bytes_.size(); }
    bool readAt(uint64_t offset, void* out, size_t count) override {
        // The offset is compared first so that the subtraction cannot wrap. With 10 bytes held, 4
        // bytes at offset 8 are refused because only 2 remain.
        if (offset > bytes_.size() || count > bytes_.size() - offset) return false;
        if (count > 0) std::memcpy(out, bytes_.data() + offset, count);
        return true;
    }

private:
    std::vector<uint8_t> bytes_;
};

class FileSource : public WavByteSource {
public:
    // Owns the descriptor from here on and closes it when destroyed. The size is the one seen at
    // opening.
    FileSource(int fd, uint64_t size) : fd_(fd), size_(size) {}
    ~FileSource() override { ::close(fd_); }
    uint64_t size() const override { return size_; }
    bool readAt(uint64_t offset, void* out, size_t count) override {
        if (offset > size_ || count > size_ - offset) return false;
        auto* p = static_cast<uint8_t*>(out);
        while (count > 0) {
            ssize_t n = ::pread(fd_, p, count, static_cast<off_t>(offset));
            if (n < 0 && errno == EINTR) continue;
            // Zero means the file ended before the size noted at opening, for instance because it
            // was shortened since; that counts as a failed read.
            if (n <= 0) return false;
            p += n;
            offset += static_cast<uint64_t>(n);
            count -= static_cast<size_t>(n);
        }
        return true;
    }

private:
    int fd_;
    uint64_t size_;
};

}  // namespace

int createNumberedFile(const std::string& stem, const std::string& extension, std::string* pathOut,
                       std::string* error) {
    for (int n = 0; n <= wav::kMaxNameSuffix; ++n) {
        std::string path = n == 0 ? stem + extension : stem + "-" + std::to_string(n) + extension;
        // O_EXCL makes the test for an existing name and the creation one step, so no other
        // process can slip a file in between.
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            if (pathOut) *pathOut = path;
            return fd;
        }
        if (errno == EINTR) {
            // Cancels the loop's increment so that the same name is tried again and no number is
            // skipped.
            --n;
            continue;
        }
        // Other errors, such as a missing directory, would only repeat for each further name, so
        // the search ends at once.
        if (errno != EEXIST) {
            setError(error, "cannot create " + path + ": " + std::strerror(errno));
            return -1;
        }
    }
    setError(error, "every numbered name of " + stem + extension + " is taken");
    return -1;
}

std::unique_ptr<WavWriter> WavWriter::adopt(int fd, int sampleRate, int channels, std::string* error) {
    if (fd < 0) {
        setError(error, "no file");
        return nullptr;
    }
    // The descriptor belongs to this function already, so a refused format closes it; the caller
    // must not close it again.
    if (!formatWritable(sampleRate, channels)) {
        ::close(fd);
        setError(error, "format not written: " + std::to_string(sampleRate) + " Hz, " + std::to_string(channels) +
                            " channels");
        return nullptr;
    }
    std::unique_ptr<WavWriter> w(new WavWriter(fd, channels));
    // The sizes stay 0 until `close` fills them in.
    uint8_t h[wav::kHeaderBytes] = {};
    std::memcpy(h, "RIFF", 4);
    // 36 is the 44-byte header less the 8 bytes of the "RIFF" tag and this field: the right value
    // for a file without samples.
    put32(h + 4, 36);
    std::memcpy(h + 8, "WAVEfmt ", 8);
    put32(h + 16, 16);
    put16(h + 20, kFormatPcm);
    put16(h + 22, static_cast<uint16_t>(channels));
    put32(h + 24, static_cast<uint32_t>(sampleRate));
    // Bytes per second: 16000 Hz mono gives 16000 * 1 * 2 = 32000.
    put32(h + 28, static_cast<uint32_t>(sampleRate * channels * 2));
    put16(h + 32, static_cast<uint16_t>(channels * 2));
    put16(h + 34, 16);
    std::memcpy(h + 36, "data", 4);
    put32(h + 40, 0);
    if (!writeAll(fd, h, sizeof h)) {
        // The message is built before `close`, whose system calls could change `errno`.
        setError(error, std::string("cannot write the header: ") + std::strerror(errno));
        w->failed_ = true;
        w->close();
        return nullptr;
    }
    w->buffer_.reserve(wav::kWriteBufferBytes);
    return w;
}

// A writer that is simply dropped still gets its sizes filled in, but the result is lost; call
// `close` first to learn it.
WavWriter::~WavWriter() { close(); }

bool WavWriter::write(const int16_t* samples, size_t count) {
    if (fd_ < 0 || failed_ || full_) return false;
    // Whole frames only, and never past the size cap.
    uint64_t frameBytes = static_cast<uint64_t>(channels_) * 2;
    uint64_t room = (wav::kMaxDataBytes - dataBytes_) / frameBytes * frameBytes;
    // An incomplete last frame is dropped: 5 samples in stereo are 10 bytes, of which 8, or two
    // frames, are kept.
    uint64_t bytes = static_cast<uint64_t>(count) * 2 / frameBytes * frameBytes;
    if (bytes > room) {
        bytes = room;
        // Set only when something had to be cut. A call that ends exactly at the cap still
        // succeeds, and the next one with a whole frame finds no room.
        full_ = true;
    }
    for (uint64_t i = 0; i < bytes / 2; ++i) {
        auto v = static_cast<uint16_t>(samples[i]);
        buffer_.push_back(static_cast<uint8_t>(v));
        buffer_.push_back(static_cast<uint8_t>(v >> 8));
        // Two bytes are added at a time and the limit is even, so the buffer never outgrows its
        // reserved size. At 320 bytes per 10 ms chunk, the file is written once in 100 calls.
        if (buffer_.size() >= wav::kWriteBufferBytes && !flush()) return false;
    }
    // Counts bytes accepted, some of which may still be in the buffer; `close` therefore flushes
    // before it uses this number.
    dataBytes_ += bytes;
    return !full_;
}

bool WavWriter::flush() {
    if (buffer_.empty()) return true;
    if (!writeAll(fd_, buffer_.data(), buffer_.size())) failed_ = true;
    buffer_.clear();
    return !failed_;
}

bool WavWriter::close() {
    // A descriptor of -1 marks a closed file, so the destructor does nothing after an explicit
    // `close`.
    if (fd_ < 0) return !failed_;
    bool ok = flush();
    if (ok) {
        uint8_t riff[4];
        uint8_t data[4];
        // The size cap keeps this sum within 32 bits. One second of 16000 Hz mono gives 32036 here
        // and 32000 for the data chunk.
        put32(riff, static_cast<uint32_t>(36 + dataBytes_));
        put32(data, static_cast<uint32_t>(dataBytes_));
        // Offsets 4 and 40 are the two size fields of the header laid out in `adopt`.
        ok = pwriteAll(fd_, riff, 4, 4) && pwriteAll(fd_, data, 4, 40);
    }
    // Success is reported only after the system was asked to bring samples and sizes to storage.
    if (ok && ::fsync(fd_) != 0) ok = false;
    if (::close(fd_) != 0) ok = false;
    fd_ = -1;
    if (!ok) failed_ = true;
    return ok;
}

std::unique_ptr<WavReader> WavReader::openFile(const std::string& path, std::string* error) {
    // Without O_NONBLOCK, opening a named pipe would wait for a writer before the file type could
    // be checked.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        setError(error, "cannot open " + path + ": " + std::strerror(errno));
        return nullptr;
    }
    struct stat st {};
    // The check uses the descriptor and not the path, so it concerns the very file that was
    // opened.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        setError(error, path + " is not a regular file");
        return nullptr;
    }
    // The source now owns the descriptor and closes it with the reader, or as soon as `parse`
    // refuses the file.
    return fromSource(std::make_unique<FileSource>(fd, static_cast<uint64_t>(st.st_size)), error);
}

std::unique_ptr<WavReader> WavReader::fromBytes(const uint8_t* data, size_t size, std::string* error) {
    return fromSource(std::make_unique<MemorySource>(data, size), error);
}

std::unique_ptr<WavReader> WavReader::fromSource(std::unique_ptr<WavByteSource> source, std::string* error) {
    if (!source) {
        setError(error, "no source");
        return nullptr;
    }
    std::unique_ptr<WavReader> r(new WavReader(std::move(source)));
    if (!r->parse(error)) return nullptr;
    return r;
}

bool WavReader::parse(std::string* error) {
    uint8_t head[12];
    if (!source_->readAt(0, head, sizeof head)) {
        setError(error, "shorter than a RIFF header");
        return false;
    }
    if (std::memcmp(head, "RIFF", 4) != 0 || std::memcmp(head + 8, "WAVE", 4) != 0) {
        setError(error, "not a RIFF/WAVE file");
        return false;
    }
    // The chunks end where the RIFF size says or where the file ends, whichever is first.
    uint64_t end = std::min<uint64_t>(source_->size(), 8 + static_cast<uint64_t>(get32(head + 4)));
    uint64_t offset = 12;
    bool haveFormat = false;
    for (int chunk = 0; chunk < wav::kMaxChunks; ++chunk) {
        uint8_t ch[8];
        // Testing `end` first keeps `end - 8` from wrapping. A header ending exactly at `end` is
        // accepted, so a file of 44 bytes with an empty data chunk is valid.
        if (end < 8 || offset > end - 8 || !source_->readAt(offset, ch, sizeof ch)) {
            setError(error, haveFormat ? "no data chunk" : "no fmt chunk");
            return false;
        }
        uint64_t size = get32(ch + 4);
        uint64_t body = offset + 8;
        // Cannot wrap, as the check above made sure that the chunk header lies before `end`.
        uint64_t available = end - body;
        if (std::memcmp(ch, "fmt ", 4) == 0) {
            if (haveFormat) {
                setError(error, "second fmt chunk");
                return false;
            }
            // The lower bound covers the fields read below up to byte 15; the upper one keeps the
            // chunk within `f`.
            if (size < 16 || size > wav::kMaxFormatChunkBytes || size > available) {
                setError(error, "fmt chunk of " + std::to_string(size) + " bytes refused");
                return false;
            }
            uint8_t f[wav::kMaxFormatChunkBytes];
            if (!source_->readAt(body, f, static_cast<size_t>(size))) {
                setError(error, "fmt chunk unreadable");
                return false;
            }
            format_.formatTag = get16(f);
            format_.channels = get16(f + 2);
            format_.sampleRate = get32(f + 4);
            format_.byteRate = get32(f + 8);
            format_.blockAlign = get16(f + 12);
            format_.bitsPerSample = get16(f + 14);
            bool pcm = format_.formatTag == kFormatPcm;
            // The size test has to come first in this condition: the identifier reaches up to byte
            // 39, and a shorter chunk leaves those bytes of `f` unset.
            if (format_.formatTag == kFormatExtensible) {
                // cbSize, valid bits, channel mask, then the sub-format identifier.
                pcm = size >= 40 && get16(f + 16) >= 22 && get16(f + 18) == 16 && get16(f + 24) == kFormatPcm &&
                      std::memcmp(f + 26, kSubFormatTail, sizeof kSubFormatTail) == 0;
            }
            if (!pcm || format_.bitsPerSample != 16) {
                setError(error, "sample format not played (tag " + std::to_string(format_.formatTag) + ", " +
                                    std::to_string(format_.bitsPerSample) + " bits)");
                return false;
            }
            if (format_.channels < 1 || format_.channels > wav::kMaxChannels ||
                format_.sampleRate < wav::kMinSampleRate || format_.sampleRate > wav::kMaxSampleRate) {
                setError(error, "format not played (" + std::to_string(format_.channels) + " channels, " +
                                    std::to_string(format_.sampleRate) + " Hz)");
                return false;
            }
            // `read` and the frame counts rely on two bytes per sample. Stereo at 44100 Hz must
            // give a block of 4 and 176400 bytes per second.
            if (format_.blockAlign != format_.channels * 2 ||
                format_.byteRate != format_.sampleRate * format_.blockAlign) {
                setError(error, "inconsistent fmt chunk");
                return false;
            }
            haveFormat = true;
        } else if (std::memcmp(ch, "data", 4) == 0) {
            // Without a format `blockAlign` is still 0, and the division below would fail.
            if (!haveFormat) {
                setError(error, "data chunk before the fmt chunk");
                return false;
            }
            // A size beyond the file (a recording that was never closed, a streamed file) is cut
            // to the bytes present.
            uint64_t bytes = std::min(size, available);
            dataOffset_ = body;
            // A partial frame at the end is left out: 10 bytes of stereo count as 8.
            dataBytes_ = bytes / format_.blockAlign * format_.blockAlign;
            return true;
        } else if (size > available) {
            // Only the data chunk can be cut short; after any other one the next header would have
            // to lie past the end.
            setError(error, "chunk size " + std::to_string(size) + " beyond the file");
            return false;
        }
        // Chunks are padded to an even size.
        offset = body + size + (size & 1);
    }
    setError(error, "more than " + std::to_string(wav::kMaxChunks) + " chunks before the samples");
    return false;
}

size_t WavReader::read(int16_t* out, size_t frames) {
    if (failed_ || frames == 0) return 0;
    // Limiting to the frames left keeps `read` inside the data chunk, so chunks behind it are
    // never played as sound.
    size_t n = static_cast<size_t>(std::min<uint64_t>(frames, framesLeft()));
    size_t bytes = n * format_.blockAlign;
    uint8_t raw[4096];
    for (size_t done = 0; done < bytes;) {
        // 4096 is a multiple of both frame sizes, so no step splits a sample. 3000 mono frames are
        // 6000 bytes, read as 4096 and 1904.
        size_t step = std::min(sizeof raw, bytes - done);
        if (!source_->readAt(dataOffset_ + position_, raw, step)) {
            // The failure is permanent and the call gives 0, though earlier steps may have filled
            // part of `out`; callers must go by the returned count.
            failed_ = true;
            return 0;
        }
        for (size_t i = 0; i < step / 2; ++i) out[done / 2 + i] = static_cast<int16_t>(get16(raw + 2 * i));
        done += step;
        position_ += step;
    }
    return n;
}

}  // namespace quorvel::engine
