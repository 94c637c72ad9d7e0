// The local server's contact endpoints asked with plain HTTP: who may read a roster or a
// blacklist, and the roster's version.

#include <gtest/gtest.h>
#include <httplib.h>

#include <string>

#include "tools/localserver/accounts.h"
#include "tools/localserver/localserver.h"
#include "tools/localserver/rosterservice.h"

namespace quorvel {
namespace {

// Starts a server in-process, puts accounts and one roster straight into its services, then reads
// them back over HTTP, so the endpoints are checked against state the test set itself. Status
// codes are compared first, then exact bodies.
TEST(LocalServerRosters, OnlyTheUsersOwnTokenReadsItsContacts) {
    localserver::LocalServerOptions options;
    options.logSink = [](const std::string&) {};
    localserver::LocalServer server(options);
    std::string error;
    ASSERT_TRUE(server.start(&error)) << error;
    for (const char* user : {"alice", "bob"}) ASSERT_TRUE(server.createAccount("org#app", user, "pw"));
    // Same user name under another application: its token shows that a matching name alone does
    // not open org#app's data.
    ASSERT_TRUE(server.createAccount("org#other", "alice", "pw"));
    server.rosters().setRoster("org#app", "alice", {"bob"});
    const std::string alice = server.accounts().issueToken("org#app", "alice");
    const std::string bob = server.accounts().issueToken("org#app", "bob");
    const std::string foreign = server.accounts().issueToken("org#other", "alice");
    httplib::Client http("127.0.0.1", server.httpPort());
    // Gives -1 when no response came, so a failed connection fails the comparison instead of
    // dereferencing an empty result.
    auto get = [&](const std::string& path, const std::string& token) {
        httplib::Headers headers;
        if (!token.empty()) headers.emplace("Authorization", "Bearer " + token);
        auto res = http.Get(path.c_str(), headers);
        return res ? res->status : -1;
    };
    const std::string version = server.rosters().version("org#app", "alice");
    for (const std::string path : {"/org/app/users/alice/rosters/?version=", "/org/app/users/alice/blocks/users"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(get(path, ""), 401);
        // A token of another application counts as no login (401), while bob's is recognised but
        // not allowed (403).
        EXPECT_EQ(get(path, foreign), 401);
        EXPECT_EQ(get(path, bob), 403);
        EXPECT_EQ(get(path, alice), 200);
    }
    // No carol account exists, so the answer is 404, not the 403 that another existing user's path
    // gives.
    EXPECT_EQ(get("/org/app/users/carol/rosters/", alice), 404);

    httplib::Headers headers{{"Authorization", "Bearer " + alice}};
    auto full = http.Get("/org/app/users/alice/rosters/?version=", headers);
    ASSERT_TRUE(full);
    EXPECT_EQ(full->body, R"({"data":{"roster":["bob"],"version":")" + version + R"("}})");
    // Sending the current version back yields an empty roster with that version unchanged, meaning
    // nothing new rather than no contacts.
    auto same = http.Get(("/org/app/users/alice/rosters/?version=" + version).c_str(), headers);
    ASSERT_TRUE(same);
    EXPECT_EQ(same->body, R"({"data":{"roster":[],"version":")" + version + R"("}})");
}

}  // namespace
}  // namespace quorvel
