#include "platform/userdefaults.h"

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/fileutil.h"
#include "platform/platformconstants.h"

namespace quorvel::platform {

namespace {

std::mutex gStandardMutex;
std::string gStandardDirectory;
UserDefaults* gStandard = nullptr;

}  // namespace

std::string UserDefaults::defaultDirectory() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (config && *config) return std::string(config) + "/LumatrineSDK";
    const char* home = std::getenv("HOME");
    return std::string(home && *home ? home : ".") + "/.config/LumatrineSDK";
}

bool UserDefaults::setStandardDirectory(const std::string& directory) {
    std::lock_guard<std::mutex> lock(gStandardMutex);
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

UserDefaults::UserDefaults(std::string directory) : directory_(std::move(directory)) { load(); }

std::string UserDefaults::filePath() const { return directory_ + "/" + kFileName; }

void UserDefaults::load() {
    const std::string path = filePath();
    struct stat info{};
    if (::stat(path.c_str(), &info) != 0) return;  // no file yet
    std::string content;
    std::string error;
    QVValue parsed;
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
    if (!QVValue(QVValue::Dictionary{{key, value}}).toJson(probe)) {
        std::lock_guard<std::mutex> lock(mutex_);
        writeError_ = "refused \"" + QVValue(key).text() + "\": the key or value has no JSON form";
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        values_[key] = std::move(value);
        ++version_;
    }
    return persist();
}

bool UserDefaults::persist() {
    std::lock_guard<std::mutex> writing(writeMutex_);
    QVValue snapshot;
    uint64_t version = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (writtenVersion_ == version_) return lastWriteOk_;  // an earlier writer took our change along
        snapshot = QVValue(values_);
        version = version_;
    }
    std::string json;
    std::string error;
    bool ok = snapshot.toJson(json);
    if (!ok) {
        error = "a value has no JSON form (text that is not UTF-8 or a number that is not finite)";
    } else {
        ok = makePrivateDirectory(directory_, &error) && writeFileAtomically(filePath(), json, &error);
    }
    std::lock_guard<std::mutex> lock(mutex_);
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
        if (values_.erase(key) == 0) return true;
        ++version_;
    }
    return persist();
}

bool UserDefaults::boolForKey(const std::string& key, bool fallback) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = values_.find(key);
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
    if (it == values_.end() || !it->second.isArray()) return std::nullopt;
    std::vector<std::string> list;
    for (const auto& item : it->second.array()) {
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
