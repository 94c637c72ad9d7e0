/*
 * Works out from the kernel's routing table whether the device has a usable default route, and
 * reports when that changes. A netlink source listens for link, address and route events on its
 * own thread and treats them as a mere hint; the monitor then dumps the routes afresh, compares
 * the resulting flags with the last known ones and passes a difference to the main queue. A
 * replaceable factory supplies the source. Stopping must end the watcher without holding the
 * monitor's lock, because the watcher's callback takes that lock.
 */
#include "platform/reachability.h"
#include "platform/radiotechnology.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include "platform/dispatch.h"
#include "platform/platformconstants.h"
#include "platform/thread.h"

namespace quorvel::platform {

namespace {

std::atomic<RadioTechnology> gRadioTechnology{RadioTechnology::None};

std::mutex gFactoryMutex;
// Never destroyed: a monitor thread may still make its source while the process exits.
std::function<std::shared_ptr<ReachabilityFlagSource>()>& gFactory =
    *new std::function<std::shared_ptr<ReachabilityFlagSource>()>;

bool interfaceIsUp(const std::string& name) {
    // The socket carries no traffic; it is only a handle for the interface query below.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    struct ifreq request{};
    // The structure starts zeroed and one byte fewer than its size is copied, so the name stays
    // terminated.
    std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
    const bool ok = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    ::close(fd);
    // Being switched on is not enough: an Ethernet port without a cable can be up while it is not
    // running, and such an interface must not count.
    return ok && (request.ifr_flags & IFF_UP) && (request.ifr_flags & IFF_RUNNING);
}

bool interfaceIsMobileBroadband(const std::string& name) {
    // The name prefix settles the common case; the uevent file covers interfaces with other names.
    // If it cannot be opened, the loop reads nothing and the answer is false.
    if (name.rfind("wwan", 0) == 0) return true;
    std::ifstream uevent("/sys/class/net/" + name + "/uevent");
    std::string line;
    while (std::getline(uevent, line)) {
        if (line == "DEVTYPE=wwan") return true;
    }
    return false;
}

struct DefaultRoute {
    int interfaceIndex = 0;
    uint32_t metric = 0;
};

// Collects the default unicast routes of the main table from one RTM_NEWROUTE message.
void collectDefaultRoutes(const nlmsghdr* header, std::vector<DefaultRoute>& routes) {
    // Only an address is formed here; no field may be read until the length check that follows has
    // passed.
    const auto* route = static_cast<const rtmsg*>(NLMSG_DATA(header));
    if (header->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return;
    // A destination prefix of length 0 matches every address, which is what makes a route the
    // default one. The type test drops routes such as blackhole or unreachable, which deliver
    // nothing.
    if (route->rtm_dst_len != 0 || route->rtm_type != RTN_UNICAST) return;
    if (route->rtm_family != AF_INET && route->rtm_family != AF_INET6) return;
    // The header field has only 8 bits, so the RTA_TABLE attribute, when present, replaces it with
    // the full table number. A route without a priority attribute keeps metric 0, the most
    // preferred value.
    uint32_t table = route->rtm_table;
    uint32_t metric = 0;
    std::vector<int> interfaces;
    int length = static_cast<int>(RTM_PAYLOAD(header));
    for (const rtattr* attribute = RTM_RTA(route); RTA_OK(attribute, length); attribute = RTA_NEXT(attribute, length)) {
        const size_t size = RTA_PAYLOAD(attribute);
        switch (attribute->rta_type) {
            case RTA_TABLE:
                if (size >= sizeof(uint32_t)) std::memcpy(&table, RTA_DATA(attribute), sizeof(uint32_t));
                break;
            case RTA_PRIORITY:
                if (size >= sizeof(uint32_t)) std::memcpy(&metric, RTA_DATA(attribute), sizeof(uint32_t));
                break;
            case RTA_OIF:
                if (size >= sizeof(int)) {
                    int index = 0;
                    std::memcpy(&index, RTA_DATA(attribute), sizeof(int));
                    interfaces.push_back(index);
                }
                break;
            case RTA_MULTIPATH: {
                auto* hop = static_cast<const rtnexthop*>(RTA_DATA(attribute));
                long left = static_cast<long>(size);
                // Each hop must have room for its header and lie within what is left; a length of
                // zero would otherwise keep the loop in place. Two plain 8-byte hops take `left`
                // from 16 to 8 to 0. It is signed because the aligned step may carry it below
                // zero.
                while (left >= static_cast<long>(sizeof(rtnexthop)) && hop->rtnh_len >= sizeof(rtnexthop) &&
                       static_cast<long>(hop->rtnh_len) <= left) {
                    interfaces.push_back(hop->rtnh_ifindex);
                    left -= static_cast<long>(RTNH_ALIGN(hop->rtnh_len));
                    hop = RTNH_NEXT(hop);
                }
                break;
            }
            default:
                break;
        }
    }
    // The table is certain only once all attributes are read, which is why the interfaces are
    // gathered first. Each hop of a multipath route becomes its own candidate with the shared
    // metric.
    if (table != RT_TABLE_MAIN) return;
    for (int index : interfaces) routes.push_back(DefaultRoute{index, metric});
}

// NLMSG_OK with both comparisons of one signedness (the macro mixes them, which clang reports).
bool netlinkMessageFits(const nlmsghdr* header, int length) {
    // The first test makes sure the header can be read at all; the second keeps a too small length
    // from stalling the walk through the buffer.
    return length >= static_cast<int>(sizeof(nlmsghdr)) && header->nlmsg_len >= sizeof(nlmsghdr) &&
           header->nlmsg_len <= static_cast<unsigned>(length);
}

// Succeeds only when the kernel's end marker arrives. On false, `routes` may already hold part of
// the table and must not be used.
bool dumpDefaultRoutes(std::vector<DefaultRoute>& routes) {
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return false;
    struct {
        nlmsghdr header;
        rtmsg route;
    } request{};
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    request.header.nlmsg_type = RTM_GETROUTE;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = 1;
    // An unspecified family asks for IPv4 and IPv6 routes in one dump.
    request.route.rtm_family = AF_UNSPEC;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
        ::close(fd);
        return false;
    }
    std::vector<char> buffer(kNetlinkBufferBytes);
    size_t messages = 0;
    for (;;) {
        pollfd waiter{fd, POLLIN, 0};
        // The limit starts anew for each wait, so it bounds a silence of the kernel rather than
        // the whole dump.
        if (::poll(&waiter, 1, kNetlinkReplyTimeoutMs) <= 0) break;
        sockaddr_nl from{};
        socklen_t fromLength = sizeof from;
        const ssize_t received =
            ::recvfrom(fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (received < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (from.nl_pid != 0) continue;  // only the kernel answers
        int length = static_cast<int>(received);
        // One datagram can hold several messages and a dump can span several datagrams, hence the
        // two loops. NLMSG_NEXT also reduces `length`.
        for (auto* header = reinterpret_cast<nlmsghdr*>(buffer.data()); netlinkMessageFits(header, length);
             header = NLMSG_NEXT(header, length)) {
            if (header->nlmsg_seq != 1) continue;
            if (header->nlmsg_type == NLMSG_DONE) {
                ::close(fd);
                return true;
            }
            // Messages other than the end marker count whatever their type, so the 100001st fails
            // the dump.
            if (header->nlmsg_type == NLMSG_ERROR || ++messages > kNetlinkMaxDumpMessages) {
                ::close(fd);
                return false;
            }
            if (header->nlmsg_type == RTM_NEWROUTE) collectDefaultRoutes(header, routes);
        }
    }
    ::close(fd);
    return false;
}

class NetlinkFlagSource final : public ReachabilityFlagSource {
public:
    ~NetlinkFlagSource() override { stopWatching(); }

    bool readFlags(uint32_t& flags) override { return readRouteReachabilityFlags(flags); }

    bool startWatching(std::function<void()> onChange) override {
        stopWatching();
        // The socket must not block: the watcher reads until nothing is left, and a blocking read
        // would then hang and miss the stop signal.
        const int socketFd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
        if (socketFd < 0) return false;
        sockaddr_nl local{};
        local.nl_family = AF_NETLINK;
        local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
        // The subscription takes effect with the bind, so events that arrive before the thread
        // runs wait in the socket.
        if (::bind(socketFd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            ::close(socketFd);
            return false;
        }
        // The watcher polls without a timeout; this descriptor is what wakes it for a stop.
        const int stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (stopFd < 0) {
            ::close(socketFd);
            return false;
        }
        // The thread shares ownership, so the descriptors outlive this object if the thread is
        // detached.
        auto fds = std::make_shared<Descriptors>();
        fds->socketFd = socketFd;
        fds->stopFd = stopFd;
        std::lock_guard<std::mutex> lock(mutex_);
        fds_ = fds;
        thread_ = std::thread([fds, onChange = std::move(onChange)] { watch(*fds, onChange); });
        return true;
    }

    void stopWatching() override {
        // Both members are moved out under the lock and the join happens after its release. A
        // second call finds no joinable thread and returns.
        std::thread thread;
        std::shared_ptr<Descriptors> fds;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            thread = std::move(thread_);
            fds = std::move(fds_);
        }
        if (!thread.joinable() || !fds) return;
        if (thread.get_id() == std::this_thread::get_id()) {
            // Called from the watcher's own callback: the thread closes them once it has left.
            fds->closeOnExit = true;
            // The counter stays readable until the callback returns, so the next poll sees it and
            // the loop ends.
            const uint64_t one = 1;
            (void)!::write(fds->stopFd, &one, sizeof one);
            // A thread cannot join itself, and destroying a joinable std::thread would terminate
            // the process.
            thread.detach();
            return;
        }
        // The descriptors are open until the thread has ended, so the stop write never reaches
        // a closed (or reused) descriptor, even when the watcher left on a failed poll.
        const uint64_t one = 1;
        (void)!::write(fds->stopFd, &one, sizeof one);
        // Once this returns, no callback from this watcher is running or can still begin.
        thread.join();
        fds->closeBoth();
    }

private:
    // The watcher's descriptors. They are closed in one place: by stopWatching after the thread
    // ended, or by the thread itself when it was stopped from its own callback.
    struct Descriptors {
        int socketFd = -1;
        int stopFd = -1;
        std::atomic<bool> closeOnExit{false};
        void closeBoth() {
            if (socketFd >= 0) ::close(socketFd);
            if (stopFd >= 0) ::close(stopFd);
            // Resetting the numbers turns a repeated call into a no-op, so a descriptor number
            // reused elsewhere is not closed.
            socketFd = -1;
            stopFd = -1;
        }
    };

    static void watch(Descriptors& fds, const std::function<void()>& onChange) {
        const int socketFd = fds.socketFd;
        const int stopFd = fds.stopFd;
        setCurrentThreadName("Reachability");
        std::vector<char> buffer(kNetlinkBufferBytes);
        for (;;) {
            pollfd waiters[2] = {{socketFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
            if (::poll(waiters, 2, -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            // A stop takes precedence over events that are pending at the same time.
            if (waiters[1].revents) break;
            bool changed = false;
            for (;;) {
                // The content is not examined; draining the socket folds a burst of events into a
                // single callback.
                const ssize_t received = ::recv(socketFd, buffer.data(), buffer.size(), 0);
                if (received > 0) {
                    changed = true;
                    continue;
                }
                if (received < 0 && errno == EINTR) continue;
                if (received < 0 && errno == ENOBUFS) {  // missed events: look again anyway
                    changed = true;
                    continue;
                }
                break;  // EAGAIN: drained
            }
            if (changed && onChange) onChange();
        }
        if (fds.closeOnExit.load()) fds.closeBoth();
    }

    std::mutex mutex_;
    std::thread thread_;
    std::shared_ptr<Descriptors> fds_;
};

}  // namespace

RadioTechnology currentRadioTechnology() { return gRadioTechnology.load(); }
void setRadioTechnologyForTesting(RadioTechnology technology) { gRadioTechnology.store(technology); }

// True with flags 0 means the table was read but offers no usable route; false means it could not
// be read, and then neither output is written.
bool readRouteReachabilityFlags(uint32_t& flags, std::string* interfaceName) {
    std::vector<DefaultRoute> routes;
    if (!dumpDefaultRoutes(routes)) return false;
    flags = 0;
    uint32_t bestMetric = std::numeric_limits<uint32_t>::max();
    std::string best;
    bool found = false;
    for (const auto& route : routes) {
        char name[IF_NAMESIZE] = {};
        // The interface may have vanished since the dump; its route is skipped.
        if (!::if_indextoname(static_cast<unsigned>(route.interfaceIndex), name)) continue;
        if (!interfaceIsUp(name)) continue;
        // The lowest metric wins and a tie keeps the earlier route. With eth0 at 100 and wlan0 at
        // 600, eth0 is chosen, but if eth0 is down it was skipped above and wlan0 is taken. The
        // `found` test lets even a route with the largest metric be accepted.
        if (!found || route.metric < bestMetric) {
            found = true;
            bestMetric = route.metric;
            best = name;
        }
    }
    if (found) {
        flags = kReachabilityReachable;
        if (interfaceIsMobileBroadband(best)) flags |= kReachabilityIsWWAN;
    }
    if (interfaceName) *interfaceName = best;
    return true;
}

std::shared_ptr<ReachabilityFlagSource> createNetlinkFlagSource() { return std::make_shared<NetlinkFlagSource>(); }

void setReachabilityFlagSourceFactory(std::function<std::shared_ptr<ReachabilityFlagSource>()> factory) {
    std::lock_guard<std::mutex> lock(gFactoryMutex);
    gFactory = std::move(factory);
}

std::shared_ptr<ReachabilityFlagSource> makeReachabilityFlagSource() {
    std::function<std::shared_ptr<ReachabilityFlagSource>()> factory;
    {
        std::lock_guard<std::mutex> lock(gFactoryMutex);
        // The factory is copied so that it runs without the lock; it could otherwise not call the
        // setter without deadlock. An empty factory selects the netlink source.
        factory = gFactory;
    }
    return factory ? factory() : createNetlinkFlagSource();
}

// ---- monitor ----

struct ReachabilityMonitor::Core {
    std::shared_ptr<ReachabilityFlagSource> source;
    std::mutex mutex;
    std::shared_ptr<std::function<void(uint32_t)>> onChange;  // null while stopped
    // Each start creates a new flag, so tasks queued by an earlier run keep seeing their own,
    // cleared one.
    std::shared_ptr<std::atomic<bool>> active;
    uint32_t lastFlags = 0;

    // The source says the flags may have changed: report them on the main queue when they did.
    void sourceChanged() {
        uint32_t flags = 0;
        // A failed read leaves the last known flags in place instead of reporting a loss of
        // connection.
        if (!source->readFlags(flags)) return;
        std::shared_ptr<std::function<void(uint32_t)>> callback;
        std::shared_ptr<std::atomic<bool>> running;
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Many events, such as a new address on an interface, leave the flags as they were and
            // end here.
            if (!onChange || flags == lastFlags) return;
            lastFlags = flags;
            callback = onChange;
            running = active;
        }
        DispatchQueue::main()->async([callback, running, flags] {
            // The flag is tested again when the task runs, because a stop may have come after it
            // was queued.
            if (running->load() && *callback) (*callback)(flags);
        });
    }
};

ReachabilityMonitor::ReachabilityMonitor(std::shared_ptr<ReachabilityFlagSource> source)
    : core_(std::make_shared<Core>()) {
    core_->source = std::move(source);
}

ReachabilityMonitor::~ReachabilityMonitor() { stop(); }

bool ReachabilityMonitor::readFlags(uint32_t& flags) { return core_->source && core_->source->readFlags(flags); }

bool ReachabilityMonitor::start(std::function<void(uint32_t)> onChange) {
    stop();
    if (!core_->source) return false;
    {
        std::lock_guard<std::mutex> lock(core_->mutex);
        core_->onChange = std::make_shared<std::function<void(uint32_t)>>(std::move(onChange));
        core_->active = std::make_shared<std::atomic<bool>>(true);
        uint32_t flags = 0;
        // This reading is only the baseline and is not reported; a caller that wants the initial
        // state asks readFlags(). A failed read counts as 0.
        core_->lastFlags = core_->source->readFlags(flags) ? flags : 0;
    }
    // The core owns the source and the source keeps this callback, so a strong reference would
    // form a cycle and neither would be freed.
    std::weak_ptr<Core> weak = core_;
    if (core_->source->startWatching([weak] {
            if (auto core = weak.lock()) core->sourceChanged();
        })) {
        return true;
    }
    stop();
    return false;
}

void ReachabilityMonitor::stop() {
    {
        std::lock_guard<std::mutex> lock(core_->mutex);
        if (!core_->onChange) return;
        // Clearing the flag silences tasks already queued, and dropping the callback makes a
        // sourceChanged() in progress give up if it has not yet passed its check.
        core_->active->store(false);
        core_->onChange.reset();
    }
    // This must run after the lock is released: it may wait for the watcher thread, which may
    // itself be waiting for that mutex in sourceChanged().
    if (core_->source) core_->source->stopWatching();
}

}  // namespace quorvel::platform
