/*
 * Keeps a map of text secrets in memory and mirrors it to one JSON file. The file is read once, in
 * the constructor, and one that fails the checks marks the store refused, which blocks every later
 * write. A change is made on a copy of the map, written out whole and adopted only after the write
 * succeeds, so memory never runs ahead of the file.
 */
#include "platform/credentialstore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/fileutil.h"
#include "platform/qvvalue.h"
#include "platform/userdefaults.h"

namespace quorvel::platform {

namespace {

// Reads errno, so it has to run before close or another call that may change it.
std::string errnoText(const char* what, const std::string& path) {
    return std::string(what) + " " + path + ": " + std::strerror(errno);
}

}  // namespace

CredentialStore::CredentialStore(std::string directory) : directory_(std::move(directory)) { load(); }

// The folder is looked up once, at the first call, so it has to be settled before then.
CredentialStore& CredentialStore::standard() {
    // Never destroyed: a login may still store its credentials while the process exits.
    static CredentialStore& store = *new CredentialStore(UserDefaults::standard().directory());
    return store;
}

std::string CredentialStore::filePath() const { return directory_ + "/" + kFileName; }

// Runs only from the constructor, before another thread can see the object, and so takes no lock.
void CredentialStore::load() {
    const std::string path = filePath();
    // O_NOFOLLOW makes a link as the last path part fail with ELOOP, and O_NONBLOCK keeps the open
    // from hanging on a FIFO that has no writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        // A missing file is a normal first start: the store stays empty and writable.
        if (errno == ENOENT) return;
        refused_ = true;
        loadError_ = errno == ELOOP ? "refused " + path + ": it is a symbolic link" : errnoText("cannot open", path);
        return;
    }
    struct stat st{};
    // Inspects the open descriptor rather than the path, so the checks and the read concern the
    // same file even if the path is replaced meanwhile.
    if (::fstat(fd, &st) != 0) {
        refused_ = true;
        loadError_ = errnoText("cannot inspect", path);
        ::close(fd);
        return;
    }
    if (!S_ISREG(st.st_mode)) {
        refused_ = true;
        loadError_ = "refused " + path + ": not a regular file";
    } else if (st.st_uid != ::geteuid()) {
        refused_ = true;
        loadError_ = "refused " + path + ": owned by another user";
    } else if ((st.st_mode & 077) != 0) {
        // Any group or other bit counts: 0640 & 077 leaves 040 and is refused, 0600 leaves 0.
        refused_ = true;
        loadError_ = "refused " + path + ": other users may read or write it";
    } else if (static_cast<uint64_t>(st.st_size) > kMaxFileBytes) {
        refused_ = true;
        loadError_ = "refused " + path + ": larger than " + std::to_string(kMaxFileBytes) + " bytes";
    }
    if (refused_) {
        ::close(fd);
        return;
    }
    std::string content;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            loadError_ = errnoText("cannot read", path);
            ::close(fd);
            return;
        }
        if (n == 0) break;
        content.append(buffer, static_cast<size_t>(n));
        if (content.size() > kMaxFileBytes) break;
    }
    ::close(fd);
    QVValue value;
    std::string error;
    if (!QVValue::fromJson(content, value, &error) || !value.isDictionary()) {
        // Kept in place (not overwritten by the next write) until the application clears it.
        refused_ = true;
        loadError_ = "cannot read " + path + " as a JSON object" + (error.empty() ? "" : ": " + error);
        return;
    }
    for (const auto& [key, item] : value.dictionary()) {
        if (item.isText()) values_[key] = item.text();
    }
}

// Needs mutex_ held. Writes the map it is given, not values_, which the caller replaces only when
// this returns true.
bool CredentialStore::persistLocked(const std::map<std::string, std::string>& values) {
    if (refused_) {
        writeError_ = loadError_;
        return false;
    }
    QVValue::Dictionary dictionary;
    for (const auto& [key, value] : values) dictionary[key] = QVValue(value);
    std::string json;
    std::string error;
    if (!QVValue(std::move(dictionary)).toJson(json)) {
        writeError_ = "a value is not UTF-8 text";
        return false;
    }
    if (!makePrivateDirectory(directory_, &error) || !writeFileAtomically(filePath(), json, &error)) {
        writeError_ = error;
        return false;
    }
    writeError_.clear();
    return true;
}

bool CredentialStore::setString(const std::string& key, const std::string& value) { return update({{key, value}}); }

bool CredentialStore::update(const std::map<std::string, std::string>& changes,
                             const std::vector<std::string>& removed) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto values = values_;
    for (const auto& key : removed) values.erase(key);
    // Sets come after removals, so a key in both lists ends up set.
    for (const auto& [key, value] : changes) values[key] = value;
    // A refused file goes on to persistLocked even without a change, to return false and fill in
    // writeError_.
    if (values == values_ && !refused_) return true;  // the file holds it already
    if (!persistLocked(values)) return false;
    values_ = std::move(values);
    return true;
}

bool CredentialStore::remove(const std::vector<std::string>& keys) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto values = values_;
    size_t erased = 0;
    for (const auto& key : keys) erased += values.erase(key);
    // With no key found nothing is written, and the answer is true unless the file was refused.
    if (erased == 0) return !refused_;
    if (!persistLocked(values)) return false;
    values_ = std::move(values);
    return true;
}

std::optional<std::string> CredentialStore::stringForKey(const std::string& key) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    return it->second;
}

std::string CredentialStore::loadError() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return loadError_;
}

std::string CredentialStore::writeError() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return writeError_;
}

}  // namespace quorvel::platform
