/*
 * Turns the flags of a platform reachability source into a connection status and tells observers
 * when the flags change. The factories create a source and wrap it; queries fetch the flags
 * through readFlags, and networkStatusForFlags maps them to a status. Notifications take two
 * routes that both end in post: the monitor started by startNotifier, and timerFired, which polls
 * and compares with lastFlags_. lock_ is held while flags are read and lastFlags_ is updated; the
 * key has a mutex of its own.
 */
#include "api/Helper/QVReachability.h"

#include <cstdio>

#include "platform/notificationcenter.h"
#include "platform/radiotechnology.h"

using namespace quorvel::platform;

QVReachability::QVReachability(Reference reference) : reference_(std::move(reference)) {
    // A monitor exists exactly when there is a source, so startNotifier can test reference_ and
    // then use monitor_ without a second check.
    if (reference_) monitor_ = std::make_unique<ReachabilityMonitor>(reference_);
}

QVReachability::~QVReachability() {
    stopNotifier();
    std::lock_guard<std::recursive_mutex> lock(lock_);
    // The monitor was built from the source, so it is stopped and released before this object's
    // reference to the source goes.
    monitor_.reset();
    reference_.reset();
}

std::shared_ptr<QVReachability> QVReachability::initWithReachabilityRef(Reference reference) {
    // The constructor is private, which std::make_shared cannot reach, hence the plain new.
    return std::shared_ptr<QVReachability>(new QVReachability(std::move(reference)));
}

std::shared_ptr<QVReachability> QVReachability::reachabilityWithHostName(const std::string& hostName) {
    auto source = makeReachabilityFlagSource();
    if (!source) return nullptr;
    auto reachability = initWithReachabilityRef(std::move(source));
    reachability->setKey(hostName);
    return reachability;
}

std::shared_ptr<QVReachability> QVReachability::reachabilityWithAddress(const sockaddr* address) {
    if (!address) return nullptr;
    auto source = makeReachabilityFlagSource();
    if (!source) return nullptr;
    return initWithReachabilityRef(std::move(source));
}

std::shared_ptr<QVReachability> QVReachability::reachabilityForInternetConnection() {
    auto source = makeReachabilityFlagSource();
    if (!source) return nullptr;
    auto reachability = initWithReachabilityRef(std::move(source));
    reachability->setKey(QVInternetConnectionKey);
    return reachability;
}

std::string QVReachability::makeAddressKey(uint32_t address) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(&address);
    char text[16];
    std::snprintf(text, sizeof text, "%d.%d.%d.%d", bytes[0], bytes[1], bytes[2], bytes[3]);
    return text;
}

std::string QVReachability::key() const {
    // A separate mutex lets this const method run from networkStatusForFlags whether or not the
    // caller holds lock_, which is not mutable. The text is returned as a copy, so it stays valid
    // after a later setKey.
    std::lock_guard<std::mutex> lock(keyLock_);
    return key_;
}

void QVReachability::setKey(const std::string& key) {
    std::lock_guard<std::mutex> lock(keyLock_);
    key_ = key;
}

void QVReachability::post() {
    NotificationCenter::defaultCenter().post(QVNetworkReachabilityChangedNotification, this);
}

bool QVReachability::startNotifier() {
    if (!reference_) return true;
    // Stopping first makes a repeated call a restart. With no source the method has already
    // returned true, as there is nothing to watch.
    stopNotifier();
    std::lock_guard<std::recursive_mutex> lock(lock_);
    // The report arrives on the main queue; the object may be gone by then.
    // (Every object is made by a factory, so it is held by a shared pointer.)
    std::weak_ptr<QVReachability> weak = weak_from_this();
    // The reported flags are ignored and lastFlags_ stays as it was; observers get the object as
    // sender and query it for the new state. The weak pointer keeps a running monitor from
    // prolonging the object's life.
    return monitor_->start([weak](uint32_t) {
        if (auto alive = weak.lock()) alive->post();
    });
}

void QVReachability::stopNotifier() {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    if (monitor_) monitor_->stop();
}

void QVReachability::timerFired() {
    uint32_t flags = 0;
    {
        std::lock_guard<std::recursive_mutex> lock(lock_);
        // A failed read leaves lastFlags_ alone and posts nothing. As lastFlags_ starts at 0, the
        // first successful read with any flag set counts as a change, unless
        // currentReachabilityStatus has already recorded the same flags.
        if (!readFlags(flags) || flags == lastFlags_) return;
        lastFlags_ = flags;
    }
    // Posted after the inner block has released lock_, so this method does not hold the lock while
    // observers are being notified.
    post();
}

bool QVReachability::readFlags(uint32_t& flags) {
    // The mutex is recursive because callers such as timerFired and currentReachabilityStatus
    // already hold it here.
    std::lock_guard<std::recursive_mutex> lock(lock_);
    return reference_ && reference_->readFlags(flags);
}

QVReachabilityStatus QVReachability::networkStatusForFlags(uint32_t flags) const {
    if (!(flags & kReachabilityReachable)) return QVReachabilityStatusNotReachable;
    // For the local WiFi key a directly attached network is what counts: reachable without the
    // direct flag is still reported as not reachable.
    if (key() == QVLocalWiFiConnectionKey) {
        return (flags & kReachabilityIsDirect) ? QVReachabilityStatusWiFi : QVReachabilityStatusNotReachable;
    }
    const bool transient = flags & kReachabilityTransientConnection;
    const bool required = flags & kReachabilityConnectionRequired;
    if (flags & kReachabilityIsWWAN) {
        switch (currentRadioTechnology()) {
            case RadioTechnology::LTE:
                return QVReachabilityStatus4G;
            case RadioTechnology::EDGE:
            case RadioTechnology::GPRS:
                return QVReachabilityStatus2G;
            case RadioTechnology::Other:
                return QVReachabilityStatus3G;
            // Without a known radio technology the flags decide: transient with connection
            // required gives 2G, transient alone 3G, and anything else the general WWAN status.
            case RadioTechnology::None:
                if (transient && required) return QVReachabilityStatus2G;
                if (transient) return QVReachabilityStatus3G;
                return QVReachabilityStatusWWAN;
        }
    }
    // Drops the flags that say nothing more about usability, so that the tests below see what is
    // left. Reachable plus direct leaves 0 and gives WiFi.
    const uint32_t rest = flags & ~uint32_t(kReachabilityReachable | kReachabilityIsLocalAddress | kReachabilityIsDirect);
    // An exact match, so it must precede the transient test: these two flags alone mean not
    // reachable, but with a further flag such as intervention required the next line answers WiFi.
    if (rest == (kReachabilityTransientConnection | kReachabilityConnectionRequired)) return QVReachabilityStatusNotReachable;
    if (transient) return QVReachabilityStatusWiFi;
    if (rest == 0) return QVReachabilityStatusWiFi;
    if (required) return QVReachabilityStatusWiFi;
    return QVReachabilityStatusNotReachable;
}

QVReachabilityStatus QVReachability::currentReachabilityStatus() {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    uint32_t flags = 0;
    if (!readFlags(flags)) return QVReachabilityStatusNotReachable;
    // Recording the flags means that a later timerFired which reads the same value posts nothing.
    // isReachable has this effect too, since it calls this method.
    lastFlags_ = flags;
    return networkStatusForFlags(flags);
}

bool QVReachability::isReachable() { return currentReachabilityStatus() != QVReachabilityStatusNotReachable; }

bool QVReachability::isReachableViaWWAN() {
    // Holds the lock over reading and mapping, but leaves lastFlags_ unchanged, so this query does
    // not affect what timerFired sees as a change.
    std::lock_guard<std::recursive_mutex> lock(lock_);
    uint32_t flags = 0;
    return readFlags(flags) && networkStatusForFlags(flags) == QVReachabilityStatusWWAN;
}

bool QVReachability::isReachableViaWiFi() {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    uint32_t flags = 0;
    return readFlags(flags) && networkStatusForFlags(flags) == QVReachabilityStatusWiFi;
}

bool QVReachability::isConnectionRequired() {
    uint32_t flags = 0;
    return readFlags(flags) && (flags & kReachabilityConnectionRequired);
}

bool QVReachability::isConnectionOnDemand() {
    uint32_t flags = 0;
    return readFlags(flags) && (flags & kReachabilityConnectionRequired) &&
           (flags & (kReachabilityConnectionOnTraffic | kReachabilityConnectionOnDemand));
}

bool QVReachability::isInterventionRequired() {
    uint32_t flags = 0;
    return readFlags(flags) && (flags & kReachabilityConnectionRequired) && (flags & kReachabilityInterventionRequired);
}

uint32_t QVReachability::reachabilityFlags() {
    uint32_t flags = 0;
    // A result of 0 can mean no source, a failed read or no flags set; callers cannot tell these
    // apart.
    return readFlags(flags) ? flags : 0;
}
