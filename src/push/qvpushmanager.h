#pragma once
// The core's client of the REST resources that hold a user's push settings and device
// registration. It reads the settings of the logged-in user, changes them one aspect at a time,
// binds the push device token and reports device information, and keeps the last settings record
// the server returned. It has no thread, no listener and no table: every operation is a blocking
// REST exchange on the caller's thread, made without any lock held. An answer that arrives after
// the session it was asked in ended (the core client's session token) is dropped with 205.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "src/core/qvmanagerinterfaces.h"
#include "src/core/qvsessiontoken.h"
#include "src/push/qvpushconfigs.h"
#include "src/runtime/qverror.h"

namespace quorvel {

class QVConfigManager;
class QVSessionManager;

class QVPushManager : public QVCorePushManager {
public:
    using Parameters = std::map<std::string, QVAttributeValue>;

    QVPushManager(std::shared_ptr<QVConfigManager> configManager, std::shared_ptr<QVSessionManager> sessionManager);
    ~QVPushManager() override;
    QVPushManager(const QVPushManager&) = delete;
    QVPushManager& operator=(const QVPushManager&) = delete;

    std::shared_ptr<QVPushConfigs> getPushConfigs() override;
    std::shared_ptr<QVPushConfigs> getUserConfigsFromServer(QVError& error) override;
    void updateUserConfigsWithoutIgnoredGroupIds(std::shared_ptr<QVPushConfigs> configs, QVError& error) override;
    void bindUserDeviceToken(const std::string& deviceToken, const std::string& notifierName,
                             QVError& error) override;
    void updateDeviceInformation(const std::string& model, const std::string& token, QVError& error) override;
    void ignoreGroupPush(const std::string& groupId, bool ignore, QVError& error) override;
    void ignoreGroupsPush(const std::vector<std::string>& groupIds, bool ignore, QVError& error) override;
    void updatePushNickName(const std::string& nickname, QVError& error) override;
    void updatePushDisplayStyle(int32_t style, QVError& error) override;
    void updatePushNoDisturbing(int32_t style, int32_t status, int startHour, int endHour, QVError& error) override;

    void onLoginBegin() override;

    void onInit() override;
    // Drops the cached record (logout).
    void onDestroy() override;

    // An answer text fit for a log line: members whose name speaks of a token, password or secret
    // print "***", and the given secrets are blanked wherever else they occur.
    static std::string redactAnswer(const std::string& body, const std::vector<std::string>& secrets);
    // Every byte outside A-Z a-z 0-9 "-" "." "_" "~" percent-encoded.
    static std::string encodeComponent(const std::string& text);

private:
    bool isLoggedIn() const;
    // The users resource of the login user; empty when no host may carry the token.
    std::string usersUrl() const;
    // The users resource's path after the base.
    std::string usersPath() const;
    // GET or PUT with at most one retry; the code, and the answer text in `answer`.
    int exchange(const std::string& url, const std::string& method, const Parameters& parameters,
                 std::string& answer) const;
    using Ticket = QVSessionGate::Ticket;
    // `keep`: the record the answer brings becomes the cached one.
    std::shared_ptr<QVPushConfigs> updateUserConfigsWithParams(const Parameters& parameters, QVError& error,
                                                               bool keep = false);
    // The result of a change: the cache takes it only when the change brought a record and the
    // session of `ticket` still lasts.
    void keepResult(const std::shared_ptr<QVPushConfigs>& configs, const Ticket& ticket);
    std::vector<std::string> ownSecrets() const;

    const std::shared_ptr<QVConfigManager> mConfigManager;
    const std::shared_ptr<QVSessionManager> mSessionManager;
    // The session of the core client's token: answers of an ended session are dropped (205).
    QVSessionGate mGate;
    mutable std::recursive_mutex mMutex;
    std::shared_ptr<QVPushConfigs> mConfigs;
};

}  // namespace quorvel
