#pragma once
// The core's keeper of settings and identity: the configuration record, the
// small persistent key-value store "config.json", the login information of the
// current user with the time its token was obtained, the server list, and the
// account-level REST calls (token, security information, logged-in devices).

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "src/runtime/qvattributevalue.h"
#include "src/core/qvchatconfigs.h"
#include "src/core/qvdatabaseinterface.h"
#include "src/runtime/qverror.h"
#include "src/runtime/qvguardedvalue.h"
#include "src/core/qvmanagerbase.h"
#include "src/runtime/qvstlbase.h"
#include "src/utils/qvpathutil.h"

namespace quorvel {

class QVDNSManager;

// Name of the configuration file in the work and resource folders.
inline constexpr const char* CONFIG_FILE = "config.json";
// Version text used when the record names none.
inline constexpr const char* REDUD_VERSION = "3.2.0";
// Resource of the user's chat address when the record names none.
inline constexpr const char* DEFAULT_RESOURCE = "mobile";
// Configuration key of the server list's validity.
inline constexpr const char* KEY_DNS_TIME = "dns_time";

// Answer keys of the REST account calls.
inline constexpr const char* ATTR_ACCESS_TOKEN = "access_token";
inline constexpr const char* ATTR_DATA = "data";
inline constexpr const char* ATTR_ENCRYPT_PUBLICKEY = "public_key";
inline constexpr const char* ATTR_ENCRYPT_ENABLE = "app_security_enabled";

// The current user as the rest of the core reads it. Every reader gets a copy.
class QVLoginInfo {
public:
    virtual ~QVLoginInfo() = default;
    virtual std::string loginUser() const = 0;
    virtual std::string loginPassword() const = 0;
    virtual std::string loginToken() const = 0;
};

// One logged-in device of an account.
struct QVDeviceInfo {
    std::string resource;
    std::string deviceUUID;
    std::string deviceName;
};

class QVConfigManager : public QVManagerBase {
public:
    class LoginInfo : public QVLoginInfo {
    public:
        std::string loginUser() const override { return userName.get(); }
        std::string loginPassword() const override { return password.get(); }
        std::string loginToken() const override { return token.get(); }

        QVGuardedString userName;
        QVGuardedString password;
        QVGuardedString token;
    };

    QVConfigManager(std::shared_ptr<QVDatabaseInterface> database, std::shared_ptr<QVPathUtil> pathUtil);
    ~QVConfigManager() override;
    QVConfigManager(const QVConfigManager&) = delete;
    QVConfigManager& operator=(const QVConfigManager&) = delete;

    // Keeps the record, loads "config.json" and creates the server list.
    void init(std::shared_ptr<QVChatConfigs> configs);
    void onInit() override {}
    void onDestroy() override { saveConfigs(); }

    // --- configuration map ---
    // Stores `value` under `key` (bool, int, long long, double, std::string).
    template <class T>
    void setConfig(const std::string& key, const T& value);
    // The value under `key` read as T; false, `value` unchanged, when absent.
    template <class T>
    bool getConfig(const std::string& key, T& value) const;
    void removeConfig(const std::string& key);
    void clearConfigs();
    // Writes the map to the work folder's "config.json".
    void saveConfigs();
    // Writes the map to the log.
    void DumpConfig();

    // --- record and paths ---
    std::shared_ptr<QVChatConfigs> getChatConfigs() const { return mConfigs.get(); }
    void updateChatConfigs(std::shared_ptr<QVChatConfigs> configs) { mConfigs.set(std::move(configs)); }
    std::string resourcePath() const;
    std::string workPath() const;
    std::string appKey() const;
    std::shared_ptr<QVPathUtil> pathUtil() const { return mPathUtil.get(); }
    // Builds a new path utility from the record and points the log at it.
    void updatePaths();
    bool sandbox() const;
    std::string sdkVersion() const;
    std::string clientResource() const;
    std::string chatDomain() const;
    std::string groupDomain() const;
    // Stores the resource the server assigned, lower-cased, here and in the record.
    void setDeviceResource(const std::string& resource);
    std::string deviceResource() const { return mDeviceResource.get(); }

    // --- login info ---
    LoginInfo& loginInfo() { return mLoginInfo; }
    std::string userName() const { return mLoginInfo.userName.get(); }
    std::string password() const { return mLoginInfo.password.get(); }
    // Empties user name, password and token; the token save time becomes 0.
    void clearLoginInfo();
    // When the current token was obtained (ms since the epoch; -1 not loaded, 0 cleared).
    long long tokenSaveTime() const { return mTokenSaveTime.load(); }

    // --- encryption information (stored per user in the database) ---
    void encryptionInfo(std::string& publicKey, int& encryptType);
    void setEncryptionInfo(const std::string& publicKey, const int& encryptType);

    // --- server list ---
    std::shared_ptr<QVDNSManager> getDNSManager() const { return mDnsManager; }

    // --- REST account calls ---
    // URL of the current (or next) REST host, with "/org/app" when `withAppKey`.
    std::string restBaseUrl(bool withAppKey, bool next);
    // The same for a REST host whose protocol is https; empty when there is none.
    std::string getHttpsRestBaseUrl(bool withAppKey, bool next);
    // Requests a token for `user`. When `user` is the logged-in user the token
    // becomes the current token and is stored; a token for another account is
    // only handed out in `token`.
    int fetchToken(const std::string& user, const std::string& password);
    int fetchToken(const std::string& user, const std::string& password, std::string& token);
    // The request itself, without keeping anything.
    int fetchTokenForUser(const std::string& user, const std::string& password, std::string& token);
    // The current token, loaded from the database or fetched when needed.
    std::shared_ptr<QVError> token(std::string& token, bool refresh);
    std::string token(bool refresh);
    // "Bearer " + token(refresh), for the "Authorization:" header.
    std::string restToken(bool refresh);
    // After a successful token login: stores the current token with the time now (in the
    // database too while the record's keepTokenAtRest is on).
    void loginSuccessSaveToken();
    // Wipes every token kept in the database files of every user, the open one included, whether
    // or not a file is open; the token in memory stays.
    void forgetStoredToken();
    int fetchEncryptionInfo(std::string& publicKey, int& encryptType);
    int fetchEncryptionInfoForUser(std::string& publicKey, int& encryptType);
    // The same request with the given bearer token instead of the session's.
    int fetchEncryptionInfoWithToken(const std::string& bearer, std::string& publicKey, int& encryptType);
    std::vector<std::shared_ptr<QVDeviceInfo>> getLoggedInDevicesFromServer(const std::string& user,
                                                                            const std::string& password,
                                                                            QVError& error);
    void kickDeviceWithResource(const std::string& user, const std::string& password, const std::string& resource,
                                QVError& error);
    void kickDevice(const std::string& user, const std::string& password, const std::string& resource,
                    QVError& error);
    void kickAllDevices(const std::string& user, const std::string& password, QVError& error);

    // Base URL (with "/org/app") for a request that carries a password or a bearer token
    // (every REST call with an "Authorization" header takes its base from here): https when
    // a host offers it; plain http only to a configured private REST server or a loopback
    // host; empty when neither is there, and then nothing is to be sent.
    std::string passwordRequestBaseUrl(bool next);
    // True when a secret may go to `url`: https, a configured private REST server or loopback.
    bool plainHttpAllowedForSecrets(const std::string& url) const;

private:
    bool servingDisabled() const;
    // The device-list and kick calls share their token handling and passes.
    int accountRequest(const char* name, const std::string& user, const std::string& password,
                       const std::string& path, const std::string& method, std::string& response);
    void storeCurrentToken(const std::string& user, const std::string& token);

    QVMap<std::string, std::shared_ptr<QVAttributeValue>> mConfigMap;
    LoginInfo mLoginInfo;
    std::atomic<long long> mTokenSaveTime{-1};
    QVGuardedValue<std::shared_ptr<QVChatConfigs>> mConfigs;
    std::shared_ptr<QVDatabaseInterface> mDatabase;
    QVGuardedValue<std::shared_ptr<QVPathUtil>> mPathUtil;
    std::shared_ptr<QVDNSManager> mDnsManager;
    QVGuardedString mDeviceResource;
    // Serializes the check-and-fetch of the current token.
    std::recursive_mutex mTokenMutex;
};

template <class T>
void QVConfigManager::setConfig(const std::string& key, const T& value) {
    std::lock_guard<std::recursive_mutex> g(mConfigMap.mutex());
    auto& map = mConfigMap.unsafe();
    auto it = map.find(key);
    if (it != map.end() && it->second) {
        it->second->setValue<T>(value);
    } else {
        map[key] = std::make_shared<QVAttributeValue>(value);
    }
}

template <class T>
bool QVConfigManager::getConfig(const std::string& key, T& value) const {
    std::lock_guard<std::recursive_mutex> g(mConfigMap.mutex());
    const auto& map = mConfigMap.unsafe();
    auto it = map.find(key);
    if (it == map.end() || !it->second) return false;
    value = it->second->template value<T>();
    return true;
}

}  // namespace quorvel
