// The call manager names, around every event it raises to its listeners, the login the event was
// produced under: a bridge that hands the event on to the application's queue carries that login,
// so an end posted while a logout runs never passes for an event of the next login.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "src/call/qvcallconstants.h"
#include "src/call/qvcallintermediate.h"
#include "src/call/qvcallsession.h"
#include "src/core/qvchatclient.h"
#include "src/core/qvsessionmanager.h"
#include "src/core/qvsessiontoken.h"
#include "tests/call/call_env.h"

namespace quorvel {
namespace {

using calltest::CallDevice;
using calltest::kApp;

// What login each event named when it reached this listener.
class LoginOfEvents : public QVCallManagerListener {
public:
    struct Seen {
        bool named = false;
        std::shared_ptr<QVSessionToken> login;
        bool liveThen = false;
    };
    void onRecvCallIncoming(std::shared_ptr<QVCallSession>) override { note(incoming_); }
    void onRecvCallEnded(std::shared_ptr<QVCallSession>, qvcall::EndReason, std::shared_ptr<QVError>) override {
        note(ended_);
    }
    Seen incoming() {
        std::lock_guard<std::mutex> g(mutex_);
        return incoming_;
    }
    Seen ended() {
        std::lock_guard<std::mutex> g(mutex_);
        return ended_;
    }

private:
    void note(Seen& seen) {
        std::lock_guard<std::mutex> g(mutex_);
        seen.named = QVEventLogin::current(&seen.login);
        seen.liveThen = seen.login && seen.login->live();
    }
    std::mutex mutex_;
    Seen incoming_, ended_;
};

std::shared_ptr<QVSessionToken> loginOf(CallDevice& device) {
    return device.client->impl()->getSessionManager()->sessionToken();
}

// Caller or callee logs out while the call rings: the end event its logout produces names the
// login that ended (or none), never a live one, and not the login that follows; the incoming
// event named the callee's login of the time.
TEST(CallEventLogin, AnEndPostedByALogoutNamesTheLoginThatEnded) {
    for (bool callerLeaves : {true, false}) {
        SCOPED_TRACE(callerLeaves ? "the caller logs out" : "the callee logs out");
        localserver::LocalServerOptions options;
        options.logSink = [](const std::string&) {};
        localserver::LocalServer server(options);
        std::string error;
        ASSERT_TRUE(server.start(&error)) << error;
        for (const char* user : {"alice", "bob"}) ASSERT_TRUE(server.createAccount(kApp, user, "pw"));
        CallDevice alice(server, "alice");
        CallDevice bob(server, "bob");
        ASSERT_NE(alice.calls, nullptr);
        ASSERT_NE(bob.calls, nullptr);
        ASSERT_TRUE(alice.login());
        ASSERT_TRUE(bob.login());
        LoginOfEvents aliceHeard, bobHeard;
        alice.calls->addListener(&aliceHeard);
        bob.calls->addListener(&bobHeard);

        QVError made(-1);
        auto session = alice.calls->asyncMakeCall("bob", qvcall::VOICE, "", made);
        ASSERT_EQ(made.mErrorCode, 0);
        ASSERT_TRUE(session);
        const std::string id = session->getCallId();
        ASSERT_TRUE(bob.listener.journal.waitFor("incoming:" + id));
        ASSERT_TRUE(bob.calls->waitForPostedEvents(5000));  // every listener has heard it
        const LoginOfEvents::Seen rang = bobHeard.incoming();
        EXPECT_TRUE(rang.named);
        EXPECT_EQ(rang.login, loginOf(bob));
        EXPECT_TRUE(rang.liveThen);

        CallDevice& leaving = callerLeaves ? alice : bob;
        LoginOfEvents& leavingHeard = callerLeaves ? aliceHeard : bobHeard;
        const auto before = loginOf(leaving);
        ASSERT_TRUE(before);
        leaving.client->logout();
        ASSERT_TRUE(leaving.listener.journal.waitFor("ended:" + id + ":0"));
        ASSERT_TRUE(leaving.calls->waitForPostedEvents(5000));
        ASSERT_TRUE(leaving.login());
        const LoginOfEvents::Seen ended = leavingHeard.ended();
        EXPECT_TRUE(ended.named) << "the end event named no login";
        EXPECT_TRUE(ended.login == before || ended.login == nullptr);
        EXPECT_NE(ended.login, loginOf(leaving));
        EXPECT_TRUE(!ended.login || !ended.login->live()) << "the end event names a login that lasts";

        alice.calls->removeListener(&aliceHeard);
        bob.calls->removeListener(&bobHeard);
    }
}

// The callee logs out while the call rings; its next login is sent the caller's items of that call
// again (the server sends a device again what it read but had not confirmed when its link closed).
// The invite of the call that ended neither rings nor ends a second time, and it is not answered:
// the application hears that call's incoming and end once, in the login that had it.
TEST(CallEventLogin, TheNextLoginIsNotToldAgainOfACallItsLogoutEnded) {
    struct Case {
        const char* name;
        std::vector<int> sentAgain;  // ops of the caller's items of the call, in order
    };
    const Case cases[] = {
        {"the invite", {qvcall::OP_CALLER_INITIATE}},
        {"the invite, then the caller's terminate", {qvcall::OP_CALLER_INITIATE, qvcall::OP_TERMINATE}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("sent again: ") + c.name);
        localserver::LocalServerOptions options;
        options.logSink = [](const std::string&) {};
        localserver::LocalServer server(options);
        std::string error;
        ASSERT_TRUE(server.start(&error)) << error;
        for (const char* user : {"alice", "bob"}) ASSERT_TRUE(server.createAccount(kApp, user, "pw"));
        calltest::ServerCapture capture(server);
        CallDevice alice(server, "alice");
        CallDevice bob(server, "bob");
        ASSERT_NE(alice.calls, nullptr);
        ASSERT_NE(bob.calls, nullptr);
        ASSERT_TRUE(alice.login());
        ASSERT_TRUE(bob.login());

        QVError made(-1);
        auto session = alice.calls->asyncMakeCall("bob", qvcall::VOICE, "", made);
        ASSERT_EQ(made.mErrorCode, 0);
        ASSERT_TRUE(session);
        const std::string id = session->getCallId();
        ASSERT_TRUE(bob.listener.journal.waitFor("incoming:" + id));
        ASSERT_TRUE(bob.calls->waitForPostedEvents(5000));

        bob.client->logout();
        ASSERT_TRUE(bob.listener.journal.waitFor("ended:" + id + ":0"));
        ASSERT_TRUE(alice.listener.journal.waitForPrefix("ended:" + id + ":"));
        ASSERT_TRUE(capture.journal.waitFor("alice>bob:" + std::to_string(qvcall::OP_TERMINATE) + ":" + id));
        ASSERT_TRUE(bob.calls->waitForPostedEvents(5000));
        const size_t answersBefore = capture.matching("bob", "alice", qvcall::OP_CALLEE_INITIATE).size();

        // Bob's queue is given the caller's items once more, as they were sent, one at a time: Bob's
        // next login reads the first, and each is handled, its media steps run and its events are
        // delivered before the next one comes (a probe of another call behind each item is the
        // marker: Bob answers it once his call manager has handled what came before it).
        int step = 0;
        for (int op : c.sentAgain) {
            const auto sent = capture.matching("alice", "bob", op);
            ASSERT_FALSE(sent.empty()) << "no item of op " << op;
            ASSERT_EQ(server.call().route(sent.front().sender, sent.front().item, server.chat().nextServerId()), 0);
            if (step == 0) {
                ASSERT_TRUE(bob.login());
            }
            const std::string marker = "marker-" + std::to_string(++step);
            auto probe = std::make_shared<QVCallIntermediate>(qvcall::OP_PING);
            probe->callId = marker;
            probe->remoteName = "bob";
            ASSERT_EQ(alice.calls->sendProbePing(probe), 0);
            ASSERT_TRUE(capture.journal.waitFor("bob>alice:" + std::to_string(qvcall::OP_PONG) + ":" + marker));
            bob.proxy.drain();
            ASSERT_TRUE(bob.calls->waitForPostedEvents(5000));
        }

        EXPECT_EQ(bob.listener.journal.count("incoming:" + id), 1u) << "the ended call rang again";
        EXPECT_EQ(bob.listener.journal.countPrefix("ended:" + id + ":"), 1u) << "the ended call ended again";
        EXPECT_FALSE(bob.calls->isCurrentCall(id));
        EXPECT_EQ(capture.matching("bob", "alice", qvcall::OP_CALLEE_INITIATE).size(), answersBefore)
            << "the old invite was answered";
    }
}

}  // namespace
}  // namespace quorvel
