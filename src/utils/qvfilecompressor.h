#pragma once
// Packs whole files into one gzip bundle, each introduced by a banner line with its path.

#include <cstddef>
#include <string>

namespace quorvel {

class QVFileCompressor {
public:
    QVFileCompressor() = default;
    virtual ~QVFileCompressor();
    QVFileCompressor(const QVFileCompressor&) = delete;
    QVFileCompressor& operator=(const QVFileCompressor&) = delete;

    // Opens `path` as a new gzip file (created 0600, or emptied); true when it could be opened.
    // A bundle still open on this writer is closed first.
    bool createGZFile(const std::string& path);

    // Appends the banner "\n\n<<<<<<<<<<File: <path> >>>>>>>>>>\n\n" and the bytes of the
    // regular file at `path`. False, with nothing written, when the file is missing, not a
    // regular file or cannot be opened; false when the bundle does not take every byte.
    bool addFileToGZ(const std::string& path);

    // Appends raw bytes; the count taken, or 0 when no bundle is open.
    int write(const void* data, size_t length);

    // Closes the bundle (which writes the gzip trailer); zlib's result, or 0 when none was open.
    int closeGZFile();

    // The banner that introduces the file at `path` in a bundle.
    static std::string banner(const std::string& path);

private:
    void* mFile = nullptr;  // gzFile
};

}  // namespace quorvel
