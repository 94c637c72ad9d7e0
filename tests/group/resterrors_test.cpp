// Failure answers of the group REST client: the error mapping, the retries and the guard of the
// list requests.

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "src/group/qvrestkeys.h"
#include "src/utils/qvlog.h"
#include "tests/group/group_test_env.h"

namespace quorvel {
namespace {

using localserver::GroupFault;
using test::GroupEnv;

// Each row runs once per client. The two codes differ where the failure concerns the group or room
// itself: 600 against 700 for a bad or unknown id, 603 against 703 for missing permission. The
// other codes are shared.
struct MappingCase {
    const char* name;
    // Used up one per request, in this order. The 401 rows queue two, because after a single one
    // the retry would get a normal answer.
    std::vector<GroupFault> faults;
    bool list;       // through fetchMucsByPage instead of a single-group operation
    int groupCode;   // on the group client
    int roomCode;    // on the chat-room client
    // Requests that reach the service, the retry included: 2 for the 401 rows and 1 for the
    // others.
    size_t attempts;
    std::string description;  // empty: the default text of the code
};

TEST(MucRestErrors, MappingTable) {
    const std::string permission = ATTR_ERROR_PERMISSION_DENIED;
    // The permission text decides wherever it stands in the description and whatever the status,
    // so a 500 that contains it still gives 603, for lists too. Without that text, lists do not
    // use the codes for a single group: 404 becomes 204, and illegal_argument, 413 and the service
    // limit fall back to 303. A description sent by the server is kept even when the code is the
    // general one.
    const std::vector<MappingCase> cases = {
        {"400 illegal_argument", {GroupFault::error(400, "illegal_argument", "bad id")}, false, 600, 700, 1, "bad id"},
        {"400 other", {GroupFault::error(400, "something_else", "")}, false, 303, 303, 1, ""},
        {"403 with the permission text", {GroupFault::error(403, "forbidden", permission)}, false, 603, 703, 1, permission},
        {"permission text inside a longer text on 500",
         {GroupFault::error(500, "x", "sorry, " + permission + "!")}, false, 603, 703, 1, "sorry, " + permission + "!"},
        {"404", {GroupFault::error(404, "service_resource_not_found", "")}, false, 600, 700, 1, ""},
        {"413", {GroupFault::answer(413, "")}, false, 405, 405, 1, ""},
        {"429 service limit", {GroupFault::error(429, "limit", ATTR_ERROR_EXCEED_SERVICE_LIMIT)}, false, 4, 4, 1,
         ATTR_ERROR_EXCEED_SERVICE_LIMIT},
        {"429 other text", {GroupFault::error(429, "limit", "Exceed the service limiT")}, false, 303, 303, 1,
         "Exceed the service limiT"},
        {"503", {GroupFault::answer(503, "busy")}, false, 302, 302, 1, ""},
        {"answer is an array", {GroupFault::answer(400, R"(["illegal_argument"])")}, false, 303, 303, 1, ""},
        {"2xx that does not parse", {GroupFault::malformed()}, false, 303, 303, 1, ""},
        {"401 twice", {GroupFault::error(401, "unauthorized", ""), GroupFault::error(401, "unauthorized", "")}, false,
         202, 202, 2, ""},
        {"list 404", {GroupFault::error(404, "service_resource_not_found", "")}, true, 204, 204, 1, ""},
        {"list 400 illegal_argument", {GroupFault::error(400, "illegal_argument", "")}, true, 303, 303, 1, ""},
        {"list 413", {GroupFault::answer(413, "")}, true, 303, 303, 1, ""},
        {"list 429 service limit", {GroupFault::error(429, "l", ATTR_ERROR_EXCEED_SERVICE_LIMIT)}, true, 303, 303, 1,
         ATTR_ERROR_EXCEED_SERVICE_LIMIT},
        {"list permission", {GroupFault::error(403, "forbidden", permission)}, true, 603, 703, 1, permission},
        {"list 401 twice", {GroupFault::error(401, "u", ""), GroupFault::error(401, "u", "")}, true, 202, 202, 2, ""},
    };
    GroupEnv env;
    for (const auto& c : cases) {
        for (bool room : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (room ? " (room)" : " (group)"));
            QVMucManager& client = room ? *env.rooms : *env.groups;
            // One arm is converted to the base pointer by hand, as the conditional operator finds
            // no common type for a group pointer and a room pointer.
            std::shared_ptr<QVMuc> muc = room ? std::shared_ptr<QVMuc>(env.newRoom({})) : env.newGroup({});
            // Clear, queue, then make one call: in this order the faults and the request count
            // belong to this row alone.
            env.service().clearRequests();
            for (const auto& f : c.faults) env.service().queueFault(f);
            QVError error;
            if (c.list) {
                std::vector<std::shared_ptr<QVBaseObject>> out;
                int total = 0;
                client.fetchMucsByPage(1, 10, false, out, total, error);
            } else {
                std::string announcement;
                client.fetchMucAnnouncement(muc->mucPrivate(), announcement, error);
            }
            const int expected = room ? c.roomCode : c.groupCode;
            EXPECT_EQ(error.mErrorCode, expected);
            EXPECT_EQ(error.mDescription, c.description.empty() ? QVError::defaultDescription(expected) : c.description);
            EXPECT_EQ(env.requests().size(), c.attempts);
        }
    }
}

TEST(MucRestErrors, A401IsRetriedOnceWithANewToken) {
    GroupEnv env;
    auto group = env.newGroup({"bob"});
    env.service().clearRequests();
    // A single fault, so the second attempt gets the real answer. Its text "expired" must not
    // survive the success: the description ends as "No error".
    env.service().queueFault(GroupFault::error(401, "unauthorized", "expired"));
    QVError error;
    env.groups->fetchMucSpecification(group->mucPrivate(), error);
    EXPECT_EQ(error.mErrorCode, 0);
    EXPECT_EQ(error.mDescription, "No error");
    const auto r = env.requests();
    ASSERT_EQ(r.size(), 2u);
    // The retry must carry a different token from the refused one, and it must be the one the
    // manager holds afterwards.
    EXPECT_NE(r[0].authorization, r[1].authorization);
    EXPECT_EQ(r[1].authorization, "Bearer " + env.manager->token(false));
    EXPECT_EQ(group->groupOwner(), "alice");
    // The owner alice and bob, which shows that the answer to the retry was read into the model.
    EXPECT_EQ(group->groupMembersCount(), 2);
}

TEST(MucRestErrors, HostFailureMovesToTheNextHostOnce) {
    test::HttpTestServer wrongHost(test::HttpTestServer::Tls::WrongHost);
    ASSERT_TRUE(wrongHost.start());
    GroupEnv env;
    // Points at a server other than the group service, so an attempt made there does not show up
    // in env.requests().
    const test::DocHost bad{"", "127.0.0.1", std::to_string(wrongHost.port()), "https"};
    auto group = env.newGroup({"bob"});

    // With a second host: the retry goes there, with the same path.
    env.setRestHosts({bad, env.localHost()});
    env.service().clearRequests();
    QVError error;
    env.groups->fetchMucSpecification(group->mucPrivate(), error);
    EXPECT_EQ(error.mErrorCode, 0);
    // One and not two: the failed attempt on the first host did not reach the service.
    ASSERT_EQ(env.requests().size(), 1u);
    EXPECT_EQ(env.requests()[0].rawPath, "/org/app/chatgroups/" + group->groupId());

    // Without one: a single attempt and 300.
    env.setRestHosts({bad});
    env.service().clearRequests();
    env.groups->fetchMucSpecification(group->mucPrivate(), error);
    EXPECT_EQ(error.mErrorCode, QVError::SERVER_NOT_REACHABLE);
    EXPECT_TRUE(env.requests().empty());

    // A refused connection (-3): one attempt, 300.
    env.setRestHosts({test::DocHost{"", "127.0.0.1", std::to_string(env.closed.port()), "http"}});
    env.groups->fetchMucSpecification(group->mucPrivate(), error);
    EXPECT_EQ(error.mErrorCode, QVError::SERVER_NOT_REACHABLE);
}

TEST(MucRestErrors, ListsGiveUpWhenTheUserChangesDuringTheRequest) {
    GroupEnv env;
    env.newGroup({"bob"});
    // Keeps the answer back until releaseHeld, which leaves time to change the user while the
    // request is under way.
    env.service().queueFault(GroupFault::hold());
    // The list and the total start with values that the abandoned call must leave alone: one entry
    // named kept, and -7.
    std::vector<std::shared_ptr<QVBaseObject>> out{std::make_shared<QVGroup>("kept")};
    int total = -7;
    QVError error;
    // Needs a thread of its own because the call blocks until the answer is released. out, total
    // and error belong to that thread until join, so they are read after it.
    std::thread fetch([&] { env.groups->fetchMucsByPage(1, 10, false, out, total, error); });
    // The name may change only once the request has arrived. Any earlier, the call could simply
    // start as bob and would have no change to notice.
    ASSERT_TRUE(env.service().waitForHeld(1, 30000));
    env.manager->loginInfo().userName = "bob";
    env.service().releaseHeld();
    fetch.join();
    EXPECT_EQ(error.mErrorCode, QVError::USER_ILLEGAL_ARGUMENT);
    ASSERT_EQ(out.size(), 1u);  // untouched
    EXPECT_EQ(total, -7);
    EXPECT_EQ(env.requests().size(), 1u);  // no retry

    // The same list with the user in place reads the group.
    env.manager->loginInfo().userName = "alice";
    env.groups->fetchMucsByPage(1, 10, false, out, total, error);
    EXPECT_EQ(error.mErrorCode, 0);
    // The list call appends: kept stays and the group is added, which makes 2, while total is the
    // 1 reported for the list.
    EXPECT_EQ(out.size(), 2u);
    EXPECT_EQ(total, 1);
}

// Collects log lines until one holds `marker`.
class LogCatcher : public QVLogCallbackInterface {
public:
    // The members are ready before the body runs, so a line may arrive as soon as the callback is
    // registered.
    explicit LogCatcher(std::string marker) : mMarker(std::move(marker)) { QVLog::getInstance()->addLogCallback(this); }
    // Unregisters while the members still exist; otherwise a later line would call into a dead
    // object.
    ~LogCatcher() override { QVLog::getInstance()->removeLogCallback(this); }
    void onLogLine(const std::string& line) override {
        std::lock_guard<std::mutex> g(mMutex);
        mLines.push_back(line);
        if (line.find(mMarker) != std::string::npos) mSeen.notify_all();
    }
    // The predicate searches the lines stored so far, so a marker that came before the wait is
    // found at once. After 30 seconds the lines are returned with or without the marker, so the
    // caller needs a check of its own.
    std::vector<std::string> waitForMarker() {
        std::unique_lock<std::mutex> g(mMutex);
        mSeen.wait_for(g, std::chrono::seconds(30), [&] {
            for (const auto& l : mLines) {
                if (l.find(mMarker) != std::string::npos) return true;
            }
            return false;
        });
        return mLines;
    }

private:
    const std::string mMarker;
    std::mutex mMutex;
    std::condition_variable mSeen;
    std::vector<std::string> mLines;
};

TEST(MucRestErrors, LoggedAnswersHideSecretsAndEscapeControlCharacters) {
    GroupEnv env;
    auto group = env.newGroup({});
    const std::string token = env.manager->token(false);
    LogCatcher catcher("END-OF-ANSWER");
    // Three values must be hidden: access_token at the top level, Password nested and in another
    // case, and the current token under the plain key echo. In the raw string \r\n is a JSON
    // escape that turns into a real line break when parsed. The marker stands behind it, so it is
    // logged with the end of the answer.
    env.service().queueFault(GroupFault::answer(
        400, R"({"error":"x","access_token":"leaked-1","nested":{"Password":"leaked-2"},"echo":")" + token +
                 R"(","error_description":"line\r\nforged END-OF-ANSWER"})"));
    QVError error;
    std::string announcement;
    env.groups->fetchMucAnnouncement(group->mucPrivate(), announcement, error);
    EXPECT_EQ(error.mErrorCode, 303);
    bool found = false;
    for (const auto& line : catcher.waitForMarker()) {
        EXPECT_EQ(line.find("leaked-1"), std::string::npos) << line;
        EXPECT_EQ(line.find("leaked-2"), std::string::npos) << line;
        EXPECT_EQ(line.find(token), std::string::npos) << line;
        EXPECT_EQ(line.find('\n'), std::string::npos);
        if (line.find("processGeneralRESTResponseError:: retCode: 400 response: ") != std::string::npos) {
            // Without this flag the loop would pass on a log that lacks the answer, since the
            // checks above hold for any unrelated line.
            found = true;
            EXPECT_NE(line.find("***"), std::string::npos) << line;
        }
    }
    EXPECT_TRUE(found);
}

}  // namespace
}  // namespace quorvel
