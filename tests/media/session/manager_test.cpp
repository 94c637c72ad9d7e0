// The media manager against the local server's conference endpoint (canned answers) on the
// scripted engine: join, publish, subscribe, exit, the server's socket closing, network changes,
// remote controls and the manager's fault rows.

#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <vector>

#include "engine/scripted/scriptedengine.h"
#include "media/rtc/QVRtcConnection.h"
#include "media/session/qvmediamanagerimpl.h"
#include "media/session/qvmediamanagerseam.h"
#include "media/signal/xsignalconstants.h"
#include "platform/clock.h"
#include "platform/dispatch.h"
#include "tests/media/session/mediasession_env.h"
#include "tests/support/signalhost/signalhost.h"
#include "tools/localserver/confservice.h"

namespace quorvel::mstest {

namespace {

std::shared_ptr<FakeFlagSource>& flagSourceSlot() {
    static std::shared_ptr<FakeFlagSource> source;
    return source;
}

class MediaSessionEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        dir = std::filesystem::temp_directory_path() / ("media_session_tests." + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        media::QVRtcConnection::setWorkingDirForInit(dir.string());
        static auto factory = engine::scripted::ScriptedEngineFactory::create();
        media::QVRtcConnection::setFactoryMaker([] { return factory; });
        platform::setReachabilityFlagSourceFactory([] {
            auto source = std::make_shared<FakeFlagSource>();
            flagSourceSlot() = source;
            return source;
        });
        // The machine's interfaces play no part: the fake flags decide.
        mediasession::setOnlyLoopbackProbeForTesting([] { return false; });
        mediasession::setRemotePictureDirectoryForTesting((dir / "QMediaPicture").string());
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

private:
    std::filesystem::path dir;
};
const auto* const kMediaSessionEnvironment = ::testing::AddGlobalTestEnvironment(new MediaSessionEnvironment);

}  // namespace

std::shared_ptr<FakeFlagSource> currentFlagSource() { return flagSourceSlot(); }

void ManagerTest::SetUp() {
    localserver::LocalServerOptions options;
    options.logSink = [](const std::string&) {};
    server = std::make_unique<localserver::LocalServer>(options);
    std::string error;
    ASSERT_TRUE(server->start(&error)) << error;
    manager = QVMediaManager::sharedManager();
    manager->setLoggerDelegate(log);
    // The start-up (queued first: the first report of the network included) has run.
    onWorkQueue();
    ASSERT_TRUE(currentFlagSource());
}

void ManagerTest::TearDown() {
    if (HasFailure()) {
        for (const auto& line : log->lines()) std::fprintf(stderr, "log: %s%s", line.c_str(), line.empty() || line.back() != '\n' ? "\n" : "");
    }
    manager.reset();
    mediasession::resetSharedManagerForTesting();
    server.reset();
}

std::shared_ptr<QVMediaSession> ManagerTest::newSession(const std::string& confrId, const std::string& user,
                                                        platform::DispatchQueuePtr queue,
                                                        localserver::ConfService* on) {
    // The local server's tickets carry no id: the session's id is added to the parsed ticket only
    // (the text goes to the server unchanged, as issued).
    static int serial = 0;
    std::string ticket = (on ? *on : conf()).issueTicket(confrId, user);
    platform::QVValue dict;
    EXPECT_TRUE(platform::QVValue::fromJson(ticket, dict));
    dict.mutableDictionary()["tktId"] = "tkt-" + user + "-" + std::to_string(++serial);
    auto session = QVMediaSession::initWithManager(manager, ticket, dict, "");
    session->setDelegate(events);
    session->setDelegateQueue(std::move(queue));
    session->setNickName(user + "-nick");
    return session;
}

std::string ManagerTest::joinAndWait(const std::shared_ptr<QVMediaSession>& session,
                                     std::shared_ptr<QVMediaPubConfig> config) {
    auto done = completion();
    manager->join(session, std::move(config), done->fn());
    EXPECT_TRUE(done->wait());
    EXPECT_EQ(done->code(), 0) << done->desc();
    return textOf(done->result());
}

void ManagerTest::onWorkQueue(const std::function<void()>& task) {
    std::promise<void> ran;
    manager->workQueue()->async([&] {
        task();
        ran.set_value();
    });
    ran.get_future().wait();
}

namespace {

using ManagerFlow = ManagerTest;

// Join with a publication: the socket opens on the server's address, the enter answer completes
// the join with the id of the own publishing connection, and the connection negotiates with the
// server until it is set up.
TEST_F(ManagerFlow, JoinOpensTheSocketAndCompletesWithThePublishId) {
    auto session = newSession("confr-join", "alice");
    ASSERT_TRUE(session);
    EXPECT_EQ(session->myName(), "alice");
    std::string pubId = joinAndWait(session);
    EXPECT_FALSE(pubId.empty());
    EXPECT_EQ(log->count("<csdk>[I] opening websocket [" + session->instanceId()), 1u);
    EXPECT_NE(conf().memberNamed("confr-join", "alice").connection, 0u);
    // The offer went out and the server's answer came back to the connection.
    ASSERT_TRUE(log->waitFor("set-rsdp rtc[" + pubId + "]"));
    ASSERT_TRUE(log->waitFor("event=[1053]"));
    // The canned answer is no description a connection can take, so the transport's report is
    // given as the connection gives it: "rtcSetup" reaches the client, which raises notice 123.
    std::shared_ptr<media::QVRtcConnection> rtc;
    onWorkQueue([&] { rtc = manager->impl().rtcOf(pubId)->rtc; });
    ASSERT_TRUE(rtc);
    onWorkQueue([&] { manager->impl().rtcDelegate->rtcConnectionDidSetup(rtc, ""); });
    ASSERT_TRUE(log->waitFor("ice-conn, rtc [" + pubId + "]"));
    // The first statistics name the connection type: the publication is set up.
    media::QVRtcStatistics stats;
    stats.setConnectionType("host");
    onWorkQueue([&] { manager->impl().rtcDelegate->rtcConnectionDidGetStats(rtc, stats); });
    ASSERT_TRUE(events->waitFor("notice:123"));
    auto notices = events->notices();
    auto setup = std::find_if(notices.begin(), notices.end(), [](const Notice& n) { return n.code == 123; });
    ASSERT_NE(setup, notices.end());
    EXPECT_EQ(textOf(setup->arg1), pubId);
}


// Exit: the server's goodbye closes the session (1008); it leaves the table, so the next operation
// on it is refused, and the one-second timer stops with the last session.
TEST_F(ManagerFlow, ExitClosesTheSessionAndStopsTheTimer) {
    auto session = newSession("confr-exit", "alice");
    joinAndWait(session);
    auto exited = completion();
    manager->exit(session, exited->fn());
    ASSERT_TRUE(exited->wait());
    EXPECT_EQ(exited->code(), 0) << exited->desc();
    QVMediaObject result = exited->result();
    auto* resultSession = std::get_if<std::shared_ptr<QVMediaSession>>(&result);
    ASSERT_TRUE(resultSession);
    EXPECT_EQ(*resultSession, session);
    ASSERT_TRUE(log->waitFor("event=[1008]"));
    ASSERT_TRUE(log->waitFor("<csdk>[I] fireNextTimer: timer stopped"));
    auto after = completion();
    manager->publish(session, nullptr, after->fn());
    ASSERT_TRUE(after->wait());
    EXPECT_EQ(after->code(), -142);
    EXPECT_EQ(after->desc(), "none-exist-session");
    // Closed sessions may join again.
    auto again = completion();
    manager->join(session, nullptr, again->fn());
    ASSERT_TRUE(again->wait());
    EXPECT_NE(again->code(), -122);
}

// While a session is open the signalling client is asked "timerCheck" once a second of the
// clock's time, and keeps being asked.
TEST_F(ManagerFlow, TimerCheckRunsEverySecondOfTheClock) {
    auto session = newSession("confr-timer", "alice");
    joinAndWait(session);
    std::mutex lock;
    std::condition_variable ticked;
    std::vector<int64_t> at;
    onWorkQueue([&] {
        quorvel::mediasession::managerTestHooks().onTimerCheck = [&] {
            std::lock_guard<std::mutex> g(lock);
            at.push_back(platform::Clock::nowMs());
            ticked.notify_all();
        };
    });
    {
        // Only the wait under test runs fast.
        platform::ScopedTimeScale fast(0.02);
        std::unique_lock<std::mutex> g(lock);
        ASSERT_TRUE(ticked.wait_for(g, std::chrono::seconds(60), [&] { return at.size() >= 6; })) << at.size();
    }
    onWorkQueue([] { quorvel::mediasession::managerTestHooks().onTimerCheck = nullptr; });
    std::lock_guard<std::mutex> g(lock);
    // The first interval may straddle the change of scale; the later ones are whole seconds.
    for (size_t i = 2; i < at.size(); ++i) EXPECT_GE(at[i] - at[i - 1], 1000) << "tick " << i;
}

// The server drops the socket: the client has it reopened and enters again on the new socket; the
// application's join completed once and hears nothing of it.
TEST_F(ManagerFlow, ServerClosingTheSocketReopensAndReentersWithoutASecondJoin) {
    auto session = newSession("confr-drop", "alice");
    auto joined = completion();
    manager->join(session, QVMediaPubConfig::normalConfiguration(), joined->fn());
    ASSERT_TRUE(joined->wait());
    ASSERT_EQ(joined->code(), 0);
    ASSERT_TRUE(log->waitFor("enter rsp OK"));
    const std::string memId = conf().memberNamed("confr-drop", "alice").memId;
    ASSERT_FALSE(memId.empty());
    ASSERT_TRUE(conf().closeSocket(memId));
    ASSERT_TRUE(log->waitFor("<csdk>[I] reopening websocket [" + session->instanceId()));
    ASSERT_TRUE(log->waitFor("enter rsp OK", 2));
    EXPECT_NE(conf().memberNamed("confr-drop", "alice").connection, 0u);
    onWorkQueue();
    EXPECT_EQ(joined->calls(), 1);
    EXPECT_EQ(events->count("close:-401") + events->count("close:-404"), 0u);
}

// Every change of the network is reported, with its kind: 2 cellular, 1 other, 0 none.
TEST_F(ManagerFlow, ReachabilityChangesAreReported) {
    auto flags = currentFlagSource();
    ASSERT_TRUE(flags);
    flags->set(platform::kReachabilityReachable | platform::kReachabilityIsWWAN);
    ASSERT_TRUE(log->waitFor("update netstate: -> [2]"));
    flags->set(0);
    ASSERT_TRUE(log->waitFor("update netstate: -> [0]"));
    size_t before = log->count("update netstate: -> [1]");
    flags->set(platform::kReachabilityReachable);
    ASSERT_TRUE(log->waitFor("update netstate: -> [1]", before + 1));
}

// Faults of the manager's own making, one row each.
TEST_F(ManagerFlow, RefusedInputsCompleteWithTheirCodes) {
    // A ticket that is not a JSON object makes no session, and the line that says so shows no
    // ticket text.
    const std::string secret = R"(["tkt-secret-value"])";
    EXPECT_FALSE(manager->newSessionWithTicket(secret, "n", "", events, nullptr));
    EXPECT_FALSE(manager->newSessionWithTicket("not json tkt-secret-value", "n", "", events, nullptr));
    EXPECT_EQ(log->count("tkt-secret-value"), 0u);
    EXPECT_EQ(log->count("<csdk>[E] fail to parse ticket: <ticket len="), 2u);

    // A ticket without an id: the join completes with -500 and stores nothing.
    auto noId = manager->newSessionWithTicket(R"({"memName":"x"})", "n", "", events, nullptr);
    ASSERT_TRUE(noId);
    auto joined = completion();
    manager->join(noId, nullptr, joined->fn());
    ASSERT_TRUE(joined->wait());
    EXPECT_EQ(joined->code(), -500);
    auto exited = completion();
    manager->exit(noId, exited->fn());
    ASSERT_TRUE(exited->wait());
    EXPECT_EQ(exited->code(), -142);

    // A try the client refuses without a join result (a request text above its cap): the join
    // still completes, with the request's status, and the session is not kept.
    auto tooLong = newSession("confr-rows", "carol");
    auto refusedSession = QVMediaSession::initWithManager(manager, tooLong->ticket(), tooLong->ticketDict(),
                                                          std::string(xsig::MAX_JSON_TEXT_BYTES + 1, 'e'));
    auto refused = completion();
    manager->join(refusedSession, nullptr, refused->fn());
    if (refused->wait()) {
        EXPECT_EQ(refused->code(), -1);
        EXPECT_EQ(log->count("event=[1004]"), 0u);
        auto gone = completion();
        manager->exit(refusedSession, gone->fn());
        ASSERT_TRUE(gone->wait());
        EXPECT_EQ(gone->code(), -142);
    } else {
        ADD_FAILURE() << "a refused try left the join waiting";
    }

    auto session = newSession("confr-rows", "alice");
    std::string pubId = joinAndWait(session);
    struct Row {
        const char* what;
        std::function<void(QVMediaDone)> call;
        int32_t code;
    };
    auto sample = std::make_shared<media::SampleBuffer>();
    std::vector<Row> rows = {
        {"sample buffer for an unknown publication",
         [&](QVMediaDone d) { manager->inputVideoSampleBuffer(session, "rtc-none", sample, 0, 0, d); }, -143},
        {"pixel buffer for an unknown publication",
         [&](QVMediaDone d) {
             manager->inputVideoPixelBuffer(session, "rtc-none", std::make_shared<engine::PixelBuffer>(), 0, 0, d);
         },
         -143},
        {"raw data for an unknown publication",
         [&](QVMediaDone d) { manager->inputVideoData(session, "rtc-none", std::vector<uint8_t>(16), 2, 2, 0, 0, d); },
         -143},
        {"remote focus on an unknown stream",
         [&](QVMediaDone d) { manager->remoteCamera(session, "st-none", true, false, QVMediaPoint{0.5, 0.5}, d); },
         -145},
        {"remote zoom on an unknown stream", [&](QVMediaDone d) { manager->remoteCamera(session, "st-none", 2.0, d); },
         -145},
        {"no session", [&](QVMediaDone d) { manager->publish(nullptr, nullptr, d); }, -102},
        {"second join of a joined session", [&](QVMediaDone d) { manager->join(session, nullptr, d); }, -122},
        {"second publication", [&](QVMediaDone d) { manager->publish(session, nullptr, d); }, -123},
        {"unsubscribe of nothing", [&](QVMediaDone d) { manager->unsubscribe(session, "st-none", d); }, -144},
        {"update of no subscription", [&](QVMediaDone d) { manager->updateSubscribe(session, "st-none", nullptr, d); },
         -144},
        {"subscription to an unknown stream", [&](QVMediaDone d) { manager->subscribe(session, "st-none", nullptr, d); },
         -145},
    };
    for (const auto& row : rows) {
        auto done = completion();
        row.call(done->fn());
        if (!done->wait()) {
            ADD_FAILURE() << row.what << ": no completion";
            continue;
        }
        EXPECT_EQ(done->code(), row.code) << row.what;
        EXPECT_FALSE(done->desc().empty()) << row.what;
    }
    // The sample buffer was let go of.
    onWorkQueue();
    EXPECT_EQ(sample.use_count(), 1);
    // A failed subscription left nothing behind: the same stream may be asked for again.
    auto again = completion();
    manager->subscribe(session, "st-none", nullptr, again->fn());
    ASSERT_TRUE(again->wait());
    EXPECT_EQ(again->code(), -145);
    // A frame for a session that is not joined.
    auto other = newSession("confr-rows", "bob");
    auto frame = completion();
    manager->inputVideoSampleBuffer(other, pubId, sample, 0, 0, frame->fn());
    ASSERT_TRUE(frame->wait());
    EXPECT_EQ(frame->code(), -142);
    onWorkQueue();
    EXPECT_EQ(sample.use_count(), 1);
    // The client's frames for a session the manager does not hold are not sent (-1).
    int32_t status = 0;
    onWorkQueue([&] { status = manager->impl().onJsonSendWithConn("no-such-session", "{}"); });
    EXPECT_EQ(status, -1);
}


// Another member's stream: subscribe, the second subscription refused, and the updates that
// switch video on and off send "upsubscribe" while a change of view alone sends nothing.
TEST_F(ManagerFlow, SubscribeAndUpdateTheSubscription) {
    xsig::host::HostOptions options;
    options.name = "bob";
    options.timerIntervalMs = 0;
    xsig::host::SignalHost bob(options);
    const std::string bobTicket = conf().issueTicket("confr-sub", "bob");
    ASSERT_EQ(bob.request(R"({"op":"tryTicket","connId":"c1","pubtype":0,"ticket":)" +
                          xsig::host::jsonString(bobTicket) + "}"),
              0);
    ASSERT_TRUE(bob.waitForEvent(1048, "c1", 1, kWaitMs));

    auto session = newSession("confr-sub", "alice");
    EXPECT_EQ(joinAndWait(session, nullptr), "");
    ASSERT_TRUE(events->waitFor("add:bob"));
    const std::string streamId = events->streams().front()->streamId();
    ASSERT_FALSE(streamId.empty());

    auto subscribed = completion();
    manager->subscribe(session, streamId, nullptr, subscribed->fn());
    ASSERT_TRUE(subscribed->wait());
    ASSERT_EQ(subscribed->code(), 0) << subscribed->desc();
    EXPECT_EQ(textOf(subscribed->result()), "rtc-" + session->instanceId() + "-" + streamId);
    ASSERT_TRUE(log->waitFor("subsr bind streamId [rtc-" + session->instanceId() + "-" + streamId + "]"));

    auto twice = completion();
    manager->subscribe(session, streamId, nullptr, twice->fn());
    ASSERT_TRUE(twice->wait());
    EXPECT_EQ(twice->code(), -124);
    EXPECT_TRUE(std::holds_alternative<std::shared_ptr<QVMediaSession>>(twice->result()));

    auto viewA = media::QVCallRemoteView::initWithFrame(media::Rect{{0, 0}, {320, 240}});
    auto viewB = media::QVCallRemoteView::initWithFrame(media::Rect{{0, 0}, {320, 240}});
    struct Step {
        std::shared_ptr<media::QVCallRemoteView> view;
        size_t upsubscribes;  // sent so far after the step
    };
    const std::vector<Step> steps = {{nullptr, 0}, {viewA, 1}, {viewA, 1}, {viewB, 1}, {nullptr, 2}};
    for (size_t i = 0; i < steps.size(); ++i) {
        auto updated = completion();
        manager->updateSubscribe(session, streamId, steps[i].view, updated->fn());
        ASSERT_TRUE(updated->wait());
        EXPECT_EQ(updated->code(), 0) << "step " << i << ": " << updated->desc();
        EXPECT_EQ(textOf(updated->result()), "rtc-" + session->instanceId() + "-" + streamId) << "step " << i;
        EXPECT_EQ(log->count("req ==> op=upsubscribe"), steps[i].upsubscribes) << "step " << i;
    }
    auto unsubscribed = completion();
    manager->unsubscribe(session, streamId, unsubscribed->fn());
    ASSERT_TRUE(unsubscribed->wait());
    EXPECT_EQ(unsubscribed->code(), 0) << unsubscribed->desc();

    // The streams announced to the session leave with it.
    size_t streams = 0;
    onWorkQueue([&] { streams = manager->impl().streamDict.size(); });
    EXPECT_EQ(streams, 1u);
    manager->exit(session, nullptr);
    ASSERT_TRUE(log->waitFor("event=[1008]"));
    onWorkQueue([&] { streams = manager->impl().streamDict.size() + manager->impl().csrcDict.size(); });
    EXPECT_EQ(streams, 0u);
}

// Camera controls another member relays to our publication, one row each: the values are
// clamped, a picture is refused unless the application allows it; and our own control message 127 leaves as member message 1002.
TEST_F(ManagerFlow, RelayedCameraControlsAndControlMessages) {
    auto session = newSession("confr-ctrl", "alice");
    const std::string pubId = joinAndWait(session);
    ASSERT_TRUE(log->waitFor("pub bind streamId [" + pubId + "] -> ["));
    const std::string streamId = log->lastValueAfter("pub bind streamId [" + pubId + "] -> [");
    ASSERT_FALSE(streamId.empty());
    ASSERT_TRUE(events->waitFor("notice:129"));

    xsig::host::HostOptions options;
    options.name = "bob";
    options.timerIntervalMs = 0;
    xsig::host::SignalHost bob(options);
    const std::string bobTicket = conf().issueTicket("confr-ctrl", "bob");
    ASSERT_EQ(bob.request(R"({"op":"tryTicket","connId":"c1","pubtype":-1,"ticket":)" +
                          xsig::host::jsonString(bobTicket) + "}"),
              0);
    ASSERT_TRUE(bob.waitForEvent(1004, "c1", 1, kWaitMs));
    ASSERT_TRUE(events->waitFor("join:bob"));
    const std::string aliceId = conf().memberNamed("confr-ctrl", "alice").memId;
    const std::string bobId = conf().memberNamed("confr-ctrl", "bob").memId;
    // A camera control as the server relays it from bob (member message 1002, operation 20).
    auto relay = [&](const std::string& keys) {
        std::string arg = R"({"op2":20,"streamId":")" + streamId + "\"," + keys + "}";
        return conf().push(aliceId, R"({"op":1002,"memId":")" + bobId + R"(","arg":)" + xsig::host::jsonString(arg) + "}");
    };

    struct Row {
        const char* what;
        std::string keys;
        std::string expectLine;
    };
    const std::vector<Row> rows = {
        {"zoom above the range", R"("zoom":200000)", "<csdk>[I] remote-camera: zoom factor [8.000000]"},
        {"zoom below the range", R"("zoom":5000)", "<csdk>[I] remote-camera: zoom factor [1.000000]"},
        {"point outside the picture", R"("x":20000,"y":-5,"focus":1,"expo":0)",
         "<csdk>[I] remote-camera: interestAt x=[1.000000], y=[0.000000], focus=1, expo=0"},
        {"picture not allowed", R"("pic":1)", "<csdk>[W] remote-camera: picture refused"},
        // (The synthetic camera has a torch.)
        {"torch", R"("tor":1)", "<rtc>[I] set torch mode : 1"},
        {"freeze", R"("frz":1)", "freezeVideo"},
    };
    for (const auto& row : rows) {
        size_t before = log->count(row.expectLine);
        ASSERT_TRUE(relay(row.keys)) << row.what;
        EXPECT_TRUE(log->waitFor(row.expectLine, before + 1)) << row.what;
    }
    EXPECT_EQ(events->count("notice:125"), 0u);
    // Allowed, the picture is taken and named to the application.
    manager->setAllowRemoteCameraPicture(true);
    ASSERT_TRUE(relay(R"("pic":1)"));
    ASSERT_TRUE(events->waitFor("notice:125"));
    for (const auto& notice : events->notices()) {
        if (notice.code != 125) continue;
        const std::string path = textOf(notice.arg1);
        EXPECT_EQ(path.substr(path.size() - 4), ".jpg");
        struct stat st{};
        ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }

    auto sent = completion();
    manager->sendCtrlCodeRemoteMemberIdMessageContextOnDone(session, 127, bobId, "hello", "ctx", sent->fn());
    ASSERT_TRUE(sent->wait());
    EXPECT_EQ(sent->code(), 0);
    EXPECT_EQ(textOf(sent->result()), bobId);
    EXPECT_TRUE(conf().waitForReceived(1002, aliceId, kWaitMs));
}


// Plug-ins see every notice first, on the work queue, also for a session without delegate; the
// first registration under a name stays. Completions of a session with a queue run on it.
class OrderPlugin : public QVMediaPlugin {
public:
    explicit OrderPlugin(std::function<void(const std::string&)> note) : note_(std::move(note)) {}
    void onRegsterTo(const std::shared_ptr<QVMediaManager>&, const platform::DispatchQueuePtr& queue) override {
        registrations++;
        queue_ = queue.get();
    }
    void onQMediaSessionNoticeArg1Arg2Arg3(const std::shared_ptr<QVMediaSession>&, int32_t code, const QVMediaObject&,
                                           const QVMediaObject&, const QVMediaObject&) override {
        note_(std::string(platform::DispatchQueue::current() == queue_ ? "plugin:" : "plugin-offqueue:") +
              std::to_string(code));
    }
    std::atomic<int> registrations{0};

private:
    std::function<void(const std::string&)> note_;
    platform::DispatchQueue* queue_ = nullptr;
};

class OrderDelegate : public QVMediaSessionDelegate {
public:
    explicit OrderDelegate(std::function<void(const std::string&)> note) : note_(std::move(note)) {}
    void onQMediaSessionNoticeArg1Arg2Arg3(const std::shared_ptr<QVMediaSession>&, int32_t code, const QVMediaObject&,
                                           const QVMediaObject&, const QVMediaObject&) override {
        note_("delegate:" + std::to_string(code));
    }

private:
    std::function<void(const std::string&)> note_;
};

TEST_F(ManagerFlow, NoticesReachPluginsFirstAndCompletionsTheSessionQueue) {
    std::mutex lock;
    std::condition_variable noted;
    std::vector<std::string> order;
    auto note = [&](const std::string& what) {
        {
            std::lock_guard<std::mutex> guard(lock);
            order.push_back(what);
        }
        noted.notify_all();
    };
    auto first = std::make_shared<OrderPlugin>(note);
    auto second = std::make_shared<OrderPlugin>(note);
    manager->registerPluginName("order", first);
    manager->registerPluginName("order", second);
    onWorkQueue();
    EXPECT_EQ(first->registrations.load(), 1);
    EXPECT_EQ(second->registrations.load(), 0);

    auto queue = platform::DispatchQueue::createSerial("test.delegate");
    auto delegate = std::make_shared<OrderDelegate>(note);
    auto session = newSession("confr-order", "alice", queue);
    session->setDelegate(delegate);
    std::atomic<bool> onQueue{false};
    auto joined = completion();
    auto check = joined->fn();
    manager->join(session, QVMediaPubConfig::normalConfiguration(),
                  [&, check](const QVMediaObject& r, const std::shared_ptr<QVMediaError>& e) {
                      onQueue = platform::DispatchQueue::current() == queue.get();
                      check(r, e);
                  });
    ASSERT_TRUE(joined->wait());
    EXPECT_TRUE(onQueue.load());
    ASSERT_TRUE(log->waitFor("pub bind streamId"));
    // The delegate's call is queued behind the plug-in's.
    std::promise<void> drained;
    onWorkQueue([&] { queue->async([&] { drained.set_value(); }); });
    drained.get_future().wait();
    {
        std::lock_guard<std::mutex> guard(lock);
        auto plugin = std::find(order.begin(), order.end(), "plugin:129");
        auto app = std::find(order.begin(), order.end(), "delegate:129");
        ASSERT_NE(plugin, order.end());
        ASSERT_NE(app, order.end());
        EXPECT_LT(plugin - order.begin(), app - order.begin());
    }

    // Without a delegate the plug-in still hears the notices (talker notices of a session that
    // publishes nothing: the client allows one publication per process).
    auto lonely = newSession("confr-order", "carol");
    lonely->setDelegate(std::weak_ptr<QVMediaSessionDelegate>());
    EXPECT_EQ(joinAndWait(lonely, nullptr), "");
    manager->setAudioTalker(lonely, 50, nullptr);
    std::unique_lock<std::mutex> guard(lock);
    EXPECT_TRUE(noted.wait_for(guard, std::chrono::milliseconds(kWaitMs), [&] {
        return std::count(order.begin(), order.end(), "plugin:131") > 0;
    }));
    EXPECT_EQ(std::count(order.begin(), order.end(), "delegate:131"), 0);
}

// Talker notices: 0 asks for the default interval; each poll raises 131 with a talker dictionary;
// a negative interval stops them.
TEST_F(ManagerFlow, TalkerNoticesRunAtTheSessionInterval) {
    auto session = newSession("confr-talk", "alice");
    joinAndWait(session);
    auto set = completion();
    manager->setAudioTalker(session, 0, set->fn());
    ASSERT_TRUE(set->wait());
    EXPECT_EQ(set->code(), 0);
    EXPECT_EQ(session->audioVolumeInterval(), 300);
    ASSERT_TRUE(events->waitFor("notice:131", 2));
    for (const auto& n : events->notices()) {
        if (n.code == 131) {
            EXPECT_TRUE(std::holds_alternative<QVMediaTalkerDictionary>(n.arg3));
        }
    }
    auto off = completion();
    manager->setAudioTalker(session, -1, off->fn());
    ASSERT_TRUE(off->wait());
    EXPECT_EQ(session->audioVolumeInterval(), -1);
}

// The media log file: in the working folder's "Log", the manager's and the signalling client's
// lines, and no ticket.
TEST_F(ManagerFlow, LogFileHoldsTheLinesButNoTicket) {
    manager->setLogToFileEnabled(true, "");
    ASSERT_TRUE(log->waitFor("<csdk>[I] cfilename="));
    std::string path = log->lastValueAfter("<csdk>[I] cfilename=");
    while (!path.empty() && (path.back() == '\n' || path.back() == ' ')) path.pop_back();
    EXPECT_EQ(path.rfind(media::QVRtcConnection::getWorkingDir() + "/Log/QMediaLog-", 0), 0u) << path;

    const std::string ticket = conf().issueTicket("confr-log", "alice");
    platform::QVValue dict;
    ASSERT_TRUE(platform::QVValue::fromJson(ticket, dict));
    const std::string token = dict.find("token")->text();
    ASSERT_FALSE(token.empty());
    dict.mutableDictionary()["tktId"] = "tkt-log";
    auto session = QVMediaSession::initWithManager(manager, ticket, dict, "");
    joinAndWait(session);
    manager->setLogToFileEnabled(false, "");
    onWorkQueue();

    std::ifstream file(path);
    ASSERT_TRUE(file.good()) << path;
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("<csdk>[I] join ---"), std::string::npos);
    EXPECT_NE(text.find("<xsig>[I] new session [tkt-log]"), std::string::npos);
    EXPECT_EQ(text.find(token), std::string::npos);
}


// Socket addresses the client may not use fail the connection, which the signalling client hears
// as "connFail": ws:// to an address that is not loopback (unless the application allows it), another
// scheme, and wss:// to a server without TLS. A fixed address replaces the
// server's.
TEST_F(ManagerFlow, RefusedSocketAddressesFailTheConnection) {
    struct Row {
        const char* what;
        std::string url;
    };
    const std::vector<Row> rows = {
        {"plain socket to a non-loopback address", "ws://192.0.2.1:9/media/x"},
        {"not a socket address", "http://127.0.0.1:9/media/x"},
        {"TLS to a server that offers none", "wss://127.0.0.1:" + std::to_string(conf().port()) + "/x"},
    };
    for (size_t i = 0; i < rows.size(); ++i) {
        manager->setSpecificServerUrl(rows[i].url, "");
        auto session = newSession("confr-refuse-" + std::to_string(i), "alice");
        auto joined = completion();
        manager->join(session, nullptr, joined->fn());
        EXPECT_TRUE(log->waitFor("opening websocket [" + session->instanceId() + "]")) << rows[i].what;
        EXPECT_GE(log->count("] -> [" + rows[i].url + "]"), 1u) << rows[i].what;
        EXPECT_EQ(log->count("] -> [" + conf().urlOf("confr-refuse-" + std::to_string(i)) + "]"), 0u) << rows[i].what;
        EXPECT_TRUE(log->waitFor("req ==> op=connFail", i + 1)) << rows[i].what;
        EXPECT_EQ(log->count("webSocketDidOpen " + session->instanceId()), 0u) << rows[i].what;
        manager->exit(session, nullptr);
    }
}


// The application's default connection configuration is applied over the server's when a
// connection is configured; cleared, the connection keeps its own defaults.
TEST_F(ManagerFlow, DefaultConnectionConfigurationOverridesTheServers) {
    struct Row {
        platform::QVValue config;
        std::string codec;
    };
    const std::vector<Row> rows = {
        {platform::QVValue(platform::QVValue::Dictionary{{"prefVC", "H264"}}), "H264"},
        {platform::QVValue(), "VP8"},
    };
    for (size_t i = 0; i < rows.size(); ++i) {
        manager->setDefaultRtcConfigureWithDict(rows[i].config);
        auto session = newSession("confr-config-" + std::to_string(i), "alice");
        const std::string pubId = joinAndWait(session);
        ASSERT_TRUE(log->waitFor("set-rsdp rtc[" + pubId + "]")) << i;
        std::shared_ptr<media::QVRtcConnection> rtc;
        onWorkQueue([&] { rtc = manager->impl().rtcOf(pubId)->rtc; });
        std::string codec;
        media::QVRtcConnection::syncOnWorkQueue([&] { codec = rtc->parameters().videoCodec(); });
        EXPECT_EQ(codec, rows[i].codec) << i;
        auto exited = completion();
        manager->exit(session, exited->fn());
        ASSERT_TRUE(exited->wait());
        ASSERT_TRUE(log->waitFor("event=[1008]", i + 1));
    }
}

// A media server that takes the socket and never answers the enter: the join completes with
// join-timeout once the bound has passed and leaves nothing behind (no session, no connection,
// the socket closed). Joined, a re-enter on a reopened socket that is never answered ends the
// session with the same code, which the application hears.
TEST_F(ManagerFlow, AnUnansweredEnterOrReenterEndsWithAnError) {
    localserver::ConfService::Fault silent;
    silent.kind = localserver::ConfService::FaultKind::NoAnswer;
    silent.times = 0;
    conf().script(200, silent);
    auto session = newSession("confr-silent", "alice");
    auto joined = completion();
    manager->join(session, QVMediaPubConfig::normalConfiguration(), joined->fn());
    ASSERT_TRUE(conf().waitForReceived(200, "", kWaitMs));
    {
        // Only the wait for the enter's answer runs fast.
        platform::ScopedTimeScale fast(0.01);
        ASSERT_TRUE(joined->wait());
    }
    EXPECT_EQ(joined->code(), -113);
    EXPECT_EQ(joined->desc(), "join-timeout");
    ASSERT_TRUE(log->waitFor("closed session [" + session->instanceId() + "]"));
    size_t left = 1;
    onWorkQueue([&] { left = manager->impl().connDict.size() + manager->impl().rtcDict.size(); });
    EXPECT_EQ(left, 0u);
    EXPECT_TRUE(conf().waitForNoOpenSockets(kWaitMs));

    conf().clearScripts();
    auto second = newSession("confr-silent-2", "alice");
    auto joinedSecond = completion();
    manager->join(second, nullptr, joinedSecond->fn());
    ASSERT_TRUE(joinedSecond->wait());
    ASSERT_EQ(joinedSecond->code(), 0) << joinedSecond->desc();
    const std::string memId = conf().memberNamed("confr-silent-2", "alice").memId;
    ASSERT_FALSE(memId.empty());
    conf().script(200, silent);
    conf().clearJournal();
    ASSERT_TRUE(conf().closeSocket(memId));
    ASSERT_TRUE(conf().waitForReceived(200, "", kWaitMs));
    {
        platform::ScopedTimeScale fast(0.01);
        ASSERT_TRUE(events->waitFor("close:-113"));
    }
    ASSERT_TRUE(log->waitFor("closed session [" + second->instanceId() + "]"));
    onWorkQueue([&] { left = manager->impl().connDict.size(); });
    EXPECT_EQ(left, 0u);
    EXPECT_TRUE(conf().waitForNoOpenSockets(kWaitMs));
    EXPECT_EQ(joinedSecond->calls(), 1);
}

// Two conferences on two servers that both name their stream "st1": each session subscribes to
// its own stream, and the removal of one leaves the other's record. A second join that asks for
// a publication while the first publishes is refused with already-publish and leaves no session.
TEST_F(ManagerFlow, TwoConferencesWithTheSameStreamIdsKeepTheirOwn) {
    localserver::LocalServerOptions options;
    options.logSink = [](const std::string&) {};
    localserver::LocalServer other(options);
    std::string error;
    ASSERT_TRUE(other.start(&error)) << error;

    std::vector<std::unique_ptr<xsig::host::SignalHost>> publishers;
    for (localserver::ConfService* at : {&conf(), &other.conf()}) {
        xsig::host::HostOptions hostOptions;
        hostOptions.name = "bob";
        hostOptions.timerIntervalMs = 0;
        publishers.push_back(std::make_unique<xsig::host::SignalHost>(hostOptions));
        const std::string ticket = at->issueTicket("confr-two", "bob");
        ASSERT_EQ(publishers.back()->request(R"({"op":"tryTicket","connId":"c1","pubtype":0,"ticket":)" +
                                             xsig::host::jsonString(ticket) + "}"),
                  0);
        ASSERT_TRUE(publishers.back()->waitForEvent(1048, "c1", 1, kWaitMs));
    }

    auto first = newSession("confr-two", "alice");
    auto second = newSession("confr-two", "alice", nullptr, &other.conf());
    EXPECT_EQ(joinAndWait(first, nullptr), "");
    EXPECT_EQ(joinAndWait(second, nullptr), "");
    ASSERT_TRUE(events->waitFor("add:bob", 2));
    auto streams = events->streams();
    ASSERT_EQ(streams.size(), 2u);
    const std::string streamId = streams[0]->streamId();
    ASSERT_EQ(streams[1]->streamId(), streamId) << "both servers name their stream alike";

    std::vector<std::string> subscriptionIds;
    for (const auto& session : {first, second}) {
        auto subscribed = completion();
        manager->subscribe(session, streamId, nullptr, subscribed->fn());
        ASSERT_TRUE(subscribed->wait());
        EXPECT_EQ(subscribed->code(), 0) << subscribed->desc();
        subscriptionIds.push_back(textOf(subscribed->result()));
    }
    EXPECT_NE(subscriptionIds[0], subscriptionIds[1]);
    // Each subscription's connection offers to its own server.
    EXPECT_TRUE(conf().waitForReceived(102, conf().memberNamed("confr-two", "alice").memId, kWaitMs));
    EXPECT_TRUE(other.conf().waitForReceived(102, other.conf().memberNamed("confr-two", "alice").memId, kWaitMs));

    auto streamsOf = [&](const std::shared_ptr<QVMediaSession>& session) {
        size_t n = 0;
        onWorkQueue([&] {
            for (const auto& [key, stream] : manager->impl().streamDict) n += stream->session() == session ? 1 : 0;
        });
        return n;
    };
    EXPECT_EQ(streamsOf(first), 1u);
    EXPECT_EQ(streamsOf(second), 1u);
    ASSERT_TRUE(conf().endMember("confr-two", "bob", -400));
    ASSERT_TRUE(events->waitFor("remove:bob"));
    EXPECT_EQ(streamsOf(first), 0u);
    EXPECT_EQ(streamsOf(second), 1u);
    size_t kept = 0;
    onWorkQueue([&] { kept = manager->impl().subsrDict.count(subscriptionIds[1]); });
    EXPECT_EQ(kept, 1u);

    // One publication at a time: the second publishing join is refused and leaves nothing.
    auto publishing = newSession("confr-pub", "alice");
    EXPECT_FALSE(joinAndWait(publishing).empty());
    auto refused = newSession("confr-pub", "alice", nullptr, &other.conf());
    auto refusedJoin = completion();
    manager->join(refused, QVMediaPubConfig::normalConfiguration(), refusedJoin->fn());
    ASSERT_TRUE(refusedJoin->wait());
    EXPECT_EQ(refusedJoin->code(), -123);
    EXPECT_EQ(refusedJoin->desc(), "already-publish");
    EXPECT_EQ(joinAndWait(refused, nullptr), "");
}

// The source table follows the stream table: a stream replaced under its id takes its old
// source with it, a removal erases the removed stream's own source (not the one the event
// names), and an entry that names another stream stays. After each event every source entry
// names a stream of the table, and every stream with a source has its entry.
TEST_F(ManagerFlow, TheSourceTableFollowsTheStreamTable) {
    auto session = newSession("confr-csrc", "alice");
    EXPECT_EQ(joinAndWait(session, nullptr), "");
    struct Row {
        const char* what;
        int event;
        const char* streamId;
        int64_t csrc;  // -1: none
        size_t streams;
        size_t sources;
    } rows[] = {
        {"added with a source", 1030, "s1", 10, 1, 1},
        {"added again under the same id, a new source", 1030, "s1", 11, 1, 1},
        {"updated to a third source", 1034, "s1", 12, 1, 1},
        {"removed by an event that names another source", 1032, "s1", 99, 0, 0},
        {"a second stream", 1030, "s2", 20, 1, 1},
        {"an unknown stream removed with the second's source", 1032, "s3", 20, 1, 1},
        {"a third stream takes the same source", 1030, "s4", 20, 2, 1},
        {"the third stream goes, the second keeps its source", 1032, "s4", 20, 1, 1},
        {"the second stream goes", 1032, "s2", -1, 0, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        std::string json = R"({"op":"onEvent","event":)" + std::to_string(row.event) + R"(,"connId":")" +
                           session->instanceId() + R"(","argStr":")" + row.streamId + R"(","memName":"bob")";
        if (row.csrc >= 0) json += R"(,"csrc":)" + std::to_string(row.csrc);
        json += "}";
        rapidjson::Document event;
        event.Parse(json.c_str());
        ASSERT_FALSE(event.HasParseError());
        onWorkQueue([&] {
            auto& d = manager->impl();
            d.onJsonCallback(event);
            EXPECT_EQ(d.streamDict.size(), row.streams);
            EXPECT_EQ(d.csrcDict.size(), row.sources);
            for (const auto& [key, stream] : d.csrcDict) {
                bool listed = false;
                for (const auto& [id, known] : d.streamDict) listed = listed || known == stream;
                EXPECT_TRUE(listed) << "a source names a stream that is gone";
            }
            for (const auto& [id, stream] : d.streamDict) {
                if (!stream->csrc()) continue;
                bool found = false;
                for (const auto& [key, named] : d.csrcDict) found = found || named->csrc() == stream->csrc();
                EXPECT_TRUE(found) << "a live stream's source has no entry";
            }
        });
    }
}


// The device controls act on the session they name only. A session that was left, one never
// joined, and one joined without a publication leave the current publication (another
// conference's) as it is: no device call, no update to the server, and the error says why. The
// same control with the publishing session acts.
TEST_F(ManagerFlow, ControlsActOnlyOnTheSessionTheyName) {
    auto left = newSession("confr-left", "alice");
    EXPECT_FALSE(joinAndWait(left).empty());
    auto exited = completion();
    manager->exit(left, exited->fn());
    ASSERT_TRUE(exited->wait());
    ASSERT_TRUE(log->waitFor("closed session [" + left->instanceId() + "]"));
    auto current = newSession("confr-current", "alice");
    const std::string pubId = joinAndWait(current);
    ASSERT_FALSE(pubId.empty());
    auto listener = newSession("confr-listener", "alice");
    EXPECT_EQ(joinAndWait(listener, nullptr), "");
    auto never = newSession("confr-never", "alice");
    const std::string currentId = conf().memberNamed("confr-current", "alice").memId;
    ASSERT_FALSE(currentId.empty());
    std::shared_ptr<media::QVRtcConnection> rtc;
    onWorkQueue([&] { rtc = manager->impl().rtcOf(pubId)->rtc; });
    ASSERT_TRUE(rtc);

    // Each control with the value a stale object would set, its device line, and the value and
    // line of the same control given with the publishing session.
    struct Control {
        const char* name;
        std::function<void(const std::shared_ptr<QVMediaSession>&, QVMediaDone)> stale;
        std::string staleLine;
        std::function<void(const std::shared_ptr<QVMediaSession>&, QVMediaDone)> current;
        std::string currentLine;
    };
    const std::vector<Control> controls = {
        {"mute", [&](auto s, auto d) { manager->setMute(s, true, d); }, "setMuteEnabled, enabled=1",
         [&](auto s, auto d) { manager->setMute(s, false, d); }, "setMuteEnabled, enabled=0"},
        {"camera off", [&](auto s, auto d) { manager->setVideo(s, false, d); }, "[rapi]++ stopCapture",
         [&](auto s, auto d) { manager->setVideo(s, true, d); }, "[rapi]++ startCapture"},
        {"max rate", [&](auto s, auto d) { manager->updateSession(s, 123, d); }, "setMaxVideoKBps 123",
         [&](auto s, auto d) { manager->updateSession(s, 456, d); }, "setMaxVideoKBps 456"},
        {"switch camera", [&](auto s, auto d) { manager->switchCamera(s, d); }, "[rapi]++ switchCamera",
         nullptr, ""},
    };
    const struct {
        const char* name;
        std::shared_ptr<QVMediaSession> session;
        int code;
    } sessions[] = {{"left", left, -142}, {"never joined", never, -142}, {"joined, no publication", listener, -102},
                    {"none", nullptr, -142}};
    conf().clearJournal();
    for (const auto& control : controls) {
        const size_t staleBefore = log->count(control.staleLine);
        for (const auto& row : sessions) {
            SCOPED_TRACE(std::string(control.name) + ", " + row.name);
            auto done = completion();
            control.stale(row.session, done->fn());
            // The device lines are written on the work queue before the completion is handed on.
            ASSERT_TRUE(done->wait());
            EXPECT_EQ(done->code(), row.code);
            EXPECT_EQ(log->count(control.staleLine), staleBefore);
        }
    }
    onWorkQueue();
    EXPECT_FALSE(rtc->isMute());
    EXPECT_TRUE(rtc->isCaptureVideo());
    auto journal = conf().journal();
    EXPECT_FALSE(std::any_of(journal.begin(), journal.end(), [](const localserver::ConfFrame& f) {
        return f.fromClient && f.op == 400;
    })) << "an update went to the server";

    // The publishing session's own controls act.
    for (const auto& control : controls) {
        if (!control.current) continue;
        SCOPED_TRACE(control.name);
        const size_t before = log->count(control.currentLine);
        auto done = completion();
        control.current(current, done->fn());
        ASSERT_TRUE(done->wait());
        EXPECT_EQ(done->code(), 0) << done->desc();
        EXPECT_EQ(log->count(control.currentLine), before + 1);
    }
    auto muted = completion();
    manager->setMute(current, true, muted->fn());
    ASSERT_TRUE(muted->wait());
    EXPECT_EQ(muted->code(), 0);
    EXPECT_TRUE(conf().waitFor(
        [&](const localserver::ConfFrame& f) {
            return f.fromClient && f.memId == currentId && f.op == 400 && f.text.find("\"aoff\":1") != std::string::npos;
        },
        kWaitMs));
    auto switched = completion();
    manager->switchCamera(current, switched->fn());
    ASSERT_TRUE(switched->wait());
    EXPECT_EQ(switched->code(), 0);
    EXPECT_EQ(log->count("[rapi]++ switchCamera"), 1u);
}


// A control message that does not go out completes with an error, and no log line holds its
// text: one over the signalling client's text limit, and one the socket cannot take (the socket
// was lost and the new one cannot open). The same message to a member on an open socket goes out.
TEST_F(ManagerFlow, ControlMessagesThatDoNotGoOutCompleteWithAnError) {
    auto session = newSession("confr-refused", "alice");
    joinAndWait(session, nullptr);
    xsig::host::HostOptions options;
    options.name = "bob";
    options.timerIntervalMs = 0;
    xsig::host::SignalHost bob(options);
    ASSERT_EQ(bob.request(R"({"op":"tryTicket","connId":"c1","pubtype":-1,"ticket":)" +
                          xsig::host::jsonString(conf().issueTicket("confr-refused", "bob")) + "}"),
              0);
    ASSERT_TRUE(events->waitFor("join:bob"));
    const std::string aliceId = conf().memberNamed("confr-refused", "alice").memId;
    const std::string bobId = conf().memberNamed("confr-refused", "bob").memId;
    const std::string secret = "application-private-text-";
    auto send = [&](const std::string& message) {
        auto done = completion();
        manager->sendCtrlCodeRemoteMemberIdMessageContextOnDone(session, 127, bobId, message, "ctx", done->fn());
        EXPECT_TRUE(done->wait());
        return std::make_pair(done->code(), textOf(done->result()));
    };
    EXPECT_EQ(send(secret + "short"), std::make_pair(0, bobId));
    ASSERT_TRUE(conf().waitForReceived(1002, aliceId, kWaitMs));

    std::string huge;
    while (huge.size() <= xsig::MAX_JSON_TEXT_BYTES) huge += secret;
    EXPECT_NE(send(huge).first, 0) << "over the text limit";

    // The socket goes and the next one cannot open: the message has no socket to go out on.
    manager->setSpecificServerUrl("ws://127.0.0.1:1/refused", "");
    ASSERT_TRUE(conf().closeSocket(aliceId));
    ASSERT_TRUE(events->waitFor("notice:120"));  // disconnected
    EXPECT_NE(send(secret + "lost").first, 0) << "no open socket";
    manager->setSpecificServerUrl("", "");

    onWorkQueue();
    for (const auto& line : log->lines()) {
        EXPECT_EQ(line.find(secret), std::string::npos) << line.substr(0, 200);
    }
}

// A leave while the session waits to reopen its lost socket, and the media server carries out the
// re-enter but never answers it: once the re-enter's bound has passed the exit goes out on the
// open socket, and the server lists the user no more. The leave completes when the session has
// closed after its exit, not before the exit went out, and it is no passive end.
TEST_F(ManagerFlow, ALeaveWhileTheReenterIsUnansweredReachesTheServer) {
    auto session = newSession("confr-leave-reenter", "alice");
    joinAndWait(session, nullptr);
    const std::string memId = conf().memberNamed("confr-leave-reenter", "alice").memId;
    ASSERT_FALSE(memId.empty());
    localserver::ConfService::Fault unanswered;
    unanswered.kind = localserver::ConfService::FaultKind::Unanswered;
    conf().script(200, unanswered);
    conf().clearJournal();
    ASSERT_TRUE(conf().closeSocket(memId));
    ASSERT_TRUE(events->waitFor("notice:120"));  // disconnected: the session waits to reopen
    auto left = completion();
    manager->exit(session, left->fn());
    ASSERT_TRUE(conf().waitForReceived(200, "", kWaitMs));  // the re-enter, carried out
    onWorkQueue();
    EXPECT_EQ(left->calls(), 0) << "the leave completed before its exit went out";
    {
        // Only the wait for the re-enter's answer runs fast, until the exit has gone out.
        platform::ScopedTimeScale fast(0.01);
        EXPECT_TRUE(conf().waitForReceived(201, memId, kWaitMs)) << "no exit reached the server";
    }
    ASSERT_TRUE(left->wait());
    EXPECT_EQ(left->code(), 0) << left->desc();
    EXPECT_TRUE(conf().members("confr-leave-reenter").empty()) << "the server still lists alice";
    EXPECT_TRUE(log->waitFor("closed session [" + session->instanceId() + "]"));
    onWorkQueue();
    EXPECT_EQ(left->calls(), 1);
    EXPECT_EQ(events->count("close:-113"), 0u) << "the leave ended as a passive end";
}

// A leave whose exit cannot go out (the socket was lost and the new one cannot open) completes
// with not-connected once the session has closed: the server may still list the user.
TEST_F(ManagerFlow, ALeaveWhoseExitCannotGoOutSaysSo) {
    auto session = newSession("confr-leave-lost", "alice");
    joinAndWait(session, nullptr);
    const std::string memId = conf().memberNamed("confr-leave-lost", "alice").memId;
    ASSERT_FALSE(memId.empty());
    manager->setSpecificServerUrl("ws://127.0.0.1:1/refused", "");
    ASSERT_TRUE(conf().closeSocket(memId));
    ASSERT_TRUE(events->waitFor("notice:120"));
    auto left = completion();
    manager->exit(session, left->fn());
    ASSERT_TRUE(left->wait());
    EXPECT_EQ(left->code(), -109) << left->desc();
    EXPECT_TRUE(log->waitFor("closed session [" + session->instanceId() + "]"));
    manager->setSpecificServerUrl("", "");
    onWorkQueue();
    EXPECT_EQ(left->calls(), 1);
}

// Mute and camera-off asked while the conference's socket is lost: the devices change at once,
// the completions say the server was not told (not-connected), and once the session has
// re-entered the server is told: the other member hears the stream with microphone and camera
// off. (The reopen is refused until the controls have been taken.)
TEST_F(ManagerFlow, MuteAndCameraOffWhileTheSocketIsLostReachTheOthersAfterTheReenter) {
    auto alice = newSession("confr-mute-lost", "alice");
    const std::string pubId = joinAndWait(alice);
    ASSERT_FALSE(pubId.empty());
    ASSERT_TRUE(log->waitFor("pub bind streamId [" + pubId + "]"));  // the server has the stream
    auto bob = newSession("confr-mute-lost", "bob");
    joinAndWait(bob, nullptr);
    const std::string aliceId = conf().memberNamed("confr-mute-lost", "alice").memId;
    const std::string bobId = conf().memberNamed("confr-mute-lost", "bob").memId;
    ASSERT_FALSE(aliceId.empty());
    ASSERT_FALSE(bobId.empty());
    const size_t entered = log->count("enter rsp OK");
    const size_t mutes = log->count("setMuteEnabled, enabled=1");
    const size_t stops = log->count("[rapi]++ stopCapture");

    manager->setSpecificServerUrl("ws://127.0.0.1:1/refused", "");
    ASSERT_TRUE(conf().closeSocket(aliceId));
    ASSERT_TRUE(events->waitFor("notice:120"));
    auto muted = completion();
    manager->setMute(alice, true, muted->fn());
    auto videoOff = completion();
    manager->setVideo(alice, false, videoOff->fn());
    ASSERT_TRUE(muted->wait());
    ASSERT_TRUE(videoOff->wait());
    EXPECT_EQ(muted->code(), -109) << "a mute the server never got was reported done";
    EXPECT_EQ(videoOff->code(), -109) << "a camera-off the server never got was reported done";
    // The devices changed (their lines are written before the completions are handed on).
    EXPECT_EQ(log->count("setMuteEnabled, enabled=1"), mutes + 1);
    EXPECT_EQ(log->count("[rapi]++ stopCapture"), stops + 1);

    conf().clearJournal();  // the re-enter is the next enter the server sees
    manager->setSpecificServerUrl("", "");
    {
        // Only the back-off before the reopen runs fast, until the re-enter has reached the
        // server; its answer is waited for in real time.
        platform::ScopedTimeScale fast(0.05);
        ASSERT_TRUE(conf().waitForReceived(200, "", kWaitMs));
    }
    ASSERT_TRUE(log->waitFor("enter rsp OK", entered + 1));
    EXPECT_TRUE(conf().waitFor(
        [&](const localserver::ConfFrame& f) {
            return !f.fromClient && f.memId == bobId && f.op == 400 && f.text.find("\"aoff\":1") != std::string::npos &&
                   f.text.find("\"voff\":1") != std::string::npos;
        },
        kWaitMs))
        << "bob still hears alice's microphone and camera on";
    EXPECT_EQ(muted->calls(), 1);
    EXPECT_EQ(videoOff->calls(), 1);
}

}  // namespace
}  // namespace quorvel::mstest
