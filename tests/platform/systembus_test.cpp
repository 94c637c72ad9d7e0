// The optional system-bus sources of the network and location context (carrier codes, Wi-Fi
// name, one location fix) against mock services on a private bus.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <thread>

#include "platform/location.h"
#include "platform/networkcontext.h"
#include "platform/systembus.h"
#include "platform/systembussession.h"
#include "tests/support/systembus_mock.h"
#include "tests/support/test_env.h"

using namespace quorvel::platform;
using quorvel::test::MockSystemBus;

namespace {

constexpr const char* kNetworkManager = "org.freedesktop.NetworkManager";
constexpr const char* kModemManager = "org.freedesktop.ModemManager1";
constexpr const char* kLocationService = "org.freedesktop.GeoClue2";

std::string hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

class SystemBusSourcesTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string missing = MockSystemBus::unavailableReason();
        if (!missing.empty()) GTEST_SKIP() << "no private system bus here: " << missing;
    }

    // A new bus with the given services, which the library's readings now use; null (and a
    // failure) when it could not start.
    std::unique_ptr<MockSystemBus> busWith(const std::vector<std::string>& flags, const std::vector<std::string>& names) {
        auto bus = std::make_unique<MockSystemBus>();
        std::string error;
        if (!bus->start(&error) || !bus->startServices(flags, names, &error)) {
            ADD_FAILURE() << error;
            return nullptr;
        }
        return bus;
    }
};

TEST_F(SystemBusSourcesTest, CarrierCodesAndWifiNameComeFromTheServicesThatGiveThem) {
    struct Case {
        const char* name;
        std::vector<std::string> flags;
        std::vector<std::string> services;
        std::string ssid, mcc, mnc;
    };
    const std::vector<Case> cases = {
        {"no services on the bus", {}, {}, "", "", ""},
        {"a Wi-Fi link behind a wired device; a modem without SIM registered on a network",
         {"--wifi-ssid", hex("Café Net"), "--modem", ":310410"},
         {kNetworkManager, kModemManager},
         "Café Net", "310", "410"},
        {"Wi-Fi without an access point; the SIM's home network wins over the visited one",
         {"--wifi-idle", "--modem", "26201:20810"},
         {kNetworkManager, kModemManager},
         "", "262", "01"},
        {"a name that is not UTF-8; malformed codes pass to the next modem",
         {"--wifi-ssid", "ff41fe", "--modem", "2620A:1234567", "--modem", ":50501"},
         {kNetworkManager, kModemManager},
         "", "505", "01"},
        {"a modem manager without modems", {"--modem-manager"}, {kModemManager}, "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto bus = busWith(c.flags, c.services);
        ASSERT_TRUE(bus);
        EXPECT_EQ(NetworkContext::wifiSsid(), c.ssid);
        const CarrierCodes codes = NetworkContext::carrierCodes();
        EXPECT_EQ(codes.mcc, c.mcc);
        EXPECT_EQ(codes.mnc, c.mnc);
    }
}

TEST_F(SystemBusSourcesTest, NoBusOrAStuckServiceReadsAsUnknownWithoutHanging) {
    SystemBus::setAddress("unix:path=/nonexistent/lumatrine-no-bus");
    EXPECT_EQ(NetworkContext::wifiSsid(), "");
    EXPECT_EQ(NetworkContext::carrierCodes().mcc, "");
    EXPECT_FALSE(LocationRequest().run("lumatrine-test", 60000));
    SystemBus::setAddress(std::nullopt);

    // The network manager owns its name but never answers: the reading gives up after its call
    // limit. (The bound below only catches a hang.)
    auto bus = busWith({"--stuck-network-manager", "--modem", ":310410"}, {kNetworkManager, kModemManager});
    ASSERT_TRUE(bus);
    auto ssid = std::async(std::launch::async, [] { return NetworkContext::wifiSsid(); });
    ASSERT_EQ(ssid.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(ssid.get(), "");
    // The other services are still read.
    EXPECT_EQ(NetworkContext::carrierCodes().mcc, "310");
}

TEST_F(SystemBusSourcesTest, ALocationRequestGivesTheFirstFixOrNothing) {
    struct Case {
        const char* name;
        std::vector<std::string> flags;
        std::vector<std::string> services;
        int64_t limitMs;
        std::optional<std::pair<double, double>> fix;
    };
    const std::vector<Case> cases = {
        {"a fix, then another", {"--location", "48.8566", "-2.3522"}, {kLocationService}, 60000,
         std::make_pair(48.8566, -2.3522)},
        {"the service refuses this application", {"--location-denied"}, {kLocationService}, 60000, std::nullopt},
        {"no location service", {"--modem-manager"}, {kModemManager}, 60000, std::nullopt},
        {"no fix within the limit", {"--location-silent"}, {kLocationService}, 200, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto bus = busWith(c.flags, c.services);
        ASSERT_TRUE(bus);
        LocationRequest request;
        const auto fix = request.run("lumatrine-test", c.limitMs);
        ASSERT_EQ(fix.has_value(), c.fix.has_value());
        if (fix) {
            EXPECT_DOUBLE_EQ(fix->latitude, c.fix->first);
            EXPECT_DOUBLE_EQ(fix->longitude, c.fix->second);
            // Updates were stopped once the fix was in.
            EXPECT_EQ(bus->boolProperty(kLocationService, "/org/freedesktop/GeoClue2/Client/1",
                                        "org.freedesktop.GeoClue2.Client", "Active"),
                      std::optional<bool>(false));
        }
    }
}

TEST_F(SystemBusSourcesTest, ACancelEndsAWaitingLocationRequest) {
    auto bus = busWith({"--location-silent"}, {kLocationService});
    ASSERT_TRUE(bus);
    const size_t idle = bus->connectionCount();
    LocationRequest request;
    auto fix = std::async(std::launch::async, [&] { return request.run("lumatrine-test", 3600000); });
    // The service has started on the request's behalf: the request waits for a fix.
    ASSERT_TRUE(MockSystemBus::eventually([&] {
        return bus->boolProperty(kLocationService, "/org/freedesktop/GeoClue2/Client/1", "org.freedesktop.GeoClue2.Client",
                                 "Active") == std::optional<bool>(true);
    }));
    request.cancel();
    ASSERT_EQ(fix.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_FALSE(fix.get());
    // Its connection has left the bus.
    EXPECT_TRUE(MockSystemBus::eventually([&] { return bus->connectionCount() == idle; }));
    // A request cancelled before it runs does not ask the service at all.
    LocationRequest early;
    early.cancel();
    EXPECT_FALSE(early.run("lumatrine-test", 3600000));
}

// A bus that takes the connection but never answers its greeting: the session gives up at its
// limit, and before it ends it waits for the given-up connect to report, so that the connect's
// task (and the context it holds) is freed rather than left to a context nobody runs.
TEST(SystemBusSession, AConnectGivenUpReportsBeforeTheSessionEnds) {
    quorvel::test::TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string path = dir.file("silent-bus");
    const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    SystemBus::setAddress("unix:path=" + path);
    const int before = SystemBusSession::connectsInFlightForTesting();
    {
        SystemBusSession session(100, nullptr);
        EXPECT_FALSE(session.connected());
    }
    EXPECT_EQ(SystemBusSession::connectsInFlightForTesting(), before);
    SystemBus::setAddress(std::nullopt);
    close(listener);
}

}  // namespace
