#pragma once
// QVReachability: whether the device can reach the network, and over what kind of link. It
// reads the platform's reachability flags, tells cellular radio technologies apart where the
// platform knows them, and posts "QVNetworkReachabilityChangedNotification" (with itself as the
// sender) on the default notification center, on the main queue, at every change.
//
// On Linux every object watches the default route (there is no per-host or per-address
// reachability): a host name or address only becomes the object's key.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <sys/socket.h>

#include "include/lumatrine/export.h"
#include "platform/reachability.h"

enum QVReachabilityStatus : uint32_t {
    QVReachabilityStatusNotReachable = 0,
    QVReachabilityStatusWWAN = 1,
    QVReachabilityStatusWiFi = 2,
    QVReachabilityStatus2G = 3,
    QVReachabilityStatus3G = 4,
    QVReachabilityStatus4G = 5,
};

inline constexpr const char* QVNetworkReachabilityChangedNotification = "QVNetworkReachabilityChangedNotification";
inline constexpr const char* QVInternetConnectionKey = "QVInternetConnection";
inline constexpr const char* QVLocalWiFiConnectionKey = "QVLocalWiFiConnection";

class QV_EXPORT QVReachability : public std::enable_shared_from_this<QVReachability> {
public:
    using Reference = std::shared_ptr<quorvel::platform::ReachabilityFlagSource>;

    // Each gives null when no flag source can be made.
    static std::shared_ptr<QVReachability> reachabilityWithHostName(const std::string& hostName);
    static std::shared_ptr<QVReachability> reachabilityWithAddress(const sockaddr* address);
    static std::shared_ptr<QVReachability> reachabilityForInternetConnection();
    // "%d.%d.%d.%d" of the four bytes of an IPv4 address in memory order.
    static std::string makeAddressKey(uint32_t address);
    // Takes the flag source; null gives an object without one (every query answers 0 or NO).
    static std::shared_ptr<QVReachability> initWithReachabilityRef(Reference reference);

    ~QVReachability();
    QVReachability(const QVReachability&) = delete;
    QVReachability& operator=(const QVReachability&) = delete;

    // Starts reporting changes; true without a flag source, else whether watching started.
    bool startNotifier();
    void stopNotifier();
    // Reads the flags and posts the notification when they differ from the last seen.
    void timerFired();

    QVReachabilityStatus currentReachabilityStatus();
    QVReachabilityStatus networkStatusForFlags(uint32_t flags) const;
    bool isReachable();
    bool isReachableViaWWAN();
    bool isReachableViaWiFi();
    bool isConnectionRequired();
    bool connectionRequired() { return isConnectionRequired(); }
    bool isConnectionOnDemand();
    bool isInterventionRequired();
    uint32_t reachabilityFlags();
    bool isEqual(const QVReachability& other) const { return key() == other.key(); }

    std::string key() const;
    void setKey(const std::string& key);

private:
    explicit QVReachability(Reference reference);
    // The flags read now; false without a source or when they cannot be read.
    bool readFlags(uint32_t& flags);
    void post();

    mutable std::mutex keyLock_;
    std::string key_;
    Reference reference_;
    std::unique_ptr<quorvel::platform::ReachabilityMonitor> monitor_;
    uint32_t lastFlags_ = 0;
    std::recursive_mutex lock_;
};
