// The media manager on the real engine against the local server's conference endpoint with real
// media: a ticket from the server's REST endpoint, the join with a publication that reaches the
// server's receiving peer, a subscription to a virtual member's pattern and tone, the session
// WebSocket over TLS, and the media log file of such a run.
//
// A program of its own: the manager singleton and the RTC globals here run on the real engine,
// the other manager tests on the scripted one.

#include <gtest/gtest.h>
#include <httplib.h>
#include <rapidjson/document.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "engine/pc/enginepeerconnection.h"
#include "media/rtc/QVCallRemoteView.h"
#include "media/rtc/QVRtcConnection.h"
#include "media/session/qvmediamanagerseam.h"
#include "platform/reachability.h"
#include "tests/media/session/mediasession_env.h"
#include "tests/support/http_test_server.h"
#include "tools/localserver/accounts.h"
#include "tools/localserver/confservice.h"
#include "tools/localserver/localserver.h"
#include "tools/localserver/media/confenginemedia.h"

namespace quorvel::mstest {

// Not used here: the scripted-engine program defines it.
std::shared_ptr<FakeFlagSource> currentFlagSource() { return nullptr; }

namespace {

constexpr int64_t kRealWaitMs = 30000;
constexpr const char* kTurnSecret = "turn-secret-5f1c2a";

std::filesystem::path& realWorkDir() {
    static std::filesystem::path dir;
    return dir;
}

class RealMediaEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        realWorkDir() = std::filesystem::temp_directory_path() / ("media_session_real_tests." + std::to_string(::getpid()));
        std::filesystem::create_directories(realWorkDir());
        // The real engine, its ICE on loopback as the endpoint's media side; the manager's media
        // folder in the test's folder.
        media::QVRtcConnection::setWorkingDirForInit(realWorkDir().string());
        // Made here once: the maker runs under the RTC layer's global lock.
        engine::EngineFactoryOptions options;
        options.localAddresses = {"127.0.0.1"};
        static std::shared_ptr<engine::PeerConnectionFactory> factory = engine::EnginePeerConnectionFactory::create(options);
        ASSERT_TRUE(factory);
        media::QVRtcConnection::setFactoryMaker([] { return factory; });
        platform::setReachabilityFlagSourceFactory([] { return std::make_shared<FakeFlagSource>(); });
        mediasession::setOnlyLoopbackProbeForTesting([] { return false; });
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(realWorkDir(), ec);
    }
};
const auto* const kRealMediaEnvironment = ::testing::AddGlobalTestEnvironment(new RealMediaEnvironment);

std::string jsonText(const rapidjson::Value& v, const char* key) {
    if (!v.IsObject()) return {};
    auto it = v.FindMember(key);
    return it != v.MemberEnd() && it->value.IsString() ? std::string(it->value.GetString(), it->value.GetStringLength())
                                                      : std::string();
}

class RealMediaTest : public ::testing::Test {
protected:
    void SetUp() override { startServer(false); }
    void startServer(bool tls) {
        localserver::LocalServerOptions options;
        options.logSink = [](const std::string&) {};
        server = std::make_unique<localserver::LocalServer>(options);
        std::string error;
        media = localserver::ConfEngineMedia::create({}, &error);
        ASSERT_TRUE(media) << error;
        conf().setMedia(media);
        if (tls) {
            const auto& pki = test::TestPki::get();
            ASSERT_TRUE(pki.error.empty()) << pki.error;
            ASSERT_TRUE(conf().enableTls(pki.serverCert, pki.serverKey, 0, &error)) << error;
        }
        ASSERT_TRUE(server->start(&error)) << error;
        manager = QVMediaManager::sharedManager();
        manager->setLoggerDelegate(log);
        onWorkQueue();
    }
    void TearDown() override {
        if (HasFailure()) {
            for (const auto& line : log->lines())
                std::fprintf(stderr, "log: %s%s", line.c_str(), !line.empty() && line.back() == '\n' ? "" : "\n");
        }
        manager.reset();
        mediasession::resetSharedManagerForTesting();
        if (server) server->stop();
        if (media) media->shutdown();
        media.reset();
        server.reset();
    }
    localserver::ConfService& conf() { return server->conf(); }

    // A user's token for the REST endpoint (the account is made on first use).
    std::string tokenOf(const std::string& user) {
        const std::string app = "org#app";
        server->createAccount(app, user, "pw-" + user);  // false when it exists already
        const std::string token = server->accounts().issueToken(app, user);
        EXPECT_FALSE(token.empty());
        return token;
    }
    // One ticket request to the REST endpoint; its answer as a document.
    rapidjson::Document restRequest(const std::string& body) {
        httplib::Client client("127.0.0.1", server->httpPort());
        auto res = client.Post("/quorvel/rtc/req/ticket", body, "application/json");
        EXPECT_TRUE(res && res->status == 200);
        rapidjson::Document d;
        d.Parse(res ? res->body.c_str() : "{}");
        EXPECT_FALSE(d.HasParseError()) << (res ? res->body : std::string());
        return d;
    }
    // The server's id of the conference a test calls `name`: created through the REST endpoint
    // by an owner account the first time.
    std::string confId(const std::string& name) {
        auto known = conferences_.find(name);
        if (known != conferences_.end()) return known->second.first;
        rapidjson::Document d = restRequest(R"({"token":")" + tokenOf("owner") + R"(","uid":"org#app_owner"})");
        const std::string id = jsonText(d, "confrId");
        EXPECT_FALSE(id.empty());
        conferences_[name] = {id, jsonText(d, "password")};
        return id;
    }
    // A ticket as an application gets it: from the REST endpoint, with a user's token.
    std::string restTicket(const std::string& name, const std::string& user) {
        const std::string id = confId(name);
        rapidjson::Document d = restRequest(R"({"token":")" + tokenOf(user) + R"(","uid":"org#app_)" + user +
                                            R"(","confrId":")" + id + R"(","password":")" +
                                            conferences_[name].second + R"("})");
        return jsonText(d, "ticket");
    }
    std::map<std::string, std::pair<std::string, std::string>> conferences_;  // name -> id, password
    std::shared_ptr<QVMediaSession> sessionFor(const std::string& ticket, const std::string& nick) {
        return manager->newSessionWithTicket(ticket, nick, "", events, nullptr);
    }
    std::shared_ptr<Completion> completion() { return std::make_shared<Completion>(); }
    void onWorkQueue(const std::function<void()>& task = [] {}) {
        std::promise<void> ran;
        manager->workQueue()->async([&] {
            task();
            ran.set_value();
        });
        ran.get_future().wait();
    }
    // The stream the server made for `memName`'s publication (from its enter answer).
    std::string publishedStreamOf(const std::string& confrId, const std::string& memName) {
        const std::string memId = conf().memberNamed(confrId, memName).memId;
        for (const auto& frame : conf().journal()) {
            if (frame.fromClient || frame.memId != memId || frame.op != 1001) continue;
            rapidjson::Document d;
            d.Parse(frame.text.c_str());
            const std::string streamId = jsonText(d, "streamId");
            if (!streamId.empty()) return streamId;
        }
        return {};
    }
    // Waits for a talker notice (131), from the `after`th notice on, whose talkers match.
    bool waitTalkers(const std::function<bool(const QVMediaTalkerDictionary&)>& match, size_t after) {
        return events->waitNotice(
            [&](const Notice& n) {
                auto* talkers = std::get_if<QVMediaTalkerDictionary>(&n.arg3);
                return n.code == 131 && talkers && match(*talkers);
            },
            after, kRealWaitMs);
    }

    std::shared_ptr<LogCapture> log = std::make_shared<LogCapture>();
    std::shared_ptr<RecordingDelegate> events = std::make_shared<RecordingDelegate>();
    std::unique_ptr<localserver::LocalServer> server;
    std::shared_ptr<localserver::ConfEngineMedia> media;
    std::shared_ptr<QVMediaManager> manager;
};

// One client and a virtual member. The ticket comes from the REST endpoint; the join completes
// with the publish id; the server answers the offer for real (1053) with its candidates (1054);
// ICE connects, "rtcSetup" goes out and notice 123 names the publication; the server's receiving
// peer decodes our camera's frames. Then the virtual member's stream: its pictures reach the
// remote view (at least 90 % of those its source made over 5 s), a switch to no view sends
// "upsubscribe" without video, and its tone is a talker (131) until it falls silent.
TEST_F(RealMediaTest, JoinPublishAndSubscribeCarryRealMedia) {
    std::string vmStream;
    const std::string vm = conf().addVirtualMember(confId("rm-flow"), "robot", &vmStream);
    ASSERT_FALSE(vm.empty());
    const std::string ticket = restTicket("rm-flow", "alice");
    ASSERT_FALSE(ticket.empty());
    auto session = sessionFor(ticket, "alice-nick");
    ASSERT_TRUE(session);
    ASSERT_FALSE(session->instanceId().empty()) << "the server's tickets carry their id";

    auto joined = completion();
    manager->join(session, QVMediaPubConfig::normalConfiguration(), joined->fn());
    ASSERT_TRUE(joined->wait());
    ASSERT_EQ(joined->code(), 0) << joined->desc();
    const std::string pubId = textOf(joined->result());
    ASSERT_FALSE(pubId.empty());
    EXPECT_EQ(log->count("<csdk>[I] opening websocket [" + session->instanceId()), 1u);

    ASSERT_TRUE(log->waitFor("event=[1053]"));
    ASSERT_TRUE(log->waitFor("event=[1054]"));
    ASSERT_TRUE(log->waitFor("ice-conn, rtc [" + pubId + "]"));
    ASSERT_TRUE(log->waitFor("req ==> op=rtcSetup"));
    ASSERT_TRUE(events->waitFor("notice:123"));
    bool named = false;
    for (const auto& n : events->notices()) named = named || (n.code == 123 && textOf(n.arg1) == pubId);
    EXPECT_TRUE(named);

    const std::string myStream = publishedStreamOf(confId("rm-flow"), "org#app_alice");
    ASSERT_FALSE(myStream.empty());
    const std::string myKey = conf().rtcOfStream(myStream);
    ASSERT_FALSE(myKey.empty());
    EXPECT_TRUE(media->waitReceived(
        myKey, [](const localserver::ConfReceived& r) { return r.connected && r.frames >= 15; }, kRealWaitMs))
        << "frames " << media->received(myKey).frames;

    // The virtual member's stream, with a view.
    auto view = media::QVCallRemoteView::initWithFrame(media::Rect{{0, 0}, {320, 240}});
    auto subscribed = completion();
    manager->subscribe(session, vmStream, view, subscribed->fn());
    ASSERT_TRUE(subscribed->wait());
    ASSERT_EQ(subscribed->code(), 0) << subscribed->desc();
    EXPECT_EQ(textOf(subscribed->result()), "rtc-" + session->instanceId() + "-" + vmStream);

    // The count starts at the first picture shown; the window is 5 s of the source's frames
    // (75 at 15 fps). The wait ends when the view has 90 % of what the source made by then:
    // a loss above 10 % never gets there, lag only delays it.
    const std::string vmKey = conf().rtcOfStream(vmStream);
    const auto start = std::chrono::steady_clock::now();
    auto waitCounts = [&](const std::function<bool(uint64_t sent, int64_t shown)>& done) {
        while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(kRealWaitMs)) {
            if (done(media->virtualFramesSent(vmKey), view->recvFrameCount())) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));  // polls two frame counters
        }
        return false;
    };
    ASSERT_TRUE(waitCounts([](uint64_t, int64_t shown) { return shown > 0; })) << "no picture reached the view";
    const uint64_t sent0 = media->virtualFramesSent(vmKey);
    const int64_t shown0 = view->recvFrameCount();
    uint64_t sentAt = 0;
    int64_t shownAt = 0;
    EXPECT_TRUE(waitCounts([&](uint64_t sent, int64_t shown) {
        sentAt = sent - sent0;
        shownAt = shown - shown0;
        return sentAt >= 75 && static_cast<double>(shownAt) >= 0.9 * static_cast<double>(sentAt);
    })) << "shown " << shownAt << " of " << sentAt;

    // Its tone makes it a talker; silence ends that.
    const size_t noticesBefore = events->notices().size();
    auto talker = completion();
    manager->setAudioTalker(session, 200, talker->fn());
    EXPECT_TRUE(waitTalkers([&](const QVMediaTalkerDictionary& t) { return t.count(vmStream) == 1; }, noticesBefore));
    ASSERT_TRUE(media->setVirtualTone(vmKey, false));
    const size_t afterTone = events->notices().size();
    EXPECT_TRUE(waitTalkers([&](const QVMediaTalkerDictionary& t) { return t.count(vmStream) == 0; }, afterTone));

    // No view: video is switched off on the server's side.
    const std::string memId = conf().memberNamed(confId("rm-flow"), "org#app_alice").memId;
    auto updated = completion();
    manager->updateSubscribe(session, vmStream, nullptr, updated->fn());
    ASSERT_TRUE(updated->wait());
    EXPECT_EQ(updated->code(), 0) << updated->desc();
    EXPECT_TRUE(conf().waitFor(
        [&](const localserver::ConfFrame& f) {
            if (!f.fromClient || f.memId != memId) return false;
            rapidjson::Document d;
            d.Parse(f.text.c_str());
            if (d.HasParseError() || !d.IsObject()) return false;
            if (!d.HasMember("subSVideo")) return false;
            const rapidjson::Value& video = d["subSVideo"];
            return video.IsBool() && !video.GetBool();
        },
        kRealWaitMs))
        << "no request with subSVideo false";
    EXPECT_EQ(log->count("req ==> op=upsubscribe"), 1u);

    auto exited = completion();
    manager->exit(session, exited->fn());
    ASSERT_TRUE(exited->wait());
}

// The media log of a join: "QMediaLog-<time>.txt" in the work folder's "Log", every line with the
// time and the thread, lines of the manager and of the signalling client, and neither the ticket's
// token nor a TURN password given in the connection configuration.
TEST_F(RealMediaTest, MediaLogFileHoldsNoSecrets) {
    platform::QVValue config;
    ASSERT_TRUE(platform::QVValue::fromJson(
        std::string(R"({"iceServers":[{"urls":["turn:127.0.0.1:9?transport=udp"],"username":"u1","credential":")") +
            kTurnSecret + R"("}]})",
        config));
    manager->setDefaultRtcConfigureWithDict(config);
    manager->setLogToFileEnabled(true, "");
    onWorkQueue();
    const std::string ticket = restTicket("rm-log", "bob");
    rapidjson::Document t;
    t.Parse(ticket.c_str());
    const std::string token = jsonText(t, "token");
    ASSERT_FALSE(token.empty());
    auto session = sessionFor(ticket, "bob-nick");
    ASSERT_TRUE(session);
    auto joined = completion();
    manager->join(session, QVMediaPubConfig::normalConfiguration(), joined->fn());
    ASSERT_TRUE(joined->wait());
    ASSERT_EQ(joined->code(), 0) << joined->desc();
    ASSERT_TRUE(log->waitFor("event=[1053]"));
    auto exited = completion();
    manager->exit(session, exited->fn());
    ASSERT_TRUE(exited->wait());
    manager->setDefaultRtcConfigureWithDict(platform::QVValue());
    manager->setLogToFileEnabled(false, "");
    onWorkQueue();

    const auto dir = realWorkDir() / "Log";
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("QMediaLog-", 0) == 0 && entry.path().extension() == ".txt") files.push_back(entry.path());
    }
    ASSERT_EQ(files.size(), 1u);
    std::ifstream in(files[0]);
    std::string line;
    size_t lines = 0, csdk = 0, xsig = 0;
    // "<date> <time> [<tid>] " before every line.
    const std::regex prefix(R"(^\d{4}-\d{2}-\d{2}[ T]\d{2}:\d{2}:\d{2}(\.\d+)? \[[0-9a-fA-Fx]+\] .*)");
    std::string unprefixed;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        ++lines;
        if (unprefixed.empty() && !std::regex_match(line, prefix)) unprefixed = line;
        csdk += line.find("<csdk>") != std::string::npos ? 1 : 0;
        xsig += line.find("<xsig>") != std::string::npos ? 1 : 0;
        EXPECT_EQ(line.find(token), std::string::npos) << line;
        EXPECT_EQ(line.find(kTurnSecret), std::string::npos) << line;
    }
    EXPECT_EQ(unprefixed, "") << "a line without the time and thread";
    EXPECT_GT(lines, 10u);
    EXPECT_GT(csdk, 0u);
    EXPECT_GT(xsig, 0u);
}

class RealMediaWss : public RealMediaTest {
protected:
    void SetUp() override { startServer(true); }
    void TearDown() override {
        if (manager) manager->setWebSocketCAFile("");
        RealMediaTest::TearDown();
    }
    // Joins with `ticket` without a publication; gives the completion.
    std::shared_ptr<Completion> join(const std::string& ticket) {
        auto session = sessionFor(ticket, "nick");
        EXPECT_TRUE(session);
        auto joined = completion();
        if (session) manager->join(session, nullptr, joined->fn());
        EXPECT_TRUE(joined->wait());
        return joined;
    }
};

// The session WebSocket over TLS: with the test CA configured the join goes over wss; without it
// the handshake fails ("connFail") and so does the join; ws:// to an address other than loopback
// is refused before any connection is tried.
TEST_F(RealMediaWss, WssRowsThroughTheManager) {
    const auto& pki = test::TestPki::get();
    const std::string trusted = restTicket("rm-wss", "carol");
    ASSERT_NE(trusted.find("\"url\":\"wss://127.0.0.1:" + std::to_string(conf().tlsPort())), std::string::npos)
        << trusted;
    manager->setWebSocketCAFile(pki.caFile);
    auto ok = join(trusted);
    EXPECT_EQ(ok->code(), 0) << ok->desc();
    EXPECT_NE(conf().memberNamed(confId("rm-wss"), "org#app_carol").connection, 0u);

    manager->setWebSocketCAFile("");
    const size_t failsBefore = log->count("op=connFail");
    auto refused = join(restTicket("rm-wss", "dave"));
    EXPECT_NE(refused->code(), 0);
    EXPECT_GT(log->count("op=connFail"), failsBefore);
    EXPECT_EQ(conf().memberNamed(confId("rm-wss"), "org#app_dave").connection, 0u);

    // The same ticket text with a plain address outside loopback.
    std::string plain = restTicket("rm-wss", "erin");
    const std::string from = "wss://127.0.0.1:" + std::to_string(conf().tlsPort());
    ASSERT_NE(plain.find(from), std::string::npos);
    plain.replace(plain.find(from), from.size(), "ws://192.0.2.1:" + std::to_string(conf().port()));
    const size_t failsBeforePlain = log->count("op=connFail");
    auto insecure = join(plain);
    EXPECT_NE(insecure->code(), 0);
    EXPECT_GT(log->count("op=connFail"), failsBeforePlain);
    EXPECT_GT(log->count("ws:// is allowed to loopback addresses only"), 0u) << "refused before connecting";
}

}  // namespace
}  // namespace quorvel::mstest
