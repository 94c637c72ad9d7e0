// One-to-one calls between clients of the local server, with scripted media.

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <set>
#include <thread>

#include "platform/clock.h"
#include "statisticsbody.pb.h"
#include "protocol/conferencebody.h"
#include "src/call/qvcallconstants.h"
#include "src/call/qvcallintermediate.h"
#include "src/call/qvcallsession.h"
#include "src/call/qvcallsessionprivate.h"
#include "src/utils/qvlog.h"
#include "tests/call/call_env.h"

namespace quorvel {
namespace {

using calltest::CallDevice;
using calltest::kApp;
using calltest::ServerCapture;
using localserver::LocalServer;
using localserver::LocalServerOptions;

std::unique_ptr<LocalServer> startServer() {
    LocalServerOptions options;
    options.logSink = [](const std::string&) {};
    auto server = std::make_unique<LocalServer>(options);
    std::string error;
    EXPECT_TRUE(server->start(&error)) << error;
    for (const char* user : {"alice", "bob", "carol"}) EXPECT_TRUE(server->createAccount(kApp, user, "pw"));
    return server;
}

class ScaledTime {
public:
    explicit ScaledTime(double scale) { platform::Clock::setTimeScale(scale); }
    ~ScaledTime() { platform::Clock::setTimeScale(1.0); }
};

struct TwoParties : ::testing::Test {
    void SetUp() override {
        server = startServer();
        capture = std::make_unique<ServerCapture>(*server);
        alice = std::make_unique<CallDevice>(*server, "alice");
        bob = std::make_unique<CallDevice>(*server, "bob");
        ASSERT_NE(alice->calls, nullptr);
        ASSERT_TRUE(alice->login());
        ASSERT_TRUE(bob->login());
    }
    void TearDown() override {
        carol.reset();
        bob.reset();
        alice.reset();
        server->stop();
    }
    // Alice calls Bob; Bob's incoming event has come.
    std::shared_ptr<QVCallSession> ring(qvcall::Type type = qvcall::VIDEO) {
        QVError error(-1);
        auto session = alice->calls->asyncMakeCall(" Bob ", type, "ext-1", error);
        EXPECT_EQ(error.mErrorCode, 0);
        if (!session) return nullptr;
        EXPECT_TRUE(bob->listener.journal.waitFor("incoming:" + session->getCallId()));
        return session;
    }
    // Both sides connected and answered.
    std::shared_ptr<QVCallSession> answeredCall() {
        auto session = ring();
        if (!session) return nullptr;
        const std::string id = session->getCallId();
        // Both connected first: the caller takes the callee's answer only once connected.
        EXPECT_TRUE(alice->listener.journal.waitFor("connected:" + id));
        EXPECT_TRUE(bob->listener.journal.waitFor("connected:" + id));
        QVError error(-1);
        bob->calls->asyncAnswerCall(id, error);
        EXPECT_EQ(error.mErrorCode, 0);
        EXPECT_TRUE(bob->listener.journal.waitFor("accepted:" + id));
        EXPECT_TRUE(alice->listener.journal.waitFor("accepted:" + id));
        return session;
    }

    std::unique_ptr<LocalServer> server;
    std::unique_ptr<ServerCapture> capture;
    std::unique_ptr<CallDevice> alice;
    std::unique_ptr<CallDevice> bob;
    std::unique_ptr<CallDevice> carol;
};

TEST_F(TwoParties, AnswerBeforeConnectedAndEndWithRejectGiveOneEndEventEachSide) {
    bob->proxy.autoSetup = false;
    auto session = ring();
    ASSERT_TRUE(session);
    const std::string id = session->getCallId();
    EXPECT_EQ(id.rfind("alice", 0), 0u);
    auto incoming = bob->listener.lastIncoming();
    ASSERT_TRUE(incoming);
    EXPECT_EQ(incoming->getRemoteName(), "alice");
    EXPECT_FALSE(incoming->getIsCaller());
    EXPECT_EQ(incoming->getType(), qvcall::VIDEO);
    EXPECT_EQ(incoming->getExt(), "ext-1");
    // The caller's offer was applied on Bob's side: Alice's SDP and candidate.
    EXPECT_EQ(bob->proxy.journal.count("remote:" + id + ":v=0 sdp-alice"), 1u);

    QVError error(-1);
    bob->calls->asyncAnswerCall(id, error);  // before the media is up: noted
    EXPECT_EQ(error.mErrorCode, 0);
    ASSERT_TRUE(alice->listener.journal.waitFor("connected:" + id));
    bob->proxy.emit(id, [](QVCallRtcListener& l) { l.onReceiveSetup("up"); });
    ASSERT_TRUE(bob->listener.journal.waitFor("accepted:" + id));
    ASSERT_TRUE(alice->listener.journal.waitFor("accepted:" + id));
    EXPECT_EQ(bob->listener.journal.all(),
              (std::vector<std::string>{"incoming:" + id, "connected:" + id, "accepted:" + id}));
    EXPECT_EQ(session->getStatus(), 3);  // the caller stays connected when the callee answers
    EXPECT_EQ(incoming->getStatus(), 4);

    alice->calls->asyncEndCall(id, qvcall::REJECT);
    ASSERT_TRUE(bob->listener.journal.waitFor("ended:" + id + ":2"));
    ASSERT_TRUE(alice->listener.journal.waitFor("ended:" + id + ":0"));
    // Bob's terminate in reply has reached Alice (and was dropped: no call).
    ASSERT_TRUE(capture->journal.waitFor("bob>alice:107:" + id));
    ASSERT_TRUE(alice->calls->waitForPostedEvents(5000));
    ASSERT_TRUE(bob->calls->waitForPostedEvents(5000));
    EXPECT_EQ(alice->listener.journal.countPrefix("ended:"), 1u);
    EXPECT_EQ(bob->listener.journal.countPrefix("ended:"), 1u);
    // The terminates: Alice's with reason 2, Bob's reply with the same reason, one each.
    auto terminates = capture->matching("alice", "bob", 107);
    ASSERT_EQ(terminates.size(), 1u);
    EXPECT_EQ(terminates[0].body.end_reason(), 2);
    EXPECT_EQ(capture->matching("bob", "alice", 107).size(), 1u);
    EXPECT_EQ(alice->proxy.journal.count("end:" + id), 1u);
    EXPECT_EQ(bob->proxy.journal.count("end:" + id), 1u);
}

// Removes itself, and the listener registered after it, from inside its first event.
class LeavingListener : public QVCallManagerListener {
public:
    LeavingListener(QVCallManager* calls, QVCallManagerListener* other) : mCalls(calls), mOther(other) {}
    void onRecvCallIncoming(std::shared_ptr<QVCallSession>) override {
        ++calls;
        mCalls->removeListener(this);
        mCalls->removeListener(mOther);
    }
    std::atomic<int> calls{0};

private:
    QVCallManager* mCalls;
    QVCallManagerListener* mOther;
};

TEST_F(TwoParties, ListenerThatRemovesListenersDuringAnEventIsSafe) {
    calltest::RecordingCallListener removed;
    LeavingListener leaving(bob->calls, &removed);
    bob->calls->addListener(&leaving);
    bob->calls->addListener(&leaving);  // held once
    bob->calls->addListener(&removed);
    auto session = ring();
    ASSERT_TRUE(session);
    ASSERT_TRUE(bob->calls->waitForPostedEvents(5000));
    EXPECT_EQ(leaving.calls.load(), 1);
    // Whether `removed` saw the incoming event depends on the order of the set; after it, nothing.
    const size_t before = removed.journal.all().size();
    alice->calls->asyncEndCall(session->getCallId(), qvcall::HANGUP);
    ASSERT_TRUE(bob->listener.journal.waitFor("ended:" + session->getCallId() + ":0"));
    ASSERT_TRUE(bob->calls->waitForPostedEvents(5000));
    EXPECT_EQ(removed.journal.all().size(), before);
    EXPECT_EQ(leaving.calls.load(), 1);
}

TEST_F(TwoParties, AnswerAfterConnectedAndKeepAlivePingsAtTheInterval) {
    auto configs = std::make_shared<QVCallConfigs>();
    configs->pingInterval = 1;
    alice->calls->setCallConfigs(configs);
    auto session = ring();
    ASSERT_TRUE(session);
    const std::string id = session->getCallId();
    ASSERT_TRUE(bob->listener.journal.waitFor("connected:" + id));
    ASSERT_TRUE(alice->listener.journal.waitFor("connected:" + id));
    QVError error(-1);
    bob->calls->asyncAnswerCall(id, error);
    EXPECT_EQ(error.mErrorCode, 0);
    ASSERT_TRUE(bob->listener.journal.waitFor("accepted:" + id));
    ASSERT_TRUE(alice->listener.journal.waitFor("accepted:" + id));
    EXPECT_EQ(bob->proxy.journal.count("answer:" + id), 1u);
    // Bob's answer SDP went out as op 106.
    EXPECT_EQ(capture->matching("bob", "alice", 106).size(), 1u);
    // Alice's keep-alive: op 100 to Bob every second; Bob holds the call and does not answer them.
    ASSERT_TRUE(capture->journal.waitFor("alice>bob:100:" + id, 3));
    auto pings = capture->matching("alice", "bob", 100);
    ASSERT_GE(pings.size(), 3u);
    for (size_t i = 1; i < pings.size(); ++i) EXPECT_GE(pings[i].atMs - pings[i - 1].atMs, 900);
    EXPECT_EQ(capture->matching("bob", "alice", 101).size(), 0u);
    alice->calls->asyncEndCall(id, qvcall::HANGUP);
    ASSERT_TRUE(bob->listener.journal.waitFor("ended:" + id + ":0"));
}

TEST_F(TwoParties, SecondInitiateWhileBusyGetsTerminateBusyAndTheCallGoesOn) {
    auto session = answeredCall();
    ASSERT_TRUE(session);
    const std::string id = session->getCallId();
    carol = std::make_unique<CallDevice>(*server, "carol");
    ASSERT_TRUE(carol->login());
    QVError error(-1);
    auto second = carol->calls->asyncMakeCall("bob", qvcall::VOICE, "", error);
    ASSERT_TRUE(second);
    const std::string secondId = second->getCallId();
    ASSERT_TRUE(carol->listener.journal.waitFor("ended:" + secondId + ":3"));
    auto busy = capture->matching("bob", "carol", 107);
    ASSERT_EQ(busy.size(), 1u);
    EXPECT_EQ(busy[0].body.end_reason(), 3);
    EXPECT_EQ(busy[0].body.session_id(), secondId);
    ASSERT_TRUE(bob->calls->waitForPostedEvents(5000));
    EXPECT_EQ(bob->listener.journal.countPrefix("incoming:"), 1u);
    EXPECT_EQ(bob->listener.journal.countPrefix("ended:"), 0u);
    EXPECT_EQ(bob->calls->getCurrent1v1Call(id, false)->getStatus(), 4);
    // Making a call during an answered one: 801.
    bob->calls->asyncMakeCall("carol", qvcall::VOICE, "", error);
    EXPECT_EQ(error.mErrorCode, 801);
}

TEST_F(TwoParties, TerminateOrAnswerForgedByAThirdUserIsIgnored) {
    auto session = answeredCall();
    ASSERT_TRUE(session);
    const std::string id = session->getCallId();
    carol = std::make_unique<CallDevice>(*server, "carol");
    ASSERT_TRUE(carol->login());
    // Carol writes Bob's name as the peer name, the call id, and a terminate and an answer.
    auto terminate = std::make_shared<QVCallIntermediate>(qvcall::OP_TERMINATE);
    terminate->callId = id;
    terminate->remoteName = "alice";
    terminate->peerName = "bob";
    terminate->endReason = qvcall::HANGUP;
    ASSERT_TRUE(carol->calls->sendTerminate(terminate));
    auto answer = std::make_shared<QVCallIntermediate>(qvcall::OP_CALLEE_ANSWER);
    answer->callId = id;
    answer->remoteName = "alice";
    answer->peerName = "bob";
    answer->sdp = "v=0 forged";
    ASSERT_TRUE(carol->calls->sendCallInfoMeta(answer));
    // A marker after them: a probe for another call, which Alice answers once she has handled
    // the forged items (her items are handled in order).
    auto probe = std::make_shared<QVCallIntermediate>(qvcall::OP_PING);
    probe->callId = "marker";
    probe->remoteName = "alice";
    ASSERT_EQ(carol->calls->sendProbePing(probe), 0);
    ASSERT_TRUE(capture->journal.waitFor("alice>carol:101:marker"));
    ASSERT_TRUE(alice->calls->waitForPostedEvents(5000));
    EXPECT_EQ(alice->listener.journal.countPrefix("ended:"), 0u);
    EXPECT_EQ(alice->proxy.journal.count("remote:" + id + ":v=0 forged"), 0u);
    EXPECT_EQ(session->getStatus(), 3);
    EXPECT_FALSE(session->sessionPrivate()->isEnded());
}

TEST_F(TwoParties, EarlyCandidatesAreAppliedAfterTheInitiateAndOthersAreDiscarded) {
    carol = std::make_unique<CallDevice>(*server, "carol");
    ASSERT_TRUE(carol->login());
    auto candidate = [&](const std::string& callId, const std::string& text) {
        auto r = std::make_shared<QVCallIntermediate>(qvcall::OP_CANDIDATES);
        r->callId = callId;
        r->remoteName = "bob";
        r->cands = {text};
        return carol->calls->sendCallInfoMeta(r);
    };
    ASSERT_TRUE(candidate("carol-1", "early-1"));
    ASSERT_TRUE(candidate("other", "stray"));
    ASSERT_TRUE(candidate("carol-1", "early-2"));
    auto initiate = std::make_shared<QVCallIntermediate>(qvcall::OP_CALLER_INITIATE);
    initiate->callId = "carol-1";
    initiate->remoteName = "bob";
    initiate->sdp = "v=0 sdp-carol";
    initiate->cands = {"offer-cand"};
    ASSERT_TRUE(carol->calls->sendCallInfoMeta(initiate));
    ASSERT_TRUE(bob->proxy.journal.waitFor("remote:carol-1:early-2"));
    std::vector<std::string> applied;
    for (const auto& e : bob->proxy.journal.all()) {
        if (e.rfind("remote:", 0) == 0) applied.push_back(e);
    }
    EXPECT_EQ(applied, (std::vector<std::string>{"remote:carol-1:v=0 sdp-carol", "remote:carol-1:offer-cand",
                                                 "remote:carol-1:early-1", "remote:carol-1:early-2"}));
    EXPECT_EQ(bob->calls->pendingCandidateCount(), 0u);
    ASSERT_TRUE(bob->listener.journal.waitFor("incoming:carol-1"));
    EXPECT_EQ(bob->listener.lastIncoming()->getRemoteName(), "carol");
}

TEST_F(TwoParties, EarlyCandidatesAreCappedPerCallAndInCalls) {
    carol = std::make_unique<CallDevice>(*server, "carol");
    ASSERT_TRUE(carol->login());
    auto candidate = [&](const std::string& callId, int n) {
        auto r = std::make_shared<QVCallIntermediate>(qvcall::OP_CANDIDATES);
        r->callId = callId;
        r->remoteName = "bob";
        r->cands = {"cand-" + std::to_string(n)};
        return carol->calls->sendCallInfoMeta(r);
    };
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(candidate("flood", i));
    for (int i = 0; i < 12; ++i) ASSERT_TRUE(candidate("call-" + std::to_string(i), i));
    auto probe = std::make_shared<QVCallIntermediate>(qvcall::OP_PING);
    probe->callId = "marker";
    probe->remoteName = "bob";
    ASSERT_EQ(carol->calls->sendProbePing(probe), 0);
    ASSERT_TRUE(capture->journal.waitFor("bob>carol:101:marker"));
    // 32 of the flood and one each for 7 more calls (8 calls in all).
    EXPECT_EQ(bob->calls->pendingCandidateCount(), 32u + 7u);
    {
        // Older than a minute: dropped when the next one arrives.
        ScaledTime fast(0.01);
        platform::Clock::sleepMs(61000);
        ASSERT_TRUE(candidate("late", 0));
        probe->callId = "marker-2";
        ASSERT_EQ(carol->calls->sendProbePing(probe), 0);
        ASSERT_TRUE(capture->journal.waitFor("bob>carol:101:marker-2"));
        EXPECT_EQ(bob->calls->pendingCandidateCount(), 1u);
    }
    bob->client->logout();
    EXPECT_EQ(bob->calls->pendingCandidateCount(), 0u);
}

TEST_F(TwoParties, LogoutDuringACallEndsItAsHangup) {
    auto session = answeredCall();
    ASSERT_TRUE(session);
    alice->client->logout();
    ASSERT_TRUE(alice->listener.journal.waitFor("ended:" + session->getCallId() + ":0"));
    EXPECT_EQ(alice->calls->getCurrent1v1Call("", false), nullptr);
}

TEST_F(TwoParties, PingForAnotherCallGetsAPongWithItsIds) {
    auto probe = std::make_shared<QVCallIntermediate>(qvcall::OP_PING);
    probe->callId = "elsewhere";
    probe->sessId = "s-9";
    probe->remoteName = "bob";
    probe->routeKey = "rk-9";
    ASSERT_EQ(alice->calls->sendProbePing(probe), 0);
    ASSERT_TRUE(capture->journal.waitFor("bob>alice:101:elsewhere"));
    auto pong = capture->matching("bob", "alice", 101).at(0);
    EXPECT_EQ(pong.body.route_key(), "rk-9");
    EXPECT_FALSE(pong.body.has_peer_name());
    EXPECT_FALSE(pong.body.has_type());
    EXPECT_NE(pong.body.content().find(R"("sessId":"s-9")"), std::string::npos);
}

TEST_F(TwoParties, CallsMadeInOneMillisecondGetTheirOwnIds) {
    capture->dropServiceRequests = true;
    std::set<std::string> ids;
    for (int i = 0; i < 20; ++i) {
        QVError error(-1);
        auto session = alice->calls->asyncMakeCall("bob", qvcall::VOICE, "", error);
        ASSERT_TRUE(session);
        EXPECT_TRUE(ids.insert(session->getCallId()).second) << session->getCallId();
    }
    // Each replaced call got its own end event.
    for (auto it = ids.begin(); it != ids.end(); ++it) {
        if (std::next(it) == ids.end()) break;
        EXPECT_TRUE(alice->listener.journal.waitFor("ended:" + *it + ":3")) << *it;
    }
}

TEST_F(TwoParties, MakeCallChecksTheUserAndTheCallee) {
    QVError error(-1);
    EXPECT_EQ(alice->calls->asyncMakeCall(" ALICE ", qvcall::VOICE, "", error), nullptr);
    EXPECT_EQ(error.mErrorCode, 101);
    EXPECT_EQ(alice->calls->asyncMakeCall("  ", qvcall::VOICE, "", error), nullptr);
    EXPECT_EQ(error.mErrorCode, 101);
    alice->calls->updateCall("no-such-call", qvcall::PAUSE_VOICE, error);
    EXPECT_EQ(error.mErrorCode, 800);
    alice->calls->asyncAnswerCall("", error);
    EXPECT_EQ(error.mErrorCode, 800);
    // An id that is no call ends nothing and raises no event.
    EXPECT_FALSE(alice->calls->isCurrentCall("ghost"));
    alice->calls->asyncEndCall("ghost", qvcall::REJECT);
    ASSERT_TRUE(alice->calls->waitForPostedEvents(5000));
    EXPECT_EQ(alice->listener.journal.countPrefix("ended:ghost"), 0u);
    // A call type other than voice or video is refused, and no call is made.
    for (const int type : {7, -1, 2}) {
        SCOPED_TRACE(type);
        EXPECT_EQ(alice->calls->asyncMakeCall("bob", static_cast<qvcall::Type>(type), "", error), nullptr);
        EXPECT_EQ(error.mErrorCode, QVError::USER_ILLEGAL_ARGUMENT);
        EXPECT_NE(error.mDescription.find("call type"), std::string::npos) << error.mDescription;
    }
    EXPECT_FALSE(alice->calls->getCurrent1v1Call("", false));
    EXPECT_TRUE(capture->matching("alice", "", 0).empty());
    bob->client->logout();
    ASSERT_TRUE(server->waitForDevices(kApp, "bob", 0, 20000));
    EXPECT_EQ(bob->calls->asyncMakeCall("alice", qvcall::VOICE, "", error), nullptr);
    EXPECT_EQ(error.mErrorCode, 201);
}

TEST_F(TwoParties, StreamControlGoesOutAsTwoItemsAndReachesThePeerOnce) {
    auto session = answeredCall();
    ASSERT_TRUE(session);
    const std::string id = session->getCallId();
    QVError error(-1);
    alice->calls->updateCall(id, qvcall::PAUSE_VIDEO, error);
    EXPECT_EQ(error.mErrorCode, 0);
    ASSERT_TRUE(bob->listener.journal.waitFor("state:" + id + ":2"));
    // A marker after both items: Bob answers a probe for another call once he has handled them.
    auto probe = std::make_shared<QVCallIntermediate>(qvcall::OP_PING);
    probe->callId = "marker";
    probe->remoteName = "bob";
    ASSERT_EQ(alice->calls->sendProbePing(probe), 0);
    ASSERT_TRUE(capture->journal.waitFor("bob>alice:101:marker"));
    std::vector<std::pair<int, int>> control;  // (body operation, content op) of Alice's items with control
    for (const auto& c : capture->items()) {
        if (c.from == "alice" && c.body.has_control_type()) {
            control.emplace_back(c.body.operation(), c.op);
            EXPECT_EQ(c.body.control_type(), 2);
            EXPECT_EQ(c.body.peer_name(), "alice");
        }
    }
    EXPECT_EQ(control, (std::vector<std::pair<int, int>>{{6, -1}, {7, 400}}));
    ASSERT_TRUE(bob->calls->waitForPostedEvents(5000));
    EXPECT_EQ(bob->listener.journal.countPrefix("state:"), 1u);
    EXPECT_EQ(alice->proxy.journal.count("update:" + id + ":2"), 1u);
}

class RecordingConferenceListener : public QVCallConferenceListener {
public:
    void onReceiveInvite(const std::string& id, const std::string& password, const std::string& ext,
                         const std::string& inviter) override {
        journal.add(id + "|" + password + "|" + ext + "|" + inviter);
    }
    calltest::Journal journal;
};

TEST_F(TwoParties, ReplacedCallAndAnEndDuringThePlacementWaitGiveOneEndEventEach) {
    capture->dropServiceRequests = true;
    QVError error(-1);
    auto first = alice->calls->asyncMakeCall("bob", qvcall::VOICE, "", error);
    ASSERT_TRUE(first);
    ASSERT_TRUE(capture->journal.waitFor("alice>service:0:" + first->getCallId()));
    auto second = alice->calls->asyncMakeCall("bob", qvcall::VIDEO, "", error);
    ASSERT_TRUE(second);
    ASSERT_NE(first->getCallId(), second->getCallId());
    ASSERT_TRUE(alice->listener.journal.waitFor("ended:" + first->getCallId() + ":3"));
    ASSERT_TRUE(capture->journal.waitFor("alice>service:0:" + second->getCallId()));
    alice->calls->asyncEndCall(second->getCallId(), qvcall::HANGUP);
    ASSERT_TRUE(alice->listener.journal.waitFor("ended:" + second->getCallId() + ":0"));
    // A third call is placed after both placements have returned.
    capture->dropServiceRequests = false;
    auto third = alice->calls->asyncMakeCall("bob", qvcall::VOICE, "", error);
    ASSERT_TRUE(third);
    ASSERT_TRUE(bob->listener.journal.waitFor("incoming:" + third->getCallId()));
    ASSERT_TRUE(alice->calls->waitForPostedEvents(5000));
    EXPECT_EQ(alice->listener.journal.countPrefix("ended:" + first->getCallId()), 1u);
    EXPECT_EQ(alice->listener.journal.countPrefix("ended:" + second->getCallId()), 1u);
    EXPECT_EQ(alice->listener.journal.countPrefix("ended:"), 2u);
}

TEST_F(TwoParties, TicketsForCreatorAndMember) {
    std::string id;
    std::string password = "secret";
    QVError error(-1);
    const std::string ticket = alice->calls->confCreatorGetTicketFromServer(id, password, error);
    EXPECT_EQ(error.mErrorCode, 0);
    EXPECT_FALSE(ticket.empty());
    EXPECT_EQ(id.rfind("confr-", 0), 0u) << id;
    EXPECT_EQ(password, "secret");
    const std::string memberTicket = bob->calls->confMemberGetTicketFromServer(id, "secret", error);
    EXPECT_EQ(error.mErrorCode, 0);
    EXPECT_FALSE(memberTicket.empty());
    EXPECT_NE(memberTicket, ticket);
    // Two at the same time get their own answers.
    auto a = std::async(std::launch::async, [&] {
        QVError e;
        return std::make_pair(bob->calls->confMemberGetTicketFromServer(id, "secret", e), e.mErrorCode);
    });
    auto b = std::async(std::launch::async, [&] {
        QVError e;
        return std::make_pair(bob->calls->confMemberGetTicketFromServer(id, "secret", e), e.mErrorCode);
    });
    auto ra = a.get();
    auto rb = b.get();
    EXPECT_EQ(ra.second, 0);
    EXPECT_EQ(rb.second, 0);
    EXPECT_NE(ra.first, rb.first);
    // A member without a conference id: 800, nothing sent.
    const size_t sent = capture->items().size();
    EXPECT_TRUE(bob->calls->confMemberGetTicketFromServer("", "secret", error).empty());
    EXPECT_EQ(error.mErrorCode, 800);
    EXPECT_EQ(capture->items().size(), sent);
}

TEST_F(TwoParties, RefusedTicketWakesItsRequestAtOnceAndLeavesTheCurrentCall) {
    auto session = answeredCall();
    ASSERT_TRUE(session);
    std::string id;
    std::string password = "right";
    QVError error(-1);
    alice->calls->confCreatorGetTicketFromServer(id, password, error);
    ASSERT_EQ(error.mErrorCode, 0);
    const int64_t start = platform::Clock::nowMs();
    EXPECT_TRUE(alice->calls->confMemberGetTicketFromServer(id, "wrong", error).empty());
    EXPECT_EQ(error.mErrorCode, 803);
    EXPECT_LT(platform::Clock::nowMs() - start, 30000);
    ASSERT_TRUE(alice->calls->waitForPostedEvents(5000));
    EXPECT_EQ(alice->listener.journal.countPrefix("ended:"), 0u);
    EXPECT_FALSE(session->sessionPrivate()->isEnded());
}

TEST_F(TwoParties, TicketTimesOutAndALogoutCancelsTheWait) {
    capture->dropServiceRequests = true;
    {
        ScaledTime fast(0.01);
        std::string id;
        std::string password;
        QVError error(-1);
        const int64_t start = platform::Clock::nowMs();
        EXPECT_TRUE(alice->calls->confCreatorGetTicketFromServer(id, password, error).empty());
        EXPECT_EQ(error.mErrorCode, 803);
        EXPECT_GE(platform::Clock::nowMs() - start, 60000);
    }
    auto waiting = std::async(std::launch::async, [&] {
        QVError e;
        bob->calls->confMemberGetTicketFromServer("confr-x", "pw", e);
        return e.mErrorCode;
    });
    ASSERT_TRUE(capture->journal.waitFor("bob>service:3:"));
    bob->client->logout();
    ASSERT_TRUE(server->waitForDevices(kApp, "bob", 0, 20000));
    EXPECT_EQ(waiting.get(), 805);
}

TEST_F(TwoParties, OfflineCalleeWithoutPushEndsAsOffline) {
    bob->client->logout();
    ASSERT_TRUE(server->waitForDevices(kApp, "bob", 0, 20000));
    QVError error(-1);
    auto session = alice->calls->asyncMakeCall("bob", qvcall::VOICE, "", error);
    ASSERT_TRUE(session);
    ASSERT_TRUE(alice->listener.journal.waitFor("ended:" + session->getCallId() + ":6"));
    EXPECT_EQ(alice->proxy.journal.countPrefix("push:"), 0u);
    auto request = capture->matching("alice", "", 0).at(0);
    EXPECT_NE(request.body.content().find(R"("push":0)"), std::string::npos);
}

TEST_F(TwoParties, OfflineCalleeIsPushedAndProbedEveryFiveSecondsUntilItAnswers) {
    ScaledTime faster(0.1);
    bob->client->logout();
    ASSERT_TRUE(server->waitForDevices(kApp, "bob", 0, 20000));
    auto configs = std::make_shared<QVCallConfigs>();
    configs->sendPushIfOffline = true;
    alice->calls->setCallConfigs(configs);
    QVError error(-1);
    auto session = alice->calls->asyncMakeCall("bob", qvcall::VIDEO, "", error);
    ASSERT_TRUE(session);
    const std::string id = session->getCallId();
    ASSERT_TRUE(alice->proxy.journal.waitFor("push:alice:bob:1"));
    ASSERT_TRUE(capture->journal.waitFor("alice>bob:100:" + id, 2));
    auto probes = capture->matching("alice", "bob", 100);
    EXPECT_GE(probes[1].atMs - probes[0].atMs, 4500);
    EXPECT_EQ(probes[0].body.peer_name(), "alice");
    EXPECT_EQ(probes[0].body.type(), 1);
    EXPECT_EQ(alice->proxy.journal.countPrefix("createRtc:"), 0u);
    // Bob comes online (his login runs in real time), reads the probes and answers them: the
    // call goes on.
    platform::Clock::setTimeScale(1.0);
    ASSERT_TRUE(bob->login());
    ASSERT_TRUE(capture->journal.waitFor("bob>alice:101:" + id));
    ASSERT_TRUE(bob->listener.journal.waitFor("incoming:" + id));
    EXPECT_EQ(alice->proxy.journal.count("createRtc:" + id + ":bob:caller"), 1u);
}

TEST_F(TwoParties, InvitationsNameTheirSender) {
    RecordingConferenceListener conferences;
    bob->calls->setCallConferenceListener(&conferences);
    QVError error(-1);
    alice->calls->inviteUserToJoinConference("confr-7", "bob", "pw7", "come", error);
    EXPECT_EQ(error.mErrorCode, 0);
    ASSERT_TRUE(conferences.journal.waitFor("confr-7|pw7|come|alice"));
    alice->calls->inviteUserToJoinConference("", "bob", "", "", error);
    EXPECT_EQ(error.mErrorCode, 800);
    alice->calls->inviteUserToJoinConference("confr-7", "", "", "", error);
    EXPECT_EQ(error.mErrorCode, 101);
    bob->calls->removeCallConferenceListener();
}

TEST_F(TwoParties, NothingIsSentWhileDisconnected) {
    bob->client->logout();
    ASSERT_TRUE(server->waitForDevices(kApp, "bob", 0, 20000));
    auto record = [] {
        auto r = std::make_shared<QVCallIntermediate>(qvcall::OP_TERMINATE);
        r->callId = "c";
        r->remoteName = "alice";
        return r;
    };
    EXPECT_FALSE(bob->calls->sendTerminate(record()));
    EXPECT_FALSE(bob->calls->sendCallInfoMeta(record()));
    EXPECT_EQ(bob->calls->sendUpdateControlTypeMeta(record(), qvcall::PAUSE_VOICE), 300);
    EXPECT_EQ(bob->calls->sendProbePing(record()), 300);
    EXPECT_EQ(bob->calls->sendProbePong(record()), 300);
    QVError error(-1);
    bob->calls->inviteUserToJoinConference("confr-1", "alice", "", "", error);
    EXPECT_EQ(error.mErrorCode, 300);
    std::string id;
    std::string password;
    bob->calls->confCreatorGetTicketFromServer(id, password, error);
    EXPECT_EQ(error.mErrorCode, 300);
    // Rejected records: no call id.
    auto empty = std::make_shared<QVCallIntermediate>(qvcall::OP_TERMINATE);
    EXPECT_FALSE(alice->calls->sendTerminate(empty));
    EXPECT_EQ(alice->calls->sendUpdateControlTypeMeta(empty, qvcall::PAUSE_VOICE), 800);
    EXPECT_EQ(alice->calls->sendProbePing(empty), 803);
    for (const auto& c : capture->items()) EXPECT_NE(c.from, "bob");
}

TEST_F(TwoParties, CapturedItemsDecodeAsConferenceBodiesWithJsonContent) {
    alice->proxy.localCandidates = {"c1", "c2"};
    auto session = answeredCall();
    ASSERT_TRUE(session);
    const std::string id = session->getCallId();
    QVError error(-1);
    alice->calls->updateCall(id, qvcall::PAUSE_VOICE, error);
    alice->calls->inviteUserToJoinConference("confr-1", "bob", "pw", "x", error);
    std::string confr;
    std::string password;
    alice->calls->confCreatorGetTicketFromServer(confr, password, error);
    alice->calls->asyncEndCall(id, qvcall::HANGUP);
    ASSERT_TRUE(capture->journal.waitFor("bob>alice:107:" + id));
    std::set<int> ops;
    std::string lines;  // every content, one per line
    for (const auto& c : capture->items()) {
        if (!ops.insert(c.op).second) continue;  // one item of each op
        EXPECT_EQ(c.body.content().find('\n'), std::string::npos);
        lines += c.body.content() + "\n";
        // protoc is slow to start: three kinds of item are decoded by it.
        if (c.op == -1 || c.op == 0 || c.op == 102) {
            const std::string decoded = test::protocDecode("quorvel.pb.ConferenceBody", c.payload);
            EXPECT_EQ(decoded.rfind("<error>", 0), std::string::npos) << decoded;
            EXPECT_NE(decoded.find("operation: "), std::string::npos) << decoded;
            EXPECT_NE(decoded.find("content: "), std::string::npos) << decoded;
        }
    }
    test::TempDir dir;
    const std::string file = dir.file("contents.jsonl");
    ASSERT_TRUE(test::writeFile(file, lines));
    std::string pretty;
    EXPECT_EQ(test::runCommand("python3 -m json.tool --json-lines " + file + " 2>&1", &pretty), 0) << pretty;
    EXPECT_NE(pretty.find("\"callVersion\": \"2.0.0\""), std::string::npos) << pretty;
    for (int op : {-1, 0, 3, 102, 104, 105, 106, 107, 202, 400}) EXPECT_TRUE(ops.count(op)) << op;
}

// Every log line of the process while it is registered.
class LogLines : public QVLogCallbackInterface {
public:
    void onLogLine(const std::string& line) override { journal.add(line); }
    calltest::Journal journal;
};

TEST_F(TwoParties, TicketsPasswordsAndTokensReachNoLogLine) {
    LogLines lines;
    QVLog::getInstance()->addLogCallback(&lines);
    std::string id;
    std::string password = "pw-secret-4711";
    QVError error(-1);
    const std::string ticket = alice->calls->confCreatorGetTicketFromServer(id, password, error);
    ASSERT_EQ(error.mErrorCode, 0);
    bob->calls->confMemberGetTicketFromServer(id, password, error);
    alice->calls->inviteUserToJoinConference(id, "bob", password, "", error);
    std::string token;
    ASSERT_EQ(alice->client->getUserToken(token, false)->mErrorCode, 0);
    alice->calls->requestMediaFromServer(MEDIA_REST_TICKET, R"({"uid":")" + std::string(kApp) + R"(_alice","token":")" + token + R"("})", error);
    // A marker line after everything above, through the same log queue.
    QVLog::getInstance()->getLogStream() << "marker-line-end";
    const bool marked = lines.journal.waitForContaining("marker-line-end");
    QVLog::getInstance()->removeLogCallback(&lines);
    ASSERT_TRUE(marked);
    for (const auto& l : lines.journal.all()) {
        EXPECT_EQ(l.find(password), std::string::npos) << l;
        EXPECT_EQ(l.find(ticket), std::string::npos) << l;
        EXPECT_EQ(l.find(token), std::string::npos) << l;
    }
}

TEST_F(TwoParties, MediaRestCodesAgainstTheServer) {
    std::string token;
    ASSERT_EQ(alice->client->getUserToken(token, false)->mErrorCode, 0);
    ASSERT_FALSE(token.empty());
    QVError error(-1);
    const std::string answer =
        alice->calls->requestMediaFromServer(MEDIA_REST_TICKET, R"({"uid":")" + std::string(kApp) + R"(_alice","token":")" + token + R"("})", error);
    EXPECT_EQ(error.mErrorCode, 0);
    EXPECT_NE(answer.find(R"("ticket")"), std::string::npos) << answer;
    struct Case {
        QVMediaRestOp op;
        std::string body;
        int code;
    };
    const Case cases[] = {
        // An integer "error" of the answer is the code, as it stands.
        {MEDIA_REST_SELECT_CONFERENCE, R"({"confrId":"nope"})", 809},
        {MEDIA_REST_KICK_MEMBER, R"({"roleToken":"forged","uids":[]})", 210},
        // HTTP 401 (no valid user token) and any other status (400 for a body that is not JSON).
        {MEDIA_REST_TICKET, R"({"token":"forged"})", 202},
        {MEDIA_REST_DISBAND_CONFERENCE, "not json", 1},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(alice->calls->requestMediaFromServer(c.op, c.body, error).empty()) << c.body;
        EXPECT_EQ(error.mErrorCode, c.code) << c.body;
    }
}

}  // namespace
}  // namespace quorvel

namespace quorvel {
namespace {

// Where a blocked callback and the test meet; owned by the test, so it outlives the listener.
struct CallbackGate {
    void enter() {
        std::unique_lock<std::mutex> lock(mutex);
        entered = true;
        changed.notify_all();
        changed.wait(lock, [&] { return open; });
    }
    void waitEntered() {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return entered; });
    }
    void release() {
        std::lock_guard<std::mutex> g(mutex);
        open = true;
        changed.notify_all();
    }
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool open = false;
    std::atomic<bool> removeReturned{false};
    std::atomic<bool> returnedWhileRunning{false};
};

// A listener whose incoming event blocks at the gate, then touches itself.
class BlockingListener : public QVCallManagerListener {
public:
    explicit BlockingListener(CallbackGate& gate) : mGate(gate) {}
    void onRecvCallIncoming(std::shared_ptr<QVCallSession>) override {
        mGate.enter();
        // Still inside the callback: a removal on another thread must not have returned.
        mGate.returnedWhileRunning = mGate.removeReturned.load();
        calls.push_back("incoming");
    }
    std::vector<std::string> calls;

private:
    CallbackGate& mGate;
};

TEST_F(TwoParties, RemovingAListenerWaitsForItsCallbackRunningOnTheCallbackThread) {
    CallbackGate gate;
    auto* blocking = new BlockingListener(gate);
    bob->calls->addListener(blocking);
    QVError error(-1);
    auto session = alice->calls->asyncMakeCall("bob", qvcall::VOICE, "", error);
    ASSERT_TRUE(session);
    gate.waitEntered();
    std::atomic<bool> deleted{false};
    std::thread remover([&] {
        bob->calls->removeListener(blocking);
        gate.removeReturned = true;
        // What an application does once the listener is removed. With a removal that does not
        // wait, the running callback then works on freed memory.
        delete blocking;
        deleted = true;
    });
    // A removal that does not wait has deleted the listener within moments; one that waits
    // cannot, whatever the time allowed.
    for (int i = 0; i < 300 && !deleted.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    gate.release();
    remover.join();
    EXPECT_FALSE(gate.returnedWhileRunning.load());
    EXPECT_TRUE(gate.removeReturned.load());
    ASSERT_TRUE(bob->listener.journal.waitFor("incoming:" + session->getCallId()));
    alice->calls->asyncEndCall(session->getCallId(), qvcall::HANGUP);
    ASSERT_TRUE(bob->listener.journal.waitFor("ended:" + session->getCallId() + ":0"));
}

TEST_F(TwoParties, LogoutDuringACallTellsThePeer) {
    for (bool callerLeaves : {true, false}) {
        SCOPED_TRACE(callerLeaves ? "caller logs out" : "callee logs out");
        auto session = answeredCall();
        ASSERT_TRUE(session);
        const std::string id = session->getCallId();
        CallDevice& leaving = callerLeaves ? *alice : *bob;
        CallDevice& staying = callerLeaves ? *bob : *alice;
        leaving.client->logout();
        ASSERT_TRUE(staying.listener.journal.waitFor("ended:" + id + ":0"));
        ASSERT_TRUE(leaving.listener.journal.waitFor("ended:" + id + ":0"));
        EXPECT_EQ(staying.calls->getCurrent1v1Call("", false), nullptr);
        ASSERT_TRUE(leaving.login());
    }
}

// The server ends alice's login during an answered call: bob hears the end as a hang-up (reason
// 0), and alice's call right after her next login rings at bob instead of finding him busy with
// the dead call. The server ends the calls of the session it ends, so bob hears it before alice
// logs in again; behind a server that does not, alice's next login sends the terminate that her
// closed link could not take.
TEST_F(TwoParties, TheServersEndOfALoginEndsItsCallAtThePeerAndTheNextCallRings) {
    std::string password = "pw";
    int passwords = 0;
    struct Way {
        const char* name;
        std::function<void()> endLogin;
    };
    const Way ways[] = {
        {"kicked through the REST",
         [&] {
             QVError error(-1);
             bob->client->kickAllDevices("alice", password, error);
             EXPECT_EQ(error.mErrorCode, 0);
         }},
        {"logged in elsewhere",
         [&] {
             EXPECT_EQ(server->endSessions(kApp, "alice", "", pb::StatisticsBody::USER_LOGIN_ANOTHER_DEVICE), 1);
         }},
        {"account removed",
         [&] {
             ASSERT_TRUE(server->removeUser(kApp, "alice"));
             ASSERT_TRUE(server->createAccount(kApp, "alice", password));
         }},
        {"password changed",
         [&] {
             password = "pw-" + std::to_string(++passwords);
             ASSERT_TRUE(server->changePassword(kApp, "alice", password));
         }},
    };
    for (bool serverEndsCalls : {true, false}) {
        capture->relayPastCallService = !serverEndsCalls;
        for (const Way& way : ways) {
            SCOPED_TRACE(std::string(way.name) + (serverEndsCalls ? "" : ", the server does not end calls"));
            auto session = answeredCall();
            ASSERT_TRUE(session);
            const std::string id = session->getCallId();
            way.endLogin();
            // Alice's logout ends her side.
            ASSERT_TRUE(alice->listener.journal.waitFor("ended:" + id + ":0"));
            if (serverEndsCalls) {
                ASSERT_TRUE(bob->listener.journal.waitFor("ended:" + id + ":0"));
            }
            ASSERT_TRUE(alice->login(password));
            ASSERT_TRUE(bob->listener.journal.waitFor("ended:" + id + ":0"));
            EXPECT_EQ(bob->calls->getCurrent1v1Call("", false), nullptr);

            auto next = ring();
            ASSERT_TRUE(next);
            const std::string nextId = next->getCallId();
            ASSERT_TRUE(alice->calls->waitForPostedEvents(5000));
            EXPECT_EQ(alice->listener.journal.countPrefix("ended:" + nextId), 0u);
            alice->calls->asyncEndCall(nextId, qvcall::HANGUP);
            ASSERT_TRUE(bob->listener.journal.waitFor("ended:" + nextId + ":0"));
            // One end for the cut call at bob, whichever side told him.
            ASSERT_TRUE(bob->calls->waitForPostedEvents(5000));
            EXPECT_EQ(bob->listener.journal.countPrefix("ended:" + id), 1u);
        }
    }
}

// The end of a call that a server's end of the login cut off, kept for the next login, belongs to
// its user: another user's login on the same device sends nothing of it.
TEST_F(TwoParties, TheKeptEndOfACutCallGoesOnlyWithTheNextLoginOfItsUser) {
    capture->relayPastCallService = true;  // a server that does not end the calls itself
    auto session = answeredCall();
    ASSERT_TRUE(session);
    const std::string id = session->getCallId();
    ASSERT_EQ(server->endSessions(kApp, "alice", "", pb::StatisticsBody::USER_KICKED_BY_OTHER_DEVICE), 1);
    ASSERT_TRUE(alice->listener.journal.waitFor("ended:" + id + ":0"));
    ASSERT_EQ(alice->client->login("carol", "pw")->mErrorCode, 0);
    // A record of carol's login comes to bob behind anything that login sent at its start.
    auto probe = std::make_shared<QVCallIntermediate>(qvcall::OP_PING);
    probe->callId = "marker";
    probe->remoteName = "bob";
    ASSERT_EQ(alice->calls->sendProbePing(probe), 0);
    ASSERT_TRUE(capture->journal.waitFor("bob>carol:101:marker"));
    ASSERT_TRUE(bob->calls->waitForPostedEvents(5000));
    EXPECT_EQ(capture->matching("carol", "bob", 107).size(), 0u);
    EXPECT_EQ(bob->listener.journal.countPrefix("ended:" + id), 0u);
    bob->calls->asyncEndCall(id, qvcall::HANGUP);
    ASSERT_TRUE(bob->listener.journal.waitFor("ended:" + id + ":0"));
    // Alice's next login comes after another user's: nothing of the cut call is left for it.
    alice->client->logout();
    ASSERT_TRUE(alice->login());
    ASSERT_EQ(alice->calls->sendProbePing(probe), 0);
    ASSERT_TRUE(capture->journal.waitFor("bob>alice:101:marker"));
    EXPECT_EQ(capture->matching("alice", "bob", 107).size(), 0u);
}

// The server ends the callee's login after it found him on line for the call request and before
// the caller's offer reaches it: the caller hears the callee's end (a hang-up) at once instead of
// ringing until the ring time-out.
TEST_F(TwoParties, AnOfferThatComesAfterTheCalleesLoginEndedEndsTheCallAtOnce) {
    alice->proxy.emitSdp = false;  // the offer goes out when the test gives the local SDP
    QVError error(-1);
    auto session = alice->calls->asyncMakeCall("bob", qvcall::VIDEO, "", error);
    ASSERT_TRUE(session);
    const std::string id = session->getCallId();
    // The media connection is made once the service answered that bob is on line.
    ASSERT_TRUE(alice->proxy.journal.waitFor("createRtc:" + id + ":bob:caller"));
    ASSERT_EQ(server->endSessions(kApp, "bob", "", pb::StatisticsBody::USER_KICKED_BY_OTHER_DEVICE), 1);
    alice->proxy.emit(id, [](QVCallRtcListener& l) {
        l.onReceiveLocalSdp("v=0 sdp-alice");
        l.onReceiveLocalCandidate("cand-alice");
    });
    ASSERT_TRUE(capture->journal.waitFor("alice>bob:102:" + id));
    EXPECT_TRUE(alice->listener.journal.waitFor("ended:" + id + ":0"));
    EXPECT_EQ(alice->listener.journal.countPrefix("ended:" + id), 1u);
}

TEST_F(TwoParties, EndingACallBeforeTheServerAnsweredSendsNothingMore) {
    // Bob offline and pushed when offline: an answer that comes after the end must not push.
    auto configs = std::make_shared<QVCallConfigs>();
    configs->sendPushIfOffline = true;
    alice->calls->setCallConfigs(configs);
    for (bool calleeOnline : {true, false}) {
        SCOPED_TRACE(calleeOnline ? "callee online" : "callee offline");
        if (!calleeOnline) {
            bob->client->logout();
            ASSERT_TRUE(server->waitForDevices(kApp, "bob", 0, 20000));
        }
        capture->holdServiceRequests = true;
        QVError error(-1);
        auto session = alice->calls->asyncMakeCall("bob", qvcall::VIDEO, "", error);
        ASSERT_TRUE(session);
        const std::string id = session->getCallId();
        ASSERT_TRUE(capture->journal.waitFor("alice>service:0:" + id));
        alice->calls->asyncEndCall(id, qvcall::HANGUP);
        ASSERT_TRUE(alice->listener.journal.waitFor("ended:" + id + ":0"));
        capture->releaseHeld();
        // A ticket request after the call's answer: its answer comes behind the call's.
        std::string confr;
        std::string password;
        alice->calls->confCreatorGetTicketFromServer(confr, password, error);
        ASSERT_EQ(error.mErrorCode, 0);
        ASSERT_TRUE(alice->calls->waitForPostedEvents(5000));
        for (const auto& c : capture->items()) {
            if (c.from == "alice" && c.to == "bob") ADD_FAILURE() << "sent to the callee: op " << c.op;
        }
        EXPECT_EQ(alice->proxy.journal.countPrefix("push:"), 0u);
        EXPECT_EQ(alice->proxy.journal.countPrefix("createRtc:" + id), 0u);
        EXPECT_EQ(alice->listener.journal.countPrefix("ended:" + id), 1u);
    }
}

TEST_F(TwoParties, SessionsOutliveTheManagerAndItsProxy) {
    auto session = answeredCall();
    ASSERT_TRUE(session);
    const std::string id = session->getCallId();
    // A cleared proxy is not reached through the session any more.
    alice->calls->setRtcProxy(nullptr);
    session->switchCamera();
    EXPECT_EQ(alice->proxy.journal.count("camera:" + id), 0u);
    alice->calls->setRtcProxy(&alice->proxy);
    session->switchCamera();
    EXPECT_EQ(alice->proxy.journal.count("camera:" + id), 1u);

    // An ended call takes no update: 800, and nothing goes to the peer.
    alice->calls->asyncEndCall(id, qvcall::HANGUP);
    ASSERT_TRUE(bob->listener.journal.waitFor("ended:" + id + ":0"));
    const size_t before = capture->items().size();
    QVError error(-1);
    session->update(qvcall::PAUSE_VIDEO, error);
    EXPECT_EQ(error.mErrorCode, 800);
    auto incoming = bob->listener.lastIncoming();
    ASSERT_TRUE(incoming);
    incoming->update(qvcall::PAUSE_VOICE, error);
    EXPECT_EQ(error.mErrorCode, 800);
    // A marker: a probe from Alice that Bob answers after anything sent above has been routed.
    auto probe = std::make_shared<QVCallIntermediate>(qvcall::OP_PING);
    probe->callId = "marker";
    probe->remoteName = "bob";
    ASSERT_EQ(alice->calls->sendProbePing(probe), 0);
    ASSERT_TRUE(capture->journal.waitFor("bob>alice:101:marker"));
    for (const auto& c : capture->items()) {
        if (c.body.has_control_type()) ADD_FAILURE() << "stream control from " << c.from;
    }
    EXPECT_GE(capture->items().size(), before);

    // The manager goes (with its client); late media callbacks and calls on the session find no
    // manager and do nothing.
    alice.reset();
    auto priv = session->sessionPrivate();
    priv->onReceiveNetworkDisconnected();
    priv->onReceiveNetworkConnected();
    priv->onReceiveLocalCandidate("late");
    session->switchCamera();
    session->update(qvcall::RESUME_VIDEO, error);
    EXPECT_EQ(error.mErrorCode, 800);
    priv->endWithReason(qvcall::HANGUP, true);
}

struct CalleeOnTwoDevices : TwoParties {
    void SetUp() override {
        TwoParties::SetUp();
        bob2 = std::make_unique<CallDevice>(*server, "bob", "2");
        ASSERT_TRUE(bob2->login());
        ASSERT_TRUE(server->waitForDevices(kApp, "bob", 2, 20000));
    }
    void TearDown() override {
        bob2.reset();
        TwoParties::TearDown();
    }
    // Of a call ringing on both devices: the one that took it and the one the caller told it was
    // taken elsewhere, once that one ended; nulls when neither was told.
    std::pair<CallDevice*, CallDevice*> takenAndOther(const std::string& id) {
        if (!capture->journal.waitFor("alice>bob:107:" + id)) return {nullptr, nullptr};
        const std::string told = capture->matching("alice", "bob", 107).back().item.to().client_resource();
        CallDevice* other = told == resourceOf(*bob) ? bob.get() : told == resourceOf(*bob2) ? bob2.get() : nullptr;
        if (!other || !other->listener.journal.waitFor("ended:" + id + ":0")) return {nullptr, nullptr};
        return {other == bob.get() ? bob2.get() : bob.get(), other};
    }
    // The server's name of a device of bob.
    std::string resourceOf(const CallDevice& device) {
        const std::string uuid = device.client->getChatConfigs()->deviceUUID.get();
        for (const auto& d : server->devices(kApp, "bob")) {
            if (d.deviceUuid == uuid) return d.resource;
        }
        return std::string();
    }
    std::unique_ptr<CallDevice> bob2;
};

TEST_F(CalleeOnTwoDevices, TheCallBelongsToTheFirstDeviceAndTheOtherIsToldItWasTakenElsewhere) {
    QVError error(-1);
    auto session = alice->calls->asyncMakeCall("bob", qvcall::VIDEO, "", error);
    ASSERT_TRUE(session);
    const std::string id = session->getCallId();
    ASSERT_TRUE(bob->listener.journal.waitFor("incoming:" + id));
    ASSERT_TRUE(bob2->listener.journal.waitFor("incoming:" + id));
    ASSERT_TRUE(alice->listener.journal.waitFor("connected:" + id));
    // One device took the call; the other one ends.
    auto [taken, other] = takenAndOther(id);
    ASSERT_NE(taken, nullptr) << "neither device of the callee was told the call was taken elsewhere";
    // The caller applied the media of one device only.
    EXPECT_EQ(alice->proxy.journal.countPrefix("remote:" + id + ":v=0 sdp-bob"), 1u);
    // The device that took it answers: one accepted event on the caller's side.
    ASSERT_TRUE(taken->listener.journal.waitFor("connected:" + id));
    taken->calls->asyncAnswerCall(id, error);
    EXPECT_EQ(error.mErrorCode, 0);
    ASSERT_TRUE(alice->listener.journal.waitFor("accepted:" + id));
    // The other device's own terminate in reply does not end the call, nor does an error record
    // ("result" not 0) in that device's name.
    ASSERT_TRUE(capture->journal.waitFor("bob>alice:107:" + id));
    const auto fromOther = capture->matching("bob", "alice", 107).back();
    pb::ConferenceBody errorBody = fromOther.body;
    errorBody.set_content(R"({"op":105,"result":1})");
    pb::Meta errorItem = fromOther.item;
    errorItem.set_payload(errorBody.SerializeAsString());
    ASSERT_EQ(server->call().route(fromOther.sender, errorItem, server->chat().nextServerId()), 0);
    auto probe = std::make_shared<QVCallIntermediate>(qvcall::OP_PING);
    probe->callId = "marker";
    probe->remoteName = "alice";
    ASSERT_EQ(other->calls->sendProbePing(probe), 0);
    ASSERT_TRUE(capture->journal.waitFor("alice>bob:101:marker"));
    ASSERT_TRUE(alice->calls->waitForPostedEvents(5000));
    EXPECT_EQ(alice->listener.journal.countPrefix("accepted:" + id), 1u);
    EXPECT_EQ(alice->listener.journal.countPrefix("ended:"), 0u);
    EXPECT_FALSE(session->sessionPrivate()->isEnded());
    EXPECT_EQ(taken->listener.journal.countPrefix("ended:"), 0u);
    // The call goes on with the device that took it: a hang-up there ends it.
    taken->calls->asyncEndCall(id, qvcall::HANGUP);
    ASSERT_TRUE(alice->listener.journal.waitFor("ended:" + id + ":0"));
}

// The server ends the session of the callee's device that lost the ring to the other one: the
// call goes on. It ends at the caller, as a hang-up, with the session of the device that has it.
TEST_F(CalleeOnTwoDevices, TheServerEndsACallWithTheSessionOfTheDeviceInIt) {
    QVError error(-1);
    auto session = alice->calls->asyncMakeCall("bob", qvcall::VIDEO, "", error);
    ASSERT_TRUE(session);
    const std::string id = session->getCallId();
    ASSERT_TRUE(alice->listener.journal.waitFor("connected:" + id));
    auto [taken, other] = takenAndOther(id);
    ASSERT_NE(taken, nullptr) << "neither device of the callee was told the call was taken elsewhere";
    ASSERT_TRUE(taken->listener.journal.waitFor("connected:" + id));
    taken->calls->asyncAnswerCall(id, error);
    ASSERT_TRUE(alice->listener.journal.waitFor("accepted:" + id));
    const std::string otherResource = resourceOf(*other);
    const std::string takenResource = resourceOf(*taken);
    ASSERT_FALSE(otherResource.empty());
    ASSERT_FALSE(takenResource.empty());

    ASSERT_EQ(server->endSessions(kApp, "bob", otherResource, pb::StatisticsBody::USER_KICKED_BY_OTHER_DEVICE), 1);
    // A record from the device that has the call comes behind anything the server sent alice.
    auto probe = std::make_shared<QVCallIntermediate>(qvcall::OP_PING);
    probe->callId = "marker";
    probe->remoteName = "alice";
    ASSERT_EQ(taken->calls->sendProbePing(probe), 0);
    ASSERT_TRUE(capture->journal.waitFor("alice>bob:101:marker"));
    ASSERT_TRUE(alice->calls->waitForPostedEvents(5000));
    EXPECT_EQ(alice->listener.journal.countPrefix("ended:" + id), 0u);
    EXPECT_FALSE(session->sessionPrivate()->isEnded());

    ASSERT_EQ(server->endSessions(kApp, "bob", takenResource, pb::StatisticsBody::USER_KICKED_BY_OTHER_DEVICE), 1);
    ASSERT_TRUE(alice->listener.journal.waitFor("ended:" + id + ":0"));
    EXPECT_EQ(alice->calls->getCurrent1v1Call("", false), nullptr);
}

// A CONFERENCE item from `from` to bob as the chat link hands it to the call manager: `stampMs`
// is the server's stamp of the item, `readMs` that of the queue read that delivered it.
protocol::Conference itemForBob(const std::string& from, const std::string& callId, const std::string& content,
                                uint64_t stampMs = 0, uint64_t readMs = 0) {
    pb::Meta meta;
    meta.set_id(protocol::Meta::generateId());
    meta.mutable_from()->set_app_key(kApp);
    meta.mutable_from()->set_name(from);
    meta.mutable_to()->set_app_key(kApp);
    meta.mutable_to()->set_name("bob");
    if (stampMs != 0) meta.set_timestamp(stampMs);
    meta.set_ns(pb::Meta::CONFERENCE);
    pb::ConferenceBody body;
    body.set_operation(pb::ConferenceBody::MEDIA_REQUEST);
    body.set_session_id(callId);
    body.set_content(content);
    meta.set_payload(body.SerializeAsString());
    protocol::Conference item(meta);
    item.setQueueReadTime(readMs);
    return item;
}

// The caller sends records of the callee's own role: a callee initiate that says "answered" and
// a callee answer. Neither answers for bob's user (no answer made, nothing applied) nor tells
// his application of an accept; his user's own answer does.
TEST_F(TwoParties, RecordsOfTheCalleesRoleSentByTheCallerAnswerNothing) {
    struct Case {
        const char* name;
        std::string content;
        bool afterConnect;  // the record comes once bob's media connected
    } cases[] = {
        {"callee initiate saying answered", R"({"op":104,"ans":1,"sdp":"v=0 forged"})", false},
        {"callee answer", R"({"op":106,"sdp":"v=0 forged"})", true},
        {"callee answer before the connection", R"({"op":106,"sdp":"v=0 forged"})", false},
    };
    bob->proxy.autoSetup = false;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto session = ring();
        ASSERT_TRUE(session);
        const std::string id = session->getCallId();
        // Bob's provisional answer is out: his call waits for the caller's media.
        ASSERT_TRUE(capture->journal.waitFor("bob>alice:104:" + id));
        ASSERT_TRUE(bob->calls->waitForPostedEvents(5000));
        auto connect = [&] {
            bob->proxy.emit(id, [](QVCallRtcListener& l) { l.onReceiveSetup("connected"); });
            return bob->listener.journal.waitFor("connected:" + id);
        };
        if (c.afterConnect) {
            ASSERT_TRUE(connect());
        }
        bob->calls->handleConference(itemForBob("alice", id, c.content));
        ASSERT_TRUE(bob->calls->waitForPostedEvents(5000));
        if (!c.afterConnect) {
            ASSERT_TRUE(connect());
        }
        ASSERT_TRUE(bob->calls->waitForPostedEvents(5000));
        bob->proxy.drain();
        EXPECT_EQ(bob->proxy.journal.count("answer:" + id), 0u);
        EXPECT_EQ(bob->proxy.journal.count("remote:" + id + ":v=0 forged"), 0u);
        EXPECT_EQ(bob->listener.journal.count("accepted:" + id), 0u);
        EXPECT_EQ(bob->calls->getCurrent1v1Call(id, false)->getStatus(), 3);
        // Bob's user answers: now both sides hear the accept.
        QVError error(-1);
        bob->calls->asyncAnswerCall(id, error);
        ASSERT_EQ(error.mErrorCode, 0);
        EXPECT_TRUE(bob->listener.journal.waitFor("accepted:" + id));
        EXPECT_TRUE(alice->listener.journal.waitFor("accepted:" + id));
        EXPECT_EQ(bob->proxy.journal.count("answer:" + id), 1u);
        alice->calls->asyncEndCall(id, qvcall::HANGUP);
        ASSERT_TRUE(bob->listener.journal.waitFor("ended:" + id + ":0"));
    }
}

// The caller's offer may not choose how bob's media works: of its configuration only the keys
// a peer may set reach bob's connection (no answering at once, no servers, relay, codecs,
// rates or camera).
TEST_F(TwoParties, TheCallersOfferSetsOnlyTheMediaKeysAPeerMay) {
    QVCallIntermediate offer(qvcall::OP_CALLER_INITIATE);
    offer.callId = "alice-offer-1";
    offer.type = qvcall::VIDEO;
    offer.sdp = "v=0 offer";
    offer.rtcCfg = R"({"disablePranswer":true,"iceServers":[{"url":"turn:elsewhere.test:3478","username":"u",)"
                   R"("credential":"c"}],"relayOnly":true,"prefVC":"H264","maxVKbps":90000,"useBackCamera":true,)"
                   R"("enableDTX":true})";
    bob->calls->handleConference(itemForBob("alice", offer.callId, offer.getContent()));
    ASSERT_TRUE(bob->listener.journal.waitFor("incoming:alice-offer-1"));
    EXPECT_EQ(bob->proxy.configOf("alice-offer-1"), R"({"enableDTX":true})");
    bob->calls->asyncEndCall("alice-offer-1", qvcall::REJECT);
    ASSERT_TRUE(bob->listener.journal.waitForPrefix("ended:alice-offer-1:"));
}

// An invite read from the queue long after it was sent (its caller gave up), or one of a call
// that has ended here, does not ring; neither it nor an invite still within the ring time-out
// makes the caller's next call busy: that one rings.
TEST_F(TwoParties, OldInvitesNeitherRingNorMakeTheNextCallBusy) {
    struct Case {
        const char* name;
        int64_t queuedMs;
        bool endedHere;
        bool rings;
    } cases[] = {
        {"queued past the ring time-out", qvcall::kIncomingInviteMaxAgeMs + 60000, false, false},
        {"of a call that ended here", 0, true, false},
        {"queued within the ring time-out", 26000, false, true},
    };
    auto busyReplies = [&] {
        size_t busy = 0;
        for (const auto& item : capture->matching("bob", "alice", 107)) busy += item.body.end_reason() == 3;
        return busy;
    };
    // Server times only: any base will do.
    const uint64_t base = 1700000000000ull;
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string oldId = "alice" + std::to_string(base + ++n);
        size_t rangBefore = 0;
        if (c.endedHere) {
            auto first = ring();
            ASSERT_TRUE(first);
            oldId = first->getCallId();
            alice->calls->asyncEndCall(oldId, qvcall::HANGUP);
            ASSERT_TRUE(bob->listener.journal.waitFor("ended:" + oldId + ":0"));
            rangBefore = 1;
        }
        QVCallIntermediate invite(qvcall::OP_CALLER_INITIATE);
        invite.callId = oldId;
        invite.type = qvcall::VIDEO;
        invite.sdp = "v=0 old";
        bob->calls->handleConference(
            itemForBob("alice", oldId, invite.getContent(), base, base + static_cast<uint64_t>(c.queuedMs)));
        // A call rings once its media took the offer, which comes after the item's own events.
        if (c.rings) {
            EXPECT_TRUE(bob->listener.journal.waitFor("incoming:" + oldId, rangBefore + 1));
        }
        ASSERT_TRUE(bob->calls->waitForPostedEvents(5000));
        EXPECT_EQ(bob->listener.journal.count("incoming:" + oldId), rangBefore + (c.rings ? 1 : 0));
        EXPECT_EQ(busyReplies(), 0u);

        auto session = ring();
        ASSERT_TRUE(session);
        const std::string id = session->getCallId();
        // The old call still ringing was given up by its caller: it ends, the new one rings.
        if (c.rings) {
            EXPECT_TRUE(bob->listener.journal.waitFor("ended:" + oldId + ":0"));
        }
        ASSERT_TRUE(bob->calls->waitForPostedEvents(5000));
        EXPECT_EQ(alice->listener.journal.countPrefix("ended:" + id), 0u);
        EXPECT_EQ(busyReplies(), 0u);
        EXPECT_TRUE(bob->calls->getCurrent1v1Call(id, false));
        alice->calls->asyncEndCall(id, qvcall::HANGUP);
        ASSERT_TRUE(bob->listener.journal.waitFor("ended:" + id + ":0"));
    }
}

// Invites read from the offline queue. One that waited longer than the ring time-out does not ring
// and is answered with a terminate of reason 1 (no response, not busy): its caller, still waiting,
// ends its call. A younger one whose caller is gone (its media link never comes up) does not ring
// and gives way to a genuine call arriving meanwhile, which rings instead of being answered busy.
// One whose caller is there rings once its media link is up, connected after incoming.
TEST_F(TwoParties, QueuedInvitesRingOnlyForACallerWhoIsThere) {
    const uint64_t base = 1700000000000ull;  // server times only: any base will do
    auto repliesFromBob = [&](const std::string& to, const std::string& id, int reason) {
        size_t n = 0;
        for (const auto& item : capture->matching("bob", to, 107)) {
            n += item.body.session_id() == id && static_cast<int>(item.body.end_reason()) == reason;
        }
        return n;
    };
    QVError error(-1);

    // Older than the ring time-out, its caller still waiting (her invite reaches bob only late).
    capture->dropPeerOp = qvcall::OP_CALLER_INITIATE;
    auto waiting = alice->calls->asyncMakeCall("bob", qvcall::VIDEO, "", error);
    ASSERT_TRUE(waiting);
    const std::string waitingId = waiting->getCallId();
    ASSERT_TRUE(capture->journal.waitFor("alice>bob:102:" + waitingId));
    capture->dropPeerOp = -1;
    const std::string offer = capture->matching("alice", "bob", 102).back().body.content();
    bob->calls->handleConference(
        itemForBob("alice", waitingId, offer, base, base + qvcall::kIncomingInviteMaxAgeMs + 5000));
    ASSERT_TRUE(alice->listener.journal.waitFor("ended:" + waitingId + ":1")) << alice->listener.journal.all().size();
    ASSERT_TRUE(bob->calls->waitForPostedEvents(5000));
    EXPECT_EQ(bob->listener.journal.countPrefix("incoming:" + waitingId), 0u);
    EXPECT_EQ(repliesFromBob("alice", waitingId, qvcall::BUSY), 0u);
    EXPECT_GE(repliesFromBob("alice", waitingId, qvcall::NORESPONSE), 1u);

    // 30 s old, its caller gone: its media is set up without ringing and never comes up; carol's
    // call meanwhile rings.
    bob->proxy.autoSetup = false;
    const std::string ghostId = "alice" + std::to_string(base + 1);
    QVCallIntermediate invite(qvcall::OP_CALLER_INITIATE);
    invite.callId = ghostId;
    invite.type = qvcall::VIDEO;
    invite.sdp = "v=0 ghost";
    bob->calls->handleConference(itemForBob("alice", ghostId, invite.getContent(), base, base + 30000));
    ASSERT_TRUE(capture->journal.waitFor("bob>alice:104:" + ghostId));
    carol = std::make_unique<CallDevice>(*server, "carol");
    ASSERT_TRUE(carol->login());
    auto genuine = carol->calls->asyncMakeCall("bob", qvcall::VOICE, "", error);
    ASSERT_TRUE(genuine);
    const std::string genuineId = genuine->getCallId();
    ASSERT_TRUE(bob->listener.journal.waitFor("incoming:" + genuineId));
    ASSERT_TRUE(bob->calls->waitForPostedEvents(5000));
    ASSERT_TRUE(carol->calls->waitForPostedEvents(5000));
    EXPECT_EQ(bob->listener.journal.countPrefix("incoming:" + ghostId), 0u);
    EXPECT_EQ(bob->listener.journal.countPrefix("connected:" + ghostId), 0u);
    EXPECT_EQ(bob->listener.journal.countPrefix("ended:" + ghostId), 0u);
    EXPECT_EQ(repliesFromBob("carol", genuineId, qvcall::BUSY), 0u);
    EXPECT_EQ(carol->listener.journal.countPrefix("ended:" + genuineId), 0u);
    EXPECT_TRUE(bob->calls->isCurrentCall(genuineId));
    carol->calls->asyncEndCall(genuineId, qvcall::HANGUP);
    ASSERT_TRUE(bob->listener.journal.waitFor("ended:" + genuineId + ":0"));

    // 30 s old, its caller there: it rings once its media link is up.
    bob->proxy.autoSetup = true;
    const std::string provedId = "alice" + std::to_string(base + 2);
    invite.callId = provedId;
    bob->calls->handleConference(itemForBob("alice", provedId, invite.getContent(), base, base + 30000));
    ASSERT_TRUE(bob->listener.journal.waitFor("connected:" + provedId));
    const auto heard = bob->listener.journal.all();
    const auto incoming = std::find(heard.begin(), heard.end(), "incoming:" + provedId);
    const auto connected = std::find(heard.begin(), heard.end(), "connected:" + provedId);
    ASSERT_NE(incoming, heard.end());
    EXPECT_LT(incoming - heard.begin(), connected - heard.begin());
    bob->calls->asyncEndCall(provedId, qvcall::HANGUP);
    ASSERT_TRUE(bob->listener.journal.waitFor("ended:" + provedId + ":0"));
}


// An answer of the call service goes to the device that asked: another device of the user, away
// while the request was answered, and a device that logs in afterwards never get it (neither a
// ticket answer nor a call answer). A ping from bob, which every device of alice answers, stands
// behind the answer in their queues and so marks that they read everything meant for them.
TEST(CallServiceAnswers, GoToTheAskingDeviceOnlyAndAreKeptForNoOther) {
    struct Case {
        const char* name;
        std::function<void(CallDevice& desk)> ask;  // asks and waits until the answer was taken
    } cases[] = {
        {"ticket request",
         [](CallDevice& desk) {
             std::string id;
             std::string password;
             QVError error(-1);
             EXPECT_FALSE(desk.calls->confCreatorGetTicketFromServer(id, password, error).empty());
             EXPECT_EQ(error.mErrorCode, 0);
         }},
        {"call request",
         [](CallDevice& desk) {
             // Carol is offline and no push is asked for: the answer ends the call as offline.
             QVError error(-1);
             auto session = desk.calls->asyncMakeCall("carol", qvcall::VOICE, "", error);
             ASSERT_TRUE(session);
             EXPECT_TRUE(desk.listener.journal.waitFor("ended:" + session->getCallId() + ":6"));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto server = startServer();
        ServerCapture capture(*server);
        CallDevice desk(*server, "alice", "desk");
        CallDevice phone(*server, "alice", "phone");
        CallDevice bob(*server, "bob");
        ASSERT_TRUE(desk.login());
        ASSERT_TRUE(phone.login());
        ASSERT_TRUE(bob.login());
        ASSERT_TRUE(server->waitForDevices(kApp, "alice", 2, 20000));
        // The phone is known to alice's queue, and away while the desk asks.
        phone.client->logout();
        ASSERT_TRUE(server->waitForDevices(kApp, "alice", 1, 20000));
        ASSERT_TRUE(phone.calls->waitForPostedEvents(5000));
        const uint64_t phoneBefore = phone.calls->handledItemCount();

        c.ask(desk);

        CallDevice late(*server, "alice", "late");
        ASSERT_TRUE(late.login());
        ASSERT_TRUE(phone.login());
        ASSERT_TRUE(server->waitForDevices(kApp, "alice", 3, 20000));
        auto ping = std::make_shared<QVCallIntermediate>(qvcall::OP_PING);
        ping->callId = "marker";
        ping->remoteName = "alice";
        ASSERT_EQ(bob.calls->sendProbePing(ping), 0);
        ASSERT_TRUE(capture.journal.waitFor("alice>bob:101:marker", 3)) << "not every device of alice answered";
        ASSERT_TRUE(phone.calls->waitForPostedEvents(5000));
        ASSERT_TRUE(late.calls->waitForPostedEvents(5000));
        EXPECT_EQ(phone.calls->handledItemCount() - phoneBefore, 1u) << "the phone got an answer it did not ask for";
        EXPECT_EQ(late.calls->handledItemCount(), 1u) << "a later device got an answer it did not ask for";
    }
}

}  // namespace
}  // namespace quorvel
