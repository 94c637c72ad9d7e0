#pragma once
// The credential store: the secrets a client keeps between launches (a password, a user token)
// in their own file, "Credentials.json", beside the user defaults in the folder of
// `UserDefaults::standard()` (tests move both with `UserDefaults::setStandardDirectory`).
//
// The folder is 0700 and the file 0600; every change rewrites the file atomically (a temporary
// file in the same folder, then a rename). The file is opened without following a symbolic
// link; a file that others may read or write, or that another user owns, is refused: nothing is
// read from it, nothing is written over it, and `loadError()` says why. Values never reach a log.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>


namespace quorvel::platform {

class CredentialStore {
public:
    static constexpr const char* kFileName = "Credentials.json";
    // Largest credential file read, in bytes.
    static constexpr size_t kMaxFileBytes = 64 * 1024;

    // A store over `directory` (created 0700 at the first write); the file is read now.
    explicit CredentialStore(std::string directory);
    // The process-wide store, in the folder of the standard user defaults.
    static CredentialStore& standard();

    // Setters and removals return whether the file now holds the change; a refused file or a
    // failed write gives false and `writeError()` says why (the value is not kept then).
    bool setString(const std::string& key, const std::string& value);
    // Sets every pair and removes every key of `removed` with one write.
    bool update(const std::map<std::string, std::string>& values, const std::vector<std::string>& removed = {});
    // Removes every key of the list with one write.
    bool remove(const std::vector<std::string>& keys);
    std::optional<std::string> stringForKey(const std::string& key) const;

    std::string filePath() const;
    const std::string& directory() const { return directory_; }
    // Why the file was refused or could not be read (empty when it was fine or missing).
    std::string loadError() const;
    std::string writeError() const;

private:
    void load();
    bool persistLocked(const std::map<std::string, std::string>& values);

    std::string directory_;
    mutable std::mutex mutex_;
    std::map<std::string, std::string> values_;
    bool refused_ = false;
    std::string loadError_;
    std::string writeError_;
};

}  // namespace quorvel::platform
