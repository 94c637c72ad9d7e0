#pragma once
// Network reachability on Linux.
//
// The flags follow the classic reachability flag set (values below). On Linux the flag source
// reads the kernel's routing table over rtnetlink: the network is reachable while a default
// route (IPv4 or IPv6, main table, unicast) leaves through an interface that is up and running;
// the link is cellular when that interface (the one of the lowest metric) is mobile broadband
// (its uevent says DEVTYPE=wwan, or its name begins with "wwan"). Link, address and route
// changes wake the watcher.
//
// The flag source is injectable, so tests can play a network going from none to Wi-Fi to
// mobile broadband.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "include/lumatrine/export.h"

namespace quorvel::platform {

enum ReachabilityFlags : uint32_t {
    kReachabilityTransientConnection = 1,
    kReachabilityReachable = 2,
    kReachabilityConnectionRequired = 4,
    kReachabilityConnectionOnTraffic = 8,
    kReachabilityInterventionRequired = 16,
    kReachabilityConnectionOnDemand = 32,
    kReachabilityIsLocalAddress = 0x10000,
    kReachabilityIsDirect = 0x20000,
    kReachabilityIsWWAN = 0x40000,
};

class QV_EXPORT ReachabilityFlagSource {
public:
    virtual ~ReachabilityFlagSource() = default;
    // The current flags; false when they cannot be read.
    virtual bool readFlags(uint32_t& flags) = 0;
    // From now on calls `onChange` (on any thread) whenever the flags may have changed; false
    // when it cannot watch. A second start replaces the callback.
    virtual bool startWatching(std::function<void()> onChange) = 0;
    // No call of `onChange` starts after this returns.
    virtual void stopWatching() = 0;
};

// The rtnetlink source.
std::shared_ptr<ReachabilityFlagSource> createNetlinkFlagSource();

// The source new monitors use: the rtnetlink one unless a factory was installed (null restores it).
void setReachabilityFlagSourceFactory(std::function<std::shared_ptr<ReachabilityFlagSource>()> factory);
std::shared_ptr<ReachabilityFlagSource> makeReachabilityFlagSource();

// Reads the flags of the best default route from the kernel (what the rtnetlink source does);
// `interfaceName` receives the interface it leaves through. Exposed for tests.
bool readRouteReachabilityFlags(uint32_t& flags, std::string* interfaceName = nullptr);

// Watches a flag source and reports changed flags on the main queue.
class QV_EXPORT ReachabilityMonitor {
public:
    explicit ReachabilityMonitor(std::shared_ptr<ReachabilityFlagSource> source);
    ~ReachabilityMonitor();
    ReachabilityMonitor(const ReachabilityMonitor&) = delete;
    ReachabilityMonitor& operator=(const ReachabilityMonitor&) = delete;

    bool readFlags(uint32_t& flags);
    // Calls `onChange(flags)` on the main queue each time the flags differ from the ones last
    // reported (the first report compares with the flags read at start). False when the source
    // cannot watch.
    bool start(std::function<void(uint32_t)> onChange);
    // No report starts after this returns, except one already running on the main queue.
    void stop();

    struct Core;

private:
    std::shared_ptr<Core> core_;
};

}  // namespace quorvel::platform
