// The signalling client against the local server's media endpoint over real WebSockets, driven
// by the small host: the join transcript, the server's faults and hostile frames, reconnects.

#include <algorithm>
#include <chrono>
#include <set>
#include <string>

#include "platform/clock.h"
#include "tests/media/conference/conference_env.h"
#include "tools/localserver/confservice.h"
#include "tools/localserver/localserver.h"

namespace quorvel::conftest {
namespace {

using localserver::ConfService;
using Kind = HostRecord::Kind;

class ConferenceTest : public ::testing::Test {
protected:
    void SetUp() override {
        xsig::XClientBridger::setLoggerDelegate(nullptr);
        localserver::LocalServerOptions options;
        options.logSink = [](const std::string&) {};
        server = std::make_unique<localserver::LocalServer>(options);
        std::string error;
        ASSERT_TRUE(server->start(&error)) << error;
    }
    ConfService& conf() { return server->conf(); }

    static HostOptions manual(const std::string& name) {
        HostOptions o;
        o.name = name;
        o.timerIntervalMs = 0;
        return o;
    }

    // `host` joins conference `confrId` as `user` on connection "c1", publishing; returns once
    // its publish stream is bound (1048) or, with `publish` false, once the join result is in.
    void join(SignalHost& host, const std::string& confrId, const std::string& user, bool publish = true) {
        const std::string ticket = conf().issueTicket(confrId, user);
        ASSERT_EQ(host.request(tryTicket("c1", ticket, publish ? 0 : -1)), 0);
        ASSERT_TRUE(host.waitForEvent(publish ? 1048 : 1004, "c1", 1, kWaitMs));
    }
    std::string memIdOf(const std::string& confrId, const std::string& user) {
        return conf().memberNamed(confrId, user).memId;
    }
    // Waits until the host sent a frame with op `op` beyond the first `from` records.
    static bool sent(const SignalHost& host, int op, size_t from = 0) {
        return host.waitFor(
            [&](const std::vector<HostRecord>& log) {
                for (size_t i = from; i < log.size(); ++i) {
                    if (log[i].kind == Kind::FrameOut && log[i].id == op) return true;
                }
                return false;
            },
            kWaitMs);
    }

    std::unique_ptr<localserver::LocalServer> server;
};

// The join road against the real socket, in the order the host sees it, then the server's
// stream control with a version gap and the server ending the session.
TEST_F(ConferenceTest, GoldenTranscriptOverTheSocket) {
    SignalHost bob(manual("bob"));
    join(bob, "confr-g", "bob");

    SignalHost alice(manual("alice"));
    const std::string ticket = conf().issueTicket("confr-g", "alice");
    ASSERT_EQ(alice.request(tryTicket("c1", ticket)), 0);
    // tryTicket with a publish: the rtc, main publish, microphone, then the socket.
    // (The socket may already be open when the request returns: the rest comes after these.)
    Ids first = eventIds(alice);
    ASSERT_GE(first.size(), 4u);
    EXPECT_EQ(Ids(first.begin(), first.begin() + 4), (Ids{1040, 1044, 1043, 1002}));
    const std::string pubRtc = xsig::host::field(alice.events()[0].text, "rtcId");
    EXPECT_EQ(xsig::host::field(alice.events()[3].text, "argStr"), conf().urlOf("confr-g"));

    // The enter request carries no rtc block (no SDP yet), its answer joins.
    ASSERT_TRUE(sent(alice, 200));
    const HostRecord enter = lastOf(alice, Kind::FrameOut, 200);
    EXPECT_EQ(xsig::host::field(enter.text, "rtcId"), "");
    EXPECT_EQ(xsig::host::field(enter.text, "tkt"), ticket);
    // The enter answer: join result with role, configuration, offer, bob and his stream; the
    // host's canned offer then goes out as op 102 with the rtc block, and its answer binds the
    // publish stream and brings the server's SDP.
    ASSERT_TRUE(alice.waitForEvent(1053, "c1", 1, kWaitMs));
    Ids ids = eventIds(alice, 4);
    EXPECT_EQ(ids, (Ids{1004, 1041, 1050, 1020, 1030, 1048, 1053}));
    const auto events = alice.events();
    ASSERT_GE(events.size(), 9u);
    EXPECT_EQ(xsig::host::field(events[4].text, "argStr"), pubRtc);
    EXPECT_EQ(xsig::host::field(events[4].text, "role"), "1");
    EXPECT_EQ(xsig::host::field(events[7].text, "argStr"), "bob");
    EXPECT_EQ(xsig::host::field(events[8].text, "memName"), "bob");
    EXPECT_EQ(frameOps(alice, Kind::FrameOut), (std::vector<int>{200, 102}));
    const HostRecord initc = lastOf(alice, Kind::FrameOut, 102);
    EXPECT_EQ(xsig::host::field(initc.text, "rtcId"), pubRtc);
    EXPECT_NE(initc.text.find(R"("pubS")"), std::string::npos) << initc.text;
    const HostRecord bound = lastOf(alice, Kind::Event, 1048);
    const std::string aliceStream = xsig::host::field(bound.text, "pubStreamId");
    EXPECT_FALSE(aliceStream.empty());

    // Subscribe bob's stream: a new rtc in offer mode, bound to the subscription, offered.
    const std::string bobStream = xsig::host::field(lastOf(alice, Kind::Event, 1030).text, "argStr");
    size_t mark = alice.events().size();
    size_t frames = alice.records().size();
    ASSERT_EQ(alice.request(R"({"op":"subscribe","connId":"c1","subsrId":"sub1","streamId":")" + bobStream + R"("})"), 0);
    ids = eventIds(alice, mark);
    ASSERT_GE(ids.size(), 4u);
    EXPECT_EQ(Ids(ids.begin(), ids.begin() + 4), (Ids{1040, 1041, 1050, 1046}));
    ASSERT_TRUE(sent(alice, 102, frames));
    EXPECT_EQ(xsig::host::field(lastOf(alice, Kind::FrameOut, 102).text, "subSId"), bobStream);
    ASSERT_TRUE(alice.waitForEvent(1053, "c1", 2, kWaitMs));

    // Bob sees alice enter and her stream.
    ASSERT_TRUE(bob.waitForEvent(1030, "c1", 1, kWaitMs));
    EXPECT_EQ(xsig::host::field(lastOf(bob, Kind::Event, 1030).text, "argStr"), aliceStream);

    // A stream version two ahead: the client asks for the whole state.
    const std::string aliceId = memIdOf("confr-g", "alice");
    frames = alice.records().size();
    ASSERT_TRUE(conf().push(aliceId, R"({"op":400,"streamId":")" + bobStream + R"(","sver":5,"cver":99})"));
    ASSERT_TRUE(sent(alice, 1000, frames));

    // The server ends alice's session with reason 11.
    mark = alice.events().size();
    ASSERT_TRUE(conf().push(aliceId, R"({"op":301,"memId":")" + aliceId + R"(","reason":11})"));
    ASSERT_TRUE(alice.waitForEvent(1008, "c1", 1, kWaitMs));
    ids = eventIds(alice, mark);
    ASSERT_FALSE(ids.empty());
    EXPECT_EQ(ids.back(), 1008);
    const HostRecord ended = lastOf(alice, Kind::Event, 1005);
    EXPECT_EQ(xsig::host::field(ended.text, "argInt"), "-411");
    EXPECT_EQ(xsig::host::field(ended.text, "argStr"), "reason-conference-dismissed");
}

// Failure rows: an unknown server op is answered -507; an answer that matches no transaction is
// dropped without a frame; a refused enter ends the join.
TEST_F(ConferenceTest, UnknownOpsUnmatchedAnswersAndRefusedEnter) {
    SignalHost alice(manual("alice"));
    join(alice, "confr-f", "alice");
    const std::string aliceId = memIdOf("confr-f", "alice");

    const size_t before = frameOps(alice, Kind::FrameOut).size();
    ASSERT_TRUE(conf().inject(aliceId, R"({"op":1001,"tsxId":"nobody-asked","result":0})"));
    ASSERT_TRUE(conf().push(aliceId, R"({"op":999})"));
    ASSERT_TRUE(conf().waitFor(
        [](const localserver::ConfFrame& f) { return f.fromClient && f.op == 1001; }, kWaitMs));
    // The only frame since: the answer to op 999 (the unmatched answer got none).
    const auto ops = frameOps(alice, Kind::FrameOut, 0);
    ASSERT_EQ(ops.size(), before + 1);
    const HostRecord answer = lastOf(alice, Kind::FrameOut, 1001);
    EXPECT_EQ(xsig::host::field(answer.text, "result"), "-507");
    EXPECT_EQ(xsig::host::field(answer.text, "tsxId").rfind("srv-", 0), 0u);

    SignalHost carol(manual("carol"));
    conf().script(200, ConfService::Fault{ConfService::FaultKind::Result, -506, "", 1});
    ASSERT_EQ(carol.request(tryTicket("c1", conf().issueTicket("confr-f", "carol"))), 0);
    ASSERT_TRUE(carol.waitForEvent(1008, "c1", 1, kWaitMs));
    const HostRecord joinResult = lastOf(carol, Kind::Event, 1004);
    EXPECT_EQ(xsig::host::field(joinResult.text, "argInt"), "-506");
    EXPECT_EQ(xsig::host::field(joinResult.text, "argStr"), "non-exist-conference");
    EXPECT_EQ(carol.countEvents(1004), 1u);
}

// Hostile or broken frames from the server: each is refused without an answer and the session
// goes on (a later refresh prompt still gets its getC).
TEST_F(ConferenceTest, HostileFramesLeaveTheSessionWorking) {
    SignalHost alice(manual("alice"));
    join(alice, "confr-h", "alice");
    SignalHost bob(manual("bob"));
    join(bob, "confr-h", "bob");
    ASSERT_TRUE(alice.waitForEvent(1030, "c1", 1, kWaitMs));
    const std::string aliceId = memIdOf("confr-h", "alice");
    const std::string bobId = memIdOf("confr-h", "bob");
    const std::string bobRtc = xsig::host::field(bob.events()[0].text, "rtcId");

    std::string deep(200, '[');
    deep += std::string(200, ']');
    const std::string big = R"({"op":302,"tsxId":"big","pad":")" + std::string(5u << 20, 'x') + R"("})";
    struct Case {
        const char* name;
        std::string frame;
    };
    const Case cases[] = {
        {"not json", "op 302 please"},
        {"array", "[1,2,3]"},
        {"deep", R"({"op":302,"tsxId":"d","x":)" + deep + "}"},
        {"oversized", big},
        {"op as text", R"({"op":"302","tsxId":"t"})"},
        {"tsxId as number", R"({"op":302,"tsxId":7})"},
        {"no tsxId", R"({"op":302})"},
        {"embedded zero", std::string(R"({"op":302,"tsxId":"z)") + std::string(1, '\0') + R"("})"},
        // Another session's rtc named in a remote SDP and in candidates.
        {"foreign rtc 104", R"({"op":104,"tsxId":"f1","rtcId":")" + bobRtc + R"(","sdp":"v=0 evil"})"},
        {"foreign rtc 106", R"({"op":106,"tsxId":"f2","rtcId":")" + bobRtc + R"(","cands":["c"]})"},
        // A relayed control from a member id that is not in the session.
        {"unknown sender", R"({"op":1002,"tsxId":"s1","memId":"m999","arg":"{\"op2\":20,\"streamId\":\"x\",\"zoom\":2}"})"},
        {"custom from unknown", R"({"op":1003,"tsxId":"s2","memId":"m999","arg":"hello"})"},
        // A point-to-point payload in an ordinary conference.
        {"p2p in conference", R"({"op":1004,"tsxId":"s3","memId":")" + bobId + R"(","arg":"{\"op\":107}"})"},
    };
    const size_t mark = alice.events().size();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(conf().inject(aliceId, c.frame));
    }
    // A marker behind all of them: the refresh prompt is answered with getC.
    const size_t records = alice.records().size();
    ASSERT_TRUE(conf().push(aliceId, R"({"op":302})"));
    ASSERT_TRUE(sent(alice, 1000, records));
    // None of them raised an SDP, candidate, camera or notice event; bob's rtc saw nothing.
    const auto events = alice.events();
    ASSERT_GE(events.size(), mark);
    for (size_t i = mark; i < events.size(); ++i) {
        const auto& e = events[i];
        EXPECT_NE(e.id, 1053) << e.text;
        EXPECT_NE(e.id, 1054) << e.text;
        EXPECT_NE(e.id, 1056) << e.text;
        EXPECT_NE(e.id, 1058) << e.text;
    }
    EXPECT_EQ(bob.countEvents(1053), 1u);
    // Server requests the client could read but refused were answered with an error; the
    // malformed ones (no usable tsxId) got no answer.
    std::map<std::string, std::string> answers;
    for (const auto& r : alice.records()) {
        if (r.kind == Kind::FrameOut && r.id == 1001) answers[xsig::host::field(r.text, "tsxId")] = xsig::host::field(r.text, "result");
    }
    EXPECT_EQ(answers["f1"], "-1");
    EXPECT_EQ(answers["f2"], "-1");
    EXPECT_EQ(answers["s1"], "-1");
    EXPECT_EQ(answers["s3"], "-1");
    EXPECT_EQ(answers.count("big"), 0u);
    EXPECT_EQ(answers.count("d"), 0u);
    EXPECT_EQ(answers.count("t"), 0u);
    EXPECT_EQ(answers.count("z"), 0u);
    EXPECT_EQ(alice.countEvents(1008), 0u);
}

// The relay names the sender, whatever the frame says: a client cannot speak for another member.
TEST_F(ConferenceTest, RelayedMessagesCarryTheRealSender) {
    SignalHost alice(manual("alice"));
    join(alice, "confr-r", "alice");
    SignalHost bob(manual("bob"));
    join(bob, "confr-r", "bob");
    ASSERT_TRUE(alice.waitForEvent(1020, "c1", 1, kWaitMs));
    const std::string aliceId = memIdOf("confr-r", "alice");
    const std::string bobId = memIdOf("confr-r", "bob");

    ASSERT_EQ(alice.request(R"({"op":"sendCustom","connId":"c1","memId":")" + bobId +
                            R"(","msg":"hi bob","ctrlOP":1003})"),
              0);
    ASSERT_TRUE(bob.waitForEvent(1058, "c1", 1, kWaitMs));
    const HostRecord notice = lastOf(bob, Kind::Event, 1058);
    EXPECT_EQ(xsig::host::field(notice.text, "argInt"), "126");
    EXPECT_EQ(xsig::host::field(notice.text, "argStr"), "hi bob");
    EXPECT_EQ(xsig::host::field(notice.text, "arg2"), aliceId);

    // Camera control for bob's stream reaches bob's publishing rtc as 1056 (alice learns of the
    // stream in its own notice, which may come after the message).
    ASSERT_TRUE(alice.waitForEvent(1030, "c1", 1, kWaitMs));
    const std::string bobStream = xsig::host::field(lastOf(alice, Kind::Event, 1030).text, "argStr");
    ASSERT_FALSE(bobStream.empty());
    ASSERT_EQ(alice.request(R"({"op":"cameraCtrl","connId":"c1","streamId":")" + bobStream + R"(","zoom":3})"), 0);
    ASSERT_TRUE(bob.waitForEvent(1056, "c1", 1, kWaitMs));
    EXPECT_EQ(xsig::host::field(lastOf(bob, Kind::Event, 1056).text, "zoom"), "3");
    const HostRecord relayed = lastOf(bob, Kind::FrameIn, 1002);
    EXPECT_EQ(xsig::host::field(relayed.text, "memId"), aliceId);
}

// The server closes the socket in each state: while entering the join fails; once entered the
// client reopens, re-enters the same session and reports disconnect and reconnect, not a
// second join; while exiting the session closes.
TEST_F(ConferenceTest, SocketClosedInEachState) {
    // Opening: nothing listens at the address.
    {
        HostOptions o;
        o.name = "nowhere";
        SignalHost host(o);
        const std::string ticket = R"({"url":"ws://127.0.0.1:1/media/x","type":"normal","memName":"a","confrId":"x"})";
        ASSERT_EQ(host.request(tryTicket("c1", ticket, -1)), 0);
        ASSERT_TRUE(host.waitForEvent(1008, "c1", 1, kWaitMs));
        EXPECT_EQ(xsig::host::field(lastOf(host, Kind::Event, 1004).text, "argInt"), "-112");
    }
    // Entering: the server closes instead of answering the enter.
    {
        HostOptions o;
        o.name = "entering";
        SignalHost host(o);
        conf().script(200, ConfService::Fault{ConfService::FaultKind::Close, 0, "", 1});
        ASSERT_EQ(host.request(tryTicket("c1", conf().issueTicket("confr-c", "early"), -1)), 0);
        ASSERT_TRUE(host.waitForEvent(1008, "c1", 1, kWaitMs));
        EXPECT_EQ(xsig::host::field(lastOf(host, Kind::Event, 1004).text, "argInt"), "-112");
    }
    // Entered: the socket drops; the host reopens it, the client re-enters.
    HostOptions o;
    o.name = "alice";
    SignalHost alice(o);
    join(alice, "confr-c", "alice");
    const std::string aliceId = memIdOf("confr-c", "alice");
    // From here on the clock runs fast for the retry wait (2 s nominal) and the closing state's
    // time-out (5 s nominal); a reopened socket still has a second of real time to come up
    // before its own state times out (5 s nominal).
    platform::ScopedTimeScale fast(0.2);
    ASSERT_TRUE(conf().closeSocket(aliceId));
    ASSERT_TRUE(alice.waitForEvent(1058, "c1", 2, kWaitMs));
    const auto notices = alice.events();
    std::vector<std::string> numbers;
    for (const auto& e : notices) {
        if (e.id == 1058) numbers.push_back(xsig::host::field(e.text, "argInt"));
    }
    EXPECT_EQ(numbers, (std::vector<std::string>{"120", "121"}));
    EXPECT_EQ(alice.countEvents(1004), 1u);
    // The second enter named the session it had.
    int enters = 0;
    std::string sessId;
    for (const auto& r : alice.records()) {
        if (r.kind == Kind::FrameOut && r.id == 200) {
            ++enters;
            sessId = xsig::host::field(r.text, "sessId");
        }
    }
    EXPECT_EQ(enters, 2);
    EXPECT_EQ(sessId, conf().memberNamed("confr-c", "alice").sessId);
    EXPECT_EQ(conf().memberNamed("confr-c", "alice").memId, aliceId);

    // Exiting: the server closes instead of answering the exit; the session closes.
    conf().script(201, ConfService::Fault{ConfService::FaultKind::Close, 0, "", 1});
    ASSERT_EQ(alice.request(R"({"op":"exitTicket","connId":"c1","reason":0})"), 0);
    ASSERT_TRUE(alice.waitForEvent(1008, "c1", 1, kWaitMs));
}

// A leave while the session is entering, re-entering or has lost its socket reaches the server
// on an open socket: the server takes the exit from the member (not from a stranger) and lists
// the user no more. The enter and the re-enter are carried out by the server, their answers held
// back, so that the server lists the user while the client still waits.
TEST_F(ConferenceTest, ALeaveFromEveryLiveStateReachesTheServer) {
    const struct {
        const char* name;
        bool entered;        // joined before the trouble
        bool holdEnter;      // the (re-)enter is carried out but not answered
        bool reentering;     // the socket drops and the client re-enters before the leave
    } rows[] = {
        {"entering", false, true, false},
        {"re-entering", true, true, true},
        {"retrying", true, false, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string confrId = std::string("confr-leave-") + row.name;
        // Without a periodic timer the client stays where the row puts it (no retry of its own);
        // the re-entering row needs one for the retry, at a fast clock.
        HostOptions options = manual("alice");
        if (row.reentering) options.timerIntervalMs = 1000;
        SignalHost alice(options);
        if (row.entered) join(alice, confrId, "alice", false);
        const std::string memId = memIdOf(confrId, "alice");
        conf().clearJournal();
        if (row.holdEnter) conf().script(200, ConfService::Fault{ConfService::FaultKind::Unanswered, 0, "", 1});
        if (!row.entered) {
            ASSERT_EQ(alice.request(tryTicket("c1", conf().issueTicket(confrId, "alice"), -1)), 0);
            ASSERT_TRUE(conf().waitForReceived(200, "", kWaitMs));
        } else {
            ASSERT_FALSE(memId.empty());
            ASSERT_TRUE(conf().closeSocket(memId));
            ASSERT_TRUE(alice.waitForEvent(1058, "c1", 1, kWaitMs));  // disconnected
            if (row.reentering) {
                platform::ScopedTimeScale fast(0.1);  // the retry wait only
                ASSERT_TRUE(conf().waitForReceived(200, "", kWaitMs));
            }
        }
        ASSERT_EQ(alice.countEvents(1008), 0u);
        ASSERT_EQ(alice.request(R"({"op":"exitTicket","connId":"c1","reason":0})"), 0);
        ASSERT_TRUE(alice.waitForEvent(1008, "c1", 1, kWaitMs));
        EXPECT_TRUE(conf().members(confrId).empty()) << "the server still lists alice";
        const auto journal = conf().journal();
        auto exit = std::find_if(journal.begin(), journal.end(),
                                 [](const localserver::ConfFrame& f) { return f.fromClient && f.op == 201; });
        EXPECT_NE(exit, journal.end()) << "no exit reached the server";
        if (exit != journal.end()) {
            EXPECT_FALSE(exit->memId.empty()) << "the exit came on a socket of no member";
        }
        if (!row.entered) {
            EXPECT_EQ(xsig::host::field(lastOf(alice, Kind::Event, 1004).text, "argInt"), "-106");
        }
        EXPECT_EQ(alice.countEvents(1005), 0u) << "a leave ended as a passive end";
    }
}

// No answer to the enter: the join waits until the user gives up, which cancels it. An error
// answer to a getC ends the session.
TEST_F(ConferenceTest, UnansweredEnterAndFailedGetC) {
    SignalHost carol(manual("carol"));
    conf().script(200, ConfService::Fault{ConfService::FaultKind::NoAnswer, 0, "", 1});
    ASSERT_EQ(carol.request(tryTicket("c1", conf().issueTicket("confr-n", "carol"), -1)), 0);
    ASSERT_TRUE(conf().waitForReceived(200, "", kWaitMs));
    for (int i = 0; i < 5; ++i) carol.tick();
    EXPECT_EQ(carol.countEvents(1004), 0u);
    ASSERT_EQ(carol.request(R"({"op":"exitTicket","connId":"c1"})"), 0);
    ASSERT_TRUE(carol.waitForEvent(1008, "c1", 1, kWaitMs));
    EXPECT_EQ(xsig::host::field(lastOf(carol, Kind::Event, 1004).text, "argInt"), "-106");

    SignalHost dave(manual("dave"));
    join(dave, "confr-n", "dave", false);
    conf().script(1000, ConfService::Fault{ConfService::FaultKind::Result, -504, "", 1});
    ASSERT_TRUE(conf().push(memIdOf("confr-n", "dave"), R"({"op":303})"));
    ASSERT_TRUE(dave.waitForEvent(1008, "c1", 1, kWaitMs));
    const HostRecord ended = lastOf(dave, Kind::Event, 1005);
    EXPECT_EQ(xsig::host::field(ended.text, "argInt"), "-504");
    EXPECT_EQ(xsig::host::field(ended.text, "argStr"), "expired-session");
}

// Answers held back: the enter is carried out at once (the member already there hears of the
// newcomer before the newcomer's answer goes out), the answer comes after the delay and joins; a
// stop with an answer still held returns at once and drops it (a held answer's timer left running
// would keep the endpoint's thread, and this test, waiting for a minute).
TEST_F(ConferenceTest, HeldAnswersComeLateAndAStopDropsThem) {
    SignalHost bob(manual("bob"));
    join(bob, "confr-h", "bob", false);
    const std::string bobId = memIdOf("confr-h", "bob");
    conf().delayAnswers(200, 300);
    conf().clearJournal();
    SignalHost carol(manual("carol"));
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_EQ(carol.request(tryTicket("c1", conf().issueTicket("confr-h", "carol"), -1)), 0);
    ASSERT_TRUE(carol.waitForEvent(1004, "c1", 1, kWaitMs));
    EXPECT_GE(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(300));
    EXPECT_EQ(xsig::host::field(lastOf(carol, Kind::Event, 1004).text, "argInt"), "0");
    const auto frames = conf().journal();
    const auto toBob = std::find_if(frames.begin(), frames.end(), [&](const localserver::ConfFrame& f) {
        return !f.fromClient && f.memId == bobId && f.op == 300;
    });
    const auto toCarol = std::find_if(frames.begin(), frames.end(), [&](const localserver::ConfFrame& f) {
        return !f.fromClient && f.memId != bobId && f.op == 1001;
    });
    ASSERT_NE(toBob, frames.end());
    ASSERT_NE(toCarol, frames.end());
    EXPECT_LT(toBob - frames.begin(), toCarol - frames.begin());

    conf().delayAnswers(200, 60000);
    conf().clearJournal();
    SignalHost dave(manual("dave"));
    ASSERT_EQ(dave.request(tryTicket("c1", conf().issueTicket("confr-h", "dave"), -1)), 0);
    ASSERT_TRUE(conf().waitForReceived(200, "", kWaitMs));
    server->stop();
    // The stop closed dave's socket: the join fails instead of receiving the dropped answer.
    ASSERT_TRUE(dave.waitForEvent(1004, "c1", 1, kWaitMs));
    EXPECT_NE(xsig::host::field(lastOf(dave, Kind::Event, 1004).text, "argInt"), "0");
}

// The server refuses a forged ticket and a changed client description.
TEST_F(ConferenceTest, ServerChecksTicketAndClientDescription) {
    SignalHost host(manual("mallory"));
    const std::string real = conf().issueTicket("confr-t", "mallory");
    std::string forged = real;
    forged[forged.size() - 3] = forged[forged.size() - 3] == 'a' ? 'b' : 'a';
    ASSERT_EQ(host.request(tryTicket("c1", forged, -1)), 0);
    ASSERT_TRUE(host.waitForEvent(1008, "c1", 1, kWaitMs));
    EXPECT_EQ(xsig::host::field(lastOf(host, Kind::Event, 1004).text, "argInt"), "-500");
    EXPECT_TRUE(conf().members("confr-t").empty());
    // A ticket of another conference at this conference's address.
    const std::string other = conf().issueTicket("confr-u", "mallory");
    std::string moved = other;
    const std::string from = "/media/confr-u", to = "/media/confr-t";
    moved.replace(moved.find(from), from.size(), to);
    ASSERT_EQ(host.request(tryTicket("c2", moved, -1)), 0);
    ASSERT_TRUE(host.waitForEvent(1008, "c2", 1, kWaitMs));
    EXPECT_EQ(xsig::host::field(lastOf(host, Kind::Event, 1004).text, "argInt"), "-500");
}

// The local server's conference tickets name its media endpoint and are accepted there.
TEST_F(ConferenceTest, TicketsOfTheCallServiceNameTheEndpoint) {
    const std::string ticket = conf().issueTicket("confr-x", "zoe");
    EXPECT_EQ(xsig::host::field(ticket, "url"), conf().urlOf("confr-x"));
    EXPECT_EQ(xsig::host::field(ticket, "memName"), "zoe");
    EXPECT_EQ(xsig::host::field(ticket, "confrId"), "confr-x");
    EXPECT_NE(conf().issueTicket("confr-x", "zoe"), ticket);
}

}  // namespace
}  // namespace quorvel::conftest

namespace quorvel::conftest {
namespace {

// Frames of op 1004 the host received whose payload is the other-device notice.
size_t otherDeviceNotices(const std::vector<HostRecord>& log) {
    size_t n = 0;
    for (const auto& r : log) {
        if (r.kind == Kind::FrameIn && r.id == 1004 && xsig::host::field(r.text, "arg").find("-410") != std::string::npos) ++n;
    }
    return n;
}

// The member id the server gave the host's session (from its enter answer).
std::string ownMemId(const SignalHost& host) {
    for (const auto& r : host.records()) {
        if (r.kind == Kind::FrameIn && r.id == 1001 && !xsig::host::field(r.text, "memId").empty()) {
            return xsig::host::field(r.text, "memId");
        }
    }
    return std::string();
}

// Targets ("memId") of the point-to-point payloads a host sent.
std::vector<std::string> p2pTargets(const SignalHost& host) {
    std::vector<std::string> out;
    for (const auto& r : host.records()) {
        if (r.kind == Kind::FrameOut && r.id == 1004) out.push_back(xsig::host::field(r.text, "memId"));
    }
    return out;
}

// A point-to-point call through the server's relay: the caller offers to both devices of the
// callee, never to its own second device; the first answer selects, the other device and a
// later member get the other-device notice.
TEST_F(ConferenceTest, PointToPointThroughTheRelay) {
    const std::string confr = "p2p-1";
    SignalHost alice(manual("alice"));
    ASSERT_EQ(alice.request(tryTicket("c1", conf().issueTicket(confr, "alice", "P2P"))), 0);
    ASSERT_TRUE(alice.waitForEvent(1004, "c1", 1, kWaitMs));
    SignalHost aliceTablet(manual("alice-tablet"));
    ASSERT_EQ(aliceTablet.request(tryTicket("c1", conf().issueTicket(confr, "alice", "P2P"))), 0);
    ASSERT_TRUE(aliceTablet.waitForEvent(1004, "c1", 1, kWaitMs));
    // Bob's devices answer only once both hold the offer: a device that answered at once could
    // be selected before the other one's entry reached alice, and that one would then get the
    // other-device notice instead of the offer.
    HostOptions phoneOptions = manual("bob-phone"), deskOptions = manual("bob-desk");
    phoneOptions.answerOffers = deskOptions.answerOffers = false;
    SignalHost bobPhone(phoneOptions);
    SignalHost bobDesk(deskOptions);
    ASSERT_EQ(bobPhone.request(tryTicket("c1", conf().issueTicket(confr, "bob", "P2P"))), 0);
    ASSERT_EQ(bobDesk.request(tryTicket("c1", conf().issueTicket(confr, "bob", "P2P"))), 0);

    // Both of bob's devices get alice's offer (1053) and answer it; one answer selects.
    ASSERT_TRUE(bobPhone.waitForEvent(1053, "c1", 1, kWaitMs));
    ASSERT_TRUE(bobDesk.waitForEvent(1053, "c1", 1, kWaitMs));
    for (SignalHost* device : {&bobPhone, &bobDesk}) {
        std::string rtc;
        for (const auto& e : device->events()) {
            if (e.id == 1053) rtc = xsig::host::field(e.text, "rtcId");
        }
        ASSERT_FALSE(rtc.empty());
        EXPECT_EQ(device->request(R"({"op":"setLocalSDP","rtcId":)" + xsig::host::jsonString(rtc) + R"(,"sdp":)" +
                                  xsig::host::jsonString("v=0\r\ns=answer " + rtc + "\r\n") + "}"),
                  0);
    }
    ASSERT_TRUE(alice.waitForEvent(1053, "c1", 1, kWaitMs));
    ASSERT_TRUE(conf().waitFor(
        [](const localserver::ConfFrame& f) {
            return !f.fromClient && f.op == 1004 && f.text.find("-410") != std::string::npos;
        },
        kWaitMs));
    // Every notice went to one device (the later answer may earn a second one), never to the
    // selected one; that device's host received it.
    std::set<std::string> noticed;
    for (const auto& f : conf().journal()) {
        if (!f.fromClient && f.op == 1004 && f.text.find("-410") != std::string::npos) noticed.insert(f.memId);
    }
    ASSERT_EQ(noticed.size(), 1u);
    const SignalHost& loser = *noticed.begin() == ownMemId(bobPhone) ? bobPhone : bobDesk;
    ASSERT_EQ(*noticed.begin(), ownMemId(loser));
    EXPECT_TRUE(loser.waitFor([](const std::vector<HostRecord>& log) { return otherDeviceNotices(log) > 0; }, kWaitMs));
    const std::string tabletId = ownMemId(aliceTablet);
    ASSERT_FALSE(tabletId.empty());
    ASSERT_FALSE(p2pTargets(alice).empty());
    for (const auto& target : p2pTargets(alice)) EXPECT_NE(target, tabletId);

    // A third member after the selection is told at once.
    SignalHost carol(manual("carol"));
    ASSERT_EQ(carol.request(tryTicket("c1", conf().issueTicket(confr, "carol", "P2P"))), 0);
    ASSERT_TRUE(carol.waitForEvent(1004, "c1", 1, kWaitMs));
    const std::string carolId = ownMemId(carol);
    EXPECT_TRUE(conf().waitFor(
        [&](const localserver::ConfFrame& f) {
            return !f.fromClient && f.op == 1004 && f.memId == carolId && f.text.find("-410") != std::string::npos;
        },
        kWaitMs));
}

}  // namespace
}  // namespace quorvel::conftest
