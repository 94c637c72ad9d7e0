// User names and the ids of groups and chat rooms on the local server: group and room ids are
// digits only, so no user name may be; a text under a group's address is then the group's.

#include <gtest/gtest.h>
#include <httplib.h>

#include <memory>
#include <string>

#include "tools/localserver/groupservice.h"
#include "tools/localserver/localserver.h"

namespace quorvel::usernames {
namespace {

using localserver::LocalServer;
using localserver::LocalServerOptions;

TEST(LocalServerUserNames, NoUserTakesTheFormOfAGroupOrRoomId) {
    LocalServerOptions options;
    options.logSink = [](const std::string&) {};
    LocalServer server(options);
    std::string error;
    ASSERT_TRUE(server.start(&error)) << error;
    ASSERT_TRUE(server.createAccount("org#app", "alice", "pw"));
    const std::string group = server.groups().createGroup("org#app", false, "alice", {}, "g");
    const std::string room = server.groups().createGroup("org#app", true, "alice", {}, "r");
    ASSERT_FALSE(group.empty());
    ASSERT_FALSE(room.empty());

    httplib::Client http("127.0.0.1", server.httpPort());
    struct Case {
        std::string name;
        bool created;
    };
    const Case cases[] = {
        {group, false}, {room, false}, {"100000000099", false}, {"0", false}, {"007", false},
        {"bob2", true},  {"2bob", true},  {"1.0", true},          {"1_2", true}, {"1-2", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto res = http.Post("/org/app/users", R"({"username":")" + c.name + R"(","password":"pw"})",
                             "application/json");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.created ? 200 : 400) << res->body;
        if (!c.created) {
            EXPECT_NE(res->body.find("illegal_argument"), std::string::npos) << res->body;
        }
    }
    // Accounts made at start (the program's --account) follow the same rule.
    EXPECT_FALSE(server.createAccount("org#app", "123", "pw"));
    EXPECT_TRUE(server.createAccount("org#app", "a123", "pw"));
    server.stop();
}

}  // namespace
}  // namespace quorvel::usernames
