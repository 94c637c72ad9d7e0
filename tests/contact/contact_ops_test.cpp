// Contact changes end to end through the local server: invitations, answers, deletions and
// blacklist changes, the waits that confirm them, the roster events with their listener calls and
// rows, automatic acceptance, and the reports of the user's other devices.

#include <gtest/gtest.h>

#include <atomic>

#include <fstream>
#include <future>
#include <thread>

#include "protocol/meta.h"
#include "rosterbody.pb.h"
#include "src/message/qvconversation.h"
#include "src/message/qvtextmessagebody.h"
#include "src/utils/qvlog.h"
#include "tests/contact/contact_test_env.h"
#include "tests/support/core_test_env.h"

namespace quorvel {
namespace {

using test::ContactDevice;
using Names = std::vector<std::string>;

constexpr const char* kCallbackThread = "CallbackTaskQue";  // the queue's name cut to 15 bytes

struct OpsFixture : ::testing::Test {
    OpsFixture() : server(test::startContactServer()), alice(*server, "uuid-a", "alice"), bob(*server, "uuid-b", "bob") {}
    localserver::RosterService& rosters() { return server->rosters(); }
    std::string rows(ContactDevice& d, const std::string& user, const char* table) {
        return d.sql(user, std::string("SELECT group_concat(username, ',') FROM ") + table);
    }
    // Answers to `operation` items naming `target` are dropped (a scripted server), or carry
    // `code` when one is given.
    void dropAnswers(int operation, const std::string& target, int code = -1) {
        server->chat().setAnswerScript([target, operation, code](const localserver::ChatService::Sender&,
                                                           const pb::Meta& item) -> std::optional<localserver::ChatService::ScriptedAnswer> {
            pb::RosterBody body;
            if (item.ns() != pb::Meta::ROSTER || !body.ParseFromString(item.payload()) ||
                body.operation() != operation || body.to_size() != 1 || body.to(0).name() != target) {
                return std::nullopt;
            }
            localserver::ChatService::ScriptedAnswer answer;
            answer.drop = code < 0;
            answer.code = code < 0 ? 0 : code;
            return answer;
        });
    }

    std::unique_ptr<localserver::LocalServer> server;
    ContactDevice alice;
    ContactDevice bob;
};

TEST_F(OpsFixture, InvitationAcceptanceAndDeletionUpdateBothSides) {
    QVError error;
    alice.contacts().inviteContact("bob", "hello bob", error);
    EXPECT_EQ(error.mErrorCode, 0);
    EXPECT_EQ(bob.events.waitFor(1), Names{"invited:alice:hello bob"});
    EXPECT_TRUE(rows(bob, "bob", "contact").empty());

    bob.contacts().acceptInvitation("alice", error);
    EXPECT_EQ(error.mErrorCode, 0);
    // The confirming event was applied before the call returned.
    EXPECT_EQ(bob.contacts().allContacts(error), Names{"alice"});
    EXPECT_EQ(bob.events.waitFor(2), (Names{"invited:alice:hello bob", "added:alice"}));
    EXPECT_EQ(alice.events.waitFor(2), (Names{"agreed:bob", "added:bob"}));
    EXPECT_EQ(rows(bob, "bob", "contact"), "alice");
    EXPECT_EQ(rows(alice, "alice", "contact"), "bob");
    EXPECT_EQ(alice.sql("alice", "SELECT rosterversion FROM profile"), rosters().version(test::kChatApp, "alice"));
    for (const auto& thread : alice.events.threads()) EXPECT_EQ(thread, kCallbackThread);

    // Deleting drops the contact on both sides; without keep-conversation the chat goes too.
    auto hasConversation = [&](ContactDevice& d, const std::string& id) {
        const bool inMemory = d.device.chat().conversationWithType(id, QVConversation::CONVERSATION_TYPE_CHAT, false) != nullptr;
        const std::string rows = d.sql(d.config()->userName(), "SELECT count(*) FROM conversation WHERE id = '" + id + "'");
        EXPECT_EQ(rows, inMemory ? "1" : "0");
        return inMemory;
    };
    alice.device.chat().conversationWithType("bob", QVConversation::CONVERSATION_TYPE_CHAT, true);
    bob.device.chat().conversationWithType("alice", QVConversation::CONVERSATION_TYPE_CHAT, true);
    ASSERT_TRUE(hasConversation(alice, "bob"));
    alice.contacts().deleteContact("bob", error, false);
    EXPECT_EQ(error.mErrorCode, 0);
    EXPECT_TRUE(alice.contacts().allContacts(error).empty());
    EXPECT_FALSE(hasConversation(alice, "bob"));
    EXPECT_EQ(alice.events.waitFor(3).back(), "deleted:bob");
    EXPECT_EQ(bob.events.waitFor(3).back(), "deleted:alice");
    EXPECT_TRUE(rows(bob, "bob", "contact").empty());
    EXPECT_TRUE(rosters().roster(test::kChatApp, "bob").empty());
    EXPECT_TRUE(hasConversation(bob, "alice"));  // only the deleting side's own choice applies
}

TEST_F(OpsFixture, ADeclineReachesTheInviterAndBlacklistChangesRoundTrip) {
    QVError error;
    alice.contacts().inviteContact("bob", "", error);
    ASSERT_EQ(bob.events.waitFor(1).size(), 1u);
    bob.contacts().declineInvitation("alice", error);
    EXPECT_EQ(error.mErrorCode, 0);
    EXPECT_EQ(alice.events.waitFor(1), Names{"refused:bob"});
    EXPECT_TRUE(alice.contacts().allContacts(error).empty());

    alice.contacts().addToBlackList("bob", true, error);
    EXPECT_EQ(error.mErrorCode, 0);
    EXPECT_EQ(alice.contacts().blacklist(error), Names{"bob"});
    EXPECT_EQ(rows(alice, "alice", "blacklist"), "bob");
    EXPECT_EQ(rosters().blacklist(test::kChatApp, "alice"), Names{"bob"});
    alice.contacts().saveBlackList({"carol", ""}, error);
    EXPECT_EQ(error.mErrorCode, 0);
    EXPECT_EQ(alice.contacts().getBlackListFromServer(error), (Names{"bob", "carol"}));
    alice.contacts().removeFromBlackList("bob", error);
    EXPECT_EQ(error.mErrorCode, 0);
    EXPECT_EQ(alice.contacts().blacklist(error), Names{"carol"});
    EXPECT_EQ(rows(alice, "alice", "blacklist"), "carol");

    // The items as the server received them: the BAN carried the caller's both-ways flag.
    const auto bodies = rosters().receivedBodies();
    ASSERT_GE(bodies.size(), 5u);
    pb::RosterBody ban;
    ASSERT_TRUE(ban.ParseFromString(bodies[2]));
    EXPECT_EQ(ban.operation(), pb::RosterBody::BAN);
    EXPECT_TRUE(ban.bi_direction());
    ASSERT_EQ(ban.to_size(), 1);
    EXPECT_EQ(ban.to(0).name(), "bob");
    EXPECT_EQ(ban.to(0).app_key(), test::kChatApp);
    pb::RosterBody save;
    ASSERT_TRUE(save.ParseFromString(bodies[3]));
    EXPECT_FALSE(save.bi_direction());
    EXPECT_EQ(save.to_size(), 1);  // the empty name is not sent
}

TEST_F(OpsFixture, TheItemDecodesWithProtoc) {
    QVError error;
    alice.contacts().inviteContact("bob", "hi there", error);
    ASSERT_EQ(error.mErrorCode, 0);
    const auto bodies = rosters().receivedBodies();
    ASSERT_EQ(bodies.size(), 1u);
    test::TempDir dir;
    const std::string file = dir.path() + "/roster.bin";
    {
        std::ofstream out(file, std::ios::binary);
        out << bodies[0];
    }
    std::string decoded;
    const int rc = test::runCommand(std::string(LUMATRINE_PROTOC) + " --proto_path=" + LUMATRINE_PROTO_DIR +
                                        " --decode=quorvel.pb.RosterBody rosterbody.proto < " + file + " 2>&1",
                                    &decoded);
    ASSERT_EQ(rc, 0) << decoded;
    EXPECT_NE(decoded.find("operation: ADD"), std::string::npos) << decoded;
    EXPECT_NE(decoded.find("reason: \"hi there\""), std::string::npos) << decoded;
    EXPECT_NE(decoded.find("name: \"bob\""), std::string::npos) << decoded;
    EXPECT_NE(decoded.find("bi_direction: false"), std::string::npos) << decoded;
}

TEST_F(OpsFixture, OwnChecksSendNothing) {
    QVError error;
    alice.contacts().inviteContact("alice", "me", error);
    EXPECT_EQ(error.mErrorCode, QVError::INVALID_USER_NAME);
    QVError empty;
    alice.contacts().inviteContact("", "", empty);
    EXPECT_EQ(empty.mErrorCode, QVError::INVALID_USER_NAME);
    QVError quiet;
    alice.contacts().deleteContact("", quiet, false);
    alice.contacts().acceptInvitation("", quiet);
    alice.contacts().declineInvitation("", quiet);
    alice.contacts().saveBlackList({}, quiet);
    EXPECT_EQ(quiet.mErrorCode, 0);
    EXPECT_TRUE(rosters().receivedBodies().empty());
    EXPECT_EQ(alice.contacts().pendingWaits(), 0u);
}

TEST_F(OpsFixture, UnconfirmedChangesEndWith301AndReleaseOnlyTheirOwnCaller) {
    // Two invitations at once from one manager; the answer to the one for carol is lost.
    dropAnswers(pb::RosterBody::ADD, "carol");
    platform::ScopedTimeScale fast(0.05);
    QVError lostError;
    std::thread lost([&] { alice.contacts().inviteContact("carol", "", lostError); });
    QVError answeredError;
    alice.contacts().inviteContact("bob", "", answeredError);
    EXPECT_EQ(answeredError.mErrorCode, 0);
    lost.join();
    EXPECT_EQ(lostError.mErrorCode, QVError::SERVER_TIMEOUT);

    // A refusal (a status other than OK) wakes nobody either.
    dropAnswers(pb::RosterBody::DECLINE, "carol", pb::Status::FAIL);
    QVError refusedDecline;
    alice.contacts().declineInvitation("carol", refusedDecline);
    EXPECT_EQ(refusedDecline.mErrorCode, QVError::SERVER_TIMEOUT);

    // Two acceptances at once: the one with an invitation is confirmed by its own event; the
    // other (no invitation from carol, refused by the server) is not released by it.
    server->chat().setAnswerScript(nullptr);
    QVError accepted;
    QVError refused;
    std::thread second([&] { bob.contacts().acceptInvitation("carol", refused); });
    bob.contacts().acceptInvitation("alice", accepted);
    second.join();
    EXPECT_EQ(accepted.mErrorCode, 0);
    EXPECT_EQ(refused.mErrorCode, QVError::SERVER_TIMEOUT);
    EXPECT_EQ(bob.contacts().pendingWaits(), 0u);
    EXPECT_EQ(alice.contacts().pendingWaits(), 0u);
}

TEST_F(OpsFixture, AutoAcceptAnswersWithoutTellingTheListeners) {
    ContactDevice carol(*server, "uuid-c", "carol", true);
    QVError error;
    alice.contacts().inviteContact("carol", "join me", error);
    EXPECT_EQ(error.mErrorCode, 0);
    EXPECT_EQ(alice.events.waitFor(2), (Names{"agreed:carol", "added:carol"}));
    EXPECT_EQ(carol.events.waitFor(1), Names{"added:alice"});
    EXPECT_EQ(rosters().roster(test::kChatApp, "carol"), Names{"alice"});
    pb::RosterBody accept;
    const auto bodies = rosters().receivedBodies();
    ASSERT_EQ(bodies.size(), 2u);
    ASSERT_TRUE(accept.ParseFromString(bodies[1]));
    EXPECT_EQ(accept.operation(), pb::RosterBody::ACCEPT);
}

// An acceptance the library makes by itself that the server refuses reaches the application as
// the request it answered, whether the request came live or was read in the first sync while the
// login's own thread had not yet returned (held here until the request and a text after it have
// been read); one the server grants in that sync is not dropped. The application can then answer
// a refused one itself.
TEST_F(OpsFixture, AnAutomaticAcceptanceThatDoesNotGoThroughIsPassedOnAsTheRequest) {
    struct Case {
        const char* invitee;
        bool firstSync;
        bool refused;
    };
    const Case cases[] = {{"dave", false, true}, {"erin", true, true}, {"frank", true, false}};
    for (const Case& c : cases) {
        const std::string invitee = c.invitee;
        SCOPED_TRACE(invitee + (c.firstSync ? ", first sync" : ", live") + (c.refused ? ", refused" : ", granted"));
        ASSERT_TRUE(server->createAccount(test::kChatApp, invitee, invitee + "-pw"));
        ContactDevice device(*server, "uuid-" + invitee, invitee, true);
        alice.events.clear();
        if (c.refused) dropAnswers(pb::RosterBody::ACCEPT, "alice", pb::Status::FAIL);
        if (c.firstSync) device.device.client->logout();

        QVError error;
        alice.contacts().inviteContact(invitee, "join me", error);
        ASSERT_EQ(error.mErrorCode, 0);
        if (c.firstSync) {
            // A text after the request: once it is stored, the request has been read.
            test::SendOutcome sent;
            auto marker = QVMessage::createSendMessage("alice", invitee, std::make_shared<QVTextMessageBody>("marker"),
                                                       QVMessage::CHAT_TYPE_CHAT);
            marker->setCallback(sent.callback());
            alice.device.chat().sendMessage(marker);
            ASSERT_EQ(sent.wait(), 0);
            bool held = false;
            device.device.session()->setLoginAnsweredHookForTesting([&] {
                const std::string stored = "SELECT count(*) FROM message WHERE msgid='" + marker->msgId() + "';";
                held = test::eventually([&] { return device.sql(invitee, stored) == "1"; });
                device.device.drainCallbacks();  // the request's event has run
            });
            ASSERT_EQ(device.device.client->login(invitee, invitee + "-pw")->mErrorCode, 0);
            device.device.session()->setLoginAnsweredHookForTesting(nullptr);
            ASSERT_TRUE(held) << "the first sync did not reach the invitee while the login was held";
        }

        if (c.refused) {
            EXPECT_EQ(device.events.waitFor(1), Names{"invited:alice:join me"});
            EXPECT_TRUE(rosters().roster(test::kChatApp, invitee).empty());
            // The invitee answers it.
            server->chat().setAnswerScript(nullptr);
            device.contacts().acceptInvitation("alice", error);
            EXPECT_EQ(error.mErrorCode, 0);
            EXPECT_EQ(device.events.waitFor(2), (Names{"invited:alice:join me", "added:alice"}));
        } else {
            EXPECT_EQ(device.events.waitFor(1), Names{"added:alice"});
        }
        EXPECT_EQ(alice.events.waitFor(2), (Names{"agreed:" + invitee, "added:" + invitee}));
        EXPECT_EQ(rosters().roster(test::kChatApp, invitee), Names{"alice"});
        // Nothing more comes for the request.
        device.device.drainCallbacks();
        EXPECT_EQ(device.events.events().size(), c.refused ? 2u : 1u);
    }
}

TEST_F(OpsFixture, OperationsOnAnotherDeviceAreAppliedAndReportedOnce) {
    ContactDevice alice2(*server, "uuid-a2", "alice");
    QVError error;
    // alice2's cache is loaded, so the changes must reach it.
    EXPECT_TRUE(alice2.contacts().allContacts(error).empty());
    EXPECT_TRUE(alice2.contacts().blacklist(error).empty());

    bob.contacts().inviteContact("alice", "", error);
    ASSERT_EQ(alice.events.waitFor(1), Names{"invited:bob:"});
    ASSERT_EQ(alice2.events.waitFor(1), Names{"invited:bob:"});
    alice.contacts().acceptInvitation("bob", error);
    ASSERT_EQ(error.mErrorCode, 0);
    alice.contacts().addToBlackList("carol", false, error);
    alice.contacts().removeFromBlackList("carol", error);
    alice.contacts().deleteContact("bob", error, true);
    ASSERT_EQ(error.mErrorCode, 0);
    // The echo to the other device and bob's next invitation come from different senders: the
    // server gives no order between them, so the invitation waits for the echo.
    ASSERT_EQ(alice2.events.waitFor(5).back(), "multi:2:bob:v");
    bob.contacts().inviteContact("alice", "again", error);
    ASSERT_EQ(alice.events.waitFor(4).back(), "invited:bob:again");
    alice.contacts().declineInvitation("bob", error);
    ASSERT_EQ(error.mErrorCode, 0);

    const Names expected{"invited:bob:",  "multi:3:bob:v",     "multi:5:carol", "multi:6:carol",
                         "multi:2:bob:v", "invited:bob:again", "multi:4:bob"};
    EXPECT_EQ(alice2.events.waitFor(expected.size()), expected);
    for (const auto& thread : alice2.events.threads()) EXPECT_EQ(thread, kCallbackThread);
    EXPECT_TRUE(alice2.contacts().allContacts(error).empty());
    EXPECT_TRUE(alice2.contacts().blacklist(error).empty());
    EXPECT_EQ(alice2.sql("alice", "SELECT rosterversion FROM profile"), rosters().version(test::kChatApp, "alice"));
    // The acting device saw its own events, not reports of another device.
    alice.device.drainCallbacks();
    EXPECT_EQ(alice.events.events(), (Names{"invited:bob:", "added:bob", "deleted:bob", "invited:bob:again"}));

    // The other device lists this one; this one lists the other.
    const Names others = alice.contacts().getSelfIdsOnOtherPlatform(error);
    EXPECT_EQ(error.mErrorCode, 0);
    ASSERT_EQ(others.size(), 1u);
    EXPECT_EQ(others[0], "alice/" + alice2.config()->clientResource());
}

// Waits for a log line that holds a marker.
class LogWaiter : public QVLogCallbackInterface {
public:
    explicit LogWaiter(std::string marker) : mMarker(std::move(marker)) { QVLog::getInstance()->addLogCallback(this); }
    ~LogWaiter() override { QVLog::getInstance()->removeLogCallback(this); }
    void onLogLine(const std::string& line) override {
        if (line.find(mMarker) == std::string::npos) return;
        std::lock_guard<std::mutex> g(mMutex);
        mSeen = true;
        mChanged.notify_all();
    }
    bool wait() {
        std::unique_lock<std::mutex> g(mMutex);
        return platform::Clock::waitForMs(mChanged, g, 20000, [&] { return mSeen; });
    }

private:
    const std::string mMarker;
    std::mutex mMutex;
    std::condition_variable mChanged;
    bool mSeen = false;
};

TEST_F(OpsFixture, AnEventQueuedInOneSessionIsDroppedWhenItRunsInTheNext) {
    // The callback thread is held, so the invitation's event waits behind it.
    std::promise<void> held;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    alice.device.session()->callbackThread()->executeTask([&held, released] {
        held.set_value();
        released.wait();
    });
    held.get_future().wait();
    LogWaiter routed("ChatClient::notifyRosterEvent complete");
    QVError error;
    bob.contacts().inviteContact("alice", "x", error);
    ASSERT_EQ(error.mErrorCode, 0);
    ASSERT_TRUE(routed.wait());
    alice.config()->loginInfo().userName = "carol";  // the session changed hands meanwhile
    release.set_value();
    alice.device.drainCallbacks();
    alice.config()->loginInfo().userName = "alice";
    EXPECT_TRUE(alice.events.events().empty());
}

TEST_F(OpsFixture, LogoutEndsAWaitingChangeAtOnce) {
    // The invitation reaches the server, which drops its answer.
    std::atomic<bool> arrived{false};
    server->chat().setAnswerScript([&arrived](const localserver::ChatService::Sender&, const pb::Meta& item)
                                       -> std::optional<localserver::ChatService::ScriptedAnswer> {
        pb::RosterBody body;
        if (item.ns() != pb::Meta::ROSTER || !body.ParseFromString(item.payload()) ||
            body.operation() != pb::RosterBody::ADD) {
            return std::nullopt;
        }
        arrived = true;
        localserver::ChatService::ScriptedAnswer answer;
        answer.drop = true;
        return answer;
    });
    QVError error;
    std::thread waiting([&] { alice.contacts().inviteContact("bob", "", error); });
    // The wait is filed before the item goes out; the logout comes once the item is out (a logout
    // before it would stop the send itself).
    const auto deadline = platform::Clock::deadlineAfterMs(20000);
    while ((alice.contacts().pendingWaits() == 0 || !arrived.load()) && platform::Clock::now() < deadline) {
        std::this_thread::yield();
    }
    ASSERT_TRUE(arrived.load());
    ASSERT_EQ(alice.contacts().pendingWaits(), 1u);
    alice.device.client->logout();
    waiting.join();
    EXPECT_EQ(error.mErrorCode, QVError::SERVER_TIMEOUT);
    EXPECT_EQ(alice.contacts().pendingWaits(), 0u);
}

}  // namespace
}  // namespace quorvel
