#pragma once
// User defaults: small typed settings (bool, integer, double, text, list of texts) kept in one
// JSON file. Every change rewrites the file atomically (a temporary file in the same folder,
// then a rename); the folder is 0700 and the file 0600. Several processes may share the file:
// a write holds a lock on the file's folder, reads the file again and writes it with only the keys this
// instance changed replaced, so that no process loses another's changes.
//
// The standard instance lives in $XDG_CONFIG_HOME/LumatrineSDK when that is an absolute path
// (else ~/.config/LumatrineSDK); `setStandardDirectory` changes that before its first use (tests
// use a temporary folder).
// Passwords and tokens never belong here.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/qvvalue.h"

namespace quorvel::platform {

class UserDefaults {
public:
    // The file name inside the folder.
    static constexpr const char* kFileName = "UserDefaults.json";

    // An instance over `directory` (created 0700 when missing, at the first write). The file is
    // read now; a file that cannot be read as a JSON object is kept aside under the name with
    // ".bad" appended (so that the next write does not destroy it) and `loadError()` says why.
    explicit UserDefaults(std::string directory);

    // The process-wide instance.
    static UserDefaults& standard();
    // The folder of the standard instance; false once the standard instance exists.
    static bool setStandardDirectory(const std::string& directory);
    // $XDG_CONFIG_HOME/LumatrineSDK when it is an absolute path (a relative one is ignored, as
    // an unset one), else $HOME/.config/LumatrineSDK.
    static std::string defaultDirectory();

    // Setters return whether the file was written; the value is kept in memory even when the
    // write failed. A key or value that JSON cannot hold (NaN, infinity, text that is not
    // UTF-8) is refused: false, nothing changes, and `writeError()` says why.
    bool setBool(const std::string& key, bool value);
    bool setInteger(const std::string& key, int64_t value);
    bool setDouble(const std::string& key, double value);
    bool setString(const std::string& key, const std::string& value);
    bool setStringList(const std::string& key, const std::vector<std::string>& value);
    bool remove(const std::string& key);

    // Getters: the value when the key holds that type (integers and doubles read as each
    // other, bools as integers 0/1), otherwise the default.
    bool boolForKey(const std::string& key, bool fallback = false) const;
    int64_t integerForKey(const std::string& key, int64_t fallback = 0) const;
    double doubleForKey(const std::string& key, double fallback = 0) const;
    std::optional<std::string> stringForKey(const std::string& key) const;
    std::optional<std::vector<std::string>> stringListForKey(const std::string& key) const;
    bool hasKey(const std::string& key) const;

    std::string filePath() const;
    const std::string& directory() const { return directory_; }
    std::string loadError() const;
    // Why the last write failed (empty after a successful one).
    std::string writeError() const;

private:
    bool store(const std::string& key, QVValue value);
    // Writes the newest values unless a writer already did; returns whether they are on disk.
    bool persist();
    void load();

    std::string directory_;
    mutable std::mutex mutex_;  // values and states; never held across file work
    std::mutex writeMutex_;     // one file write at a time
    QVValue::Dictionary values_;
    // Keys changed and not yet written: the new value, or none for a removal.
    std::map<std::string, std::optional<QVValue>> changed_;
    uint64_t version_ = 0;         // changes made
    uint64_t writtenVersion_ = 0;  // the change the file holds
    bool lastWriteOk_ = true;
    std::string loadError_;
    std::string writeError_;
};

}  // namespace quorvel::platform
