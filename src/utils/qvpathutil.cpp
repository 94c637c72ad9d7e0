/*
 * Builds the file system paths the program works with and wraps the stat, mkdir, rename and unlink
 * calls it needs. The constructor fixes three base folders, and the path methods append to them,
 * most creating the folder they name on the way, so even const getters can touch the disk. A user
 * or conversation name becomes part of a path by one of two routes: isSafeComponent refuses a bad
 * name and the caller gets an empty path, while escapedComponent rewrites it into a usable one.
 * Failures come back as false, 0, an empty string or mkdir's result, so callers have to check.
 */
#include "src/utils/qvpathutil.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>

#include "src/utils/qvruntimeconstants.h"
#include "src/utils/qvutil.h"

namespace quorvel {

namespace {

// Deletes `name` inside the folder `parentFd` without following symbolic links: a link is
// unlinked itself; a folder is opened with O_NOFOLLOW and emptied through its descriptor.
bool removeAt(int parentFd, const char* name) {
    struct stat st;
    if (fstatat(parentFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (!S_ISDIR(st.st_mode)) return unlinkat(parentFd, name, 0) == 0;

    // O_NOFOLLOW makes the open fail if the entry has become a symbolic link since the fstatat
    // above, so the target's contents stay untouched.
    int fd = openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    DIR* dir = fdopendir(fd);
    if (!dir) {
        // Only here is the descriptor still ours to close; once fdopendir succeeds, closedir
        // releases it.
        close(fd);
        return false;
    }
    bool ok = true;
    while (true) {
        // readdir returns null both at the end and on an error, and only errno tells them apart.
        // It is reset on each round because the calls made for the previous child may have changed
        // it.
        errno = 0;
        struct dirent* entry = readdir(dir);
        if (!entry) {
            if (errno != 0) ok = false;
            break;
        }
        const char* child = entry->d_name;
        if ((child[0] == '.' && child[1] == '\0') || (child[0] == '.' && child[1] == '.' && child[2] == '\0')) continue;
        // The recursion holds one open descriptor per folder level. The first failure stops the
        // walk, and children already deleted stay deleted.
        if (!removeAt(dirfd(dir), child)) {
            ok = false;
            break;
        }
    }
    closedir(dir);
    if (!ok) return false;
    return unlinkat(parentFd, name, AT_REMOVEDIR) == 0;
}

}  // namespace

// An empty work path means the current folder. mWorkPath has to be set before the body runs,
// because folderUnderWork reads it: with all three arguments empty the log folder becomes
// "./quorvelLog". Log and download paths given by the caller are taken as they are and not created
// here.
QVPathUtil::QVPathUtil(const std::string& workPath, const std::string& logPath, const std::string& downloadPath)
    : mWorkPath(workPath.empty() ? std::string(".") : workPath) {
    mLogPath = logPath.empty() ? folderUnderWork("quorvelLog") : logPath;
    mDownloadPath = downloadPath.empty() ? folderUnderWork("appdata") : downloadPath;
}

// The path is returned whether or not the folder could be made, so a failure shows up only when
// the path is used.
std::string QVPathUtil::folderUnderWork(const char* name) const {
    std::string path = mWorkPath + "/" + name;
    makeDirectory(path);
    return path;
}

std::string QVPathUtil::dbPath() const { return folderUnderWork("quorvelDB"); }

std::string QVPathUtil::dbPathForUser(const std::string& user) const {
    if (!isSafeComponent(user)) return std::string();
    return dbPath() + "/" + user + ".db";
}

std::string QVPathUtil::dbPasswordPath() const { return folderUnderWork("quorvelDBPW"); }

std::string QVPathUtil::dbPasswordPathForUser(const std::string& user) const {
    if (!isSafeComponent(user)) return std::string();
    return dbPasswordPath() + "/" + user + ".db";
}

std::string QVPathUtil::dbTempPath() const { return folderUnderWork("quorvelTemp"); }

std::string QVPathUtil::dbTempPathForUser(const std::string& /*user*/) const {
    return dbTempPath() + "/" + std::to_string(QVUtil::getRandom(0)) + ".db";
}

std::string QVPathUtil::escapedComponent(const std::string& text, const std::string& fallback) {
    std::string out;
    static const char hex[] = "0123456789ABCDEF";
    for (unsigned char c : text) {
        // '%' is escaped too, so different texts stay different: "a/b" gives "a%2Fb", while a
        // literal "a%2Fb" gives "a%252Fb".
        if (c == '/' || c == '\\' || c == '%' || c < 0x20 || c == 0x7f) {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    if (out.empty()) return fallback;
    if (out == ".") return "%2E";
    if (out == "..") return "%2E%2E";
    // The limit applies to the escaped text, where one byte may have grown to three. The digest is
    // taken over the original text and gives a fixed 21 characters, "long_" plus 16 hex digits.
    if (out.size() > kMaxLocalNameBytes) {
        uint64_t h = 1469598103934665603ULL;  // FNV-1a
        for (unsigned char c : text) h = (h ^ c) * 1099511628211ULL;
        char digest[32];
        std::snprintf(digest, sizeof digest, "%016llx", static_cast<unsigned long long>(h));
        return std::string("long_") + digest;
    }
    return out;
}

// Gives the extension with its dot, or an empty string unless it is short, plain ASCII letters and
// digits: "a.tar.gz" gives ".gz", "a.b c" gives nothing.
std::string QVPathUtil::safeExtension(const std::string& fileName) {
    const size_t dot = fileName.find_last_of('.');
    if (dot == std::string::npos) return std::string();
    const std::string ext = fileName.substr(dot + 1);
    if (ext.empty() || ext.size() > kMaxFileExtensionChars) return std::string();
    for (unsigned char c : ext) {
        if (c > 0x7f || !std::isalnum(c)) return std::string();
    }
    return "." + ext;
}

std::string QVPathUtil::userAttachmentsPathForConversation(const std::string& user,
                                                           const std::string& conversation) const {
    if (!isSafeComponent(user) || !isSafeComponent(conversation)) return std::string();
    std::string userPath = mDownloadPath + "/" + user;
    makeDirectory(userPath);
    std::string path = userPath + "/" + conversation;
    makeDirectory(path);
    return path;
}

// Only composes the path; unlike userAttachmentsPathForConversation it creates no folder and
// escapes odd names instead of refusing them.
std::string QVPathUtil::conversationAttachmentsFolder(const std::string& user, const std::string& conversation) const {
    return mDownloadPath + "/" + escapedComponent(QVStringUtil::lowercaseString(user), "_") + "/" +
           escapedComponent(conversation, "_");
}

bool QVPathUtil::isSafeComponent(const std::string& text) {
    if (text.empty() || text == "." || text == "..") return false;
    for (char c : text) {
        // A zero byte is refused because c_str() would end the path there and name a different
        // file.
        if (c == '/' || c == '\\' || c == '\0') return false;
    }
    return true;
}

// Returns 0 when the path already exists, else mkdir's result. Only the last level is created, so
// the parent must be there.
int QVPathUtil::makeDirectory(const std::string& path) {
    if (isFileExist(path)) return 0;
    return mkdir(path.c_str(), static_cast<mode_t>(kPrivateDirectoryMode));
}

bool QVPathUtil::isFileExist(const std::string& path) {
    if (path.empty()) return false;
    struct stat st;
    // stat follows links, so a link whose target is gone counts as not existing.
    return stat(path.c_str(), &st) == 0;
}

bool QVPathUtil::isDirectory(const std::string& path) {
    if (path.empty()) return false;
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Gives 0 for a missing path or anything but a regular file, so 0 alone does not prove an empty
// file.
int64_t QVPathUtil::fileSize(const std::string& path) {
    if (path.empty()) return 0;
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    return static_cast<int64_t>(st.st_size);
}

bool QVPathUtil::renameFile(const std::string& from, const std::string& to) {
    if (from.empty() || to.empty()) return false;
    struct stat st;
    // lstat looks at the link itself, so a link with a missing target can still be renamed.
    if (lstat(from.c_str(), &st) != 0) return false;
    return std::rename(from.c_str(), to.c_str()) == 0;
}

bool QVPathUtil::removeFile(const std::string& path) {
    if (path.empty()) return false;
    // "link/" would name the link's target: work on the path without trailing separators.
    std::string target = path;
    while (target.size() > 1 && target.back() == '/') target.pop_back();
    // AT_FDCWD resolves a relative path against the current folder; an absolute path ignores it.
    return removeAt(AT_FDCWD, target.c_str());
}

std::string QVPathUtil::lastPathComponent(const std::string& path) {
    size_t pos = path.find_last_of("/\\");
    if (pos == std::string::npos) return path;
    return path.substr(pos + 1);
}

std::string QVPathUtil::filePath(const std::string& path) {
    size_t pos = path.find_last_of("/\\");
    // A separator at position 0 also yields an empty string, so "/a" has no parent here, while
    // "a/b/c" gives "a/b".
    if (pos == std::string::npos || pos == 0) return std::string();
    return path.substr(0, pos);
}

// Returns false and leaves `path` alone when the name is free; otherwise puts the first free
// numbered name into it and returns true. With "/d/a.txt" and "/d/a(1).txt" present, "/d/a.txt"
// becomes "/d/a(2).txt". Nothing is created, so the name is not reserved.
bool QVPathUtil::existFileChangePath(std::string& path) {
    if (!isFileExist(path)) return false;
    // The number goes before the extension of the file name; dots in folder names do not count.
    size_t separator = path.find_last_of("/\\");
    size_t nameStart = separator == std::string::npos ? 0 : separator + 1;
    size_t dot = path.find_last_of('.');
    bool hasDot = dot != std::string::npos && dot >= nameStart;
    std::string head = hasDot ? path.substr(0, dot) : path;
    std::string tail = hasDot ? path.substr(dot) : std::string();
    for (unsigned long n = 1;; ++n) {
        std::string candidate = head + "(" + std::to_string(n) + ")" + tail;
        if (!isFileExist(candidate)) {
            path = candidate;
            return true;
        }
    }
}

}  // namespace quorvel
