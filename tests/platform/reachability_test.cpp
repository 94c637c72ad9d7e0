/*
 * Checks ReachabilityMonitor with a hand-driven flag source, and the live route reading against
 * what the kernel itself lists. In the driven tests, set() stores the flags and calls the callback
 * that the monitor handed to startWatching, and the resulting reports arrive on the main queue.
 * Since that delivery is asynchronous, those tests queue a marker block and wait for it before
 * they look at the results. The live tests depend on the machine's routes, so they compare two
 * readings instead of expecting fixed values.
 */
#include "platform/dispatch.h"
#include "platform/reachability.h"
#include "tests/platform/wait_util.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <net/if.h>
#include <set>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace quorvel::platform;

namespace {

// A flag source the test drives by hand.
class FakeFlagSource : public ReachabilityFlagSource {
public:
    bool readFlags(uint32_t& flags) override {
        std::lock_guard<std::mutex> lock(mutex_);
        flags = flags_;
        return true;
    }
    bool startWatching(std::function<void()> onChange) override {
        std::lock_guard<std::mutex> lock(mutex_);
        onChange_ = std::move(onChange);
        return true;
    }
    void stopWatching() override {
        std::lock_guard<std::mutex> lock(mutex_);
        onChange_ = nullptr;
    }
    // Copies the callback under the lock but calls it after the lock is released: a callback that
    // reads the flags back through readFlags takes the same non-recursive mutex and would
    // deadlock. Before startWatching or after stopWatching there is no callback, and only the
    // flags are stored.
    void set(uint32_t flags) {
        std::function<void()> callback;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            flags_ = flags;
            callback = onChange_;
        }
        if (callback) callback();
    }

private:
    std::mutex mutex_;
    uint32_t flags_ = 0;
    std::function<void()> onChange_;
};

// The socket is only a handle for the ioctl and sends nothing. A failed socket or ioctl gives
// false, the same as an interface that is down.
bool interfaceUpAndRunning(const std::string& name) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    struct ifreq request{};
    std::snprintf(request.ifr_name, IFNAMSIZ, "%s", name.c_str());
    const bool ok = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    if (fd >= 0) ::close(fd);
    return ok && (request.ifr_flags & IFF_UP) && (request.ifr_flags & IFF_RUNNING);
}

// Interfaces of default routes as /proc lists them (usable routes only: up, not rejecting).
std::set<std::string> procDefaultRouteInterfaces() {
    std::set<std::string> names;
    std::ifstream v4("/proc/net/route");
    std::string line;
    std::getline(v4, line);  // header
    while (std::getline(v4, line)) {
        std::istringstream fields(line);
        std::string name, destination, gateway, flags, refs, use, metric, mask;
        fields >> name >> destination >> gateway >> flags >> refs >> use >> metric >> mask;
        const unsigned long f = std::stoul(flags, nullptr, 16);
        if (destination == "00000000" && mask == "00000000" && (f & 0x1) && !(f & 0x200)) names.insert(name);
    }
    std::ifstream v6("/proc/net/ipv6_route");
    // Unlike the IPv4 table this one has no header line, so reading starts with the first route.
    // If the file can't be opened, the loop adds nothing.
    while (std::getline(v6, line)) {
        std::istringstream fields(line);
        std::string destination, prefix, source, sourcePrefix, nextHop, metric, refs, use, flags, name;
        fields >> destination >> prefix >> source >> sourcePrefix >> nextHop >> metric >> refs >> use >> flags >> name;
        const unsigned long f = std::stoul(flags, nullptr, 16);
        // The prefix length is hexadecimal text too, "00" for a default route. Entries on the
        // loopback interface are left out, as they lead nowhere outside the machine.
        if (prefix == "00" && destination == std::string(32, '0') && (f & 0x1) && !(f & 0x200) && name != "lo") {
            names.insert(name);
        }
    }
    return names;
}

}  // namespace

TEST(ReachabilityMonitor, InjectedSourceGoesNoneWifiWwanOnTheMainQueue) {
    auto source = std::make_shared<FakeFlagSource>();
    ReachabilityMonitor monitor(source);
    // Guards the two vectors, which are filled on the main queue and read on the test thread.
    std::mutex mutex;
    std::vector<uint32_t> reported;
    std::vector<bool> onMain;
    platformtest::Counter reports;
    ASSERT_TRUE(monitor.start([&](uint32_t flags) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            reported.push_back(flags);
            onMain.push_back(DispatchQueue::main()->isCurrent());
        }
        // Counted after the entry is stored, so waitFor(2) returning means that both entries are
        // in the vectors.
        reports.add();
    }));
    // The fake starts at 0, so of the four calls only the second and the fourth change the flags,
    // which gives two reports.
    source->set(0);  // unchanged: no report
    source->set(kReachabilityReachable);
    source->set(kReachabilityReachable);  // unchanged again
    source->set(kReachabilityReachable | kReachabilityIsWWAN);
    ASSERT_TRUE(reports.waitFor(2));
    // Marker: everything queued so far on the main queue has run.
    platformtest::Counter drained;
    // A surplus report would have been queued ahead of this block, so it would show up in the
    // comparison below.
    DispatchQueue::main()->async([&] { drained.add(); });
    ASSERT_TRUE(drained.waitFor(1));
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(reported, (std::vector<uint32_t>{kReachabilityReachable, kReachabilityReachable | kReachabilityIsWWAN}));
    EXPECT_EQ(onMain, (std::vector<bool>{true, true}));
}

TEST(ReachabilityMonitor, StoppedMonitorReportsNothing) {
    auto source = std::make_shared<FakeFlagSource>();
    ReachabilityMonitor monitor(source);
    std::atomic<int> reports{0};
    ASSERT_TRUE(monitor.start([&](uint32_t) { reports++; }));
    monitor.stop();
    source->set(kReachabilityReachable);
    // Without the marker, the count could be read as 0 while a wrongly sent report was still
    // waiting in the queue.
    platformtest::Counter drained;
    DispatchQueue::main()->async([&] { drained.add(); });
    ASSERT_TRUE(drained.waitFor(1));
    EXPECT_EQ(reports.load(), 0);
}

TEST(ReachabilityMonitor, FactoryReplacesTheLiveSource) {
    auto fake = std::make_shared<FakeFlagSource>();
    // Nobody is watching yet, so this only stores the flags for the later readFlags.
    fake->set(kReachabilityReachable | kReachabilityIsDirect);
    setReachabilityFlagSourceFactory([fake] { return fake; });
    uint32_t flags = 0;
    ASSERT_TRUE(makeReachabilityFlagSource()->readFlags(flags));
    EXPECT_EQ(flags, kReachabilityReachable | kReachabilityIsDirect);
    // Passing null ends the replacement, so that later callers of makeReachabilityFlagSource don't
    // get the fake.
    setReachabilityFlagSourceFactory(nullptr);
    EXPECT_NE(makeReachabilityFlagSource(), fake);
}

TEST(ReachabilityLive, AgreesWithProcOnTheDefaultRoute) {
    uint32_t flags = 0;
    std::string interfaceName;
    ASSERT_TRUE(readRouteReachabilityFlags(flags, &interfaceName));
    std::set<std::string> usable;
    for (const auto& name : procDefaultRouteInterfaces()) {
        // A default route counts only while its interface is up and running; a route left on an
        // unplugged interface must not make the expected result reachable.
        if (interfaceUpAndRunning(name)) usable.insert(name);
    }
    EXPECT_EQ((flags & kReachabilityReachable) != 0, !usable.empty());
    if (!usable.empty()) {
        // Several interfaces may hold a usable default route, so the reported one only has to be
        // among them.
        EXPECT_EQ(usable.count(interfaceName), 1u) << interfaceName;
        std::ifstream uevent("/sys/class/net/" + interfaceName + "/uevent");
        std::string text((std::istreambuf_iterator<char>(uevent)), {});
        // rfind with position 0 is a prefix test, so "wwan0" matches by name alone. Other names
        // need the DEVTYPE line, and an unreadable uevent file leaves the text empty, which means
        // not WWAN.
        const bool wwan = interfaceName.rfind("wwan", 0) == 0 || text.find("DEVTYPE=wwan\n") != std::string::npos;
        EXPECT_EQ((flags & kReachabilityIsWWAN) != 0, wwan);
    }
    // The live watcher starts and stops cleanly.
    auto source = createNetlinkFlagSource();
    EXPECT_TRUE(source->startWatching([] {}));
    source->stopWatching();
}

TEST(ReachabilityLive, WatcherDescriptorsAreClosedOnceEachTime) {
    // Every start opens two descriptors and every stop closes exactly those: after many rounds
    // (a restart included, which stops the running watcher first) the process holds as many as
    // before. A descriptor closed twice would take another one of the process with it.
    auto openCount = [] {
        // Listing the directory opens a descriptor that may itself be listed, but this adds the
        // same to both counts and cancels out.
        size_t n = 0;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
            (void)entry;
            ++n;
        }
        return n;
    };
    auto source = createNetlinkFlagSource();
    // Taken after the source is created, so whatever its construction may hold open is part of the
    // baseline.
    const size_t before = openCount();
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(source->startWatching([] {}));
        ASSERT_TRUE(source->startWatching([] {}));
        source->stopWatching();
        source->stopWatching();
    }
    EXPECT_EQ(openCount(), before);
}
