// User names and the ids of groups and chat rooms on the local server: group and room ids are
// numbers, and a user may be named by digits only (a phone number), so the two never name the same
// address: a group's id is drawn past every user name, and no user takes a group's id afterwards.

#include <gtest/gtest.h>
#include <httplib.h>

#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/localserver/raw_chat_client.h"
#include "tools/localserver/accounts.h"
#include "tools/localserver/groupservice.h"
#include "tools/localserver/localserver.h"

namespace quorvel::usernames {
namespace {

using localserver::LocalServer;
using localserver::LocalServerOptions;

constexpr const char* kApp = "org#app";

struct LocalServerUserNames : ::testing::Test {
    void SetUp() override {
        LocalServerOptions options;
        options.logSink = [](const std::string&) {};
        server = std::make_unique<LocalServer>(options);
        std::string error;
        ASSERT_TRUE(server->start(&error)) << error;
        ASSERT_TRUE(server->createAccount(kApp, "alice", "pw"));
    }
    void TearDown() override { server->stop(); }

    // A registration over REST: its HTTP status and body.
    std::pair<int, std::string> registration(const std::string& name) {
        httplib::Client http("127.0.0.1", server->httpPort());
        auto res = http.Post("/org/app/users", R"({"username":")" + name + R"(","password":"pw"})", "application/json");
        return res ? std::make_pair(res->status, res->body) : std::make_pair(0, std::string("no answer"));
    }

    // A group (or room) made by alice over REST; its id.
    std::string groupOverRest(bool room) {
        const std::string token = server->accounts().issueToken(kApp, "alice");
        httplib::Client http("127.0.0.1", server->httpPort());
        httplib::Headers headers{{"Authorization", "Bearer " + token}};
        auto res = http.Post(room ? "/org/app/chatrooms" : "/org/app/chatgroups", headers,
                             R"({"name":"g","owner":"alice","members":[]})", "application/json");
        if (!res || res->status != 200) return std::string();
        const auto at = res->body.find(R"("id":")");
        if (at == std::string::npos) return std::string();
        const auto start = at + 6;
        return res->body.substr(start, res->body.find('"', start) - start);
    }

    std::unique_ptr<LocalServer> server;
};

// Names of digits only register as any other name; the id of an existing group or room does not
// (it is the group's address): 400 illegal_argument, as a name of a wrong form.
TEST_F(LocalServerUserNames, DigitNamesRegisterButNoGroupOrRoomId) {
    const std::string group = server->groups().createGroup(kApp, false, "alice", {}, "g");
    const std::string room = server->groups().createGroup(kApp, true, "alice", {}, "r");
    ASSERT_FALSE(group.empty());
    ASSERT_FALSE(room.empty());
    struct Case {
        std::string name;
        bool created;
    };
    const Case cases[] = {
        {group, false},          {room, false},  {"4915112345678", true}, {"100000000099", true},
        {"0", true},             {"007", true},  {"bob2", true},          {"2bob", true},
        {"1.0", true},           {"1_2", true},  {"1-2", true},           {"1 2", false},
        {std::string(65, '1'), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [status, body] = registration(c.name);
        EXPECT_EQ(status, c.created ? 200 : 400) << body;
        EXPECT_EQ(server->accounts().exists(kApp, c.name), c.created);
        if (!c.created) {
            EXPECT_NE(body.find("illegal_argument"), std::string::npos) << body;
        }
    }
    // Accounts made at start (the program's --account) follow the same rule.
    EXPECT_TRUE(server->createAccount(kApp, "123", "pw"));
    EXPECT_FALSE(server->createAccount(kApp, group, "pw"));
    EXPECT_TRUE(server->createAccount(kApp, "a123", "pw"));
    // Another application's users have their own names: the id is only this application's.
    EXPECT_TRUE(server->createAccount("org#other", group, "pw"));
}

// A phone number that is a group id still to come: the user registers and logs in, and the groups
// and rooms made after him (by the server's call and over REST) get other ids.
TEST_F(LocalServerUserNames, AGroupIdPassesOverTheNamesOfUsers) {
    const std::string first = server->groups().createGroup(kApp, false, "alice", {}, "g");
    ASSERT_FALSE(first.empty());
    const uint64_t next = std::stoull(first) + 1;
    std::set<std::string> taken;
    for (uint64_t n = next; n < next + 4; ++n) {
        const std::string name = std::to_string(n);
        ASSERT_EQ(registration(name).first, 200) << name;
        taken.insert(name);
    }
    test::RawChatClient link(server->chatPort());
    test::LoginRequest login;
    login.user = std::to_string(next);
    login.password = "pw";
    const pb::Provision answer = link.login(login);
    EXPECT_TRUE(answer.has_status() && answer.status().error_code() == pb::Status::OK);

    const std::vector<std::string> made = {server->groups().createGroup(kApp, false, "alice", {}, "g"),
                                           groupOverRest(false), groupOverRest(true),
                                           server->groups().createGroup(kApp, true, "alice", {}, "r")};
    std::set<std::string> ids;
    for (const std::string& id : made) {
        SCOPED_TRACE(id);
        ASSERT_FALSE(id.empty());
        EXPECT_EQ(taken.count(id), 0u);
        EXPECT_FALSE(server->accounts().exists(kApp, id));
        EXPECT_TRUE(ids.insert(id).second);
    }
    EXPECT_EQ(made[0], std::to_string(next + 4));
    for (const std::string& name : taken) EXPECT_TRUE(server->accounts().exists(kApp, name)) << name;
}

// Registrations of the coming ids and group creations at the same time: each id ends as a user or
// as a group, never both, and a registration is refused only for an id a group holds.
TEST_F(LocalServerUserNames, RegistrationsAndGroupCreationsAtOnceNeverShareAnId) {
    const std::string first = server->groups().createGroup(kApp, false, "alice", {}, "g");
    ASSERT_FALSE(first.empty());
    const uint64_t base = std::stoull(first) + 1;
    constexpr int kIds = 300;
    std::vector<std::string> groups;
    std::thread creator([&] {
        for (int i = 0; i < kIds / 2; ++i) groups.push_back(server->groups().createGroup(kApp, i % 2, "alice", {}, "g"));
    });
    std::vector<bool> registered(kIds);
    for (int i = 0; i < kIds; ++i) {
        registered[i] = server->createAccount(kApp, std::to_string(base + i), "pw");
    }
    creator.join();
    const std::set<std::string> groupIds(groups.begin(), groups.end());
    ASSERT_EQ(groupIds.size(), groups.size());
    for (int i = 0; i < kIds; ++i) {
        const std::string id = std::to_string(base + i);
        SCOPED_TRACE(id);
        EXPECT_NE(registered[i], groupIds.count(id) == 1);
        EXPECT_EQ(server->accounts().exists(kApp, id), registered[i]);
    }
}

}  // namespace
}  // namespace quorvel::usernames
