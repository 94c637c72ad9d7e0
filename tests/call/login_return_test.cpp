// What a call sends while its login has not returned yet: the server has answered the login and
// the link carries items, but the session does not count as logged in. A callee reads an invite
// (or a waiting caller's probe) from its queue in that window; what it sends then is held and goes
// out when the login returns, and only under the login that produced it.

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include "protocol/conferencebody.h"
#include "src/call/qvcallconstants.h"
#include "src/call/qvcallsession.h"
#include "src/call/qvcallsessionprivate.h"
#include "src/core/qvsessionmanager.h"
#include "src/core/qvsessiontoken.h"
#include "tests/call/call_env.h"

namespace quorvel {
namespace {

using calltest::CallDevice;
using calltest::CapturedItem;
using calltest::kApp;
using calltest::ServerCapture;
using localserver::LocalServer;
using localserver::LocalServerOptions;

// A device's login held between the server's answer and the login's return: the link is up and
// items are read, but the session is not logged in yet until open().
class LoginWindow {
public:
    explicit LoginWindow(CallDevice& device) : session_(device.client->impl()->getSessionManager()) {
        session_->setLoginAnsweredHookForTesting([this] {
            entered_.set_value();
            gate_.get_future().wait();
        });
        result_ = std::async(std::launch::async, [&device] { return device.login(); });
    }
    ~LoginWindow() {
        if (!opened_) open();
    }
    // True once the login waits in the window (the server has answered it).
    bool entered() { return enteredFuture_.wait_for(std::chrono::seconds(20)) == std::future_status::ready; }
    // Lets the login return; its result.
    bool open() {
        opened_ = true;
        gate_.set_value();
        const bool ok = result_.get();
        session_->setLoginAnsweredHookForTesting(nullptr);
        return ok;
    }
    QVSessionManager* session() const { return session_; }

private:
    QVSessionManager* session_;
    std::promise<void> entered_;
    std::future<void> enteredFuture_ = entered_.get_future();
    std::promise<void> gate_;
    std::future<bool> result_;
    bool opened_ = false;
};

// A captured item of alice's as bob reads it, `queuedMs` after the server stamped it.
protocol::Conference asReadByBob(const CapturedItem& captured, uint64_t queuedMs) {
    const uint64_t stamp = 1700000000000ull;  // server times only: any base will do
    pb::Meta meta = captured.item;
    meta.mutable_from()->set_app_key(kApp);
    meta.mutable_from()->set_name(captured.from);
    meta.mutable_to()->set_app_key(kApp);
    meta.mutable_to()->set_name("bob");
    meta.set_timestamp(stamp);
    protocol::Conference item(meta);
    item.setQueueReadTime(stamp + queuedMs);
    return item;
}

struct LoginReturn : ::testing::Test {
    void SetUp() override {
        LocalServerOptions options;
        options.logSink = [](const std::string&) {};
        server = std::make_unique<LocalServer>(options);
        std::string error;
        ASSERT_TRUE(server->start(&error)) << error;
        for (const char* user : {"alice", "bob"}) ASSERT_TRUE(server->createAccount(kApp, user, "pw"));
        capture = std::make_unique<ServerCapture>(*server);
        alice = std::make_unique<CallDevice>(*server, "alice");
        bob = std::make_unique<CallDevice>(*server, "bob");
        ASSERT_NE(alice->calls, nullptr);
        ASSERT_NE(bob->calls, nullptr);
        ASSERT_TRUE(alice->login());
    }
    void TearDown() override {
        bob.reset();
        alice.reset();
        server->stop();
    }
    // Ops bob sent to alice for call `id`, in the order the server took them.
    std::vector<int> opsFromBob(const std::string& id) {
        std::vector<int> ops;
        for (const auto& c : capture->items()) {
            if (c.from == "bob" && c.to == "alice" && c.body.session_id() == id) ops.push_back(c.op);
        }
        return ops;
    }
    // Alice calls bob while he is on line; her offer is kept from the link and returned, and bob
    // logs out (he reads the offer from his queue later).
    std::string callWithHeldOffer(CapturedItem& offer) {
        EXPECT_TRUE(bob->login());
        capture->dropPeerOp = qvcall::OP_CALLER_INITIATE;
        QVError error(-1);
        auto session = alice->calls->asyncMakeCall("bob", qvcall::VIDEO, "", error);
        EXPECT_EQ(error.mErrorCode, 0);
        if (!session) return std::string();
        const std::string id = session->getCallId();
        EXPECT_TRUE(capture->journal.waitFor("alice>bob:102:" + id));
        capture->dropPeerOp = -1;
        auto offers = capture->matching("alice", "bob", qvcall::OP_CALLER_INITIATE);
        if (offers.empty()) return std::string();
        offer = offers.back();
        bob->client->logout();
        EXPECT_TRUE(server->waitForDevices(kApp, "bob", 0, 20000));
        return id;
    }
    // Bob's call manager has handled every item handed to it and his media has reported what it
    // had: every send of the call has been made.
    void settleBob() {
        ASSERT_TRUE(bob->calls->waitForPostedEvents(5000));
        bob->proxy.drain();
        ASSERT_TRUE(bob->calls->waitForPostedEvents(5000));
    }

    std::unique_ptr<LocalServer> server;
    std::unique_ptr<ServerCapture> capture;
    std::unique_ptr<CallDevice> alice;
    std::unique_ptr<CallDevice> bob;
};

// The invite comes from bob's queue (so his call rings only once its media link is up, which
// needs alice to have his provisional answer). Read before his login returned, his answer and
// candidates go out, in order, once it returns; alice takes them and bob's user hears of the call.
TEST_F(LoginReturn, AnInviteReadBeforeTheLoginReturnedIsAnsweredOnceItReturnsAndRings) {
    CapturedItem offer;
    const std::string id = callWithHeldOffer(offer);
    ASSERT_FALSE(id.empty());
    // Bob's media link comes up only once alice has taken his answer (driven below).
    bob->proxy.autoSetup = false;
    bob->proxy.localCandidates = {"b1", "b2", "b3"};

    LoginWindow window(*bob);
    ASSERT_TRUE(window.entered());
    bob->calls->handleConference(asReadByBob(offer, 30000));
    settleBob();
    ASSERT_EQ(bob->proxy.journal.count("createRtc:" + id + ":alice:callee"), 1u);
    EXPECT_TRUE(opsFromBob(id).empty()) << "sent before the login returned";
    EXPECT_TRUE(bob->calls->isCurrentCall(id));

    ASSERT_TRUE(window.open());
    ASSERT_TRUE(capture->journal.waitFor("bob>alice:105:" + id, 2)) << "the held answer never went out";
    EXPECT_EQ(opsFromBob(id), (std::vector<int>{qvcall::OP_CALLEE_INITIATE, qvcall::OP_CANDIDATES,
                                                 qvcall::OP_CANDIDATES}));
    ASSERT_TRUE(alice->proxy.journal.waitFor("remote:" + id + ":v=0 sdp-bob"));
    ASSERT_TRUE(alice->proxy.journal.waitFor("remote:" + id + ":b3"));
    bob->proxy.emit(id, [](QVCallRtcListener& l) { l.onReceiveSetup("connected"); });
    ASSERT_TRUE(bob->listener.journal.waitFor("incoming:" + id));
    ASSERT_TRUE(alice->calls->waitForPostedEvents(5000));
    EXPECT_EQ(alice->listener.journal.countPrefix("ended:" + id), 0u);
    EXPECT_TRUE(alice->calls->isCurrentCall(id));

    alice->calls->asyncEndCall(id, qvcall::HANGUP);
    ASSERT_TRUE(bob->listener.journal.waitFor("ended:" + id + ":0"));
}

// A caller that waits for an offline callee probes it; the callee that reads a probe before its
// login returned answers it once the login returns, and the call rings.
TEST_F(LoginReturn, AWaitingCallersProbeReadBeforeTheLoginReturnedIsAnsweredOnceItReturns) {
    auto configs = std::make_shared<QVCallConfigs>();
    configs->sendPushIfOffline = true;
    alice->calls->setCallConfigs(configs);
    // Alice's probes are kept from bob: the one he reads is handed to him below.
    capture->dropPeerOp = qvcall::OP_PING;
    QVError error(-1);
    auto session = alice->calls->asyncMakeCall("bob", qvcall::VOICE, "", error);
    ASSERT_TRUE(session);
    const std::string id = session->getCallId();
    ASSERT_TRUE(alice->proxy.journal.waitFor("push:alice:bob:0"));

    LoginWindow window(*bob);
    ASSERT_TRUE(window.entered());
    session->sessionPrivate()->sendWaitCalleePing();
    ASSERT_TRUE(capture->journal.waitFor("alice>bob:100:" + id));
    bob->calls->handleConference(asReadByBob(capture->matching("alice", "bob", qvcall::OP_PING).back(), 4000));
    settleBob();
    EXPECT_TRUE(opsFromBob(id).empty()) << "sent before the login returned";

    ASSERT_TRUE(window.open());
    ASSERT_TRUE(capture->journal.waitFor("bob>alice:101:" + id)) << "the held pong never went out";
    ASSERT_TRUE(alice->proxy.journal.waitFor("createRtc:" + id + ":bob:caller"));
    ASSERT_TRUE(bob->listener.journal.waitFor("incoming:" + id));
    capture->dropPeerOp = -1;
    alice->calls->asyncEndCall(id, qvcall::HANGUP);
    ASSERT_TRUE(bob->listener.journal.waitFor("ended:" + id + ":0"));
}

// Holding is bounded: a call whose item finds kMaxHeldSends items held cannot go on. It ends as
// failed, what it held is dropped, and only its terminate goes out once the login returns, so
// that the caller ends too.
TEST_F(LoginReturn, ACallThatWouldHoldMoreThanTheBoundEndsAndOnlyItsTerminateGoesOut) {
    CapturedItem offer;
    const std::string id = callWithHeldOffer(offer);
    ASSERT_FALSE(id.empty());
    bob->proxy.autoSetup = false;
    // The provisional answer carries the first candidate; each other one is an item of its own.
    bob->proxy.localCandidates.clear();
    for (size_t i = 0; i <= qvcall::kMaxHeldSends; ++i) bob->proxy.localCandidates.push_back("b" + std::to_string(i));

    LoginWindow window(*bob);
    ASSERT_TRUE(window.entered());
    bob->calls->handleConference(asReadByBob(offer, 30000));
    settleBob();
    EXPECT_FALSE(bob->calls->isCurrentCall(id));
    ASSERT_TRUE(window.open());

    ASSERT_TRUE(alice->listener.journal.waitFor("ended:" + id + ":4"));
    EXPECT_EQ(opsFromBob(id), std::vector<int>{qvcall::OP_TERMINATE});
    EXPECT_EQ(alice->proxy.journal.countPrefix("remote:" + id + ":v=0 sdp-bob"), 0u);
}

// What a login held belongs to it: once that login has ended, nothing of it goes out under the
// login that follows, and the call it belonged to ends.
TEST_F(LoginReturn, SendsHeldForALoginThatEndedNeverGoOutUnderTheNextOne) {
    CapturedItem offer;
    const std::string id = callWithHeldOffer(offer);
    ASSERT_FALSE(id.empty());
    bob->proxy.autoSetup = false;
    bob->proxy.localCandidates = {"b1", "b2"};

    LoginWindow window(*bob);
    ASSERT_TRUE(window.entered());
    bob->calls->handleConference(asReadByBob(offer, 30000));
    settleBob();
    ASSERT_TRUE(bob->calls->isCurrentCall(id));
    // The login that read the invite ends; the session goes on under another one.
    auto ended = window.session()->sessionToken();
    ASSERT_TRUE(ended);
    ended->end();
    window.session()->setSessionToken(std::make_shared<QVSessionToken>());
    ASSERT_TRUE(window.open());

    // A send made now goes out after everything held before it.
    QVError error(-1);
    bob->calls->inviteUserToJoinConference("confr-marker", "alice", "", "", error);
    ASSERT_EQ(error.mErrorCode, 0);
    ASSERT_TRUE(capture->journal.waitFor("bob>alice:202:confr-marker"));
    for (int op : opsFromBob(id)) EXPECT_EQ(op, qvcall::OP_TERMINATE) << "an item of the ended login went out";
    EXPECT_FALSE(bob->calls->isCurrentCall(id));
}

}  // namespace
}  // namespace quorvel
