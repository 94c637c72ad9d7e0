#pragma once
// A user database that hands every call to the library's own: tests derive from it to hold a
// login at one of its steps. HoldableLoginDatabase holds a login while it waits for the server.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "src/core/qvdatabaseinterface.h"
#include "src/factory/qvdefaultmanagerfactory.h"

namespace apitest {

class ForwardingDatabase : public quorvel::QVDatabaseInterface {
public:
    explicit ForwardingDatabase(std::shared_ptr<quorvel::QVDatabaseInterface> inner) : inner_(std::move(inner)) {}
    void setConfigManager(std::shared_ptr<quorvel::QVConfigManager> m) override { inner_->setConfigManager(std::move(m)); }
    bool open(const std::string& user, const std::string& uuid, bool refuse) override {
        return inner_->open(user, uuid, refuse);
    }
    std::string openError() const override { return inner_->openError(); }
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

// A database whose first commit of a login (made while the login waits for the server's answer)
// can be held: the login then stays under way while the server's answer and the first sync come.
class HoldableLoginDatabase : public ForwardingDatabase {
public:
    using ForwardingDatabase::ForwardingDatabase;
    void prepareForWrites() override {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            if (hold_) {
                held_ = true;
                changed_.notify_all();
                changed_.wait(lock, [&] { return !hold_; });
                held_ = false;
            }
        }
        ForwardingDatabase::prepareForWrites();
    }

    void holdNextLogin() {
        std::lock_guard<std::mutex> g(mutex_);
        hold_ = true;
    }
    bool waitUntilHeld() {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return held_; });
    }
    void release() {
        std::lock_guard<std::mutex> g(mutex_);
        hold_ = false;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool hold_ = false;
    bool held_ = false;
};

class HoldableLoginFactory : public quorvel::QVDefaultManagerFactory {
public:
    std::shared_ptr<quorvel::QVDatabaseInterface> createDatabase(std::shared_ptr<quorvel::QVPathUtil> path) override {
        database = std::make_shared<HoldableLoginDatabase>(quorvel::QVDefaultManagerFactory::createDatabase(std::move(path)));
        return database;
    }
    std::shared_ptr<HoldableLoginDatabase> database;
};

// A login run on a thread of its own while `database` holds it at its first commit; let go and
// waited for by finish(), at the latest when this goes.
class HeldLogin {
public:
    HeldLogin(HoldableLoginDatabase& database, std::function<void()> login) : database_(database) {
        database_.holdNextLogin();
        thread_ = std::thread(std::move(login));
    }
    ~HeldLogin() { finish(); }
    HeldLogin(const HeldLogin&) = delete;
    HeldLogin& operator=(const HeldLogin&) = delete;
    // True once the login waits at the hold.
    bool held() { return database_.waitUntilHeld(); }
    void finish() {
        database_.release();
        if (thread_.joinable()) thread_.join();
    }

private:
    HoldableLoginDatabase& database_;
    std::thread thread_;
};

}  // namespace apitest
