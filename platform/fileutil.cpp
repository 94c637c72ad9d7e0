/*
 * Creates owner-only folders, replaces files through a temporary file and a rename, and reads
 * regular files up to a byte limit. The functions share no state. Each call that touches the disk
 * answers false on failure and, if the caller passed an error string, fills it.
 */
#include "platform/fileutil.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvel::platform {

namespace {

void setError(std::string* error, const std::string& what, const std::string& path) {
    // Takes the reason from errno, so callers build the message before any close or unlink, which
    // could overwrite errno.
    if (error) *error = what + " " + path + ": " + std::strerror(errno);
}

}  // namespace

std::string parentDirectory(const std::string& path) {
    // Cuts at the last slash: "a/b" gives "a", "/a" gives "/" and "a" gives ".".
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

bool makePrivateDirectory(const std::string& path, std::string* error) {
    if (path.empty()) {
        if (error) *error = "empty folder path";
        return false;
    }
    // Walk the parts from the top; create what is missing.
    size_t position = 0;
    while (position != std::string::npos) {
        // The search starts one past the last slash, so a leading "/" is not taken as a part.
        // "/var/x" gives "/var" and then, at npos, the whole path, which ends the loop.
        position = path.find('/', position + 1);
        const std::string part = path.substr(0, position);
        if (part.empty()) continue;
        struct stat info{};
        if (::stat(part.c_str(), &info) == 0) {
            if (!S_ISDIR(info.st_mode)) {
                if (error) *error = "not a folder: " + part;
                return false;
            }
            continue;
        }
        // EEXIST is accepted because another process may create the folder between the stat and
        // the mkdir.
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
            setError(error, "cannot create folder", part);
            return false;
        }
    }
    // A last folder that already existed may have a wider mode, so it is narrowed here; existing
    // parents keep theirs.
    if (::chmod(path.c_str(), 0700) != 0) {
        setError(error, "cannot restrict folder", path);
        return false;
    }
    return true;
}

bool writeFileAtomically(const std::string& path, const std::string& content, std::string* error) {
    // The temporary file sits beside the target because rename cannot cross file systems. mkstemp
    // replaces the XXXXXX in place, so the string then holds the real name.
    std::string temporary = parentDirectory(path) + "/.tmp.XXXXXX";
    const int fd = ::mkstemp(temporary.data());  // created 0600
    if (fd < 0) {
        setError(error, "cannot create temporary file in", parentDirectory(path));
        return false;
    }
    size_t written = 0;
    // A write may take only part of the data; the next one goes on from that offset. Empty content
    // skips the loop and gives an empty file.
    while (written < content.size()) {
        const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            setError(error, "cannot write", temporary);
            ::close(fd);
            ::unlink(temporary.c_str());
            return false;
        }
        written += static_cast<size_t>(n);
    }
    // Flushed before the rename, so that the target name does not come to stand for content that
    // has not reached the disk.
    if (::fchmod(fd, 0600) != 0 || ::fsync(fd) != 0) {
        setError(error, "cannot flush", temporary);
        ::close(fd);
        ::unlink(temporary.c_str());
        return false;
    }
    if (::close(fd) != 0) {
        setError(error, "cannot close", temporary);
        ::unlink(temporary.c_str());
        return false;
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        setError(error, "cannot rename over", path);
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

bool readSmallFile(const std::string& path, size_t maxBytes, std::string& content, std::string* error) {
    // Opened without waiting: opening a FIFO (or a device) for reading may block until a writer
    // comes; only a regular file is read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        setError(error, "cannot open", path);
        return false;
    }
    struct stat info{};
    // The check is made on the open descriptor, so it concerns the very file that is read below,
    // even if the path is replaced meanwhile.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || static_cast<size_t>(info.st_size) > maxBytes) {
        if (error) *error = "not a regular file of at most " + std::to_string(maxBytes) + " bytes: " + path;
        ::close(fd);
        return false;
    }
    std::string data;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            setError(error, "cannot read", path);
            ::close(fd);
            return false;
        }
        if (n == 0) break;
        data.append(buffer, static_cast<size_t>(n));
        // The file can grow after fstat, so the limit is checked again after each block; the
        // excess held is at most one buffer.
        if (data.size() > maxBytes) {
            if (error) *error = "file grew beyond " + std::to_string(maxBytes) + " bytes: " + path;
            ::close(fd);
            return false;
        }
    }
    ::close(fd);
    // The caller's string is changed only on success.
    content = std::move(data);
    return true;
}

}  // namespace quorvel::platform
