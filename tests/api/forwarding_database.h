#pragma once
// A user database that hands every call to the library's own: tests derive from it to hold a
// login at one of its steps.

#include <memory>
#include <string>

#include "src/core/qvdatabaseinterface.h"

namespace apitest {

class ForwardingDatabase : public quorvel::QVDatabaseInterface {
public:
    explicit ForwardingDatabase(std::shared_ptr<quorvel::QVDatabaseInterface> inner) : inner_(std::move(inner)) {}
    void setConfigManager(std::shared_ptr<quorvel::QVConfigManager> m) override { inner_->setConfigManager(std::move(m)); }
    bool open(const std::string& user, const std::string& uuid, bool refuse) override {
        return inner_->open(user, uuid, refuse);
    }
    void close() override { inner_->close(); }
    void closeDiscardingNew() override { inner_->closeDiscardingNew(); }
    void prepareForWrites() override { inner_->prepareForWrites(); }
    void updatePath(std::shared_ptr<quorvel::QVPathUtil> p) override { inner_->updatePath(std::move(p)); }
    bool saveToken(const std::string& u, const std::string& t, long long time) override {
        return inner_->saveToken(u, t, time);
    }
    bool getToken(const std::string& u, std::string& t, long long& time) override { return inner_->getToken(u, t, time); }
    void wipeStoredTokens() override { inner_->wipeStoredTokens(); }
    void wipeStoredTokensOfEveryUser() override { inner_->wipeStoredTokensOfEveryUser(); }
    void saveEncryptionInfo(const std::string& k, int type) override { inner_->saveEncryptionInfo(k, type); }
    bool getEncryptionInfo(std::string& k, int& type) override { return inner_->getEncryptionInfo(k, type); }

private:
    std::shared_ptr<quorvel::QVDatabaseInterface> inner_;
};

}  // namespace apitest
