#pragma once
// WAV files of 16-bit linear PCM: a writer for recordings and a reader for playback.
//
// The writer creates its file exclusively (a name that exists, a symbolic link included, is never
// opened), with mode 0600, writes the canonical 44-byte header and fills in the two sizes when it
// is closed.
//
// The reader takes RIFF/WAVE files with 16-bit PCM samples (format tag 1, or the extensible form
// with the PCM sub-format), one or two channels, 8000 to 48000 Hz. Every chunk size is checked
// against the bytes the file really has; a file with another sample format, a missing or
// misplaced "fmt " chunk, inconsistent format fields or too many chunks is refused with a reason.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quorvel::engine {

// Creates a new file for writing with O_CREAT|O_EXCL|O_NOFOLLOW and mode 0600: first
// `stem` + `extension`, then `stem` + "-1" + `extension`, "-2", … up to "-999". Gives the open
// descriptor and the path used, or -1 with a reason in `error` (a name that exists is the only
// reason to try the next).
int createNumberedFile(const std::string& stem, const std::string& extension, std::string* pathOut,
                       std::string* error);

class WavWriter {
public:
    // Takes over `fd` (opened for writing, empty) and writes the header. Null when the format is
    // not one the writer makes (1 or 2 channels, 8000 to 48000 Hz) or the header cannot be written.
    static std::unique_ptr<WavWriter> adopt(int fd, int sampleRate, int channels, std::string* error);
    ~WavWriter();
    WavWriter(const WavWriter&) = delete;
    WavWriter& operator=(const WavWriter&) = delete;

    // Appends interleaved samples (`count` samples, not frames). False once the file is full
    // (what fits is kept) or after a write error.
    bool write(const int16_t* samples, size_t count);
    // Writes what is buffered, fills in the sizes and closes the file. False on a write error;
    // the file is closed either way.
    bool close();
    uint64_t dataBytes() const { return dataBytes_; }
    bool failed() const { return failed_; }

private:
    WavWriter(int fd, int channels) : fd_(fd), channels_(channels) {}
    bool flush();
    int fd_;
    int channels_;
    uint64_t dataBytes_ = 0;
    bool failed_ = false;
    bool full_ = false;
    std::vector<uint8_t> buffer_;
};

struct WavFormat {
    uint16_t formatTag = 0;
    uint16_t channels = 0;
    uint32_t sampleRate = 0;
    uint32_t byteRate = 0;
    uint16_t blockAlign = 0;
    uint16_t bitsPerSample = 0;
};

// Random access to the bytes of a WAV file.
class WavByteSource {
public:
    virtual ~WavByteSource() = default;
    virtual uint64_t size() const = 0;
    // Reads exactly `count` bytes at `offset`; false when they are not there.
    virtual bool readAt(uint64_t offset, void* out, size_t count) = 0;
};

class WavReader {
public:
    // Opens a regular file; null with a reason when it cannot be opened or is refused.
    static std::unique_ptr<WavReader> openFile(const std::string& path, std::string* error);
    // Reads a file held in memory (the bytes are copied).
    static std::unique_ptr<WavReader> fromBytes(const uint8_t* data, size_t size, std::string* error);
    static std::unique_ptr<WavReader> fromSource(std::unique_ptr<WavByteSource> source, std::string* error);

    const WavFormat& format() const { return format_; }
    // Sample frames (one sample per channel) in the file, and those not read yet.
    uint64_t frameCount() const { return dataBytes_ / format_.blockAlign; }
    uint64_t framesLeft() const { return (dataBytes_ - position_) / format_.blockAlign; }
    // Reads up to `frames` interleaved frames into `out` (frames × channels samples); gives the
    // number read, 0 at the end or after a read error.
    size_t read(int16_t* out, size_t frames);
    bool failed() const { return failed_; }

private:
    explicit WavReader(std::unique_ptr<WavByteSource> source) : source_(std::move(source)) {}
    bool parse(std::string* error);
    std::unique_ptr<WavByteSource> source_;
    WavFormat format_;
    uint64_t dataOffset_ = 0;
    uint64_t dataBytes_ = 0;
    uint64_t position_ = 0;
    bool failed_ = false;
};

}  // namespace quorvel::engine
