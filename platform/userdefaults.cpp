/*
 * Keeps key-value settings in a JSON file and shares them between threads and processes. The
 * setters and remove() change the map in memory and note the change; persist() then merges the
 * noted changes into what the file holds at that moment, under a folder lock, and writes the
 * result. The getters read memory alone, so what another process wrote shows up here after this
 * object's next successful write. mutex_ is held briefly for the maps, version counters and error
 * texts, while writeMutex_ spans a whole write and is taken before mutex_.
 */
#include "platform/userdefaults.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/fileutil.h"
#include "platform/platformconstants.h"

namespace quorvel::platform {

namespace {

// Guards the two variables below. The directory matters only until gStandard is made, since the
// object keeps its own copy.
std::mutex gStandardMutex;
std::string& gStandardDirectory = *new std::string;  // never destroyed, like the defaults below
UserDefaults* gStandard = nullptr;

}  // namespace

std::string UserDefaults::defaultDirectory() {
    // A relative XDG_CONFIG_HOME is ignored, as an unset one (and as XDG_DATA_HOME is).
    const char* config = std::getenv("XDG_CONFIG_HOME");
    // With XDG_CONFIG_HOME=/tmp/c the result is /tmp/c/LumatrineSDK; with "conf" the search goes
    // on to HOME.
    if (config && *config == '/') return std::string(config) + "/LumatrineSDK";
    const char* home = std::getenv("HOME");
    if (home && *home) return std::string(home) + "/.config/LumatrineSDK";
    // No HOME: the account's home folder, never the current folder.
    struct passwd entry {};
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    // getpwuid_r also returns 0 when the user has no entry and then leaves `found` null, so both
    // are tested. pw_dir points into `buffer`, hence the copy into a string before returning.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
        *found->pw_dir) {
        return std::string(found->pw_dir) + "/.config/LumatrineSDK";
    }
    return "./.config/LumatrineSDK";
}

bool UserDefaults::setStandardDirectory(const std::string& directory) {
    std::lock_guard<std::mutex> lock(gStandardMutex);
    // Once standard() has handed out the object, its folder is fixed; false tells the caller that
    // the new directory was not taken.
    if (gStandard) return false;
    gStandardDirectory = directory;
    return true;
}

UserDefaults& UserDefaults::standard() {
    std::lock_guard<std::mutex> lock(gStandardMutex);
    if (!gStandard) {
        // Never destroyed: other threads may still use it while the process ends.
        gStandard = new UserDefaults(gStandardDirectory.empty() ? defaultDirectory() : gStandardDirectory);
    }
    return *gStandard;
}

// load() takes no lock: no other thread can reach the object while it is being constructed.
UserDefaults::UserDefaults(std::string directory) : directory_(std::move(directory)) { load(); }

std::string UserDefaults::filePath() const { return directory_ + "/" + kFileName; }

void UserDefaults::load() {
    const std::string path = filePath();
    struct stat info{};
    if (::stat(path.c_str(), &info) != 0) return;  // no file yet
    std::string content;
    std::string error;
    QVValue parsed;
    // Each failing branch leaves values_ empty, records the reason in loadError_ and goes on to
    // the rename below; only a parsed dictionary returns early.
    if (!readSmallFile(path, kUserDefaultsMaxFileBytes, content, &error)) {
        loadError_ = error;
    } else if (!QVValue::fromJson(content, parsed, &error)) {
        loadError_ = "not JSON (" + error + "): " + path;
    } else if (!parsed.isDictionary()) {
        loadError_ = "not a JSON object: " + path;
    } else {
        values_ = parsed.dictionary();
        return;
    }
    // Keep the unreadable file for inspection instead of overwriting it with the next change.
    const std::string aside = path + ".bad";
    if (::rename(path.c_str(), aside.c_str()) != 0) loadError_ += "; it could not be moved aside";
}

bool UserDefaults::store(const std::string& key, QVValue value) {
    // A value without a JSON form (NaN, text that is not UTF-8) is refused up front, so that it
    // cannot block every later write.
    std::string probe;
    // Wrapping the pair in a dictionary tests the key together with the value.
    if (!QVValue(QVValue::Dictionary{{key, value}}).toJson(probe)) {
        std::lock_guard<std::mutex> lock(mutex_);
        writeError_ = "refused \"" + QVValue(key).text() + "\": the key or value has no JSON form";
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Getters see the new value from here on, even when persist() then returns false. changed_
        // holds what still has to reach the file, and the higher version_ tells persist() that
        // there is something to write.
        values_[key] = value;
        changed_[key] = std::move(value);
        ++version_;
    }
    return persist();
}

namespace {

// An exclusive lock on the folder of the file (it leaves nothing behind in it) for one write;
// released when it goes.
class FileLock {
public:
    explicit FileLock(const std::string& directory) {
        fd_ = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd_ < 0) return;
        // flock blocks while another holder has the folder. A signal can interrupt that wait with
        // EINTR, which is simply retried; any other error gives up and leaves held() false.
        while (::flock(fd_, LOCK_EX) != 0) {
            if (errno != EINTR) {
                ::close(fd_);
                fd_ = -1;
                return;
            }
        }
    }
    ~FileLock() {
        if (fd_ >= 0) ::close(fd_);  // closing releases the lock
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

}  // namespace

bool UserDefaults::persist() {
    std::lock_guard<std::mutex> writing(writeMutex_);
    // Per key, a value means "set" and nullopt means "remove".
    std::map<std::string, std::optional<QVValue>> changes;
    QVValue::Dictionary mine;
    uint64_t version = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Example: threads A and B store, making version_ 2, before A gets here. A writes both
        // changes and sets writtenVersion_ to 2; B, which waited on writeMutex_, finds 2 == 2 and
        // returns A's outcome without writing again.
        if (writtenVersion_ == version_) return lastWriteOk_;  // an earlier writer took our change along
        // Taking the changes and the version under one lock keeps them matched. The file work
        // below runs without mutex_, so getters and setters are not held up by the disk.
        changes.swap(changed_);
        mine = values_;
        version = version_;
    }
    std::string error;
    // Has to come before the lock, because FileLock opens this folder and cannot do so until it
    // exists.
    bool ok = makePrivateDirectory(directory_, &error);
    QVValue::Dictionary merged;
    if (ok) {
        FileLock lock(directory_);
        if (!lock.held()) {
            ok = false;
            error = "the folder could not be locked: " + directory_;
        } else {
            // The file as another process may have left it; our own values when there is none
            // or it cannot be read.
            merged = mine;
            std::string content;
            QVValue onDisk;
            struct stat info{};
            if (::stat(filePath().c_str(), &info) == 0 &&
                readSmallFile(filePath(), kUserDefaultsMaxFileBytes, content, nullptr) &&
                QVValue::fromJson(content, onDisk, nullptr) && onDisk.isDictionary()) {
                merged = onDisk.dictionary();
            }
            // Only the keys changed here are replayed, so other processes' keys survive: a file of
            // {a:1, b:2} with b removed and c set to 3 becomes {a:1, c:3}.
            for (const auto& [key, value] : changes) {
                if (value) {
                    merged[key] = *value;
                } else {
                    merged.erase(key);
                }
            }
            std::string json;
            ok = QVValue(merged).toJson(json);
            if (!ok) {
                error = "a value has no JSON form (text that is not UTF-8 or a number that is not finite)";
            } else {
                ok = writeFileAtomically(filePath(), json, &error);
            }
        }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (ok) {
        // Take along what other processes wrote; changes made meanwhile here stay on top.
        for (const auto& [key, value] : changed_) {
            if (value) {
                merged[key] = *value;
            } else {
                merged.erase(key);
            }
        }
        values_ = std::move(merged);
    } else {
        // Not on disk: the changes wait for the next write (newer ones of the same keys win).
        for (auto& [key, value] : changes) changed_.emplace(key, std::move(value));
    }
    // Set after a failure too, so a thread whose change was part of this write gets the same false
    // instead of repeating it. A change made meanwhile has raised version_ above `version`, so its
    // own persist() still writes.
    writtenVersion_ = version;
    lastWriteOk_ = ok;
    writeError_ = ok ? std::string() : error;
    return ok;
}

bool UserDefaults::setBool(const std::string& key, bool value) { return store(key, QVValue::boolean(value)); }
bool UserDefaults::setInteger(const std::string& key, int64_t value) { return store(key, QVValue::int64(value)); }
bool UserDefaults::setDouble(const std::string& key, double value) { return store(key, QVValue::float64(value)); }
bool UserDefaults::setString(const std::string& key, const std::string& value) { return store(key, QVValue(value)); }

bool UserDefaults::setStringList(const std::string& key, const std::vector<std::string>& value) {
    QVValue::Array array;
    array.reserve(value.size());
    for (const auto& item : value) array.emplace_back(item);
    return store(key, QVValue(std::move(array)));
}

bool UserDefaults::remove(const std::string& key) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Removing an absent key is a success and causes no write.
        if (values_.erase(key) == 0) return true;
        changed_[key] = std::nullopt;
        ++version_;
    }
    return persist();
}

bool UserDefaults::boolForKey(const std::string& key, bool fallback) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = values_.find(key);
    // A value that is not a number gives the fallback, just as a missing key does.
    if (it == values_.end() || !it->second.isNumber()) return fallback;
    return it->second.boolValue();
}

int64_t UserDefaults::integerForKey(const std::string& key, int64_t fallback) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = values_.find(key);
    if (it == values_.end() || !it->second.isNumber()) return fallback;
    return it->second.int64Value();
}

double UserDefaults::doubleForKey(const std::string& key, double fallback) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = values_.find(key);
    if (it == values_.end() || !it->second.isNumber()) return fallback;
    return it->second.doubleValue();
}

std::optional<std::string> UserDefaults::stringForKey(const std::string& key) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = values_.find(key);
    if (it == values_.end() || !it->second.isText()) return std::nullopt;
    return it->second.text();
}

std::optional<std::vector<std::string>> UserDefaults::stringListForKey(const std::string& key) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = values_.find(key);
    // An empty array gives an empty list, which differs from the nullopt for a missing key or a
    // value of another kind.
    if (it == values_.end() || !it->second.isArray()) return std::nullopt;
    std::vector<std::string> list;
    for (const auto& item : it->second.array()) {
        // One item that is not text rejects the whole list, so a caller never gets a shortened
        // one.
        if (!item.isText()) return std::nullopt;
        list.push_back(item.text());
    }
    return list;
}

bool UserDefaults::hasKey(const std::string& key) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return values_.count(key) != 0;
}

std::string UserDefaults::loadError() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return loadError_;
}

std::string UserDefaults::writeError() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return writeError_;
}

}  // namespace quorvel::platform
