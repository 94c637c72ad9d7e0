// The network and location context the client reports after a login, read from mock system
// services (network manager, modem manager, location service) on a private bus.

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <set>

#include "platform/systembus.h"
#include "statisticsbody.pb.h"
#include "tests/api/client_fixture.h"
#include "tests/support/systembus_mock.h"
#include "tools/localserver/chatservice.h"

namespace {

using clienttest::kApp;
using clienttest::kPassword;
using quorvel::test::MockSystemBus;

// Each test puts mock services on a bus of its own, logs a client in and checks what came of it.
// Two tests read the second statistics item the local server holds for the user, whose payload
// wraps a JSON object, and compare its exact member names: a position appears only when the option
// allows it and the location service grants it. The third follows the bus connection count
// instead, to see a pending location request end at logout. The bus has to be up before the client
// starts, and each test holds it until it returns or its loop round ends.
constexpr const char* kGeoClient = "/org/freedesktop/GeoClue2/Client/1";

// Gives two lowercase digits per byte, high half first, so 'O' (0x4f) becomes "4f". The loop
// variable is unsigned because a negative char, from a byte of 0x80 or more, would index outside
// the digits.
std::string hexOf(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

class ClientContextTest : public clienttest::ClientFixture {
protected:
    void SetUp() override {
        const std::string missing = MockSystemBus::unavailableReason();
        // GTEST_SKIP returns from here, so the base fixture is not set up and the test body does
        // not run.
        if (!missing.empty()) GTEST_SKIP() << "no private system bus here: " << missing;
        ClientFixture::SetUp();
    }

    // Returns null after recording the failure, since an ASSERT cannot be used in a function that
    // returns a value; callers must check the pointer. Services are started only once the bus
    // itself is up.
    std::unique_ptr<MockSystemBus> busWith(const std::vector<std::string>& flags,
                                           const std::vector<std::string>& names) {
        auto bus = std::make_unique<MockSystemBus>();
        std::string error;
        if (!bus->start(&error) || !bus->startServices(flags, names, &error)) {
            ADD_FAILURE() << error;
            return nullptr;
        }
        return bus;
    }

    std::shared_ptr<QVOptions> optionsAllowingLocation(bool allow) {
        auto options = privateOptions();
        options->setAllowLocationReport(allow);
        return options;
    }

    // The JSON of one statistics item the server holds for the user.
    static bool parseItem(const std::string& payload, rapidjson::Document& document) {
        // Two layers: a protobuf message whose location field is JSON text. Anything but a JSON
        // object gives false, so callers may list members and look them up.
        quorvel::pb::StatisticsBody body;
        if (!body.ParseFromString(payload)) return false;
        document.Parse(body.location().c_str());
        return !document.HasParseError() && document.IsObject();
    }

    // A set makes the comparison independent of member order, while an unexpected extra member
    // still fails it.
    static std::set<std::string> membersOf(const rapidjson::Document& document) {
        std::set<std::string> names;
        for (auto it = document.MemberBegin(); it != document.MemberEnd(); ++it) names.insert(it->name.GetString());
        return names;
    }
};

TEST_F(ClientContextTest, AnAllowedLoginReportsTheCarrierTheWifiNameAndTheFirstFix) {
    EXPECT_FALSE(QVOptions::init()->allowLocationReport());
    // The modem flag holds two codes around a colon. The expectations below take the first: 23415
    // splits into mcc 234 and mnc 15.
    auto bus = busWith({"--wifi-ssid", hexOf("Office Wi-Fi"), "--modem", "23415:23420", "--location", "51.5007", "-0.1246"},
                       {"org.freedesktop.NetworkManager", "org.freedesktop.ModemManager1", "org.freedesktop.GeoClue2"});
    ASSERT_TRUE(bus);
    startedClient(optionsAllowingLocation(true));
    ASSERT_EQ(client->loginWithUsernamePassword("alice", kPassword), nullptr);
    ASSERT_TRUE(server->chat().waitForStatistics(kApp, "alice", 2, clienttest::kWaitMs));
    const auto items = server->chat().statistics(kApp, "alice");
    // Guards the index below: the context is the second item.
    ASSERT_EQ(items.size(), 2u);
    rapidjson::Document context;
    ASSERT_TRUE(parseItem(items[1], context));
    // Fatal on a mismatch, because the lookups below need every one of these members to exist.
    ASSERT_EQ(membersOf(context), (std::set<std::string>{"lat", "lon", "mcc", "mnc", "wifissid"}));
    EXPECT_DOUBLE_EQ(context["lat"].GetDouble(), 51.5007);
    EXPECT_DOUBLE_EQ(context["lon"].GetDouble(), -0.1246);
    EXPECT_STREQ(context["mcc"].GetString(), "234");
    EXPECT_STREQ(context["mnc"].GetString(), "15");
    EXPECT_STREQ(context["wifissid"].GetString(), "Office Wi-Fi");
}

TEST_F(ClientContextTest, WithoutPermissionTheContextGoesOutWithoutAPosition) {
    struct Case {
        const char* name;
        bool allowed;
        const char* locationFlag;
    };
    const Case cases[] = {
        {"the application has not allowed it (the default)", false, "--location"},
        {"the location service refuses", true, "--location-denied"},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Here the part before the colon is empty, yet mcc and mnc must still be reported.
        std::vector<std::string> flags{"--wifi-ssid", hexOf("Lobby"), "--modem", ":310410", c.locationFlag};
        // The coordinates must directly follow their flag, which is why it stands last in the
        // list. The refusing variant takes none.
        if (std::string(c.locationFlag) == "--location") flags.insert(flags.end(), {"10.5", "20.25"});
        auto bus = busWith(flags, {"org.freedesktop.NetworkManager", "org.freedesktop.ModemManager1",
                                   "org.freedesktop.GeoClue2"});
        ASSERT_TRUE(bus);
        // A new user per round (context0, context1) keeps the count of two items from including
        // the previous round's.
        const std::string user = "context" + std::to_string(index++);
        ASSERT_TRUE(server->createAccount(kApp, user, kPassword));
        auto options = privateOptions();
        // The first case leaves the option untouched, so it exercises the default rather than an
        // explicit false.
        if (c.allowed) options->setAllowLocationReport(true);
        startedClient(options);
        ASSERT_EQ(client->loginWithUsernamePassword(user, kPassword), nullptr);
        ASSERT_TRUE(server->chat().waitForStatistics(kApp, user, 2, clienttest::kWaitMs));
        const auto items = server->chat().statistics(kApp, user);
        ASSERT_EQ(items.size(), 2u);
        rapidjson::Document context;
        ASSERT_TRUE(parseItem(items[1], context));
        ASSERT_EQ(membersOf(context), (std::set<std::string>{"mcc", "mnc", "wifissid"}));
        EXPECT_STREQ(context["wifissid"].GetString(), "Lobby");
        // Not allowed: the location service was never asked.
        if (!c.allowed) {
            // The optional must hold false; an empty one would not compare equal.
            EXPECT_EQ(bus->boolProperty("org.freedesktop.GeoClue2", kGeoClient, "org.freedesktop.GeoClue2.Client",
                                        "Active"),
                      std::optional<bool>(false));
        }
        // The client ends before this round's bus is destroyed and the next round starts another.
        client->logout(false);
        endClient();
    }
}

TEST_F(ClientContextTest, ALogoutEndsAPendingLocationRequest) {
    auto bus = busWith({"--location-silent"}, {"org.freedesktop.GeoClue2"});
    ASSERT_TRUE(bus);
    // The baseline is taken before the client starts, so the client's own connection shows up as
    // idle + 1.
    const size_t idle = bus->connectionCount();
    startedClient(optionsAllowingLocation(true));
    ASSERT_EQ(client->loginWithUsernamePassword("alice", kPassword), nullptr);
    // The service has started for the client, which now waits for a fix that does not come.
    ASSERT_TRUE(clienttest::eventually([&] {
        return bus->boolProperty("org.freedesktop.GeoClue2", kGeoClient, "org.freedesktop.GeoClue2.Client", "Active") ==
               std::optional<bool>(true);
    }));
    ASSERT_EQ(bus->connectionCount(), idle + 1);
    client->logout(false);
    // The request has ended (its connection left the bus) well before its own time limit.
    EXPECT_TRUE(clienttest::eventually([&] { return bus->connectionCount() == idle; }));
}

}  // namespace
