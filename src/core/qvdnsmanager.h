#pragma once
// The server list: four lists of hosts (HTTP resolvers, TCP resolvers, chat
// servers, REST servers) received from the service as one JSON document,
// "server.json", cached in the work folder for three days, and handed out one
// host at a time with a rotating index per list. A private deployment switches
// the lists off and takes its hosts from the client options.
//
// Every operation runs on the caller's thread.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "src/runtime/qverror.h"
#include "src/runtime/qvguardedvalue.h"
#include "src/runtime/qvstlbase.h"

namespace quorvel {

class QVConfigManager;
class QVTaskQueue;
class QVSemaphoreTracker;

// Names and keys of the server-list document and its request.
inline constexpr const char* DNS_FILE = "server.json";
inline constexpr const char* DEPLOYID = "quorvel";
inline constexpr const char* VERSION = "sdk_version";
inline constexpr const char* APPKEY = "app_key";
inline constexpr const char* DNS_VERSION = "file_version";
inline constexpr const char* KEY_FILE_VERSION = "file_version";
inline constexpr const char* KEY_DEPLOY_NAME = "deploy_name";
inline constexpr const char* KEY_ENABLE_GCM = "gcm_enabled";
inline constexpr const char* KEY_RESOLVER = "resolver";
inline constexpr const char* KEY_TCP_RESOLVER = "tcp_resolver";
inline constexpr const char* KEY_REST = "rest";
inline constexpr const char* KEY_IM = "redud-im";
inline constexpr const char* KEY_HOSTS = "hosts";
inline constexpr const char* KEY_DOMAIN = "domain";
inline constexpr const char* KEY_IP = "ip";
inline constexpr const char* KEY_PORT = "port";
inline constexpr const char* KEY_PROTOCOL = "protocol";
inline constexpr const char* KEY_SERVING_CONFIG = "serving_config";
inline constexpr const char* KEY_SERVING_TYPE = "serving_type";
inline constexpr const char* KEY_DELAY_SECONDS = "delay_seconds";
inline constexpr const char* KEY_IDLE_SECONDS = "idle_seconds";
inline constexpr const char* KEY_HEART_BEAT = "heartbeat_time";
inline constexpr const char* KEY_MOBILE_INTERVAL = "mobile_heartbeat";
inline constexpr const char* KEY_WIFI_INTERVAL = "wifi_heartbeat";
inline constexpr const char* KEY_DEFAULT_INTERVAL = "default_interval";
inline constexpr const char* KEY_MIN_INTERVAL = "min_interval";
inline constexpr const char* KEY_MAX_INTERVAL = "max_interval";
inline constexpr const char* KEY_EXT_CONFIG = "ext_config";
inline constexpr const char* KEY_EXT_GAODE_DISCOVER_KEY = "gd_discover_key";
inline constexpr const char* KEY_EXT_GAODE_LOCATION_KEY = "gd_location_key";

class QVDNSManager {
public:
    enum QVHostType : int { HOST_RESOLVER = 0, HOST_TCP_RESOLVER = 1, HOST_IM = 2, HOST_REST = 3 };

    struct Host {
        std::string domain;
        std::string ip;
        int port = -1;
        std::string protocol;

        // ip when set, otherwise domain.
        std::string address() const { return ip.empty() ? domain : ip; }
        // `protocol` when it mentions http in any case, otherwise "http".
        std::string getProtocol() const;
        // protocol "://" address [":" port]
        std::string toUrl() const;
        bool operator==(const Host& o) const {
            return domain == o.domain && ip == o.ip && port == o.port && protocol == o.protocol;
        }
    };

    struct HeartbeatInterval {
        int defaultInterval = 0;
        int minInterval = 0;
        int maxInterval = 0;
        bool operator==(const HeartbeatInterval&) const = default;
    };
    struct HeartbeatSettings {
        HeartbeatInterval mobile;
        HeartbeatInterval wifi;
        bool operator==(const HeartbeatSettings&) const = default;
    };

    struct DNSConfig {
        QVGuardedString deployName;
        QVGuardedString fileVersion{std::string("1")};
        std::atomic<int64_t> validBefore{-1};
        QVVector<Host> resolverHosts;
        QVVector<Host> tcpResolverHosts;
        QVVector<Host> imHosts;
        QVVector<Host> restHosts;
        // Empties names and lists; leaves validBefore.
        void reset();
    };

    explicit QVDNSManager(QVConfigManager* manager);
    virtual ~QVDNSManager();
    QVDNSManager(const QVDNSManager&) = delete;
    QVDNSManager& operator=(const QVDNSManager&) = delete;

    std::shared_ptr<QVError> getCurrentHost(QVHostType type, Host& host, bool check);
    std::shared_ptr<QVError> getNextAvailableHost(QVHostType type, Host& host, bool check);
    std::shared_ptr<QVError> getHost(QVHostType type, Host& host, int index);
    std::shared_ptr<QVError> getHttpsRestHost(Host& host, bool next, bool check);
    std::shared_ptr<QVError> getPrivateHost(QVHostType type, Host& host);
    void checkDNS();
    std::shared_ptr<QVError> getDnsListFromLocal();
    void clearDnsConfig();
    void randomOffer();
    void randomServers(QVVector<Host>& list);
    bool isCustomDns() const;
    bool isEnabledGCM();

    // --- download, parsing and cache file ---
    std::shared_ptr<QVError> getDnsListFromServer();
    std::string buildUrl(bool next);
    static std::string url_encode(const std::string& text);
    std::shared_ptr<QVError> parseDnsServer(const std::string& document, bool fromFile);
    std::shared_ptr<QVError> LoadDNSConfig();
    std::shared_ptr<QVError> getDnsListFromTCPServer(std::string& out);
    std::shared_ptr<QVError> DownloadDNSFile(const std::string& address, int port, std::string& out);
    std::string buildReq() const;
    std::shared_ptr<QVError> parseBodyFromTCPDnsServer(std::string& answer);
    std::string getFileVersion() const { return "1"; }
    std::string compress2GZfile(const std::string& name);

    // --- state read by the session and by tests ---
    DNSConfig& config() { return mConfig; }
    const std::string& dnsFilePath() const { return mDnsFilePath; }
    int index(QVHostType type) const { return indexOf(type).load(); }
    void setIndex(QVHostType type, int value) { indexOf(type).store(value); }
    QVVector<Host>& hosts(QVHostType type);
    // Copies the serving settings under their mutex.
    void servingSettings(int& type, int& idleSeconds, int& delaySeconds) const;
    // Back to normal service (0, 180, 180).
    void resetServingSettings();
    HeartbeatSettings heartbeatSettings() const { return mHeartbeat.get(); }
    std::string gdDiscoverKey() const { return mGdDiscoverKey.get(); }
    std::string gdLocationKey() const { return mGdLocationKey.get(); }

    // The last successful download came from the TCP resolver.
    std::atomic<bool> listFromTcpResolver{false};
    // The "gcm_enabled" flag of the last list.
    std::atomic<bool> gcmEnabled{false};

    // Serving settings: 0 normal, 1 short connections, 2 serving disabled.
    mutable std::recursive_mutex servingMutex;
    int servingType = 0;
    int idleSeconds = 180;
    int delaySeconds = 180;

    // Held around every read and write of the cache file.
    static std::recursive_mutex g_mutex;

private:
    struct ParsedList;
    std::atomic<int>& indexOf(QVHostType type);
    const std::atomic<int>& indexOf(QVHostType type) const;
    std::shared_ptr<QVError> parseInto(const std::string& document, ParsedList& out) const;
    void commit(ParsedList& parsed);
    std::shared_ptr<QVError> download();
    bool writeCacheFile(const std::string& content);
    std::string readCacheFile();

    QVConfigManager* mManager;
    // A one-thread queue and a keyed-wait tracker kept with the manager; no
    // work is given to them. The destructor clears the one and cancels the other.
    std::shared_ptr<QVTaskQueue> mTcpDnsQueue;
    std::unique_ptr<QVSemaphoreTracker> mTracker;
    DNSConfig mConfig;
    std::atomic<int> mResolverIndex{0};
    std::atomic<int> mTcpResolverIndex{0};
    std::atomic<int> mImIndex{0};
    std::atomic<int> mRestIndex{0};
    std::string mDnsFilePath;
    QVGuardedValue<HeartbeatSettings> mHeartbeat;
    QVGuardedString mGdDiscoverKey;
    QVGuardedString mGdLocationKey;

    // The REST host last parsed from the `restServer` option, and that option text.
    std::mutex mPrivateRestMutex;
    Host mPrivateRestHost;
    std::string mPrivateRestOption;

    // One download at a time; a download started from inside a running one
    // (the wrap-around of a list during the TCP resolver walk) fails instead.
    std::mutex mDownloadMutex;
    std::atomic<std::thread::id> mDownloadThread{};
};

}  // namespace quorvel
