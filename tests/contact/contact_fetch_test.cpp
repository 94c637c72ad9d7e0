// Reads of the contact manager: the caches, the roster fetch with its version, the blacklist
// fetch, and the failures of both (transport, status, answer shape, a user switch meanwhile).

#include <gtest/gtest.h>

#include <thread>

#include "tests/contact/contact_test_env.h"
#include "tests/support/config_test_env.h"
#include "tests/support/http_test_server.h"
#include "src/utils/qvutil.h"

namespace quorvel {
namespace {

using localserver::RosterFault;
using test::ContactDevice;
using Names = std::vector<std::string>;

// Runs a contact manager on a real client against a local server and checks what roster and
// blacklist fetches leave in the returned list, the cache, the database and the error code. Each
// test sets up the server's roster or queues faults, calls the manager, then compares its answer
// with rows read straight from the user's database and with the requests the server recorded.
// Faults and recorded requests live in the shared roster service, so a test clears the requests
// before it counts them. The fixture builds a new server and a new device for alice for each test.
struct FetchFixture : ::testing::Test {
    FetchFixture() : server(test::startContactServer()), alice(*server, "uuid-a", "alice") {}
    localserver::RosterService& rosters() { return server->rosters(); }
    QVContactManager& contacts() { return alice.contacts(); }
    // Joins the names of a table with commas, such as "bob,carol". An empty table gives SQL NULL,
    // which the tests see as an empty string.
    std::string rows(const char* table) { return alice.sql("alice", std::string("SELECT group_concat(username, ',') FROM ") + table); }
    std::string storedVersion() { return alice.sql("alice", "SELECT rosterversion FROM profile"); }

    // Declared before alice because her constructor uses the server. Members are destroyed in
    // reverse order, so the device goes first.
    std::unique_ptr<localserver::LocalServer> server;
    ContactDevice alice;
};

TEST_F(FetchFixture, RosterFetchStoresTheListAndAnUnchangedVersionWritesNothing) {
    rosters().setRoster(test::kChatApp, "alice", {"bob", "carol"});
    QVError error;
    EXPECT_EQ(contacts().getContactsFromServer(error), (Names{"bob", "carol"}));
    EXPECT_EQ(error.mErrorCode, 0);
    EXPECT_EQ(rows("contact"), "bob,carol");
    EXPECT_EQ(storedVersion(), rosters().version(test::kChatApp, "alice"));

    // A row only the database has: a fetch that rewrote the table would drop it.
    alice.sql("alice", "INSERT INTO contact (username) VALUES ('marker')");
    // Leaves only the next fetch in the log, so the size check and index 0 below refer to it.
    rosters().clearRequests();
    EXPECT_EQ(contacts().getContactsFromServer(error), (Names{"bob", "carol"}));  // from the cache
    EXPECT_EQ(error.mErrorCode, 0);
    EXPECT_EQ(rows("contact"), "bob,carol,marker");
    ASSERT_EQ(rosters().requests().size(), 1u);
    // The version saved by the first fetch goes out with the second, which lets the server answer
    // that nothing changed.
    EXPECT_NE(rosters().requests()[0].target.find("/rosters/?version=" + storedVersion()), std::string::npos)
        << rosters().requests()[0].target;

    // A new version with an empty roster empties the table and the cache.
    rosters().setRoster(test::kChatApp, "alice", {});
    EXPECT_TRUE(contacts().getContactsFromServer(error).empty());
    EXPECT_EQ(error.mErrorCode, 0);
    EXPECT_EQ(rows("contact"), "");
    EXPECT_EQ(storedVersion(), rosters().version(test::kChatApp, "alice"));
    EXPECT_TRUE(contacts().allContacts(error).empty());
}

TEST_F(FetchFixture, LocalReadsFillTheCacheOnceAndLogoutEmptiesIt) {
    QVError error;
    alice.sql("alice", "INSERT INTO contact (username) VALUES ('bob')");
    alice.sql("alice", "INSERT INTO blacklist (username) VALUES ('carol')");
    EXPECT_EQ(contacts().allContacts(error), Names{"bob"});
    EXPECT_EQ(contacts().blacklist(error), Names{"carol"});
    // Written behind the manager's back: a filled cache cannot know of dave, while a read of the
    // database finds him.
    alice.sql("alice", "INSERT INTO contact (username) VALUES ('dave')");
    EXPECT_EQ(contacts().allContacts(error), Names{"bob"});  // the cache answers
    EXPECT_EQ(contacts().getContactsFromDB(error), (Names{"bob", "dave"}));
    EXPECT_EQ(error.mErrorCode, 0);

    alice.device.client->logout();
    // A new error object for each call, so a code left by one cannot satisfy the check of the
    // next.
    QVError afterLogout;
    EXPECT_TRUE(contacts().allContacts(afterLogout).empty());
    EXPECT_EQ(afterLogout.mErrorCode, QVError::USER_NOT_LOGIN);
    QVError fetch;
    EXPECT_TRUE(contacts().getContactsFromServer(fetch).empty());
    EXPECT_EQ(fetch.mErrorCode, QVError::USER_NOT_LOGIN);
}

TEST_F(FetchFixture, StoredVersionAndUserNameGoOutPercentEncoded) {
    // Each reserved character would change the request if sent raw: & would start another
    // parameter and # would end the query. Encoded, & is %26, = is %3D, the space is %20, / is %2F
    // and # is %23.
    alice.database().saveRosterVersion("7&x=1 /#");
    rosters().setRoster(test::kChatApp, "alice", {"bob"});
    QVError error;
    EXPECT_EQ(contacts().getContactsFromServer(error), Names{"bob"});
    ASSERT_EQ(rosters().requests().size(), 1u);
    const std::string target = rosters().requests()[0].target;
    EXPECT_NE(target.find("/users/alice/rosters/?version=7%26x%3D1%20%2F%23"), std::string::npos) << target;
}

struct FailureCase {
    const char* name;
    // Queued in order and used up one per request; once the queue is empty the server answers
    // normally.
    std::vector<RosterFault> faults;
    int code;
    size_t requests;
    bool listAfterwards;  // the last request got the normal answer
};

TEST_F(FetchFixture, FailedFetchesStoreNothingAndReportTheirCode) {
    // A 401 or an undecodable answer is tried once more, while 404 and 500 end the fetch at the
    // first request. In the first case request one takes the 401 and request two finds no fault
    // left, hence code 0 after two requests.
    const std::vector<FailureCase> cases = {
        {"401 then success", {RosterFault::answer(401, "{}")}, 0, 2, true},
        {"401 twice", {RosterFault::answer(401, "{}"), RosterFault::answer(401, "{}")}, 202, 2, false},
        {"404", {RosterFault::answer(404, "{}")}, 204, 1, false},
        {"500", {RosterFault::answer(500, "{}")}, 303, 1, false},
        {"undecodable then success", {RosterFault::undecodable()}, 0, 2, true},
        {"undecodable twice", {RosterFault::undecodable(), RosterFault::undecodable()}, 300, 2, false},
    };
    rosters().setRoster(test::kChatApp, "alice", {"bob"});
    for (const auto& c : cases) {
        for (bool roster : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (roster ? " (roster)" : " (blacklist)"));
            // An earlier successful round stored the current version. Without this reset the
            // server could report an unchanged roster, and the table would keep 'kept' instead of
            // receiving bob.
            alice.database().saveRosterVersion("");
            alice.sql("alice", "DELETE FROM contact; INSERT INTO contact (username) VALUES ('kept');");
            alice.sql("alice", "DELETE FROM blacklist; INSERT INTO blacklist (username) VALUES ('kept');");
            rosters().clearRequests();
            for (const auto& f : c.faults) rosters().queueFault(f);
            // Starts from a code no case expects, so a successful fetch must set 0 itself.
            QVError error(999);
            const Names list = roster ? contacts().getContactsFromServer(error) : contacts().getBlackListFromServer(error);
            EXPECT_EQ(error.mErrorCode, c.code);
            EXPECT_EQ(rosters().requests().size(), c.requests);
            if (c.listAfterwards) {
                // No blacklist was set up on the server, so a successful blacklist fetch returns
                // nothing and removes the 'kept' row.
                EXPECT_EQ(list, roster ? Names{"bob"} : Names{});
                EXPECT_EQ(rows(roster ? "contact" : "blacklist"), roster ? "bob" : "");
            } else {
                EXPECT_TRUE(list.empty());
                EXPECT_EQ(rows(roster ? "contact" : "blacklist"), "kept");
                EXPECT_EQ(storedVersion(), "");
            }
        }
    }
}

TEST_F(FetchFixture, MalformedAnswersGive303AndStoreNothing) {
    struct Shape {
        const char* body;
        bool roster;
    };
    // A roster answer needs an object under data with an array roster and a string version; a
    // numeric version or a missing roster fails. A blacklist answer needs the array directly under
    // data.
    const std::vector<Shape> shapes = {
        {"not json", true},
        {R"(["bob"])", true},
        {R"({"data": ["bob"]})", true},
        {R"({"data": "bob"})", true},
        {R"({"data": {"roster": ["bob"]}})", true},
        {R"({"data": {"version": "9"}})", true},
        {R"({"data": {"roster": ["bob"], "version": 9}})", true},
        {R"({"data": {"roster": "bob", "version": "9"}})", true},
        {"not json", false},
        {R"(["bob"])", false},
        {R"({"data": {"roster": ["bob"]}})", false},
        {R"({"list": ["bob"]})", false},
    };
    for (const auto& shape : shapes) {
        SCOPED_TRACE(std::string(shape.body) + (shape.roster ? " (roster)" : " (blacklist)"));
        alice.sql("alice", "DELETE FROM contact; INSERT INTO contact (username) VALUES ('kept');");
        alice.sql("alice", "DELETE FROM blacklist; INSERT INTO blacklist (username) VALUES ('kept');");
        // The status is 200, so only the shape of the body can cause the error.
        rosters().queueFault(RosterFault::answer(200, shape.body));
        QVError error;
        const Names list = shape.roster ? contacts().getContactsFromServer(error) : contacts().getBlackListFromServer(error);
        EXPECT_EQ(error.mErrorCode, QVError::SERVER_UNKNOWN_ERROR);
        EXPECT_TRUE(list.empty());
        EXPECT_EQ(rows(shape.roster ? "contact" : "blacklist"), "kept");
    }
    // Elements that are no names are skipped; the rest is stored.
    rosters().queueFault(RosterFault::answer(200, R"({"data": {"roster": ["bob", 3, "", null, "carol"], "version": "v2"}})"));
    // Of the five elements, 3, the empty string and null are dropped, leaving bob and carol.
    QVError error;
    EXPECT_EQ(contacts().getContactsFromServer(error), (Names{"bob", "carol"}));
    EXPECT_EQ(storedVersion(), "v2");
    rosters().queueFault(RosterFault::answer(200, R"({"data": ["x", {"y": 1}, ""]})"));
    EXPECT_EQ(contacts().getBlackListFromServer(error), Names{"x"});
    EXPECT_EQ(rows("blacklist"), "x");
}

TEST_F(FetchFixture, AUserSwitchDuringEitherFetchGives205AndStoresNothing) {
    rosters().setRoster(test::kChatApp, "alice", {"bob"});
    for (bool roster : {true, false}) {
        SCOPED_TRACE(roster ? "roster" : "blacklist");
        alice.sql("alice", "DELETE FROM contact; INSERT INTO contact (username) VALUES ('kept');");
        alice.sql("alice", "DELETE FROM blacklist; INSERT INTO blacklist (username) VALUES ('kept');");
        alice.database().saveRosterVersion("");
        // The server keeps the answer back until releaseHeld, which leaves time to change the user
        // in the middle of a fetch.
        rosters().queueFault(RosterFault::hold());
        QVError error;
        // A placeholder that the fetch must replace with an empty list.
        Names list{"untouched"};
        std::thread fetch([&] { list = roster ? contacts().getContactsFromServer(error) : contacts().getBlackListFromServer(error); });
        ASSERT_TRUE(rosters().waitForHeld(1, 30000));
        // The request went out for alice, but the session belongs to carol by the time the answer
        // is handled.
        alice.config()->loginInfo().userName = "carol";
        rosters().releaseHeld();
        // The fetch thread writes error and list, so they are read only after the join.
        fetch.join();
        // Restored so that the next round starts its fetch as alice again.
        alice.config()->loginInfo().userName = "alice";
        EXPECT_EQ(error.mErrorCode, QVError::USER_ILLEGAL_ARGUMENT);
        EXPECT_TRUE(list.empty());
        EXPECT_EQ(rows(roster ? "contact" : "blacklist"), "kept");
        EXPECT_EQ(storedVersion(), "");
    }
}

TEST_F(FetchFixture, AHostFailureMovesToTheNextHostOnce) {
    test::HttpTestServer wrongHost(test::HttpTestServer::Tls::WrongHost);
    ASSERT_TRUE(wrongHost.start());
    // Connections to this port do reach a listener, but its TLS certificate is for another host,
    // so the failure comes before any HTTP answer.
    const test::DocHost bad{"", "127.0.0.1", std::to_string(wrongHost.port()), "https"};
    const test::DocHost local{"", "127.0.0.1", std::to_string(server->httpPort()), "http"};
    auto setHosts = [&](const std::vector<test::DocHost>& hosts) {
        test::ServerDoc doc;
        doc.im = test::loopbackHosts({server->chatPort()});
        doc.rest = hosts;
        auto dns = alice.config()->getDNSManager();
        ASSERT_EQ(dns->parseDnsServer(doc.json(), false)->mErrorCode, 0);
        // One day ahead in milliseconds, 86,400,000, so the host list set here is still in date
        // during the test.
        dns->config().validBefore = QVTimeUtil::intTimestamp() + 24LL * 3600 * 1000;
    };
    rosters().setRoster(test::kChatApp, "alice", {"bob"});

    setHosts({bad, local});
    rosters().clearRequests();
    QVError error;
    EXPECT_EQ(contacts().getContactsFromServer(error), Names{"bob"});
    EXPECT_EQ(error.mErrorCode, 0);
    // The failed attempt went to the other server and is not recorded here, so one request means
    // the second host was asked once.
    EXPECT_EQ(rosters().requests().size(), 1u);

    // With a single host there is no next one to move to, so the fetch ends with an error.
    setHosts({bad});
    rosters().clearRequests();
    EXPECT_TRUE(contacts().getBlackListFromServer(error).empty());
    EXPECT_EQ(error.mErrorCode, QVError::SERVER_NOT_REACHABLE);
    EXPECT_TRUE(rosters().requests().empty());
}

}  // namespace
}  // namespace quorvel
