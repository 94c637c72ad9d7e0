#pragma once
// In-memory profile database for the core's tests: it keeps the login
// profile of each user (token with its save time, server public key and encrypt type) in memory
// for the life of the process and knows which user's database is open. Nothing else is stored
// and nothing reaches the disk.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "src/core/qvdatabaseinterface.h"

namespace quorvel {

class QVProfileDatabase : public QVDatabaseInterface {
public:
    explicit QVProfileDatabase(std::shared_ptr<QVPathUtil> pathUtil);
    ~QVProfileDatabase() override;
    QVProfileDatabase(const QVProfileDatabase&) = delete;
    QVProfileDatabase& operator=(const QVProfileDatabase&) = delete;

    void setConfigManager(std::shared_ptr<QVConfigManager> manager) override;
    // A user whose name cannot be a file name in the database folder cannot be opened.
    bool open(const std::string& user, const std::string& deviceUuid, bool refuse) override;
    void close() override;
    void updatePath(std::shared_ptr<QVPathUtil> pathUtil) override;
    bool saveToken(const std::string& user, const std::string& token, long long time) override;
    bool getToken(const std::string& user, std::string& token, long long& time) override;
    void saveEncryptionInfo(const std::string& publicKey, int encryptType) override;
    bool getEncryptionInfo(std::string& publicKey, int& encryptType) override;

    // The user whose database is open; empty when none is.
    std::string openUser() const;

private:
    struct Profile {
        std::string token;
        long long tokenTime = 0;
        std::optional<std::string> publicKey;
        int encryptType = 0;
    };

    mutable std::recursive_mutex mMutex;
    std::shared_ptr<QVPathUtil> mPathUtil;
    // Held weakly: the configuration manager holds the database.
    std::weak_ptr<QVConfigManager> mConfigManager;
    std::string mOpenUser;
    std::map<std::string, Profile> mProfiles;
};

}  // namespace quorvel
