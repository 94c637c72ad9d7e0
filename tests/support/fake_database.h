#pragma once
// In-memory stand-in for the per-user database: token rows by user and the
// current profile's encryption information.

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "src/core/qvdatabaseinterface.h"

namespace quorvel::test {

class FakeDatabase : public QVDatabaseInterface {
public:
    struct TokenRow {
        std::string token;
        long long time = 0;
    };

    void setConfigManager(std::shared_ptr<QVConfigManager> manager) override;
    // Opens (the database counts as open until close()) unless refused.
    bool open(const std::string& user, const std::string& deviceUuid, bool refuse) override;
    void close() override;
    void updatePath(std::shared_ptr<QVPathUtil> pathUtil) override;
    bool saveToken(const std::string& user, const std::string& token, long long time) override;
    bool getToken(const std::string& user, std::string& token, long long& time) override;
    void saveEncryptionInfo(const std::string& publicKey, int encryptType) override;
    bool getEncryptionInfo(std::string& publicKey, int& encryptType) override;

    // Test controls and observations.
    void setOpen(bool open);
    void putToken(const std::string& user, const std::string& token, long long time);
    bool tokenRow(const std::string& user, TokenRow& row) const;
    int saveTokenCalls() const;
    int getTokenCalls() const;
    void putEncryptionInfo(const std::string& publicKey, int encryptType, bool keyIsNull = false);
    int openCalls() const;
    int closeCalls() const;
    std::string openedUser() const;

private:
    mutable std::mutex mMutex;
    bool mOpen = true;
    std::map<std::string, TokenRow> mTokens;
    int mSaveTokenCalls = 0;
    int mGetTokenCalls = 0;
    std::string mPublicKey;
    bool mPublicKeyNull = true;
    int mEncryptType = 0;
    int mOpenCalls = 0;
    int mCloseCalls = 0;
    std::string mOpenedUser;
};

}  // namespace quorvel::test
