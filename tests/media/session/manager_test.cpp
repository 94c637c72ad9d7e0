// The media manager against the local server's conference endpoint (canned answers) on the
// scripted engine: join, publish, subscribe, exit, the server's socket closing, network changes,
// remote controls and the manager's fault rows.

#include <filesystem>
#include <future>

#include "engine/scripted/scriptedengine.h"
#include "media/rtc/QVRtcConnection.h"
#include "media/session/qvmediamanagerimpl.h"
#include "media/session/qvmediamanagerseam.h"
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
        auto dir = std::filesystem::temp_directory_path() / ("media_session_tests." + std::to_string(::getpid()));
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
    // The start-up report of the network has reached the signalling client.
    ASSERT_TRUE(log->waitFor("update netstate"));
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
                                                        platform::DispatchQueuePtr queue) {
    // The local server's tickets carry no id: the session's id is added to the parsed ticket only
    // (the text goes to the server unchanged, as issued).
    static int serial = 0;
    std::string ticket = conf().issueTicket(confrId, user);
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

}  // namespace
}  // namespace quorvel::mstest
