// Who a call or a conference belongs to on the local server's call service: a one-to-one call is
// its caller's whatever another user sends under its id, a conference is made new by every
// creation and entered only with its password, and what one user sends bounds only his own share.
// Items go in at the service's entry point with the sender the chat link would stamp; answers and
// ends are read from the receivers' queues.

#include <gtest/gtest.h>
#include <httplib.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <cstring>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "conferencebody.pb.h"
#include "statisticsbody.pb.h"
#include "tests/localserver/raw_chat_client.h"
#include "tools/localserver/accounts.h"
#include "tools/localserver/callservice.h"
#include "tools/localserver/confrestservice.h"
#include "tools/localserver/confservice.h"
#include "tools/localserver/localserver.h"
#include "tools/localserver/mailboxes.h"
#include "tools/localserver/serverconstants.h"
#include "platform/clock.h"

namespace quorvel::callrules {
namespace {

using localserver::ChatService;
using localserver::LocalServer;
using localserver::LocalServerOptions;
using test::loggedInDevice;
using test::LoginRequest;
using test::RawChatClient;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

constexpr const char* kApp = "org#app";
constexpr const char* kDomain = "lumatrine.example";

// A user's device as the call service sees its items, with its own read position in the user's queue.
struct Device {
    ChatService::Sender sender;
    uint64_t attachment = 0;
};

struct LocalServerCallRules : ::testing::Test {
    void SetUp() override {
        LocalServerOptions options;
        options.logSink = [](const std::string&) {};
        server = std::make_unique<LocalServer>(options);
        std::string error;
        ASSERT_TRUE(server->start(&error)) << error;
        for (const char* user : {"alice", "bob", "carol", "mallory"}) {
            ASSERT_TRUE(server->createAccount(kApp, user, "pw"));
        }
    }
    void TearDown() override { server->stop(); }

    Device device(const std::string& user, const std::string& resource = "phone") {
        Device d;
        d.sender.app = kApp;
        d.sender.user = user;
        d.sender.domain = kDomain;
        d.sender.resource = resource;
        d.attachment = server->mailboxes().attach(kApp, user, resource);
        return d;
    }

    // A logged-in chat link of `user`: a live session the server can end. `resource` receives the
    // device's name.
    std::unique_ptr<RawChatClient> online(const std::string& user, std::string* resource = nullptr) {
        auto client = std::make_unique<RawChatClient>(server->chatPort());
        LoginRequest r;
        r.user = user;
        r.password = "pw";
        const pb::Provision answer = client->login(r);
        EXPECT_TRUE(answer.has_status() && answer.status().error_code() == pb::Status::OK) << user;
        if (resource) *resource = answer.resource();
        return client;
    }

    // A signalling record of call `callId` from `from` to the user `to`.
    int record(const Device& from, const std::string& to, const std::string& callId, int op) {
        pb::ConferenceBody body;
        body.set_operation(pb::ConferenceBody::MEDIA_REQUEST);
        body.set_session_id(callId);
        body.set_content(R"({"op":)" + std::to_string(op) + R"(,"sessId":"s-)" + callId + R"(","tsxId":"t"})");
        pb::Meta item;
        item.set_ns(pb::Meta::CONFERENCE);
        *item.mutable_to() = test::jid(kApp, to, kDomain);
        item.set_payload(body.SerializeAsString());
        return server->call().route(from.sender, item, server->chat().nextServerId());
    }

    // A request to the service (an address with only the domain); the answer's JSON content.
    std::string ask(Device& from, const std::string& content) {
        pb::ConferenceBody body;
        body.set_operation(pb::ConferenceBody::MEDIA_REQUEST);
        body.set_content(content);
        pb::Meta item;
        item.set_ns(pb::Meta::CONFERENCE);
        item.mutable_to()->set_app_key(kApp);
        item.mutable_to()->set_domain(kDomain);
        item.set_payload(body.SerializeAsString());
        EXPECT_EQ(server->call().route(from.sender, item, server->chat().nextServerId()), 0);
        const auto items = take(from);
        EXPECT_EQ(items.size(), 1u);
        if (items.empty()) return std::string();
        pb::ConferenceBody answer;
        answer.ParseFromString(items.back().payload());
        return answer.content();
    }

    // The items of the device's queue it has not read yet.
    std::vector<pb::Meta> take(Device& d) {
        return server->mailboxes().read(kApp, d.sender.user, d.sender.resource, d.attachment, 0, 1000000).metas;
    }

    // The call ids of the terminates (op 107) among the device's unread items, and who sent each.
    std::vector<std::pair<std::string, std::string>> ends(Device& d) {
        std::vector<std::pair<std::string, std::string>> out;
        for (const pb::Meta& item : take(d)) {
            pb::ConferenceBody body;
            if (!body.ParseFromString(item.payload())) continue;
            if (body.content().find(R"("op":107)") == std::string::npos) continue;
            out.emplace_back(body.session_id(), item.from().name());
        }
        return out;
    }

    // The refusals of offers (records of the service whose "result" is 14) among `items`.
    static size_t refusalsIn(const std::vector<pb::Meta>& items) {
        size_t n = 0;
        for (const pb::Meta& item : items) {
            pb::ConferenceBody body;
            if (!item.from().name().empty() || !body.ParseFromString(item.payload())) continue;
            if (body.content().find(R"("result":14)") != std::string::npos && !body.session_id().empty()) ++n;
        }
        return n;
    }

    // Ends every session of `user` as a kick does.
    void kick(const std::string& user) {
        ASSERT_EQ(server->endSessions(kApp, user, "", pb::StatisticsBody::USER_KICKED_BY_OTHER_DEVICE), 1);
    }

    std::unique_ptr<LocalServer> server;
};

using Ends = std::vector<std::pair<std::string, std::string>>;

// Mallory sends an offer to bob under the id of alice's call (a caller's name and a time in
// milliseconds, easy to foresee), before or after hers, and a terminate under it: alice's call is
// still followed, and bob's kick ends it at alice as his hang-up.
TEST_F(LocalServerCallRules, AnotherUsersOfferOrEndUnderTheSameIdLeavesTheCallersCall) {
    Device alice = device("alice");
    Device mallory = device("mallory");
    for (const bool malloryFirst : {true, false}) {
        SCOPED_TRACE(malloryFirst ? "mallory's offer first" : "mallory's offer second");
        std::string resource;
        auto bobLink = online("bob", &resource);
        Device bob = device("bob", resource);
        const std::string id = std::string("alice-17000000000") + (malloryFirst ? "01" : "02");
        if (malloryFirst) {
            ASSERT_EQ(record(mallory, "bob", id, 102), 0);
        }
        ASSERT_EQ(record(alice, "bob", id, 102), 0);
        if (!malloryFirst) {
            ASSERT_EQ(record(mallory, "bob", id, 102), 0);
        }
        ASSERT_EQ(record(bob, "alice", id, 104), 0);
        // Mallory's end of "his" call ends only his.
        ASSERT_EQ(record(mallory, "bob", id, 107), 0);
        take(alice);
        take(mallory);
        kick("bob");
        EXPECT_EQ(ends(alice), (Ends{{id, "bob"}}));
        EXPECT_TRUE(ends(mallory).empty());
    }
}

// Mallory floods offers far beyond what the server follows in all: alice's call is still
// followed, and of mallory's own calls the first kMaxFollowedCallsPerUser, all still ringing, are
// kept; every further offer is refused (not relayed), and his device hears so. A kick of their
// callee ends exactly the kept ones.
TEST_F(LocalServerCallRules, OneUsersFloodOfOffersBoundsOnlyHisOwnCalls) {
    auto bobLink = online("bob");
    auto carolLink = online("carol");
    Device alice = device("alice");
    Device mallory = device("mallory");
    ASSERT_EQ(record(alice, "bob", "alice-1", 102), 0);
    constexpr int kFlood = 10000;
    constexpr int kKept = static_cast<int>(localserver::kMaxFollowedCallsPerUser);
    size_t refusals = 0;
    for (int i = 0; i < kFlood; ++i) {
        ASSERT_EQ(record(mallory, "carol", "mallory-" + std::to_string(i), 102),
                  i < kKept ? 0 : static_cast<int>(pb::Status::PLATFORM_LIMIT))
            << i;
        // Carol's link reads the notices of her queue, so that her connection never backs up;
        // mallory's refusals are counted as they come.
        if (i % 500 == 0 || i == kFlood - 1) {
            while (carolLink->read(1)) {
            }
            refusals += refusalsIn(take(mallory));
        }
    }
    EXPECT_EQ(refusals, static_cast<size_t>(kFlood - kKept));
    EXPECT_EQ(server->mailboxes().stored(kApp, "carol"), static_cast<size_t>(kKept));
    kick("bob");
    EXPECT_EQ(ends(alice), (Ends{{"alice-1", "bob"}}));
    kick("carol");
    const Ends malloryEnds = ends(mallory);
    ASSERT_EQ(malloryEnds.size(), localserver::kMaxFollowedCallsPerUser);
    std::set<std::string> ids;
    for (const auto& [callId, from] : malloryEnds) ids.insert(callId);
    for (int i = 0; i < kKept; ++i) EXPECT_TRUE(ids.count("mallory-" + std::to_string(i))) << i;
}

// A caller's calls that ring are in use: at the bound a further offer is refused and answered,
// and a kick of the caller ends every one of them at the callee, the first one too. Calls that
// ended (a terminate passed) or are over (no record for kFollowedCallIdleMs) make room.
TEST_F(LocalServerCallRules, ACallersBoundForgetsOnlyCallsThatAreOver) {
    auto carolLink = online("carol");
    Device carol = device("carol", "carol-reader");
    constexpr int kKept = static_cast<int>(localserver::kMaxFollowedCallsPerUser);
    auto ids = [](const Ends& ends) {
        std::set<std::string> out;
        for (const auto& [callId, from] : ends) out.insert(callId);
        return out;
    };
    auto names = [](const std::string& stem, int from, int to) {
        std::set<std::string> out;
        for (int i = from; i < to; ++i) out.insert(stem + std::to_string(i));
        return out;
    };

    std::string resource;
    auto malloryLink = online("mallory", &resource);
    Device mallory = device("mallory", resource);
    for (int i = 0; i < kKept; ++i) ASSERT_EQ(record(mallory, "carol", "m-" + std::to_string(i), 102), 0) << i;
    EXPECT_EQ(record(mallory, "carol", "m-over", 102), static_cast<int>(pb::Status::PLATFORM_LIMIT));
    EXPECT_EQ(refusalsIn(take(mallory)), 1u);
    take(carol);
    kick("mallory");
    EXPECT_EQ(ids(ends(carol)), names("m-", 0, kKept));

    malloryLink = online("mallory", &resource);
    mallory = device("mallory", resource);
    for (int i = 0; i < kKept; ++i) ASSERT_EQ(record(mallory, "carol", "n-" + std::to_string(i), 102), 0) << i;
    // An ended call makes room.
    ASSERT_EQ(record(mallory, "carol", "n-0", 107), 0);
    EXPECT_EQ(record(mallory, "carol", "n-" + std::to_string(kKept), 102), 0);
    EXPECT_EQ(record(mallory, "carol", "n-full", 102), static_cast<int>(pb::Status::PLATFORM_LIMIT));
    {
        // Calls that passed no record for the idle time are over: the next offer forgets them.
        const int64_t before = platform::Clock::nowMs();
        platform::ScopedTimeScale fast(0.001);
        while (platform::Clock::nowMs() - before < localserver::kFollowedCallIdleMs) platform::Clock::sleepMs(10000);
        EXPECT_EQ(record(mallory, "carol", "n-late", 102), 0);
    }
    take(carol);
    kick("mallory");
    EXPECT_EQ(ids(ends(carol)), (std::set<std::string>{"n-late"}));
}

// The callee's session ends just before the caller's offer reaches the server (a kick between
// the call request and the offer), or just after: either way the caller hears the callee's end
// once, at once, instead of ringing for the full ring time.
TEST_F(LocalServerCallRules, AnOfferToACalleeWhoseSessionEndedEndsAtTheCallerOnce) {
    Device alice = device("alice");
    for (const bool kickFirst : {true, false}) {
        SCOPED_TRACE(kickFirst ? "callee kicked before the offer" : "callee kicked after the offer");
        auto bobLink = online("bob");
        const std::string id = std::string("alice-gone-") + (kickFirst ? "1" : "2");
        // The call request finds bob on line.
        const std::string answer = ask(alice, R"({"op":0,"tsxId":"r1","peer":"org#app_bob@lumatrine.example"})");
        EXPECT_NE(answer.find(R"("online":1)"), std::string::npos) << answer;
        if (kickFirst) kick("bob");
        ASSERT_EQ(record(alice, "bob", id, 102), 0);
        if (!kickFirst) kick("bob");
        EXPECT_EQ(ends(alice), (Ends{{id, "bob"}}));
    }
}

// The kick and the offer at the same time, many times over: whichever runs first, the caller hears
// the end exactly once.
TEST_F(LocalServerCallRules, AnOfferAndTheCalleesKickAtOnceEndTheCallOnce) {
    Device alice = device("alice");
    for (int i = 0; i < 100; ++i) {
        SCOPED_TRACE(i);
        auto bobLink = online("bob");
        const std::string id = "alice-race-" + std::to_string(i);
        int kicked = -1;
        std::thread kicker([&] {
            kicked = server->endSessions(kApp, "bob", "", pb::StatisticsBody::USER_KICKED_BY_OTHER_DEVICE);
        });
        const int routed = record(alice, "bob", id, 102);
        kicker.join();
        ASSERT_EQ(kicked, 1);
        ASSERT_EQ(routed, 0);
        ASSERT_EQ(ends(alice), (Ends{{id, "bob"}}));
    }
}

// Two callers at once: mallory floods offers while alice places calls and ends all but her last.
// Her last call alone is followed, and mallory's share stays his bound.
TEST_F(LocalServerCallRules, TwoCallersAtOnceKeepTheirOwnCalls) {
    auto bobLink = online("bob");
    auto carolLink = online("carol");
    Device alice = device("alice");
    Device mallory = device("mallory");
    constexpr int kAliceCalls = 200;
    std::thread flood([&] {
        for (int i = 0; i < 2000; ++i) record(mallory, "carol", "mallory-" + std::to_string(i), 102);
    });
    for (int i = 0; i < kAliceCalls; ++i) {
        const std::string id = "alice-" + std::to_string(i);
        ASSERT_EQ(record(alice, "bob", id, 102), 0);
        if (i + 1 < kAliceCalls) {
            ASSERT_EQ(record(alice, "bob", id, 107), 0);
        }
        if (i % 50 == 0) {
            while (carolLink->read(1)) {
            }
        }
    }
    flood.join();
    kick("bob");
    EXPECT_EQ(ends(alice), (Ends{{"alice-" + std::to_string(kAliceCalls - 1), "bob"}}));
    kick("carol");
    EXPECT_EQ(ends(mallory).size(), localserver::kMaxFollowedCallsPerUser);
}

// A logged-in link of `user` for the device `uuid`, which keeps its resource across logins.
std::unique_ptr<RawChatClient> deviceLink(int port, const std::string& user, const std::string& uuid,
                                          std::string* resource) {
    bool accepted = false;
    auto client = loggedInDevice(port, user, uuid, resource, &accepted);
    EXPECT_TRUE(accepted) << user;
    return client;
}

// The device's logout as the library makes it: its word that the login ends, answered, then the
// link closes.
void logOut(std::unique_ptr<RawChatClient>& link) {
    pb::StatisticsBody body;
    body.set_operation(pb::StatisticsBody::USER_LOGOUT);
    pb::Meta item;
    item.set_id(77);
    item.set_ns(pb::Meta::STATISTIC);
    item.set_payload(body.SerializeAsString());
    pb::CommSyncUL upload;
    *upload.mutable_meta() = item;
    ASSERT_TRUE(link->sendCommand(pb::REdud::SYNC, upload.SerializeAsString()));
    const std::optional<test::RawFrame> frame = link->readCommand(pb::REdud::SYNC);
    ASSERT_TRUE(frame);
    const auto answer = frame->as<pb::CommSyncDL>();
    EXPECT_EQ(answer.meta_id(), 77u);
    EXPECT_EQ(answer.status().error_code(), pb::Status::OK);
    link.reset();
}

// The ops of call `callId` in the device's unread items, in queue order, each with its sender.
std::vector<std::pair<int, std::string>> callRecords(const std::vector<pb::Meta>& items, const std::string& callId) {
    std::vector<std::pair<int, std::string>> out;
    for (const pb::Meta& item : items) {
        pb::ConferenceBody body;
        if (!body.ParseFromString(item.payload()) || body.session_id() != callId) continue;
        rapidjson::Document doc;
        doc.Parse(body.content().c_str());
        if (!doc.IsObject() || !doc.HasMember("op") || !doc["op"].IsInt()) continue;
        out.emplace_back(doc["op"].GetInt(), item.from().name());
    }
    return out;
}

using Records = std::vector<std::pair<int, std::string>>;

// Bob's link drops right after alice's call request found him, before or after her offer comes,
// and he is back a moment later with the same device: the call is not ended at alice, he reads
// the offer (and no end of it), and the call is still followed (his kick ends it at alice).
TEST_F(LocalServerCallRules, ACalleeWhoseLinkDroppedKeepsTheCallAndReadsTheOfferWhenBack) {
    Device alice = device("alice");
    for (const bool dropFirst : {true, false}) {
        SCOPED_TRACE(dropFirst ? "link dropped before the offer" : "link dropped after the offer");
        const std::string id = std::string("alice-drop-") + (dropFirst ? "1" : "2");
        std::string resource;
        auto bobLink = deviceLink(server->chatPort(), "bob", "bob-phone", &resource);
        const std::string answer = ask(alice, R"({"op":0,"tsxId":"r1","peer":"org#app_bob@lumatrine.example"})");
        EXPECT_NE(answer.find(R"("online":1)"), std::string::npos) << answer;
        auto drop = [&] {
            bobLink.reset();
            ASSERT_TRUE(server->chat().waitForDevices(kApp, "bob", 0, 5000));
        };
        if (dropFirst) drop();
        ASSERT_EQ(record(alice, "bob", id, 102), 0);
        if (!dropFirst) drop();
        EXPECT_TRUE(ends(alice).empty());

        std::string again;
        bobLink = deviceLink(server->chatPort(), "bob", "bob-phone", &again);
        EXPECT_EQ(again, resource);
        Device bob = device("bob", again);
        EXPECT_EQ(callRecords(take(bob), id), (Records{{102, "alice"}}));
        kick("bob");
        EXPECT_EQ(ends(alice), (Ends{{id, "bob"}}));
    }
}

// Bob's phone answered alice's call and its link dropped, so its login stands; then more of his
// devices than the server keeps standing logins for log in and drop one after another. The phone's
// login is the one that no longer stands: its call ends at alice as any end of a login does.
TEST_F(LocalServerCallRules, ALoginBeyondTheStandingBoundEndsItsCalls) {
    Device alice = device("alice");
    std::string resource;
    auto phoneLink = deviceLink(server->chatPort(), "bob", "bob-phone", &resource);
    Device phone = device("bob", resource);
    ASSERT_EQ(record(alice, "bob", "standing-1", 102), 0);
    ASSERT_EQ(record(phone, "alice", "standing-1", 104), 0);
    phoneLink.reset();
    ASSERT_TRUE(server->chat().waitForDevices(kApp, "bob", 0, 5000));
    EXPECT_TRUE(ends(alice).empty());
    for (size_t i = 0; i < localserver::kMaxStandingLoginsPerUser; ++i) {
        std::string other;
        auto link = deviceLink(server->chatPort(), "bob", "bob-device-" + std::to_string(i), &other);
        link.reset();
        ASSERT_TRUE(server->chat().waitForDevices(kApp, "bob", 0, 5000));
    }
    // The end of the phone's login is reported once the last link's close is through: wait until
    // alice's queue holds something (the end), or give up after a generous while.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (server->mailboxes().pending(kApp, "alice", alice.sender.resource) == 0 &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(ends(alice), (Ends{{"standing-1", "bob"}}));
}

// Bob's login ends while alice's call comes: he logs out just before or just after her offer, or
// the server ends his login while his link is down. Alice hears his end at once, and his queue
// holds her end behind the offer, so that the offer never rings at his next login. A logout on
// one device while another device's link is down leaves the call to that device.
TEST_F(LocalServerCallRules, ACalleeWhoseLoginEndsEndsTheCallAtTheCallerAtOnce) {
    Device alice = device("alice");
    enum class End { LogoutBeforeOffer, LogoutAfterOffer, KickWhileLinkDown, LogoutBesideADroppedDevice };
    struct Case {
        const char* name;
        End end;
        bool endsAtOnce;
    };
    const Case cases[] = {
        {"logout before the offer", End::LogoutBeforeOffer, true},
        {"logout after the offer", End::LogoutAfterOffer, true},
        {"login ended by the server while the link is down", End::KickWhileLinkDown, true},
        {"logout while another device's link is down", End::LogoutBesideADroppedDevice, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = "alice-end-" + std::to_string(++n);
        const std::string uuid = "bob-device-" + std::to_string(n);
        std::string resource;
        auto bobLink = deviceLink(server->chatPort(), "bob", uuid, &resource);
        Device bob = device("bob", resource);
        std::unique_ptr<RawChatClient> tablet;
        if (c.end == End::LogoutBesideADroppedDevice) {
            tablet = deviceLink(server->chatPort(), "bob", uuid + "-tablet", nullptr);
            tablet.reset();
            ASSERT_TRUE(server->chat().waitForDevices(kApp, "bob", 1, 5000));
        }
        switch (c.end) {
            case End::LogoutBeforeOffer:
            case End::LogoutBesideADroppedDevice:
                logOut(bobLink);
                ASSERT_EQ(record(alice, "bob", id, 102), 0);
                break;
            case End::LogoutAfterOffer:
                ASSERT_EQ(record(alice, "bob", id, 102), 0);
                logOut(bobLink);
                break;
            case End::KickWhileLinkDown:
                bobLink.reset();
                ASSERT_TRUE(server->chat().waitForDevices(kApp, "bob", 0, 5000));
                ASSERT_EQ(record(alice, "bob", id, 102), 0);
                EXPECT_TRUE(ends(alice).empty());
                EXPECT_EQ(server->endSessions(kApp, "bob", "", pb::StatisticsBody::USER_KICKED_BY_OTHER_DEVICE), 0);
                break;
        }
        if (c.endsAtOnce) {
            EXPECT_EQ(ends(alice), (Ends{{id, "bob"}}));
            EXPECT_EQ(callRecords(take(bob), id), (Records{{102, "alice"}, {107, "alice"}}));
        } else {
            EXPECT_TRUE(ends(alice).empty());
            EXPECT_EQ(callRecords(take(bob), id), (Records{{102, "alice"}}));
            // The tablet's login ends too: now the call ends.
            EXPECT_EQ(server->endSessions(kApp, "bob", "", pb::StatisticsBody::USER_KICKED_BY_OTHER_DEVICE), 0);
            EXPECT_EQ(ends(alice), (Ends{{id, "bob"}}));
        }
    }
}

// --- conferences ---

std::string field(const std::string& json, const char* key) {
    rapidjson::Document doc;
    doc.Parse(json.c_str());
    if (!doc.IsObject() || !doc.HasMember(key) || !doc[key].IsString()) return std::string();
    return doc[key].GetString();
}

bool refused(const std::string& json) { return json.find(R"("result":1)") != std::string::npos; }

const std::regex kRandomId("confr-[0-9a-f]{32}");
const std::regex kRandomPassword("[0-9a-f]{32}");

// A creation that names another user's conference makes a new one: the existing one keeps its
// password and is entered only with it. Ids and passwords made by the server are random.
TEST_F(LocalServerCallRules, ACreationMakesANewConferenceAndAMemberNeedsItsPassword) {
    Device alice = device("alice");
    Device bob = device("bob");
    Device mallory = device("mallory");
    const std::string created = ask(alice, R"({"op":3,"tsxId":"c1","isCreate":true,"password":"secret"})");
    const std::string id = field(created, "confrId");
    EXPECT_TRUE(std::regex_match(id, kRandomId)) << id;
    EXPECT_EQ(field(created, "password"), "secret");
    EXPECT_FALSE(field(created, "ticket").empty());

    const std::string taken =
        ask(mallory, R"({"op":3,"tsxId":"c2","isCreate":true,"confrId":")" + id + R"(","password":"mine"})");
    EXPECT_FALSE(refused(taken)) << taken;
    EXPECT_TRUE(std::regex_match(field(taken, "confrId"), kRandomId)) << taken;
    EXPECT_NE(field(taken, "confrId"), id);

    const std::string member = R"({"op":3,"tsxId":"m1","isCreate":false,"confrId":")" + id + R"(","password":")";
    EXPECT_FALSE(field(ask(bob, member + R"(secret"})"), "ticket").empty());
    EXPECT_TRUE(refused(ask(mallory, member + R"(mine"})")));
    EXPECT_TRUE(refused(ask(mallory, member + R"("})")));

    // Without a password the server makes one; two creations share nothing.
    const std::string first = ask(alice, R"({"op":3,"tsxId":"c3","isCreate":true})");
    const std::string second = ask(alice, R"({"op":3,"tsxId":"c4","isCreate":true})");
    EXPECT_TRUE(std::regex_match(field(first, "password"), kRandomPassword)) << first;
    EXPECT_NE(field(first, "password"), field(second, "password"));
    EXPECT_NE(field(first, "confrId"), field(second, "confrId"));
}

// A member on the conference endpoint's socket, as a client's media session is: it enters with a
// ticket and exits, each call returning once the endpoint has answered.
class MediaMember {
public:
    MediaMember(int port, const std::string& confrId) : mWs(mIo) {
        tcp::resolver resolver(mIo);
        net::connect(mWs.next_layer(), resolver.resolve("127.0.0.1", std::to_string(port)));
        mWs.handshake("127.0.0.1", "/media/" + confrId);
    }
    bool enter(const std::string& ticket) {
        rapidjson::StringBuffer buffer;
        rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
        w.StartObject();
        w.Key("op");
        w.Int(200);
        w.Key("tsxId");
        w.String("enter");
        w.Key("tkt");
        w.String(ticket.data(), static_cast<rapidjson::SizeType>(ticket.size()));
        w.Key("res");
        w.RawValue(kClientRes, std::strlen(kClientRes), rapidjson::kObjectType);
        w.EndObject();
        return answered(std::string(buffer.GetString(), buffer.GetSize()), "enter");
    }
    bool exit() { return answered(R"({"op":201,"tsxId":"exit"})", "exit"); }

private:
    static constexpr const char* kClientRes =
        R"({"type":"ios","ver":"1.0.1","ops":[100201,100202,100203,100204,100205,100206,100230,1003]})";
    // Sends `request` and reads up to its answer: true when that answer is result 0.
    bool answered(const std::string& request, const std::string& tsxId) {
        mWs.write(net::buffer(request));
        for (;;) {
            beast::flat_buffer buffer;
            mWs.read(buffer);
            rapidjson::Document doc;
            const std::string text = beast::buffers_to_string(buffer.data());
            doc.Parse(text.c_str());
            if (!doc.IsObject() || !doc.HasMember("tsxId") || !doc["tsxId"].IsString()) continue;
            if (doc["tsxId"].GetString() != tsxId) continue;
            return doc.HasMember("result") && doc["result"].IsInt() && doc["result"].GetInt() == 0;
        }
    }
    net::io_context mIo;
    websocket::stream<tcp::socket> mWs;
};

// A user's creations beyond kMaxConferencesPerUser forget his own oldest conference that has ended
// (entered, and no member left), never one in use (a member in it, or not entered yet) nor another
// user's; while every one of his is in use, his creation is refused with result 4.
TEST_F(LocalServerCallRules, OneUsersCreationsForgetOnlyHisOwnEndedConferences) {
    Device alice = device("alice");
    Device bob = device("bob");
    Device mallory = device("mallory");
    const int port = server->conf().port();
    auto create = [&](Device& d, const std::string& password) {
        return ask(d, R"({"op":3,"tsxId":"c","isCreate":true,"password":")" + password + R"("})");
    };
    auto joinable = [&](const std::string& id, const std::string& password) {
        return !refused(ask(bob, R"({"op":3,"tsxId":"j","confrId":")" + id + R"(","password":")" + password + R"("})"));
    };
    const std::string alices = field(create(alice, "pw-a"), "confrId");
    // Mallory's oldest is in use (he stays in it), his second has ended (he left it), the others
    // are not entered yet.
    const std::string created = create(mallory, "pw-m");
    const std::string inUse = field(created, "confrId");
    MediaMember staying(port, inUse);
    ASSERT_TRUE(staying.enter(field(created, "ticket")));
    const std::string second = create(mallory, "pw-m");
    const std::string ended = field(second, "confrId");
    {
        MediaMember leaving(port, ended);
        ASSERT_TRUE(leaving.enter(field(second, "ticket")));
        ASSERT_TRUE(leaving.exit());
    }
    for (size_t i = 2; i < localserver::kMaxConferencesPerUser; ++i) {
        ASSERT_FALSE(refused(create(mallory, "pw-m"))) << i;
    }
    // At the bound: the ended one goes, then nothing more can.
    const std::string past = create(mallory, "pw-m");
    EXPECT_FALSE(field(past, "ticket").empty()) << past;
    EXPECT_FALSE(joinable(ended, "pw-m"));
    const std::string full = create(mallory, "pw-m");
    EXPECT_NE(full.find(R"("result":4)"), std::string::npos) << full;
    EXPECT_TRUE(joinable(inUse, "pw-m"));
    EXPECT_TRUE(joinable(field(past, "confrId"), "pw-m"));
    EXPECT_TRUE(joinable(alices, "pw-a"));
    EXPECT_FALSE(refused(create(bob, "pw-b")));
    // Once the one in use has ended, it makes room.
    ASSERT_TRUE(staying.exit());
    EXPECT_FALSE(field(create(mallory, "pw-m"), "ticket").empty());
    EXPECT_FALSE(joinable(inUse, "pw-m"));
}

// Over REST too, a new conference's id and its password when none is given are random.
TEST_F(LocalServerCallRules, RestConferencesHaveRandomIdsAndPasswords) {
    const std::string token = server->accounts().issueToken(kApp, "alice");
    ASSERT_FALSE(token.empty());
    httplib::Client http("127.0.0.1", server->httpPort());
    std::vector<std::string> ids;
    std::vector<std::string> passwords;
    for (int i = 0; i < 2; ++i) {
        auto res = http.Post("/quorvel/rtc/req/ticket", R"({"uid":"org#app_alice","token":")" + token + R"("})",
                             "application/json");
        ASSERT_TRUE(res);
        ASSERT_EQ(res->status, 200) << res->body;
        ids.push_back(field(res->body, "confrId"));
        passwords.push_back(field(res->body, "password"));
        EXPECT_TRUE(std::regex_match(ids.back(), kRandomId)) << res->body;
        EXPECT_TRUE(std::regex_match(passwords.back(), kRandomPassword)) << res->body;
    }
    EXPECT_NE(ids[0], ids[1]);
    EXPECT_NE(passwords[0], passwords[1]);
}

// A user's REST creations are bounded on their own, his name in any case: at the bound, with every
// conference of his in use (none entered yet), he is refused (4, the service's limit) until he
// disbands one, while another user still creates.
TEST_F(LocalServerCallRules, OneUsersRestCreationsAreBoundedOnTheirOwn) {
    httplib::Client http("127.0.0.1", server->httpPort());
    auto create = [&](const std::string& user, const std::string& uid) {
        const std::string token = server->accounts().issueToken(kApp, user);
        auto res = http.Post("/quorvel/rtc/req/ticket", R"({"uid":")" + uid + R"(","token":")" + token + R"("})",
                             "application/json");
        return res ? res->body : std::string("no answer");
    };
    std::string roleToken;
    for (size_t i = 0; i < localserver::kMaxRestConferencesPerUser; ++i) {
        const std::string answer = create("mallory", i % 2 ? "org#app_mallory" : "org#app_MALLORY");
        ASSERT_NE(answer.find(R"("error":0)"), std::string::npos) << i << ": " << answer;
        roleToken = field(answer, "roleToken");
    }
    EXPECT_NE(create("mallory", "org#app_Mallory").find(R"("error":4)"), std::string::npos);
    EXPECT_NE(create("alice", "org#app_alice").find(R"("error":0)"), std::string::npos);
    auto disband = http.Post("/quorvel/rtc/disband/conference", R"({"roleToken":")" + roleToken + R"("})",
                             "application/json");
    ASSERT_TRUE(disband);
    ASSERT_NE(disband->body.find(R"("error":0)"), std::string::npos) << disband->body;
    EXPECT_NE(create("mallory", "org#app_mallory").find(R"("error":0)"), std::string::npos);
}

// REST requests of the conference administration, with users' tokens.
struct RestConferences {
    LocalServer& server;

    std::string post(const std::string& path, const std::string& body) {
        httplib::Client http("127.0.0.1", server.httpPort());
        auto res = http.Post(path, body, "application/json");
        return res ? res->body : std::string("no answer");
    }
    // A ticket request of `user` (a creation without `confrId`).
    std::string ticket(const std::string& user, const std::string& confrId = "", const std::string& password = "") {
        const std::string token = server.accounts().issueToken(kApp, user);
        std::string body = R"({"uid":"org#app_)" + user + R"(","token":")" + token + R"(")";
        if (!confrId.empty()) body += R"(,"confrId":")" + confrId + R"(")";
        if (!password.empty()) body += R"(,"password":")" + password + R"(")";
        return post("/quorvel/rtc/req/ticket", body + "}");
    }
    // A creation entered and left at once, as the conference example does; empty when every step
    // worked, else what failed.
    std::string createEnterAndLeave(const std::string& user) {
        const std::string created = ticket(user);
        if (created.find(R"("error":0)") == std::string::npos) return "creation: " + created;
        MediaMember member(server.conf().port(), field(created, "confrId"));
        if (!member.enter(field(created, "ticket"))) return "enter";
        if (!member.exit()) return "exit";
        return std::string();
    }
};

// A user who creates, enters and leaves a conference over and over, from two threads at once,
// far past kMaxRestConferencesPerUser, is never refused: the conferences that ended make room. The
// one he stays in is kept all along.
TEST_F(LocalServerCallRules, RestConferencesThatEndedMakeRoomForNewOnes) {
    RestConferences rest{*server};
    const std::string kept = rest.ticket("alice", "", "pw-kept");
    ASSERT_NE(kept.find(R"("error":0)"), std::string::npos) << kept;
    const std::string keptId = field(kept, "confrId");
    MediaMember staying(server->conf().port(), keptId);
    ASSERT_TRUE(staying.enter(field(kept, "ticket")));

    const int cycles = static_cast<int>(localserver::kMaxRestConferencesPerUser) + 20;
    std::vector<std::string> otherThread;
    std::thread second([&] {
        for (int i = 0; i < cycles; ++i) otherThread.push_back(rest.createEnterAndLeave("alice"));
    });
    std::vector<std::string> thisThread;
    for (int i = 0; i < cycles; ++i) thisThread.push_back(rest.createEnterAndLeave("alice"));
    second.join();
    for (int i = 0; i < cycles; ++i) {
        EXPECT_EQ(thisThread[i], "") << i;
        EXPECT_EQ(otherThread[i], "") << i;
    }
    const std::string again = rest.ticket("bob", keptId, "pw-kept");
    EXPECT_NE(again.find(R"("error":0)"), std::string::npos) << again;
    EXPECT_EQ(server->conf().members(keptId).size(), 1u);
}

// A creator whose conferences were left without an exit (the application died, its link dropped
// for good) or never entered (his enter failed) is not locked out of creating for ever: at the
// bound such a conference stays his while it may still be entered, and once it has had no open
// socket for long (an hour here) it has ended and makes room. His oldest, with a member on an open
// socket, is never forgotten.
TEST_F(LocalServerCallRules, RestConferencesLeftWithoutAnExitMakeRoomOnceAbandoned) {
    RestConferences rest{*server};
    const std::string kept = rest.ticket("alice");
    ASSERT_NE(kept.find(R"("error":0)"), std::string::npos) << kept;
    const std::string keptId = field(kept, "confrId");
    // Half of the others are entered and dropped (the socket closes, no exit), half never entered.
    for (size_t i = 1; i < localserver::kMaxRestConferencesPerUser; ++i) {
        const std::string created = rest.ticket("alice");
        ASSERT_NE(created.find(R"("error":0)"), std::string::npos) << i << ": " << created;
        if (i % 2) {
            MediaMember dropped(server->conf().port(), field(created, "confrId"));
            ASSERT_TRUE(dropped.enter(field(created, "ticket")));
        }
    }
    ASSERT_TRUE(server->conf().waitForNoOpenSockets(10000));
    MediaMember staying(server->conf().port(), keptId);
    ASSERT_TRUE(staying.enter(field(kept, "ticket")));
    // While they may still be entered (a member coming back), they are his: refused.
    EXPECT_NE(rest.ticket("alice").find(R"("error":4)"), std::string::npos);
    {
        constexpr int64_t kAnHour = 3600000;
        const int64_t before = platform::Clock::nowMs();
        platform::ScopedTimeScale fast(0.001);
        while (platform::Clock::nowMs() - before < kAnHour) platform::Clock::sleepMs(60000);
        const std::string after = rest.ticket("alice");
        EXPECT_NE(after.find(R"("error":0)"), std::string::npos) << after;
    }
    EXPECT_EQ(server->conf().members(keptId).size(), 1u);
    const std::string again = rest.ticket("bob", keptId, field(kept, "password"));
    EXPECT_NE(again.find(R"("error":0)"), std::string::npos) << again;
}

// The creator who left and joins his conference again gets its role token with the ticket and
// disbands it; another member joining with the password does not get it.
TEST_F(LocalServerCallRules, ACreatorJoiningAgainKeepsHisRoleToken) {
    RestConferences rest{*server};
    const std::string created = rest.ticket("alice", "", "pw");
    ASSERT_NE(created.find(R"("error":0)"), std::string::npos) << created;
    const std::string id = field(created, "confrId");
    const std::string roleToken = field(created, "roleToken");
    ASSERT_FALSE(roleToken.empty());
    {
        MediaMember first(server->conf().port(), id);
        ASSERT_TRUE(first.enter(field(created, "ticket")));
        ASSERT_TRUE(first.exit());
    }
    const std::string bobs = rest.ticket("bob", id, "pw");
    ASSERT_NE(bobs.find(R"("error":0)"), std::string::npos) << bobs;
    EXPECT_EQ(field(bobs, "roleToken"), "");
    const std::string alices = rest.ticket("alice", id, "pw");
    ASSERT_NE(alices.find(R"("error":0)"), std::string::npos) << alices;
    EXPECT_EQ(field(alices, "roleToken"), roleToken);

    MediaMember bob(server->conf().port(), id);
    ASSERT_TRUE(bob.enter(field(bobs, "ticket")));
    const std::string disband =
        rest.post("/quorvel/rtc/disband/conference", R"({"roleToken":")" + field(alices, "roleToken") + R"("})");
    EXPECT_NE(disband.find(R"("error":0)"), std::string::npos) << disband;
    EXPECT_TRUE(server->conf().members(id).empty());
    EXPECT_NE(rest.ticket("alice", id, "pw").find(R"("error":809)"), std::string::npos);
}

}  // namespace
}  // namespace quorvel::callrules
