// Call sessions and their state machine, driven through a recording host and a scripted proxy.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "conferencebody.pb.h"
#include "platform/clock.h"
#include "protocol/conferencebody.h"
#include "src/call/qvcallconstants.h"
#include "src/call/qvcallsession.h"
#include "src/call/qvcallsessionprivate.h"
#include "tests/call/call_test_support.h"

namespace quorvel {
namespace {

using calltest::RecordingHost;
using calltest::ScriptedProxy;

// Keeps a value from being optimised away.
void benchmark(int value) {
    static std::atomic<int> sink{0};
    sink.fetch_add(value, std::memory_order_relaxed);
}

std::shared_ptr<QVCallIntermediate> remote(int op, std::function<void(QVCallIntermediate&)> fill = nullptr) {
    auto r = std::make_shared<QVCallIntermediate>(op);
    r->operation = protocol::ConferenceBody::MEDIA_REQUEST;
    r->callId = "call";
    if (fill) fill(*r);
    return r;
}

std::shared_ptr<QVCallIntermediate> serverReply() {
    auto reply = std::make_shared<QVCallIntermediate>(-1);
    reply->sessId = "sess";
    reply->routeKey = "rk";
    reply->routeFlag = 1;
    reply->rtcCfg = "cfg1";
    reply->rtcCfg2 = "cfg2";
    return reply;
}

struct SessionFixture {
    explicit SessionFixture(bool caller)
        : proxy(caller ? "a" : "b"), host(&proxy), link(std::make_shared<QVCallHostLink>(&host)) {
        session = std::make_shared<QVCallSession>("call", caller ? "alice" : "bob", caller ? "bob" : "alice", caller,
                                                  qvcall::VIDEO);
        priv = session->sessionPrivate();
        priv->setManager(nullptr, nullptr, link);
    }
    // The proxy's thread may still be inside an event that calls the host, and a timer's run that
    // began before the end stopped the timers may still be inside a send: both finish before the
    // host goes, as the call manager's detach has them do.
    ~SessionFixture() {
        priv->endWithReason(qvcall::HANGUP, false);
        proxy.drain();
        link->detach();
    }

    ScriptedProxy proxy;
    RecordingHost host;
    std::shared_ptr<QVCallHostLink> link;
    std::shared_ptr<QVCallSession> session;
    std::shared_ptr<QVCallSessionPrivate> priv;
};

TEST(CallSession, CallerSendsTheOfferWithItsFirstCandidateAndHeldCandidatesAfterIt) {
    SessionFixture f(true);
    f.proxy.emitSdp = false;
    EXPECT_EQ(f.session->getStatus(), 2);
    f.priv->setupCallerWithServerConfig(serverReply(), false);
    ASSERT_TRUE(f.proxy.journal.waitFor("createRtc:call:bob:caller"));
    // Candidates before the local SDP: the first opens the offer, the rest are held.
    f.priv->onReceiveLocalCandidate("c1");
    f.priv->onReceiveLocalCandidate("c2");
    f.priv->onReceiveLocalCandidate("c3");
    EXPECT_TRUE(f.host.sent().empty());
    f.priv->onReceiveLocalSdp("v=0 offer");
    auto sent = f.host.sent();
    ASSERT_EQ(f.host.sentOps(), (std::vector<int>{102, 105, 105}));
    EXPECT_EQ(sent[0]->sdp, "v=0 offer");
    EXPECT_EQ(sent[0]->cands, std::vector<std::string>{"c1"});
    EXPECT_EQ(sent[0]->rtcCfg, "cfg2");
    EXPECT_EQ(sent[0]->sessId, "sess");
    EXPECT_EQ(sent[0]->routeKey, "rk");
    EXPECT_EQ(sent[0]->remoteName, "bob");
    EXPECT_EQ(sent[0]->type, 1);
    EXPECT_EQ(sent[0]->rtcId.rfind("RTCID", 0), 0u) << sent[0]->rtcId;
    EXPECT_EQ(sent[1]->cands, std::vector<std::string>{"c2"});
    EXPECT_EQ(sent[2]->cands, std::vector<std::string>{"c3"});
    EXPECT_EQ(f.priv->getStatusDescription(), "QVCallSessionStatusInitiated");
}

TEST(CallSession, LocalSdpWithCandidatesGoesOutAtOnceWithAnEmptyCandidateList) {
    SessionFixture f(true);
    f.proxy.emitSdp = false;
    f.priv->setupCallerWithServerConfig(serverReply(), false);
    f.priv->onReceiveLocalSdp("v=0 a=candidate:1");
    ASSERT_EQ(f.host.sentOps(), std::vector<int>{102});
    EXPECT_EQ(f.host.sent()[0]->getContent().find(R"("cands":[])") != std::string::npos, true);
    // Later candidates are not taken as the first.
    f.priv->onReceiveLocalCandidate("c9");
    ASSERT_EQ(f.host.sentOps(), (std::vector<int>{102, 105}));
}

TEST(CallSession, CallerAnswersOnItsOwnWhenTheCalleeSaidSoAndIgnoresTheLaterAnswer) {
    SessionFixture f(true);
    f.priv->setupCallerWithServerConfig(serverReply(), false);
    ASSERT_TRUE(f.host.sends.waitFor("op:102"));
    // Remote candidates held before are applied after the offer's own.
    f.priv->handleMeta(remote(104, [](QVCallIntermediate& r) {
        r.sdp = "v=0 sdp-b";
        r.cands = {"cb"};
        r.ans = true;
    }));
    ASSERT_TRUE(f.host.events.waitFor("accepted:call"));
    EXPECT_EQ(f.host.events.all(), (std::vector<std::string>{"connected:call", "accepted:call"}));
    EXPECT_EQ(f.session->getStatus(), 4);
    EXPECT_EQ(f.proxy.journal.count("answer:call"), 1u);
    // The callee's answer is not taken in Answered.
    f.priv->handleMeta(remote(106, [](QVCallIntermediate& r) { r.sdp = "v=0 late"; }));
    f.priv->handleMeta(remote(105, [](QVCallIntermediate& r) { r.cands = {"marker"}; }));
    ASSERT_TRUE(f.proxy.journal.waitFor("remote:call:marker"));
    EXPECT_EQ(f.proxy.journal.count("remote:call:v=0 late"), 0u);
    EXPECT_EQ(f.host.events.count("accepted:call"), 1u);
}

TEST(CallSession, CallerKeepsAnAnswerThatOvertookItsConnectionUntilConnected) {
    SessionFixture f(true);
    f.proxy.autoSetup = false;
    f.priv->setupCallerWithServerConfig(serverReply(), false);
    ASSERT_TRUE(f.host.sends.waitFor("op:102"));
    f.priv->handleMeta(remote(104, [](QVCallIntermediate& r) { r.sdp = "v=0 sdp-b"; }));
    f.priv->handleMeta(remote(106, [](QVCallIntermediate& r) { r.sdp = "v=0 answer-b"; }));
    f.priv->handleMeta(remote(105, [](QVCallIntermediate& r) { r.cands = {"marker"}; }));
    ASSERT_TRUE(f.proxy.journal.waitFor("remote:call:marker"));
    EXPECT_EQ(f.host.events.count("accepted:call"), 0u);
    EXPECT_EQ(f.proxy.journal.count("remote:call:v=0 answer-b"), 0u);
    f.proxy.emit("call", [](QVCallRtcListener& l) { l.onReceiveSetup("up"); });
    ASSERT_TRUE(f.host.events.waitFor("accepted:call"));
    EXPECT_EQ(f.host.events.all(), (std::vector<std::string>{"connected:call", "accepted:call"}));
    EXPECT_EQ(f.proxy.journal.count("remote:call:v=0 answer-b"), 1u);
}

TEST(CallSession, CalleeWhoseUserAnsweredEarlyIsAnsweredRightAfterConnected) {
    SessionFixture f(false);
    f.priv->handleMeta(remote(102, [](QVCallIntermediate& r) {
        r.sdp = "v=0 sdp-a";
        r.cands = {"ca"};
        r.sessId = "sess";
        r.ext = "hello";
    }));
    ASSERT_TRUE(f.host.events.waitFor("incoming:call"));
    EXPECT_EQ(f.session->getExt(), "hello");
    f.priv->answer();  // before the connection: only noted
    ASSERT_TRUE(f.host.sends.waitFor("op:106"));
    EXPECT_EQ(f.host.events.all(),
              (std::vector<std::string>{"incoming:call", "connected:call", "accepted:call"}));
    EXPECT_EQ(f.host.sentOps(), (std::vector<int>{104, 106}));
    EXPECT_EQ(f.host.sent()[1]->sdp, "v=0 answer-b");
    EXPECT_EQ(f.session->getStatus(), 4);
    auto applied = f.proxy.journal.all();
    EXPECT_NE(std::find(applied.begin(), applied.end(), "remote:call:ca"), applied.end());
}

TEST(CallSession, CalleeSwitchingStraightToConnectedCarriesOutAnEarlierAnswer) {
    SessionFixture f(false);
    f.proxy.autoSetup = false;
    f.proxy.emitSdp = false;
    f.priv->handleMeta(remote(102, [](QVCallIntermediate& r) {
        r.sdp = "v=0 sdp-a";
        r.expr = false;
    }));
    f.priv->answer();
    f.priv->onReceiveLocalSdp("v=0 a=candidate:2");
    ASSERT_TRUE(f.host.events.waitFor("accepted:call"));
    EXPECT_EQ(f.host.events.all(),
              (std::vector<std::string>{"incoming:call", "connected:call", "accepted:call"}));
    EXPECT_EQ(f.session->getStatus(), 4);
}

TEST(CallSession, FailedMediaCreationEndsOnceAndAnnouncesNothing) {
    SessionFixture f(false);
    f.proxy.failCreate = true;
    f.priv->handleMeta(remote(102, [](QVCallIntermediate& r) {
        r.sdp = "v=0 sdp-a";
        r.cands = {"ca"};
    }));
    ASSERT_TRUE(f.host.events.waitFor("ended:call:4"));
    f.priv->handleMeta(remote(105, [](QVCallIntermediate& r) { r.cands = {"late"}; }));
    f.priv->endWithReason(qvcall::HANGUP, true);
    EXPECT_EQ(f.host.sentOps(), std::vector<int>{107});
    EXPECT_EQ(f.host.events.all(), std::vector<std::string>{"ended:call:4"});
    EXPECT_EQ(f.proxy.journal.countPrefix("remote:"), 0u);
    EXPECT_TRUE(f.priv->isEnded());
}

// Calls whose media cannot work: each ends as failed (reason 4) with a connection error, tells the
// peer through a terminate with that reason, closes its media, and a callee's call whose offer
// the media did not take is never announced.
TEST(CallSession, CallWhoseMediaCannotWorkEndsAsFailedOnBothSides) {
    struct Case {
        const char* name;
        bool caller;
        std::function<void(SessionFixture&)> run;
        bool announced;
    };
    auto callerWithOffer = [](SessionFixture& f) {
        f.priv->setupCallerWithServerConfig(serverReply(), false);
        ASSERT_TRUE(f.host.sends.waitFor("op:102"));
    };
    auto ringingCallee = [](SessionFixture& f) {
        f.priv->handleMeta(remote(102, [](QVCallIntermediate& r) { r.sdp = "v=0 sdp-a"; }));
        ASSERT_TRUE(f.host.sends.waitFor("op:104"));
    };
    const std::vector<Case> cases = {
        {"caller: ICE or DTLS failed", true,
         [&](SessionFixture& f) {
             callerWithOffer(f);
             f.priv->onReceiveError(std::make_shared<QVError>(QVError::CALL_CONNECTION_ERROR, "ice failed"));
         },
         true},
        {"ringing callee: ICE or DTLS failed", false,
         [&](SessionFixture& f) {
             ringingCallee(f);
             f.priv->onReceiveError(nullptr);
         },
         true},
        {"connected caller: the connection closed on its own", true,
         [&](SessionFixture& f) {
             callerWithOffer(f);
             f.priv->handleMeta(remote(104, [](QVCallIntermediate& r) { r.sdp = "v=0 sdp-b"; }));
             ASSERT_TRUE(f.host.events.waitFor("connected:call"));
             f.priv->onReceiveClose("closed");
         },
         true},
        {"callee: the offer refused as unreadable", false,
         [](SessionFixture& f) {
             f.priv->handleMeta(remote(102, [](QVCallIntermediate& r) {
                 r.sdp = std::string(calltest::kRefusedRecord) + std::string(100 * 1024, 'x');
             }));
         },
         false},
        {"callee: the offer refused by the media later", false,
         [](SessionFixture& f) {
             f.proxy.emitSdp = false;
             f.priv->handleMeta(remote(102, [](QVCallIntermediate& r) { r.sdp = "v=0 no media section"; }));
             f.priv->onReceiveError(
                 std::make_shared<QVError>(QVError::CALL_CONNECTION_ERROR, "remote description refused"));
             f.priv->onReceiveLocalSdp("v=0 late");
         },
         false},
        {"caller: the callee's offer refused", true,
         [&](SessionFixture& f) {
             callerWithOffer(f);
             f.priv->handleMeta(remote(104, [](QVCallIntermediate& r) { r.sdp = calltest::kRefusedRecord; }));
         },
         true},
        {"caller: the callee's answer refused", true,
         [&](SessionFixture& f) {
             callerWithOffer(f);
             f.priv->handleMeta(remote(104, [](QVCallIntermediate& r) { r.sdp = "v=0 sdp-b"; }));
             ASSERT_TRUE(f.host.events.waitFor("connected:call"));
             f.priv->handleMeta(remote(106, [](QVCallIntermediate& r) { r.sdp = calltest::kRefusedRecord; }));
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SessionFixture f(c.caller);
        c.run(f);
        if (!f.host.events.waitFor("ended:call:4")) {
            ADD_FAILURE() << "the call did not end as failed";
            continue;
        }
        EXPECT_TRUE(f.priv->isEnded());
        const auto sent = f.host.sent();
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent.back()->op, 107);
        EXPECT_EQ(sent.back()->endReason, 4);
        EXPECT_EQ(f.proxy.journal.count("end:call"), 1u);
        EXPECT_EQ(f.host.events.count("incoming:call"), c.caller ? 0u : (c.announced ? 1u : 0u));
        EXPECT_EQ(f.host.events.count("accepted:call"), 0u);
        // An unannounced call's end is not reported to the application either: the manager
        // finds the report claimed.
        if (!c.caller) {
            EXPECT_EQ(f.priv->claimEndReport(), c.announced);
        }
    }
}

// A signalling record the link refuses (the offer, the callee's provisional answer or answer, a
// candidate) leaves the peer unable to go on: the call ends as failed at once, with a
// connection error, and sends nothing of it after the refusal but its terminate.
TEST(CallSession, CallWhoseSignallingIsRefusedEndsAsFailed) {
    struct Case {
        const char* name;
        bool caller;
        int refused;
        std::function<void(SessionFixture&)> run;
        std::vector<int> sent;  // everything that went out, the refused record not counted
    };
    auto offer = [](SessionFixture& f) { f.priv->setupCallerWithServerConfig(serverReply(), false); };
    auto invite = [](SessionFixture& f) {
        f.priv->handleMeta(remote(102, [](QVCallIntermediate& r) { r.sdp = "v=0 sdp-a"; }));
    };
    const std::vector<Case> cases = {
        {"the caller's offer", true, 102, offer, {107}},
        {"a candidate after the offer", true, 105,
         [&](SessionFixture& f) {
             f.proxy.localCandidates = {"c1", "c2", "c3"};
             offer(f);
         },
         {102, 107}},
        {"the callee's provisional answer", false, 104, invite, {107}},
        {"the callee's answer", false, 106,
         [&](SessionFixture& f) {
             invite(f);
             ASSERT_TRUE(f.host.events.waitFor("connected:call"));
             f.priv->answer();
         },
         {104, 107}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SessionFixture f(c.caller);
        f.host.refusedOps = {c.refused};
        c.run(f);
        if (!f.host.events.waitFor("ended:call:4")) {
            ADD_FAILURE() << "the call did not end as failed";
            continue;
        }
        f.proxy.drain();
        EXPECT_TRUE(f.priv->isEnded());
        EXPECT_EQ(f.host.sends.count("refused:" + std::to_string(c.refused)), 1u);
        EXPECT_EQ(f.host.sentOps(), c.sent);
        const auto sent = f.host.sent();
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent.back()->endReason, 4);
        EXPECT_EQ(f.proxy.journal.count("end:call"), 1u);
    }
}

// A candidate gathered late, once the media link is up, is not needed: its refusal ends nothing.
TEST(CallSession, LateCandidateRefusedOnceTheMediaLinkIsUpLeavesTheCall) {
    SessionFixture f(true);
    f.host.refusedOps = {105};
    f.proxy.localSdp = "v=0 a=candidate:1";
    f.proxy.localCandidates.clear();
    f.priv->setupCallerWithServerConfig(serverReply(), false);
    ASSERT_TRUE(f.host.sends.waitFor("op:102"));
    f.priv->handleMeta(remote(104, [](QVCallIntermediate& r) { r.sdp = "v=0 sdp-b"; }));
    ASSERT_TRUE(f.host.events.waitFor("connected:call"));
    f.proxy.emit("call", [](QVCallRtcListener& l) { l.onReceiveLocalCandidate("late"); });
    f.proxy.drain();
    EXPECT_EQ(f.host.sends.count("refused:105"), 1u);
    EXPECT_FALSE(f.priv->isEnded());
    EXPECT_EQ(f.host.events.countPrefix("ended:"), 0u);
}

TEST(CallSession, EmptyLocalSdpEndsTheCallWithoutAnOffer) {
    SessionFixture f(true);
    f.proxy.emitSdp = false;
    f.priv->setupCallerWithServerConfig(serverReply(), false);
    f.priv->onReceiveLocalCandidate("c1");
    f.priv->onReceiveLocalSdp("");
    f.priv->onReceiveLocalCandidate("c2");
    EXPECT_EQ(f.host.sentOps(), std::vector<int>{107});
    EXPECT_EQ(f.host.events.all(), std::vector<std::string>{"ended:call:4"});
}

TEST(CallSession, ConcurrentEndsSendOneTerminateAndReportOnce) {
    for (int round = 0; round < 20; ++round) {
        SessionFixture f(true);
        f.priv->setupCallerWithServerConfig(serverReply(), true);  // probe timer running
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (int i = 0; i < 4; ++i) {
            threads.emplace_back([&, i] {
                while (!go) std::this_thread::yield();
                if (i == 0) {
                    f.priv->handleMeta(remote(107, [](QVCallIntermediate& r) { r.endReason = 2; }));
                } else {
                    f.priv->endWithReason(qvcall::HANGUP, true);
                }
            });
        }
        go = true;
        for (auto& t : threads) t.join();
        EXPECT_EQ(f.host.sentOps(), std::vector<int>{107}) << "round " << round;
        EXPECT_EQ(f.host.events.countPrefix("ended:call:"), 1u) << "round " << round;
    }
}

TEST(CallSession, EventsFromEveryThreadAtOnceWhileStatisticsArriveAndTheCallEnds) {
    for (int round = 0; round < 5; ++round) {
        SessionFixture f(false);
        f.proxy.autoSetup = false;
        f.priv->enableQualityChecker(true);
        f.priv->handleMeta(remote(102, [](QVCallIntermediate& r) { r.sdp = "v=0 sdp-a"; }));
        ASSERT_TRUE(f.host.events.waitFor("incoming:call"));
        ASSERT_TRUE(f.host.sends.waitFor("op:104"));  // the offer went out: Initiated
        std::atomic<bool> stop{false};
        std::vector<std::thread> threads;
        threads.emplace_back([&] {  // the media thread: statistics, candidates, then the connection
            for (int i = 0; !stop; ++i) {
                auto s = std::make_shared<QVCallSessionStatistics>();
                s->setConnectionRtt(i % 2 ? 900 : 100);
                f.priv->onReceiveCallStatistics(s);
                f.priv->onReceiveLocalCandidate("c" + std::to_string(i % 7));
                if (i == 50) f.priv->onReceiveSetup("up");
            }
        });
        threads.emplace_back([&] {  // the manager: answers, stream controls, readers
            for (int i = 0; !stop; ++i) {
                f.priv->answer();
                f.priv->updateStreamControlType(static_cast<qvcall::StreamControlType>(i % 4));
                benchmark(f.session->getStatus());
                benchmark(f.session->getStatistics() ? 1 : 0);
                f.priv->enableQualityChecker(i % 3 != 0);
            }
        });
        threads.emplace_back([&] {  // received records
            for (int i = 0; !stop; ++i) {
                f.priv->handleMeta(remote(105, [i](QVCallIntermediate& r) { r.cands = {"r" + std::to_string(i)}; }));
            }
        });
        EXPECT_TRUE(f.host.events.waitFor("connected:call"));
        f.priv->endWithReason(qvcall::HANGUP, true);
        stop = true;
        for (auto& t : threads) t.join();
        EXPECT_EQ(f.host.events.countPrefix("ended:"), 1u);
        size_t terminates = 0;
        for (int op : f.host.sentOps()) terminates += op == 107;
        EXPECT_EQ(terminates, 1u);
    }
}

TEST(CallSession, ReceivedTerminateEndsAsHangupWhenItHasNoReason) {
    for (int reason : {-1, -5, 0}) {
        SessionFixture f(true);
        f.priv->handleMeta(remote(107, [reason](QVCallIntermediate& r) { r.endReason = reason; }));
        ASSERT_EQ(f.host.sentOps(), std::vector<int>{107});
        EXPECT_EQ(f.host.sent()[0]->endReason, 0);
        EXPECT_EQ(f.host.events.all(), std::vector<std::string>{"ended:call:0"});
        // The report: status of a hang-up, no length before the media started.
        const std::string content = f.host.sent()[0]->getContent();
        EXPECT_NE(content.find(R"("status":170)"), std::string::npos) << content;
        EXPECT_EQ(content.find(R"("length")"), std::string::npos) << content;
    }
    SessionFixture busy(false);
    busy.priv->endWithReason(qvcall::BUSY, false);
    EXPECT_EQ(busy.host.sent()[0]->getContent().find(R"("status")"), std::string::npos);
    EXPECT_TRUE(busy.host.events.all().empty());
}

TEST(CallSession, StreamControlIsRecordedOnlyOnceThePeerWasTold) {
    SessionFixture f(true);
    f.host.controlResult = 300;
    EXPECT_EQ(f.priv->updateStreamControlType(qvcall::PAUSE_VIDEO), 300);
    f.host.controlResult = 0;
    // The failed change is sent again, not taken as already done.
    EXPECT_EQ(f.priv->updateStreamControlType(qvcall::PAUSE_VIDEO), 0);
    EXPECT_EQ(f.host.sent().size(), 1u);
    EXPECT_EQ(f.host.sent()[0]->peerName, "alice");
    // The same type again: nothing.
    QVError error(5);
    f.session->update(qvcall::PAUSE_VIDEO, error);
    EXPECT_EQ(error.mErrorCode, 0);
    EXPECT_EQ(f.host.sent().size(), 1u);
    EXPECT_EQ(f.proxy.journal.count("update:call:2"), 2u);

    // The peer's changes: one event per change.
    auto control = [](int type) {
        auto r = remote(-1);
        r->operation = protocol::ConferenceBody::STREAM_CONTROL;
        r->controlType = type;
        return r;
    };
    f.priv->handleMeta(control(0));
    f.priv->handleMeta(control(0));
    f.priv->handleMeta(control(1));
    ASSERT_TRUE(f.host.events.waitFor("state:call:1"));
    EXPECT_EQ(f.host.events.all(), (std::vector<std::string>{"state:call:0", "state:call:1"}));
}

TEST(CallSession, NetworkStatusIsReportedOnChangeOnly) {
    SessionFixture f(true);
    f.priv->onReceiveNetworkDisconnected();  // starts disconnected
    f.priv->onReceiveNetworkConnected();
    f.priv->onReceiveNetworkConnected();
    f.priv->onReceiveNetworkDisconnected();
    f.priv->onReceiveNetworkDisconnected();
    EXPECT_EQ(f.host.events.all(), (std::vector<std::string>{"network:call:0", "network:call:2"}));
}

class ScaledClock : public ::testing::Test {
protected:
    void SetUp() override { platform::Clock::setTimeScale(0.01); }
    void TearDown() override { platform::Clock::setTimeScale(1.0); }
};

TEST_F(ScaledClock, PoorRoundTripIsReportedAfterItsHoldAndClearedWhenItRecovers) {
    SessionFixture f(true);
    auto report = [&](int rtt) {
        auto s = std::make_shared<QVCallSessionStatistics>();
        s->setConnectionRtt(rtt);
        f.priv->onReceiveCallStatistics(s);
    };
    report(900);  // checking is off: nothing
    EXPECT_TRUE(f.host.events.all().empty());
    EXPECT_EQ(f.session->getStatistics()->connectionRtt(), 900);
    f.priv->enableQualityChecker(true);
    const int64_t start = platform::Clock::nowMs();
    const auto realFloor = platform::Clock::now() + calltest::kWaitFloor;
    int64_t reportedAt = 0;
    while (platform::Clock::nowMs() - start < 60000 || platform::Clock::now() < realFloor) {
        report(900);
        if (f.host.events.count("network:call:1")) {
            reportedAt = platform::Clock::nowMs();
            break;
        }
        platform::Clock::sleepMs(1000);  // the next statistics report, a nominal second later
    }
    ASSERT_GT(reportedAt, 0);
    // The checker was created at the first report with checking on: 12000 ms of poor round trips.
    EXPECT_GE(reportedAt - start, 12000);
    report(100);
    EXPECT_EQ(f.host.events.all(), (std::vector<std::string>{"network:call:1", "network:call:0"}));
}

TEST_F(ScaledClock, MediaDisconnectedPastTheBoundEndsTheCallAsFailed) {
    SessionFixture f(true);
    f.priv->setupCallerWithServerConfig(serverReply(), false);
    ASSERT_TRUE(f.host.sends.waitFor("op:102"));
    // The bound applies to an answered call (a call that rings carries no media).
    f.priv->onReceiveSetup("up");
    ASSERT_TRUE(f.host.events.waitFor("connected:call"));
    f.priv->handleMeta(remote(106, [](QVCallIntermediate& r) { r.sdp = "v=0 answer-b"; }));
    ASSERT_TRUE(f.host.events.waitFor("accepted:call"));
    // A disconnection the link recovers from within the bound ends nothing.
    const int64_t first = platform::Clock::nowMs();
    f.priv->onReceiveNetworkConnected();
    f.priv->onReceiveNetworkDisconnected();
    f.priv->onReceiveNetworkConnected();
    platform::Clock::sleepMs(qvcall::kMediaDisconnectedEndMs / 2);
    const int64_t second = platform::Clock::nowMs();
    f.priv->onReceiveNetworkDisconnected();
    ASSERT_TRUE(f.host.events.waitFor("ended:call:4"));
    const int64_t ended = platform::Clock::nowMs();
    EXPECT_GE(ended - second, qvcall::kMediaDisconnectedEndMs) << "counted from the first disconnection at " << first;
    EXPECT_EQ(f.host.sent().back()->op, 107);
    EXPECT_EQ(f.host.sent().back()->endReason, 4);
    EXPECT_EQ(f.proxy.journal.count("end:call"), 1u);
}

// A call brought to ringing, the media link up and then silent (as a provisional answer without
// media leaves it): the caller has sent its offer, the callee has taken it and rings.
// The link comes and goes only as the test says.
void ringWithSilentLink(SessionFixture& f, bool caller) {
    f.proxy.autoSetup = false;
    if (caller) {
        f.priv->setupCallerWithServerConfig(serverReply(), false);
        ASSERT_TRUE(f.host.sends.waitFor("op:102"));
        f.priv->onReceiveSetup("up");
    } else {
        f.priv->handleMeta(remote(102, [](QVCallIntermediate& r) {
            r.sdp = "v=0 sdp-a";
            r.expr = false;
        }));
        ASSERT_TRUE(f.host.events.waitFor("incoming:call"));
        f.priv->onReceiveSetup("up");
    }
    ASSERT_TRUE(f.host.events.waitFor("connected:call"));
    f.proxy.drain();
    f.priv->onReceiveNetworkDisconnected();
}

void answerRinging(SessionFixture& f, bool caller) {
    if (caller) {
        f.priv->handleMeta(remote(106, [](QVCallIntermediate& r) { r.sdp = "v=0 answer-b"; }));
    } else {
        f.priv->answer();
    }
    ASSERT_TRUE(f.host.events.waitFor("accepted:call"));
}

// A call left ringing: its silent link ends nothing; the ring time-out ends it on each side as
// not answered (reason 1), with a terminate of that reason for the other side.
TEST_F(ScaledClock, RingingCallOutlivesItsSilentLinkUntilTheRingTimeOut) {
    for (const bool caller : {true, false}) {
        SCOPED_TRACE(caller ? "caller" : "callee");
        SessionFixture f(caller);
        const int64_t start = platform::Clock::nowMs();
        ringWithSilentLink(f, caller);
        ASSERT_TRUE(f.host.events.waitForPrefix("ended:call:", 1, 10 * qvcall::kRingTimeoutMs));
        EXPECT_EQ(f.host.events.count("ended:call:1"), 1u);
        EXPECT_GE(platform::Clock::nowMs() - start, qvcall::kRingTimeoutMs);
        ASSERT_FALSE(f.host.sent().empty());
        EXPECT_EQ(f.host.sent().back()->op, 107);
        EXPECT_EQ(f.host.sent().back()->endReason, 1);
        EXPECT_EQ(f.proxy.journal.count("end:call"), 1u);
    }
}

// A time scale under which a span of the media bound leaves the ring time-out a second and more
// of real time away.
class SlowerScaledClock : public ::testing::Test {
protected:
    void SetUp() override { platform::Clock::setTimeScale(0.03); }
    void TearDown() override { platform::Clock::setTimeScale(1.0); }
};

// A call answered after ringing longer than the media bound, its link silent all along: the
// answer stops the ring time-out, and the bound counts from the answer. A link that comes back
// keeps the call; one that does not ends it as failed a bound after the answer.
TEST_F(SlowerScaledClock, CallAnsweredAfterLongRingingIsBoundFromItsAnswer) {
    struct Row {
        bool caller;
        bool linkBack;
    };
    for (const Row row : {Row{true, true}, Row{false, true}, Row{true, false}, Row{false, false}}) {
        SCOPED_TRACE(std::string(row.caller ? "caller" : "callee") + (row.linkBack ? ", link back" : ", link down"));
        SessionFixture f(row.caller);
        const int64_t start = platform::Clock::nowMs();
        ringWithSilentLink(f, row.caller);
        platform::Clock::sleepMs(qvcall::kMediaDisconnectedEndMs + 5000);
        ASSERT_EQ(f.host.events.countPrefix("ended:"), 0u) << "ended while it rang";
        // Read before the answer: the bound starts as the answer is taken, and the event that
        // tells of it comes later (50 scaled ms later seen in the sanitizer build).
        const int64_t answered = platform::Clock::nowMs();
        answerRinging(f, row.caller);
        ASSERT_LT(answered - start, qvcall::kRingTimeoutMs);
        if (row.linkBack) {
            f.priv->onReceiveNetworkConnected();
            // Past the ring time-out and past a bound after the answer.
            platform::Clock::sleepMs(qvcall::kRingTimeoutMs - (answered - start) + 5000);
            EXPECT_EQ(f.host.events.countPrefix("ended:"), 0u);
            EXPECT_FALSE(f.priv->isEnded());
        } else {
            ASSERT_TRUE(f.host.events.waitForPrefix("ended:call:", 1, 10 * qvcall::kMediaDisconnectedEndMs));
            EXPECT_EQ(f.host.events.count("ended:call:4"), 1u);
            EXPECT_GE(platform::Clock::nowMs() - answered, qvcall::kMediaDisconnectedEndMs);
        }
    }
}

// A callee that switched straight to connected, answered, with a media link that never came up:
// only the keep-alive tells whether the peer is there.
struct AnsweredWithoutMedia {
    AnsweredWithoutMedia() : f(false) {
        f.proxy.autoSetup = false;
        f.host.configs->pingInterval = 1;
    }
    void answer() {
        f.priv->handleMeta(remote(102, [](QVCallIntermediate& r) {
            r.sdp = "v=0 sdp-a";
            r.expr = false;
        }));
        ASSERT_TRUE(f.host.events.waitFor("connected:call"));
        f.priv->answer();
        ASSERT_TRUE(f.host.events.waitFor("accepted:call"));
    }
    SessionFixture f;
};

TEST_F(ScaledClock, KeepAliveUnansweredEndsTheCallAsFailed) {
    AnsweredWithoutMedia call;
    const int64_t start = platform::Clock::nowMs();
    call.answer();
    ASSERT_TRUE(call.f.host.events.waitFor("ended:call:4", 1, 600000));
    // The silence is measured in periods of at least the default keep-alive period: a peer may
    // keep a longer period than this side's one second.
    EXPECT_GE(platform::Clock::nowMs() - start,
              int64_t{qvcall::kKeepAliveMissedLimit} * qvcall::kDefaultPingIntervalSec * 1000);
    EXPECT_EQ(call.f.host.sent().back()->op, 107);
    EXPECT_EQ(call.f.host.sent().back()->endReason, 4);
}

TEST_F(ScaledClock, KeepAliveOfThePeerKeepsTheCall) {
    AnsweredWithoutMedia call;
    call.f.host.onKeepAlive = [&] { call.f.priv->noteRemoteKeepAlive(); };
    call.answer();
    // Twice the bound of silence, each keep-alive answered.
    const size_t periods = 2 * qvcall::kKeepAliveMissedLimit * qvcall::kDefaultPingIntervalSec;
    ASSERT_TRUE(call.f.host.sends.waitFor("op:100", periods, 600000));
    EXPECT_EQ(call.f.host.events.countPrefix("ended:"), 0u);
    EXPECT_FALSE(call.f.priv->isEnded());
}

TEST_F(ScaledClock, OfflineCalleeIsProbedEveryFiveSecondsUntilItsPong) {
    SessionFixture f(true);
    const int64_t start = platform::Clock::nowMs();
    f.priv->setupCallerWithServerConfig(serverReply(), true);
    EXPECT_EQ(f.priv->getStatusDescription(), "QVCallSessionStatusWaitingCallee");
    ASSERT_TRUE(f.host.sends.waitFor("op:100", 2));
    EXPECT_GE(platform::Clock::nowMs() - start, 10000);
    auto probe = f.host.sent()[0];
    EXPECT_EQ(probe->callId, "call");
    EXPECT_EQ(probe->remoteName, "bob");
    EXPECT_EQ(probe->peerName, "alice");
    EXPECT_EQ(probe->type, 1);
    EXPECT_EQ(f.proxy.journal.countPrefix("createRtc:"), 0u);
    f.priv->handleMeta(remote(101));
    ASSERT_TRUE(f.proxy.journal.waitFor("createRtc:call:bob:caller"));
    ASSERT_TRUE(f.host.sends.waitFor("op:102"));
}

}  // namespace
}  // namespace quorvel
