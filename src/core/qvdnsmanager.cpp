/*
 * Keeps four lists of server hosts (resolver, TCP resolver, chat, REST) with a current index for
 * each, and hands out the current or the next host. checkDNS decides whether the list in memory
 * still holds, the cache file is loaded or a new list is downloaded. A document is parsed into a
 * ParsedList, committed to mConfig as a whole and shuffled by randomOffer before validBefore is
 * set; while validBefore is -1 the lists are not handed out. With enableDnsConfig off, hosts come
 * from the private options through getPrivateHost. mDownloadMutex lets one download run at a time,
 * and g_mutex guards the cache file.
 */
#include "src/core/qvdnsmanager.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "protocol/tcpconnection.h"
#include "src/http/qvhttprequest.h"
#include "src/core/qvconfigmanager.h"
#include "src/core/qvconfigsupport.h"
#include "src/core/qvcoreconstants.h"
#include "src/runtime/qvsemaphoretracker.h"
#include "src/runtime/qvtaskqueue.h"
#include "src/utils/qvfilecompressor.h"
#include "src/utils/qvpathutil.h"
#include "src/utils/qvutil.h"

namespace quorvel {

std::recursive_mutex QVDNSManager::g_mutex;

namespace {

std::shared_ptr<QVError> makeError(int code, const std::string& description = std::string()) {
    return std::make_shared<QVError>(code, description);
}

std::string lower(const std::string& s) { return QVStringUtil::lowercaseString(s); }

}  // namespace

// The parsed form of one server-list document, committed as a whole.
struct QVDNSManager::ParsedList {
    std::string deployName;
    std::string fileVersion;
    // The optional fields stay unset when the document lacks them, and commit then keeps the
    // earlier value. The serving fields below are plain, so a document without them puts the
    // defaults back.
    std::optional<bool> gcmEnabled;
    std::vector<Host> resolverHosts;
    std::vector<Host> tcpResolverHosts;
    std::vector<Host> imHosts;
    std::vector<Host> restHosts;
    int servingType = 0;
    int idleSeconds = kDefaultIdleSeconds;
    int delaySeconds = kDefaultDelaySeconds;
    std::optional<HeartbeatSettings> heartbeat;
    std::optional<std::string> gdDiscoverKey;
    std::optional<std::string> gdLocationKey;
};

// --- Host ---

std::string QVDNSManager::Host::getProtocol() const {
    // A protocol that contains "http" in any letter case comes back as written, so "HTTPS" stays
    // "HTTPS" and callers lower-case it before comparing. An empty one or "tcp" gives "http".
    if (lower(protocol).find("http") != std::string::npos) return protocol;
    return "http";
}

std::string QVDNSManager::Host::toUrl() const {
    std::string url = getProtocol() + "://" + address();
    // A port of -1 means none and is left out of the URL.
    if (port != -1) url += ":" + std::to_string(port);
    return url;
}

void QVDNSManager::DNSConfig::reset() {
    deployName = std::string();
    fileVersion = std::string();
    resolverHosts.clear();
    tcpResolverHosts.clear();
    imHosts.clear();
    restHosts.clear();
}

// --- life ---

QVDNSManager::QVDNSManager(QVConfigManager* manager)
    : mManager(manager),
      mTcpDnsQueue(QVTaskQueue::create(1, "TcpDnsTaskQueue")),
      mTracker(std::make_unique<QVSemaphoreTracker>()) {
    // Without a manager the cache file lies in the current folder.
    mDnsFilePath = (manager ? manager->workPath() : std::string(".")) + "/" + DNS_FILE;
}

QVDNSManager::~QVDNSManager() {
    // Waiting tasks are cleared before the queue is let go, and the tracker is emptied last.
    if (mTcpDnsQueue) mTcpDnsQueue->clearTask();
    mTcpDnsQueue.reset();
    if (mTracker) mTracker->removeAll();
}

// REST leaves the switch and shares the final return, so a value outside the enum gets the REST
// index too. hosts() must map the types in the same way, as an index has meaning only for its own
// list.
std::atomic<int>& QVDNSManager::indexOf(QVHostType type) {
    switch (type) {
    case HOST_RESOLVER: return mResolverIndex;
    case HOST_TCP_RESOLVER: return mTcpResolverIndex;
    case HOST_IM: return mImIndex;
    case HOST_REST: break;
    }
    return mRestIndex;
}

const std::atomic<int>& QVDNSManager::indexOf(QVHostType type) const {
    // The cast lets both overloads share one mapping; it changes nothing, and the caller gets a
    // const reference.
    return const_cast<QVDNSManager*>(this)->indexOf(type);
}

QVVector<QVDNSManager::Host>& QVDNSManager::hosts(QVHostType type) {
    switch (type) {
    case HOST_RESOLVER: return mConfig.resolverHosts;
    case HOST_TCP_RESOLVER: return mConfig.tcpResolverHosts;
    case HOST_IM: return mConfig.imHosts;
    case HOST_REST: break;
    }
    return mConfig.restHosts;
}

void QVDNSManager::servingSettings(int& type, int& idle, int& delay) const {
    // The three values are copied under the mutex that commit writes them under, so a caller does
    // not mix the settings of two documents.
    std::lock_guard<std::recursive_mutex> g(servingMutex);
    type = servingType;
    idle = idleSeconds;
    delay = delaySeconds;
}

void QVDNSManager::resetServingSettings() {
    std::lock_guard<std::recursive_mutex> g(servingMutex);
    servingType = 0;
    idleSeconds = kDefaultIdleSeconds;
    delaySeconds = kDefaultDelaySeconds;
}

// --- hosts ---

std::shared_ptr<QVError> QVDNSManager::getHost(QVHostType type, Host& host, int index) {
    // Private options come before the serving and validity tests, so neither can turn away a
    // private deployment.
    auto configs = mManager ? mManager->getChatConfigs() : nullptr;
    if (configs && !configs->privateConfigs()->enableDnsConfig) return getPrivateHost(type, host);

    int serving = 0, idle = 0, delay = 0;
    servingSettings(serving, idle, delay);
    // Serving type 2 refuses hosts of every type even while the lists are loaded. It ends when a
    // later document brings another type or none, or when clearDnsConfig resets the settings.
    if (serving == 2) {
        QVCFG_LOG << "QVDNSManager::getCurrentHost: Serving is disabled";
        return makeError(QVError::SERVER_SERVING_DISABLED);
    }
    if (mConfig.validBefore.load() == -1) return makeError(QVError::SERVER_GET_DNSLIST_FAILED);

    // The bounds are checked on the index that is read, under the list's lock.
    if (index >= 0) hosts(type).at(static_cast<size_t>(index), host);

    QVCFG_LOG << "current host: domain: " << host.domain << " port: " << host.port;
    if (host.address().empty()) return makeError(QVError::SERVER_GET_DNSLIST_FAILED);
    return makeError(QVError::EM_NO_ERROR);
}

std::shared_ptr<QVError> QVDNSManager::getCurrentHost(QVHostType type, Host& host, bool check) {
    auto configs = mManager ? mManager->getChatConfigs() : nullptr;
    if (configs && !configs->privateConfigs()->enableDnsConfig) return getPrivateHost(type, host);
    // Callers inside a download pass false: checkDNS could ask for another download.
    if (check) checkDNS();
    return getHost(type, host, indexOf(type).load());
}

std::shared_ptr<QVError> QVDNSManager::getNextAvailableHost(QVHostType type, Host& host, bool check) {
    auto configs = mManager ? mManager->getChatConfigs() : nullptr;
    if (configs && !configs->privateConfigs()->enableDnsConfig) return getPrivateHost(type, host);
    if (check) checkDNS();
    if (mConfig.validBefore.load() == -1) return makeError(QVError::SERVER_GET_DNSLIST_FAILED);

    // Steps the index on and downloads a new list once the old one is used up. With three hosts
    // and index 2, next is 3, so it wraps to 0 and sets wrapped. An empty list wraps at once.
    auto& list = hosts(type);
    auto& idx = indexOf(type);
    bool wrapped = false;
    {
        // One lock covers reading the index, the bounds check and the store, so two threads
        // calling together move two steps and not one.
        std::lock_guard<std::recursive_mutex> g(list.mutex());
        int next = idx.load() + 1;
        if (next < 0 || static_cast<size_t>(next) >= list.unsafe().size()) {
            next = 0;
            wrapped = true;
        }
        idx.store(next);
    }
    if (wrapped) {
        // The list's lock is released by now. Holding it here could deadlock: this thread would
        // wait for mDownloadMutex while the downloading thread waits in commit for the list.
        QVCFG_LOG << "tried all candidates, download again";
        auto error = getDnsListFromServer();
        if (error->mErrorCode != 0) return error;
    }
    // Read again because a download has shuffled the lists and set the indexes to 0.
    int current = idx.load();
    QVCFG_LOG << "QVDNSManager::getNextAvailableHost: new index: " << current;
    return getHost(type, host, current);
}

std::shared_ptr<QVError> QVDNSManager::getHttpsRestHost(Host& host, bool next, bool check) {
    auto configs = mManager ? mManager->getChatConfigs() : nullptr;
    if (configs && !configs->privateConfigs()->enableDnsConfig) {
        // A local Host, so the caller's is changed only on success.
        Host h;
        auto error = getPrivateHost(HOST_REST, h);
        if (error->mErrorCode != 0) {
            QVCFG_LOG << "QVDNSManager::getHttpsRestHost error";
            return makeError(QVError::GENERAL_ERROR);
        }
        // A private REST server that is not https is no https host.
        if (lower(h.getProtocol()) != "https") return makeError(QVError::SERVER_GET_DNSLIST_FAILED);
        host = h;
        return makeError(QVError::EM_NO_ERROR);
    }

    if (check) checkDNS();
    if (mConfig.validBefore.load() == -1) return makeError(QVError::SERVER_GET_DNSLIST_FAILED);

    auto& list = mConfig.restHosts;
    // Held over the search and the store of the index, so the index belongs to the list that was
    // searched.
    std::lock_guard<std::recursive_mutex> g(list.mutex());
    const auto& entries = list.unsafe();
    const int n = static_cast<int>(entries.size());
    const int start = mRestIndex.load();
    if (start < 0 || start >= n) return makeError(QVError::SERVER_GET_DNSLIST_FAILED);
    // Goes once round the list from the current entry. With three hosts and index 1 the order is
    // 1, 2, 0; with next it is 2, 0. The current host is then not offered again, so a list of one
    // gives an error.
    for (int k = next ? 1 : 0; k < n; ++k) {
        const int candidate = (start + k) % n;
        if (lower(entries[candidate].getProtocol()) == "https") {
            host = entries[candidate];
            mRestIndex.store(candidate);
            return makeError(QVError::EM_NO_ERROR);
        }
    }
    return makeError(QVError::SERVER_GET_DNSLIST_FAILED);
}

std::shared_ptr<QVError> QVDNSManager::getPrivateHost(QVHostType type, Host& host) {
    auto configs = mManager ? mManager->getChatConfigs() : nullptr;
    QVChatPrivateConfigs* options = configs ? configs->privateConfigs() : nullptr;
    switch (type) {
    case HOST_RESOLVER:
        if (options) host.ip = options->resolverAddress.get();
        break;
    // There is no private option for this type: host stays as passed, and a fresh one ends in the
    // error below.
    case HOST_TCP_RESOLVER:
        break;
    case HOST_IM:
        if (options) {
            host.ip = options->chatServer.get();
            host.port = options->chatPort.load();
        }
        break;
    case HOST_REST: {
        const std::string option = options ? options->restServer.get() : std::string();
        // Guards the parsed copy and the option text it came from, which must change together.
        std::lock_guard<std::mutex> g(mPrivateRestMutex);
        // Parsed again only when the option text has changed since the last parse.
        if (mPrivateRestHost.ip.empty() || option != mPrivateRestOption) {
            mPrivateRestHost = Host();
            mPrivateRestOption = option;
            std::string s = option;
            if (s.rfind("https://", 0) == 0) {
                mPrivateRestHost.protocol = "https";
                s.erase(0, 8);
            } else if (s.rfind("http://", 0) == 0) {
                mPrivateRestHost.protocol = "http";
                s.erase(0, 7);
            }
            if (s.find(':') != std::string::npos) {
                std::vector<std::string> parts;
                QVStringUtil::split(s, ":", parts);
                // Text that splits into more than two parts, such as "a:b:1", leaves ip empty, and
                // the call then ends in the address error.
                if (parts.size() == 2) {
                    mPrivateRestHost.ip = parts[0];
                    // A port without leading digits becomes 0, and a negative one is raised to 0.
                    mPrivateRestHost.port = cfg::decimalInt(parts[1], 0);
                    if (mPrivateRestHost.port < 0) mPrivateRestHost.port = 0;
                }
            } else {
                mPrivateRestHost.ip = s;
            }
        }
        host.ip = mPrivateRestHost.ip;
        host.protocol = mPrivateRestHost.protocol;
        host.port = mPrivateRestHost.port;
        break;
    }
    }
    if (host.address().empty()) return makeError(QVError::SERVER_GET_DNSLIST_FAILED);
    return makeError(QVError::EM_NO_ERROR);
}

// --- validity ---

void QVDNSManager::checkDNS() {
    QVCFG_LOG << "QVSessionManager::checkDNS()";
    auto configs = mManager ? mManager->getChatConfigs() : nullptr;
    // The tests run in this order because sandbox() needs the manager and privateConfigs() the
    // record. Sandbox and private deployments do not load or download a list here.
    if (!mManager || !configs || mManager->sandbox() || !configs->privateConfigs()->enableDnsConfig) {
        QVCFG_LOG << "QVSessionManager::checkDNS(), dns is not enabled";
        return;
    }
    // The usual case: a list in memory that is still valid ends the check without touching the
    // file or the network.
    const int64_t validBefore = mConfig.validBefore.load();
    if (validBefore != -1 && cfg::nowMs() < validBefore) return;

    std::string stored;
    mManager->getConfig<std::string>(KEY_DNS_TIME, stored);
    // "-1" is what clearDnsConfig stores, so after a clear the cache file is passed over and a new
    // list is downloaded.
    if (stored.empty() || stored == "-1") {
        QVCFG_LOG << "no saved dns list, download it";
        getDnsListFromServer();
        return;
    }
    const int64_t storedTime = QVTimeUtil::intTimestamp(stored);
    if (cfg::nowMs() > storedTime) {
        QVCFG_LOG << "QVSessionManager::checkDNS(), expired, download again";
        getDnsListFromServer();
        return;
    }
    QVCFG_LOG << "QVSessionManager::checkDNS(), use local dnsconfig file";
    // A fresh time stamp counts only with a cache that loads and names a chat server.
    std::shared_ptr<QVError> loaded = getDnsListFromLocal();
    if (loaded->mErrorCode == 0 && !hosts(HOST_IM).empty()) {
        // The stored time is taken over, not now plus three days: loading the cache does not
        // lengthen the life of its list.
        mConfig.validBefore.store(storedTime);
        QVCFG_LOG << "checkDNS finished";
        return;
    }
    QVCFG_LOG << "QVSessionManager::checkDNS(), the cached list is missing, unreadable or without chat server: download";
    getDnsListFromServer();
}

std::shared_ptr<QVError> QVDNSManager::getDnsListFromLocal() {
    if (!QVPathUtil::isFileExist(mDnsFilePath)) return makeError(QVError::SERVER_GET_DNSLIST_FAILED);
    auto error = parseDnsServer(std::string(), true);
    // Sets no validity: until the caller stores validBefore, a first list is still refused by
    // getHost.
    if (error->mErrorCode == 0) randomOffer();
    return error;
}

// Makes the current list unusable without emptying it: the -1 in validBefore turns host requests
// away, and the -1 under KEY_DNS_TIME sends the next checkDNS to the server. The key changes in
// the configuration map; this method does not save it to disk.
void QVDNSManager::clearDnsConfig() {
    QVCFG_LOG << "clearDnsConfig()";
    mConfig.validBefore.store(-1);
    if (mManager) mManager->setConfig<std::string>(KEY_DNS_TIME, "-1");
    mResolverIndex.store(0);
    mTcpResolverIndex.store(0);
    mImIndex.store(0);
    mRestIndex.store(0);
    resetServingSettings();
    mHeartbeat.set(HeartbeatSettings());
}

// Mixes the four lists and starts each at its first entry, so index 0 names a random host. It must
// follow every commit that is to be used, as old indexes may lie outside the new lists.
void QVDNSManager::randomOffer() {
    QVCFG_LOG << "ranomOffer";
    mResolverIndex.store(0);
    mTcpResolverIndex.store(0);
    mImIndex.store(0);
    mRestIndex.store(0);
    randomServers(mConfig.resolverHosts);
    randomServers(mConfig.tcpResolverHosts);
    randomServers(mConfig.imHosts);
    randomServers(mConfig.restHosts);
}

void QVDNSManager::randomServers(QVVector<Host>& list) {
    // Held for the whole shuffle, since the list is empty at first and fills up entry by entry.
    std::lock_guard<std::recursive_mutex> g(list.mutex());
    std::vector<Host> working = std::move(list.unsafe());
    list.unsafe().clear();
    const int n = static_cast<int>(working.size());
    for (int i = 0; i < n; ++i) {
        // Draws without putting back: for three hosts the ranges are 3, 2 and 1. k must lie below
        // n - i, the number of entries left in working; the erase removes the moved-out entry so
        // that it is not drawn again.
        const int k = QVUtil::getRandom(n - i);
        list.unsafe().push_back(std::move(working[k]));
        working.erase(working.begin() + k);
    }
}

// A custom list URL also turns the TCP resolver off: download does not fall back to it, and
// parseInto collects no hosts for it.
bool QVDNSManager::isCustomDns() const {
    if (!mManager) return false;
    auto configs = mManager->getChatConfigs();
    return configs && !configs->dnsURL.empty();
}

bool QVDNSManager::isEnabledGCM() {
    // May block for a whole download. The flag keeps its earlier value when the list does not
    // mention it.
    checkDNS();
    QVCFG_LOG << "isEnabledGCM: " << gcmEnabled.load();
    return gcmEnabled.load();
}

// --- download ---

std::shared_ptr<QVError> QVDNSManager::getDnsListFromServer() {
    // This test must come before the lock: mDownloadMutex is not recursive, and locking it twice
    // on one thread would hang. Other threads wait at the lock and then run a download of their
    // own.
    if (mDownloadThread.load() == std::this_thread::get_id()) {
        // Reached from inside a running download (a list ran out during its
        // resolver walk): this try fails instead of starting another download.
        QVCFG_LOG_WARN << "getDnsListFromServer(): a download is already running on this thread";
        return makeError(QVError::SERVER_GET_DNSLIST_FAILED);
    }
    std::lock_guard<std::mutex> one(mDownloadMutex);
    mDownloadThread.store(std::this_thread::get_id());
    std::shared_ptr<QVError> result;
    // Exceptions become an error here so that the thread id below is reset on this path too;
    // otherwise later downloads from this thread would be refused.
    try {
        result = download();
    } catch (...) {
        result = makeError(QVError::SERVER_GET_DNSLIST_FAILED);
    }
    // A default id equals that of no running thread.
    mDownloadThread.store(std::thread::id());
    return result;
}

std::shared_ptr<QVError> QVDNSManager::download() {
    QVCFG_LOG << "getDnsListFromServer()";
    auto result = makeError(QVError::EM_NO_ERROR);
    // Tries HTTP first, then the TCP resolver, and commits the outcome through parseDnsServer.
    // What follows success is the same for both ways: shuffle, cache, validity and saved time
    // stamp.
    listFromTcpResolver.store(false);
    std::string url = buildUrl(false);
    std::string response;

    for (int attempt = 1; attempt <= kServerListHttpAttempts; ++attempt) {
        response.clear();
        QVHttpRequest request(url, QVVector<std::string>(), QVMap<std::string, QVAttributeValue>(),
                              kServerListRequestTimeoutSec);
        const int64_t code = request.perform(response);
        QVCFG_LOG << attempt << " time retry";
        if (code >= 200 && code <= 299) {
            QVCFG_LOG << "DNS List size: " << response.size();
            result = parseDnsServer(response, false);
            if (result->mErrorCode == 0) break;
            // An answer that does not parse is asked for again at the same URL; the committed
            // lists are untouched.
            continue;
        }
        QVCFG_LOG_ERROR << "getDnsListFromServer code: " << code << " response: " << response.size() << " bytes";
        // For these codes the server counts as unreachable, so the next try goes to another
        // resolver or the fallback address. Other codes repeat the same URL.
        if (code == -2 || code == -3 || code == -4 || code == -5 || code == 408) {
            url = buildUrl(true);
            result = makeError(QVError::SERVER_NOT_REACHABLE, request.getErrorDesc());
        } else {
            result = makeError(QVError::SERVER_GET_DNSLIST_FAILED, request.getErrorDesc());
        }
    }

    if (result->mErrorCode != 0 && !isCustomDns()) {
        // On success response holds the bare list document and no longer the TCP envelope, so the
        // cache file has the same form after either way.
        result = getDnsListFromTCPServer(response);
        if (result->mErrorCode == 0) {
            listFromTcpResolver.store(true);
            QVCFG_LOG << "got dns from tcp server, dns maybe hijacked";
        }
    }

    if (result->mErrorCode == 0) {
        // The shuffle comes before validBefore is stored: on a first load hosts are refused until
        // the indexes and the order are ready.
        randomOffer();
        const bool cached = writeCacheFile(response);
        const int64_t now = cfg::nowMs();
        const int64_t validBefore = now + kServerListValidityMs;
        mConfig.validBefore.store(validBefore);
        QVCFG_LOG << "current time: " << now;
        QVCFG_LOG << "valid time: " << validBefore;
        // The time stamp vouches for the cache file: it is saved only once the file is written.
        if (!cached) {
            QVCFG_LOG_ERROR << "the server list could not be cached; it is downloaded again at the next start";
        } else if (mManager) {
            mManager->setConfig<std::string>(KEY_DNS_TIME, std::to_string(validBefore));
            // Saved at once, so the time stamp is there for checkDNS after a restart.
            mManager->saveConfigs();
        }
    }
    return result;
}

// Picks the address in this order: a resolver of the list in memory, the custom URL, then the
// built-in host, or the fallback address when next is set. Query parameters are added except to
// the custom URL.
std::string QVDNSManager::buildUrl(bool next) {
    auto configs = mManager ? mManager->getChatConfigs() : nullptr;
    const bool httpsOnly = configs && configs->usingHttpsOnly;
    // The list names the REST hosts that passwords and tokens go to: with https in use it comes
    // over https too.
    const bool https = httpsOnly || !configs || configs->usingHttps;
    std::string base;

    if (mConfig.validBefore.load() != -1) {
        auto& list = mConfig.resolverHosts;
        // getHost reads the same list while this lock is held, which works because the mutex is
        // recursive. The lock also keeps n true to the list during the loop.
        std::lock_guard<std::recursive_mutex> g(list.mutex());
        const int n = static_cast<int>(list.unsafe().size());
        // With next the current resolver is skipped. The remainder by n is reached only when n is
        // above 0, since an empty list does not enter the loop.
        for (int i = next ? 1 : 0; i < n && base.empty(); ++i) {
            Host h;
            const int current = mResolverIndex.load();
            getHost(HOST_RESOLVER, h, (current + i) % n);
            // getProtocol gives "http" for a host without a protocol too, so such a host is also
            // passed over when only https is allowed.
            if (httpsOnly && h.getProtocol() == "http") continue;
            mResolverIndex.store((current + i) % n);
            // When getHost refuses, as with serving type 2, h stays empty and the search ends at
            // the addresses below. A list with another serving type can thus still be fetched.
            if (!h.address().empty()) {
                base = h.toUrl() + "/" + DEPLOYID + "/" + DNS_FILE;
                QVCFG_LOG << "buildUrl(): use resolver";
            }
        }
    }

    if (base.empty()) {
        if (isCustomDns()) {
            QVCFG_LOG << "buildUrl(): use custom dns";
            // Returned as configured, with no version, app key or file version added.
            return configs->dnsURL.get();
        }
        const QVServiceEndpoints endpoints =
            configs ? configs->privateConfigs()->serviceEndpoints.get() : QVServiceEndpoints();
        if (next) {
            base = "http://" + endpoints.serverListFallbackAddress + "/" + DEPLOYID + "/" + DNS_FILE;
            QVCFG_LOG << "buildUrl(): use default ip address";
        } else {
            base = std::string(https ? "https://" : "http://") + endpoints.serverListHost + "/" + DEPLOYID + "/" +
                   DNS_FILE;
            QVCFG_LOG << "buildUrl(): use default address";
        }
    }

    // The app key is percent-encoded because a character such as '#' would end the query. The file
    // version is that of the list in memory.
    std::string url = base + "?" + VERSION + "=" + (mManager ? mManager->sdkVersion() : std::string(REDUD_VERSION)) +
                      "&" + APPKEY + "=" + url_encode(mManager ? mManager->appKey() : std::string()) + "&" +
                      DNS_VERSION + "=" + mConfig.fileVersion.get();
    QVCFG_LOG << "buildUrl(): " << url;
    return url;
}

std::string QVDNSManager::url_encode(const std::string& text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    // Read as unsigned char: a negative char would index before hex and is not allowed in isalnum.
    // '#' is 0x23, so the two halves 2 and 3 give "%23".
    for (unsigned char c : text) {
        // The test against 0x80 keeps out bytes that a locale may count as letters; bytes of UTF-8
        // text are encoded one by one.
        if (std::isalnum(c) && c < 0x80) {
            out += static_cast<char>(c);
        } else if (c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0x0F];
        }
    }
    return out;
}

// --- parsing ---

namespace {

// Appends the hosts of one section to out. A missing or ill-typed section adds nothing, an entry
// that is no object is skipped, and a field that is absent or not a string keeps the default of
// Host.
void readHosts(const rapidjson::Value& section, bool withProtocol, std::vector<QVDNSManager::Host>& out) {
    if (!section.IsObject()) return;
    auto hostsIt = section.FindMember(KEY_HOSTS);
    if (hostsIt == section.MemberEnd() || !hostsIt->value.IsArray()) return;
    for (const auto& entry : hostsIt->value.GetArray()) {
        if (!entry.IsObject()) continue;
        QVDNSManager::Host h;
        if (auto* v = cfg::stringMember(entry, KEY_DOMAIN)) h.domain = v->GetString();
        if (auto* v = cfg::stringMember(entry, KEY_IP)) h.ip = v->GetString();
        // Ports are read from strings, so "5222" gives 5222 while a JSON number is ignored. Text
        // without leading digits gives 0.
        if (auto* v = cfg::stringMember(entry, KEY_PORT)) h.port = cfg::decimalInt(v->GetString(), 0);
        if (withProtocol) {
            if (auto* v = cfg::stringMember(entry, KEY_PROTOCOL)) h.protocol = v->GetString();
        }
        out.push_back(std::move(h));
    }
}

// "address:port" of each host (the log escapes control characters itself).
std::string hostListText(const std::vector<QVDNSManager::Host>& hosts) {
    std::string text;
    for (const QVDNSManager::Host& h : hosts) {
        if (!text.empty()) text += ", ";
        text += h.address() + ":" + std::to_string(h.port);
    }
    return text.empty() ? std::string("none") : text;
}

// Changes just the values that are present as strings; the others keep what out held before.
void readInterval(const rapidjson::Value& parent, const char* key, QVDNSManager::HeartbeatInterval& out) {
    const rapidjson::Value* section = cfg::objectMember(parent, key);
    if (!section) return;
    if (auto* v = cfg::stringMember(*section, KEY_DEFAULT_INTERVAL)) out.defaultInterval = cfg::decimalInt(v->GetString(), 0);
    if (auto* v = cfg::stringMember(*section, KEY_MIN_INTERVAL)) out.minInterval = cfg::decimalInt(v->GetString(), 0);
    if (auto* v = cfg::stringMember(*section, KEY_MAX_INTERVAL)) out.maxInterval = cfg::decimalInt(v->GetString(), 0);
}

}  // namespace

std::shared_ptr<QVError> QVDNSManager::parseInto(const std::string& document, ParsedList& out) const {
    rapidjson::Document parsed;
    // Works on out alone and leaves mConfig untouched, so a failed document costs nothing. An
    // object with a chat section is required; the other sections may be missing.
    if (!cfg::parseJson(parsed, document) || !parsed.IsObject()) return makeError(QVError::SERVER_UNKNOWN_ERROR);
    // Read through a const view: its member iterators compare without ambiguity in C++20.
    const rapidjson::Document& doc = parsed;
    auto imIt = doc.FindMember(KEY_IM);
    if (imIt == doc.MemberEnd()) return makeError(QVError::SERVER_UNKNOWN_ERROR);

    auto configs = mManager ? mManager->getChatConfigs() : nullptr;
    const bool custom = isCustomDns();
    const QVServiceEndpoints endpoints =
        configs ? configs->privateConfigs()->serviceEndpoints.get() : QVServiceEndpoints();

    if (auto* v = cfg::stringMember(doc, KEY_DEPLOY_NAME)) out.deployName = v->GetString();
    // The text must be exactly "true"; other text gives false, and without the key the flag stays
    // unset.
    if (auto* v = cfg::stringMember(doc, KEY_ENABLE_GCM)) out.gcmEnabled = std::string(v->GetString()) == "true";
    if (auto* v = cfg::stringMember(doc, KEY_FILE_VERSION)) out.fileVersion = v->GetString();

    if (!custom) {
        // The TCP list is filled in three steps: the document's own entries, a copy of each kept
        // resolver, and two fixed addresses. Because of the last step it is not empty unless a
        // custom URL is in use.
        auto it = doc.FindMember(KEY_TCP_RESOLVER);
        if (it != doc.MemberEnd()) readHosts(it->value, false, out.tcpResolverHosts);
    }

    const bool usingHttps = configs ? configs->usingHttps.load() : true;
    const bool usingHttpsOnly = configs ? configs->usingHttpsOnly.load() : false;
    // Filters the resolver and REST hosts by the https settings: https-only drops "http" entries,
    // and with https switched off "https" entries go. Chat hosts do not pass through it.
    auto keep = [&](const Host& h) {
        if (usingHttpsOnly && h.protocol == "http") return false;
        if (!usingHttps && h.protocol == "https") return false;
        return true;
    };

    {
        std::vector<Host> resolvers;
        auto it = doc.FindMember(KEY_RESOLVER);
        if (it != doc.MemberEnd()) readHosts(it->value, true, resolvers);
        for (auto& h : resolvers) {
            if (!keep(h)) continue;
            out.resolverHosts.push_back(h);
            if (!custom) {
                Host copy = h;
                // The same host is asked over TCP on the resolver port, not on the port listed for
                // HTTP.
                copy.port = endpoints.tcpResolverPort;
                out.tcpResolverHosts.push_back(std::move(copy));
            }
        }
    }
    if (!custom) {
        for (const std::string* ip : {&endpoints.tcpResolverFixedAddress1, &endpoints.tcpResolverFixedAddress2}) {
            Host fixed;
            fixed.domain = endpoints.serverListHost;
            fixed.ip = *ip;
            fixed.port = endpoints.tcpResolverPort;
            out.tcpResolverHosts.push_back(std::move(fixed));
        }
    }
    {
        std::vector<Host> rest;
        auto it = doc.FindMember(KEY_REST);
        if (it != doc.MemberEnd()) readHosts(it->value, true, rest);
        for (auto& h : rest) {
            if (keep(h)) out.restHosts.push_back(std::move(h));
        }
    }
    readHosts(imIt->value, true, out.imHosts);

    if (const rapidjson::Value* serving = cfg::objectMember(doc, KEY_SERVING_CONFIG)) {
        auto* type = cfg::stringMember(*serving, KEY_SERVING_TYPE);
        auto* delay = cfg::stringMember(*serving, KEY_DELAY_SECONDS);
        auto* idle = cfg::stringMember(*serving, KEY_IDLE_SECONDS);
        // A value without digits becomes 0, while a missing one takes the default: an absent idle
        // time gives 180 seconds, the text "x" gives 0.
        out.servingType = type ? cfg::decimalInt(type->GetString(), 0) : 0;
        out.delaySeconds = delay ? cfg::decimalInt(delay->GetString(), 0) : kDefaultDelaySeconds;
        out.idleSeconds = idle ? cfg::decimalInt(idle->GetString(), 0) : kDefaultIdleSeconds;
    }
    if (const rapidjson::Value* heartbeat = cfg::objectMember(doc, KEY_HEART_BEAT)) {
        // Starts from fresh settings, so intervals missing from this section return to their
        // defaults and are not carried over from the last document.
        HeartbeatSettings settings;
        readInterval(*heartbeat, KEY_MOBILE_INTERVAL, settings.mobile);
        readInterval(*heartbeat, KEY_WIFI_INTERVAL, settings.wifi);
        out.heartbeat = settings;
    }
    if (const rapidjson::Value* ext = cfg::objectMember(doc, KEY_EXT_CONFIG)) {
        if (auto* v = cfg::stringMember(*ext, KEY_EXT_GAODE_DISCOVER_KEY)) out.gdDiscoverKey = v->GetString();
        if (auto* v = cfg::stringMember(*ext, KEY_EXT_GAODE_LOCATION_KEY)) out.gdLocationKey = v->GetString();
    }
    return makeError(QVError::EM_NO_ERROR);
}

void QVDNSManager::commit(ParsedList& parsed) {
    // All four lists change together: readers never see one list of the new
    // document beside another of the old one.
    std::scoped_lock lists(mConfig.resolverHosts.mutex(), mConfig.tcpResolverHosts.mutex(),
                           mConfig.imHosts.mutex(), mConfig.restHosts.mutex());
    mConfig.deployName = parsed.deployName;
    mConfig.fileVersion = parsed.fileVersion;
    // The vectors are moved, so parsed is used up after this call.
    mConfig.resolverHosts.unsafe() = std::move(parsed.resolverHosts);
    mConfig.tcpResolverHosts.unsafe() = std::move(parsed.tcpResolverHosts);
    mConfig.imHosts.unsafe() = std::move(parsed.imHosts);
    mConfig.restHosts.unsafe() = std::move(parsed.restHosts);
    if (parsed.gcmEnabled) gcmEnabled.store(*parsed.gcmEnabled);
    {
        // Written without a test, unlike the optional fields: a document with no serving section
        // lifts an earlier serving type 2.
        std::lock_guard<std::recursive_mutex> g(servingMutex);
        servingType = parsed.servingType;
        idleSeconds = parsed.idleSeconds;
        delaySeconds = parsed.delaySeconds;
    }
    if (parsed.heartbeat) mHeartbeat.set(*parsed.heartbeat);
    if (parsed.gdDiscoverKey) mGdDiscoverKey.set(*parsed.gdDiscoverKey);
    if (parsed.gdLocationKey) mGdLocationKey.set(*parsed.gdLocationKey);
}

std::shared_ptr<QVError> QVDNSManager::parseDnsServer(const std::string& document, bool fromFile) {
    // With fromFile the document argument is ignored. A missing cache file reads as empty text,
    // which parseInto refuses, so it ends as an error.
    std::string text = fromFile ? readCacheFile() : document;
    // The document may hold third-party keys: its size and the hosts chosen are logged, never
    // the document itself.
    QVCFG_LOG << "QVDNSManager::parseDnsServer: " << text.size() << " bytes" << (fromFile ? " from the cache" : "");
    // A document that fails leaves the lists in memory as they were.
    ParsedList parsed;
    auto error = parseInto(text, parsed);
    if (error->mErrorCode == 0) {
        // Logged before commit, which moves the host lists out of parsed.
        QVCFG_LOG << "server list: chat " << hostListText(parsed.imHosts) << "; rest " << hostListText(parsed.restHosts)
                  << "; resolvers " << parsed.resolverHosts.size() << "; tcp resolvers "
                  << parsed.tcpResolverHosts.size();
        commit(parsed);
    }
    return error;
}

// Loads the cache without shuffling and without setting validBefore, unlike the way through
// getDnsListFromLocal and checkDNS.
std::shared_ptr<QVError> QVDNSManager::LoadDNSConfig() {
    QVCFG_LOG << "LoadDNSConfig()";
    return parseDnsServer(std::string(), true);
}

bool QVDNSManager::writeCacheFile(const std::string& content) {
    std::lock_guard<std::recursive_mutex> g(g_mutex);
    // A temporary file in the same folder, renamed over the cache: a reader never sees half a
    // list, and a failed write leaves the old cache as it was.
    const std::string temporary = mDnsFilePath + ".tmp";
    if (!cfg::writeWholeFile(temporary, content)) {
        std::remove(temporary.c_str());
        return false;
    }
    // The rename replaces the old file in one step, which works only within one file system; hence
    // the temporary name beside the cache file.
    if (std::rename(temporary.c_str(), mDnsFilePath.c_str()) != 0) {
        std::remove(temporary.c_str());
        return false;
    }
    return true;
}

std::string QVDNSManager::readCacheFile() {
    std::lock_guard<std::recursive_mutex> g(g_mutex);
    std::string content;
    if (!cfg::readWholeFile(mDnsFilePath, content)) content.clear();
    return content;
}

// --- TCP resolver ---

std::shared_ptr<QVError> QVDNSManager::getDnsListFromTCPServer(std::string& out) {
    // Brings in the lists of the cache file. The result is not needed: without usable hosts the
    // configured address below stands.
    LoadDNSConfig();
    QVCFG_LOG << "getDnsListFromTCPServer()";

    auto configs = mManager ? mManager->getChatConfigs() : nullptr;
    const QVServiceEndpoints endpoints =
        configs ? configs->privateConfigs()->serviceEndpoints.get() : QVServiceEndpoints();
    std::string address = endpoints.tcpResolverAddress;
    int port = endpoints.tcpResolverPort;
    {
        Host h;
        // This fails while validBefore is -1, as in a first download, and the configured address
        // is then used.
        if (getCurrentHost(HOST_TCP_RESOLVER, h, false)->mErrorCode == 0) {
            address = h.address();
            port = h.port;
        }
    }

    auto result = makeError(QVError::NETWORK_ERROR);
    for (int attempt = 0; attempt < kTcpResolverAttempts; ++attempt) {
        QVCFG_LOG << "getDnsListFromTCPServer(): addr: " << address;
        // Three steps must succeed in turn: fetch the envelope, unwrap it so that out holds the
        // list itself, then parse and commit that. A failure in one skips the rest and moves on to
        // the next try.
        result = DownloadDNSFile(address, port, out);
        if (result->mErrorCode == 0) result = parseBodyFromTCPDnsServer(out);
        if (result->mErrorCode == 0) result = parseDnsServer(out, false);
        if (result->mErrorCode == 0) return result;
        Host h;
        // At the end of the list this call asks for a download, which is refused on this thread
        // because one is running. The address then stays as it is, and the next try goes there
        // again.
        if (getNextAvailableHost(HOST_TCP_RESOLVER, h, false)->mErrorCode == 0) {
            address = h.address();
            port = h.port;
        }
    }
    return result;
}

std::string QVDNSManager::buildReq() const {
    // The app key is written by the JSON writer, so quotes and control
    // characters in it are escaped; an ordinary key gives the usual bytes.
    rapidjson::StringBuffer key;
    rapidjson::Writer<rapidjson::StringBuffer> writer(key);
    const std::string appKey = mManager ? mManager->appKey() : std::string();
    writer.String(appKey.c_str(), static_cast<rapidjson::SizeType>(appKey.size()));
    // key already carries its own quotes from the writer, so none are put round it here, while the
    // file version gets them from the literals.
    return std::string("{\"cmd\": \"dns\",\"payload\" :{\"app_key\": ") + key.GetString() +
           ",\"file_version\" : \"" + getFileVersion() + "\",\"type\" : \"json\"}}\r\n";
}

std::shared_ptr<QVError> QVDNSManager::DownloadDNSFile(const std::string& address, int port, std::string& out) {
    protocol::ConnectionTCPClient connection(address, port);
    // Success here means that the exchange did not time out, not that the answer is usable;
    // parseBodyFromTCPDnsServer decides that.
    const std::string request = buildReq();
    if (connection.connect(kTcpResolverConnectTimeoutSec, true) != protocol::ConnOk) {
        connection.cleanup();
        return makeError(QVError::NETWORK_ERROR);
    }
    // Only this attempt's answer is judged, never the contents an earlier attempt left in `out`:
    // a silent server is a time-out; a failed send or receive leaves `out` empty, and the answer
    // check reports it.
    out.clear();
    protocol::ConnectionError received = protocol::ConnNoConnection;
    if (connection.send(request, true)) received = connection.sync_recv(out, kTcpResolverReceiveTimeoutUs);
    connection.cleanup();
    if (received == protocol::ConnTimeout) return makeError(QVError::SERVER_TIMEOUT);
    return makeError(QVError::EM_NO_ERROR);
}

std::shared_ptr<QVError> QVDNSManager::parseBodyFromTCPDnsServer(std::string& answer) {
    rapidjson::Document parsed;
    if (!cfg::parseJson(parsed, answer)) return makeError(QVError::SERVER_UNKNOWN_ERROR);
    const rapidjson::Document& doc = parsed;  // const iterators compare unambiguously
    auto invalid = [] { return makeError(QVError::FILE_INVALID); };
    if (!doc.IsObject()) return invalid();
    auto* cmd = cfg::stringMember(doc, "cmd");
    // Tests for a prefix, so longer text that begins with "dns" passes too. The type below is
    // tested in the same way.
    if (!cmd || std::string(cmd->GetString()).rfind("dns", 0) != 0) return invalid();
    auto statusIt = doc.FindMember("status");
    // The status must be the JSON integer 200; the string "200" is refused.
    if (statusIt == doc.MemberEnd() || !statusIt->value.IsInt() || statusIt->value.GetInt() != 200) return invalid();
    const rapidjson::Value* payload = cfg::objectMember(doc, "payload");
    if (!payload) return invalid();
    auto* type = cfg::stringMember(*payload, "type");
    if (!type || std::string(type->GetString()).rfind("json", 0) != 0) return invalid();
    auto* body = cfg::stringMember(*payload, "body");
    if (!body) return invalid();
    // The body is the list document as a string inside the envelope. It replaces answer, so the
    // caller parses and caches the list alone; until this line a failure leaves answer unchanged.
    answer.assign(body->GetString(), body->GetStringLength());
    QVCFG_LOG << "DNS List size: " << answer.size();
    return makeError(QVError::EM_NO_ERROR);
}

std::string QVDNSManager::compress2GZfile(const std::string& name) {
    const std::string bundle = (mManager ? mManager->workPath() : std::string(".")) + "/" + name;
    // Keeps writeCacheFile from replacing the list while it is being packed.
    std::lock_guard<std::recursive_mutex> g(g_mutex);
    if (QVPathUtil::isFileExist(mDnsFilePath)) {
        QVFileCompressor compressor;
        if (compressor.createGZFile(bundle)) {
            compressor.addFileToGZ(mDnsFilePath);
            compressor.closeGZFile();
        }
    }
    // The path is returned even when no cache file existed and nothing was packed.
    return bundle;
}

}  // namespace quorvel
