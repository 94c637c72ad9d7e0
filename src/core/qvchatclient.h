#pragma once
// The root object of the messaging core. The application layer creates one at start-up and keeps
// it for the life of the process. It builds every part of the core in a fixed order, owns them,
// and offers what concerns the whole account: login, automatic login, logout, account creation,
// change of application key, presence, tokens, logged-in devices, log bundle, service check,
// network changes, connection control and the registration of connection, multi-device and log
// listeners. It also gives out the managers.
//
// QVChatClient is a thin facade over QVChatClientImpl, which holds the state. Connection work
// goes to the session manager, account REST work to the configuration manager.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "src/core/qvchatconfigs.h"
#include "src/core/qvconfigmanager.h"
#include "src/core/qvconnectionlistener.h"
#include "src/core/qvdatabaseinterface.h"
#include "src/runtime/qverror.h"
#include "src/core/qvmanagerfactory.h"
#include "src/core/qvmanagerinterfaces.h"
#include "src/core/qvmultidevicescallbackinterface.h"
#include "src/core/qvmultideviceslistener.h"
#include "src/core/qvnetworklistener.h"
#include "src/core/qvsessionmanager.h"
#include "src/runtime/qvstlbase.h"

namespace quorvel {

class QVCryptoAdapter;
class QVLogCallbackInterface;
class QVPathUtil;

class QVChatClientImpl : public QVMultiDevicesCallbackInterface {
public:
    // Builds nothing yet: every part is built by init. A null factory means the default one.
    explicit QVChatClientImpl(std::shared_ptr<QVManagerFactory> factory);
    ~QVChatClientImpl() override;
    QVChatClientImpl(const QVChatClientImpl&) = delete;
    QVChatClientImpl& operator=(const QVChatClientImpl&) = delete;

    // --- QVMultiDevicesCallbackInterface (any thread) ---
    void onContactMultiDevicesCallback(QVMultiDevicesListener::MultiDevicesOperation operation,
                                       const std::string& target, const std::string& ext) override;
    void onGroupMultiDevicesCallback(QVMultiDevicesListener::MultiDevicesOperation operation,
                                     const std::string& groupId, const std::vector<std::string>& users) override;

    virtual std::shared_ptr<QVError> login(const std::string& user, const std::string& secret,
                                           QVSessionManager::LoginType type);
    // `type`: false password, true token.
    virtual std::shared_ptr<QVError> autoLogin(const std::string& user, const std::string& secret, bool type);
    // Opens the database of `user` (a kept login about to log in automatically) before the login
    // runs, so that what the application sends meanwhile is stored at once. A local file only:
    // never waits for the network nor for the client lock. False when it could not be opened, or
    // when a login is under way or made (its own open serves it).
    virtual bool openStoreBeforeLogin(const std::string& user);
    // An explicit login or logout overtakes the automatic login: its wait for the server ends at
    // once. Never waits for the client lock (the automatic login holds it while it waits).
    void abandonAutoLogin();
    virtual void setPresence(const std::string& location);
    virtual void logout();
    virtual void addConnectionListener(QVConnectionListener* listener);
    virtual void removeConnectionListener(QVConnectionListener* listener);
    virtual std::shared_ptr<QVError> createAccount(const std::string& user, const std::string& password);
    virtual std::shared_ptr<QVChatConfigs> getChatConfigs();
    virtual void onNetworkChanged(QVNetworkListener::QVNetworkType type, bool changed);

    // The start-up sequence; runs once.
    void init(std::shared_ptr<QVChatConfigs> configs);

    std::shared_ptr<QVError> changeAppkey(const std::string& appKey);
    void setKeepTokenAtRest(bool keep);
    std::shared_ptr<QVError> getUserToken(std::string& token, bool refresh);
    std::shared_ptr<QVError> getUserTokenFromServer(const std::string& user, const std::string& password,
                                                    std::string& token);
    std::vector<std::shared_ptr<QVDeviceInfo>> getLoggedInDevicesFromServer(const std::string& user,
                                                                            const std::string& password,
                                                                            QVError& error);
    void kickDevice(const std::string& user, const std::string& password, const std::string& resource,
                    QVError& error);
    void kickAllDevices(const std::string& user, const std::string& password, QVError& error);
    std::string getLogFilesPath(QVError& error);
    std::shared_ptr<QVError> check(std::string user, std::string password, QVChatConfigs::CheckType step);

    void addMultiDevicesListener(QVMultiDevicesListener* listener);
    void removeMultiDevicesListener(QVMultiDevicesListener* listener);
    void clearAllMultiDevicesListeners();

    // The session manager, under the client lock.
    QVSessionManager* getSessionManager();
    // The session manager without the client lock (which a login holds for up to a minute): it
    // is set once by init and never changes; null before.
    QVSessionManager* session() const { return mSession.load(); }
    std::shared_ptr<QVSessionManager> sessionManager() const { return mSessionManager; }
    std::shared_ptr<QVConfigManager> getConfigManager() const { return mConfigManager; }
    std::shared_ptr<QVDatabaseInterface> getDatabase() const { return mDatabase; }
    QVChatManagerInterface* getChatManager() const { return mChatManager.get(); }
    QVGroupManagerInterface* getGroupManager() const { return mGroupManager.get(); }
    QVChatroomManagerInterface* getChatroomManager() const { return mChatroomManager.get(); }
    QVContactManagerInterface* getContactManager() const { return mContactManager.get(); }
    QVPushManagerInterface* getPushManager() const { return mPushManager.get(); }
    // Created on the first call (safe from several threads at once), then kept.
    QVCallManagerInterface* getCallManager();
    // Duration of the last manual login (ms), from before the database opens to after the
    // managers' onInit.
    long long chatLoginTime() const { return mChatLoginTime.load(); }

private:
    // Every manager's onDestroy, then the database closes (logout, and a login after a session
    // that ended by force).
    void tearDownSession();
    std::shared_ptr<QVError> loginWith(const std::string& user, const std::string& secret,
                                       QVSessionManager::LoginType type, bool automatic);
    // An explicit login naming the user who is logged in: no error only when `secret` is that
    // login's (202 when it is not). The session's password or token is compared where it has one;
    // else the server is asked, and an error that says nothing of the secret (the server away) is
    // the answer. Changes nothing of the standing login.
    std::shared_ptr<QVError> checkStandingLoginSecret(const std::string& name, const std::string& secret,
                                                      QVSessionManager::LoginType type);

    std::shared_ptr<QVManagerFactory> mFactory;
    std::shared_ptr<QVPathUtil> mPathUtil;
    std::shared_ptr<QVDatabaseInterface> mDatabase;
    std::shared_ptr<QVConfigManager> mConfigManager;
    std::shared_ptr<QVSessionManager> mSessionManager;
    std::unique_ptr<QVCoreChatManager> mChatManager;
    std::unique_ptr<QVCoreGroupManager> mGroupManager;
    std::unique_ptr<QVCoreChatroomManager> mChatroomManager;
    std::unique_ptr<QVCoreContactManager> mContactManager;
    std::unique_ptr<QVCorePushManager> mPushManager;
    std::atomic<QVSessionManager*> mSession{nullptr};

    std::recursive_mutex mClientMutex;
    std::atomic<long long> mChatLoginTime{0};
    bool mInitialised = false;
    // The managers ran onInit for a session and no onDestroy since (guarded by the client lock).
    bool mManagersActive = false;
    // The token of the current login (guarded by the client lock).
    std::shared_ptr<QVSessionToken> mSessionToken;

    std::mutex mCallManagerMutex;
    std::unique_ptr<QVCoreCallManager> mCallManager;

    QVSet<QVMultiDevicesListener*> mMultiDevicesListeners;
};

class QVChatClient : public QVNetworkListener {
public:
    // Builds a client whose database and managers come from `factory`, runs its start-up with
    // `configs` and hands it to the caller; null without a factory. The factory of the real parts
    // is src/factory/qvdefaultmanagerfactory.h.
    static std::unique_ptr<QVChatClient> create(std::shared_ptr<QVChatConfigs> configs,
                                                std::shared_ptr<QVManagerFactory> factory);

    // `factory` must not be null.
    explicit QVChatClient(std::shared_ptr<QVManagerFactory> factory);
    ~QVChatClient() override;
    QVChatClient(const QVChatClient&) = delete;
    QVChatClient& operator=(const QVChatClient&) = delete;

    void init(std::shared_ptr<QVChatConfigs> configs);

    std::shared_ptr<QVError> createAccount(const std::string& user, const std::string& password);
    std::shared_ptr<QVError> login(const std::string& user, const std::string& password);
    std::shared_ptr<QVError> loginWithToken(const std::string& user, const std::string& token);
    std::shared_ptr<QVError> autoLogin(const std::string& user, const std::string& secret, bool type);
    bool openStoreBeforeLogin(const std::string& user);
    void abandonAutoLogin();
    void logout();
    void setPresence(const std::string& location);
    const QVLoginInfo& getLoginInfo();
    std::shared_ptr<QVError> changeAppkey(const std::string& appKey);

    void addConnectionListener(QVConnectionListener* listener);
    void removeConnectionListener(QVConnectionListener* listener);
    void addMultiDevicesListener(QVMultiDevicesListener* listener);
    void removeMultiDevicesListener(QVMultiDevicesListener* listener);
    void clearAllMultiDevicesListeners();
    void addLogCallback(QVLogCallbackInterface* callback);
    void removeLogCallback(QVLogCallbackInterface* callback);

    std::shared_ptr<QVChatConfigs> getChatConfigs();
    QVChatManagerInterface* getChatManager();
    QVGroupManagerInterface* getGroupManager();
    QVChatroomManagerInterface* getChatroomManager();
    QVPushManagerInterface* getPushManager();
    QVContactManagerInterface* getContactManager();
    QVCallManagerInterface* getCallManager();
    std::shared_ptr<QVDatabaseInterface> getDatabase();
    std::shared_ptr<QVConfigManager> getConfigManager();
    QVChatClientImpl* impl() const { return mImpl; }

    // --- QVNetworkListener ---
    void onNetworkChanged(QVNetworkType type, bool changed) override;

    bool isConnected();
    bool isLoggedIn();
    void reconnect();
    // A queued disconnect.
    void disconnect();
    // Stops receiving and marks the connection closed on the calling thread.
    void forceDisconnect();
    void sendPing();
    bool sendPing(bool wait, long ms);

    // Whether the user token may stay at rest in the user's database for a later start (the
    // record's keepTokenAtRest); switched off, every token kept there is wiped at once.
    void setKeepTokenAtRest(bool keep);
    std::shared_ptr<QVError> getUserToken(std::string& token, bool refresh);
    std::shared_ptr<QVError> getUserTokenFromServer(const std::string& user, const std::string& password,
                                                    std::string& token);
    std::string getLogFilesPath(QVError& error);
    std::vector<std::shared_ptr<QVDeviceInfo>> getLoggedInDevicesFromServer(const std::string& user,
                                                                            const std::string& password,
                                                                            QVError& error);
    void kickDevice(const std::string& user, const std::string& password, const std::string& resource,
                    QVError& error);
    void kickAllDevices(const std::string& user, const std::string& password, QVError& error);
    std::shared_ptr<QVError> check(std::string user, std::string password, QVChatConfigs::CheckType step);

private:
    QVChatClientImpl* mImpl;
};

}  // namespace quorvel
