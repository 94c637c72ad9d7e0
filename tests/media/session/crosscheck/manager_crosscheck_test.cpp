// The media manager on the scripted engine runs one session against the local server's conference
// endpoint (canned answers) and against the conference server written in JavaScript: the frames
// it sends and the frames it receives, ids numbered in the order they appear, must be the same.
//
// A program of its own: it needs node and the JavaScript server's packages (the test skips
// without node), and the manager singleton is set up here for the scripted engine.

#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "engine/scripted/scriptedengine.h"
#include "media/rtc/QVRtcConnection.h"
#include "media/session/qvmediamanagerimpl.h"
#include "media/session/qvmediamanagerseam.h"
#include "platform/dispatch.h"
#include "tests/media/conference/jsserver/jsserverprocess.h"
#include "tests/media/session/mediasession_env.h"
#include "tools/localserver/confservice.h"
#include "tools/localserver/localserver.h"

namespace quorvel::mstest {

// Not used here: no test flips the network.
std::shared_ptr<FakeFlagSource> currentFlagSource() { return nullptr; }

namespace {

class CrossCheckEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() / ("media_session_crosscheck_tests." + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
        media::QVRtcConnection::setWorkingDirForInit(dir_.string());
        static auto factory = engine::scripted::ScriptedEngineFactory::create();
        media::QVRtcConnection::setFactoryMaker([] { return factory; });
        platform::setReachabilityFlagSourceFactory([] { return std::make_shared<FakeFlagSource>(); });
        mediasession::setOnlyLoopbackProbeForTesting([] { return false; });
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

private:
    std::filesystem::path dir_;
};
const auto* const kCrossCheckEnvironment = ::testing::AddGlobalTestEnvironment(new CrossCheckEnvironment);

// One run: the frames the client sent and received on the session's socket, and the events its
// signalling client gave the manager, each in its order.
struct FrameTranscript {
    std::vector<std::string> sent, received, events;
};

// The signalling frames in the log ("signal msg: ==> op=.. tsxId=.. rtcId=.. bytes=..", and
// "<==" for received ones), ids replaced by their number of first appearance (sent frames first,
// so that the numbering does not depend on how the two directions interleave) and sizes left out;
// the events ("onEvent: connId=[..], event=[N]") by their number.
FrameTranscript framesOf(const std::vector<std::string>& lines) {
    std::vector<std::string> sent, received;
    FrameTranscript t;
    for (const auto& line : lines) {
        const size_t event = line.find("onEvent: connId=[");
        if (event != std::string::npos) {
            const size_t number = line.find("event=[", event + 17);
            if (number != std::string::npos) t.events.push_back(line.substr(number, line.find(']', number) - number + 1));
        }
        for (auto [marker, out] : {std::pair<const char*, std::vector<std::string>*>{"signal msg: ==> ", &sent},
                                   std::pair<const char*, std::vector<std::string>*>{"signal msg: <== ", &received}}) {
            const size_t at = line.find(marker);
            if (at == std::string::npos) continue;
            std::string frame = line.substr(at + std::strlen(marker));
            while (!frame.empty() && (frame.back() == '\n' || frame.back() == '\r')) frame.pop_back();
            out->push_back(frame);
        }
    }
    std::map<std::string, std::string> ids;
    auto normalise = [&](const std::string& frame) {
        std::string out;
        size_t start = 0;
        while (start < frame.size()) {
            size_t end = frame.find(' ', start);
            if (end == std::string::npos) end = frame.size();
            const std::string word = frame.substr(start, end - start);
            start = end + 1;
            if (word.rfind("bytes=", 0) == 0) continue;
            const size_t eq = word.find('=');
            std::string text = word;
            if (eq != std::string::npos && word.compare(0, eq, "op") != 0) {
                const std::string key = word.substr(0, eq), value = word.substr(eq + 1);
                auto it = ids.emplace(key + "=" + value, key + "#" + std::to_string(ids.size() + 1)).first;
                text = it->second;
            }
            out += (out.empty() ? "" : " ") + text;
        }
        return out;
    };
    for (const auto& f : sent) t.sent.push_back(normalise(f));
    for (const auto& f : received) t.received.push_back(normalise(f));
    return t;
}

std::string joinedLines(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

class ManagerCrossCheck : public ::testing::Test {
protected:
    void SetUp() override {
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
    }
    void onWorkQueue(const std::function<void()>& task = [] {}) {
        std::promise<void> ran;
        manager->workQueue()->async([&] {
            task();
            ran.set_value();
        });
        ran.get_future().wait();
    }

    // One session with `ticket`: join with a publication, the server's answer, the connection
    // set up, the publication closed, exit. Gives the frames of the run.
    FrameTranscript run(const std::string& ticket, const std::string& user) {
        log = std::make_shared<LogCapture>();
        manager->setLoggerDelegate(log);
        onWorkQueue();
        platform::QVValue dict;
        EXPECT_TRUE(platform::QVValue::fromJson(ticket, dict));
        // Neither server's ticket names it here: the session's id goes into the parsed ticket only.
        dict.mutableDictionary()["tktId"] = "tkt-" + user;
        auto session = QVMediaSession::initWithManager(manager, ticket, dict, "");
        if (!session) {
            ADD_FAILURE() << "no session for " << ticket;
            return {};
        }
        session->setDelegate(events);
        session->setNickName(user + "-nick");

        auto joined = std::make_shared<Completion>();
        manager->join(session, QVMediaPubConfig::normalConfiguration(), joined->fn());
        EXPECT_TRUE(joined->wait());
        EXPECT_EQ(joined->code(), 0) << joined->desc();
        const std::string pubId = textOf(joined->result());
        EXPECT_FALSE(pubId.empty());
        EXPECT_TRUE(log->waitFor("event=[1053]"));
        // The connection's candidates went out (they come as the engine gathers them) and every
        // frame sent so far was answered: the next steps start from the same point on both servers.
        EXPECT_TRUE(log->waitFor("req ==> op=candDone rtcId=" + pubId));
        EXPECT_TRUE(log->waitFor("signal msg: <== op=1001", log->count("signal msg: ==> ")));

        // The canned answer is no description the scripted connection can take: its report of
        // being set up is given as the connection gives it.
        std::shared_ptr<media::QVRtcConnection> rtc;
        onWorkQueue([&] {
            auto record = manager->impl().rtcOf(pubId);
            if (record) rtc = record->rtc;
        });
        EXPECT_TRUE(rtc);
        if (rtc) {
            onWorkQueue([&] { manager->impl().rtcDelegate->rtcConnectionDidSetup(rtc, ""); });
            EXPECT_TRUE(log->waitFor("ice-conn, rtc [" + pubId + "]"));
        }

        auto unpublished = std::make_shared<Completion>();
        manager->unpublish(session, pubId, unpublished->fn());
        EXPECT_TRUE(unpublished->wait());
        EXPECT_EQ(unpublished->code(), 0) << unpublished->desc();

        auto exited = std::make_shared<Completion>();
        manager->exit(session, exited->fn());
        EXPECT_TRUE(exited->wait());
        EXPECT_EQ(exited->code(), 0) << exited->desc();
        EXPECT_TRUE(log->waitFor("event=[1008]"));
        EXPECT_TRUE(log->waitFor("<csdk>[I] fireNextTimer: timer stopped"));
        onWorkQueue();
        return framesOf(log->lines());
    }

    std::shared_ptr<LogCapture> log = std::make_shared<LogCapture>();
    std::shared_ptr<RecordingDelegate> events = std::make_shared<RecordingDelegate>();
    std::shared_ptr<QVMediaManager> manager;
};

TEST_F(ManagerCrossCheck, NodeServerGivesTheCannedModesTranscript) {
    const std::string node = jsserver::findNode();
    if (node.empty()) GTEST_SKIP() << "node is not installed: the JavaScript media server cannot run";
    const std::string dir = LUMATRINE_JS_SERVER_DIR;
    struct stat st {};
    ASSERT_EQ(stat((dir + "/node_modules/ws/package.json").c_str(), &st), 0)
        << "the ws package is missing in " << dir << ": run `npm ci` there (the test fixture does)";

    FrameTranscript viaLocal;
    {
        localserver::LocalServerOptions options;
        options.logSink = [](const std::string&) {};
        localserver::LocalServer server(options);
        std::string error;
        ASSERT_TRUE(server.start(&error)) << error;
        ASSERT_TRUE(server.conf().cannedAnswers());
        viaLocal = run(server.conf().issueTicket("confr-x", "alice"), "alice");
    }

    jsserver::JsServerProcess js;
    std::string error;
    ASSERT_TRUE(js.start(node, dir + "/server.js", error)) << error;
    const std::string jsTicket = js.ticket("confr-x", "alice");
    ASSERT_FALSE(jsTicket.empty());
    const FrameTranscript viaJs = run(jsTicket, "alice");

    // The run went the whole way: the enter (200), the offer (102) and its candidates (105), the
    // publication closed (107) and the exit (201), each answered (1001); the join (1004), the
    // server's answer (1053) and the goodbye (1008) reached the manager.
    const std::string sent = joinedLines(viaLocal.sent), received = joinedLines(viaLocal.received),
                      events = joinedLines(viaLocal.events);
    for (const char* op : {"op=200 ", "op=102 ", "op=105 ", "op=107 ", "op=201 "})
        EXPECT_NE(sent.find(op), std::string::npos) << op << "not sent:\n" << sent;
    EXPECT_EQ(viaLocal.received.size(), viaLocal.sent.size()) << received;
    for (const char* event : {"event=[1004]", "event=[1053]", "event=[1008]"})
        EXPECT_NE(events.find(event), std::string::npos) << event << " not given:\n" << events;
    EXPECT_EQ(sent, joinedLines(viaJs.sent));
    EXPECT_EQ(received, joinedLines(viaJs.received));
    EXPECT_EQ(events, joinedLines(viaJs.events));
}

}  // namespace
}  // namespace quorvel::mstest
