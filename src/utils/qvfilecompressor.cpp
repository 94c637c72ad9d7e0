/*
 * Streams data through zlib into a single gzip file. A bundle is opened first, sources are then
 * copied in chunk by chunk through the same write path that raw bytes use, and closing finishes
 * the stream. The steps share one handle, which is null while no bundle is open.
 */
#include "src/utils/qvfilecompressor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <climits>
#include <vector>

#include "src/utils/qvpathutil.h"
#include "src/utils/qvruntimeconstants.h"

namespace quorvel {

namespace {
gzFile handle(void* file) { return static_cast<gzFile>(file); }
}  // namespace

QVFileCompressor::~QVFileCompressor() { closeGZFile(); }

std::string QVFileCompressor::banner(const std::string& path) {
    return "\n\n<<<<<<<<<<File: " + path + " >>>>>>>>>>\n\n";
}

bool QVFileCompressor::createGZFile(const std::string& path) {
    closeGZFile();
    if (path.empty()) return false;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(kPrivateFileMode));
    if (fd < 0) return false;
    gzFile file = gzdopen(fd, "wb");
    // On success zlib owns the descriptor and gzclose closes it; only a failed gzdopen leaves it
    // to be closed here.
    if (!file) {
        ::close(fd);
        return false;
    }
    mFile = file;
    return true;
}

int QVFileCompressor::write(const void* data, size_t length) {
    // gzwrite reports its count as an int, so a larger block is refused whole.
    if (!mFile || length > static_cast<size_t>(INT_MAX)) return 0;
    if (length == 0) return 0;
    int taken = gzwrite(handle(mFile), data, static_cast<unsigned>(length));
    return taken < 0 ? 0 : taken;
}

bool QVFileCompressor::addFileToGZ(const std::string& path) {
    if (!QVPathUtil::isFileExist(path)) return false;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return false;
    }

    const std::string head = banner(path);
    write(head.data(), head.size());

    std::vector<char> buffer(static_cast<size_t>(kGzBundleChunkBytes));
    bool result = true;
    while (true) {
        ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            result = false;
            break;
        }
        if (got == 0) break;
        // A short count ends the copy, but bytes already taken stay in the bundle; buildBundle
        // therefore deletes the whole file on false.
        if (write(buffer.data(), static_cast<size_t>(got)) != got) {
            result = false;
            break;
        }
    }
    ::close(fd);
    return result;
}

int QVFileCompressor::closeGZFile() {
    if (!mFile) return 0;
    int result = gzclose(handle(mFile));
    // Cleared even when gzclose reports an error, so the destructor cannot close the handle twice.
    mFile = nullptr;
    return result;
}

}  // namespace quorvel
