// A one-to-one video call through the local server with real media: alice is this test, bob a
// second process (this program again, running the disabled bob test), since the client and the
// media globals are process-wide. Both count the frames at their remote view; bob signals through
// a file in a folder both see that his view has counted enough, then alice hangs up.

#include <gtest/gtest.h>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <condition_variable>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "conferencebody.pb.h"
#include "engine/pc/transportconstants.h"
#include "platform/clock.h"
#include "redud.pb.h"
#include "src/call/qvcallconstants.h"
#include "tools/localserver/callservice.h"

#include "api/Call/CallManager/QVCallManager.h"
#include "api/QVClient.h"
#include "api/QVClientSeam.h"
#include "conferencebody.pb.h"
#include "include/lumatrine/mediatap.h"
#include "media/rtc/QVRtcConnection.h"
#include "platform/dispatch.h"
#include "src/core/qvchatclient.h"
#include "src/utils/qvlog.h"
#include "tests/api/client_fixture.h"
#include "tests/api/peer_process.h"
#include "tools/localserver/callservice.h"

namespace {

using namespace clienttest;
using quorvel::platform::DispatchQueue;

// Frames each remote view must count before the call ends (a few seconds of 15 fps video).
constexpr int64_t kCallE2EFrames = 30;
constexpr int64_t kCallE2EWaitMs = 90000;  // generous: every wait ends at its event

// The window over which each remote view must count at least 90 % of the frames the other side
// hands to its encoder: 5 s of the call's 15 fps, measured in alice's frames.
constexpr int64_t kCallE2EWindowFrames = 75;

// Frames this process hands to its video encoder, counted through the media tap's local side.
std::atomic<int64_t> gCallE2ELocalFrames{0};
int32_t callE2ELocalStart(void*, int32_t, void** stream) {
    *stream = nullptr;
    return 0;
}
int32_t callE2ELocalStop(void*, int32_t) { return 0; }
int32_t callE2ELocalYuv(void*, int32_t, int32_t, int64_t, int32_t, int32_t, int32_t, const uint8_t* const*,
                        const int32_t*, int32_t) {
    ++gCallE2ELocalFrames;
    return 0;
}
void callE2ECountLocalFrames() {
    lapi_register_local_startstop(callE2ELocalStart, callE2ELocalStop);
    lapi_register_local_videoraw(callE2ELocalYuv);
}

// Local streams started and microphone chunks handed on in this process, through the media tap.
std::atomic<int64_t> gCallE2ELocalStarts{0};
std::atomic<int64_t> gCallE2ELocalPcm{0};
int32_t callE2ECountedLocalStart(void*, int32_t, void** stream) {
    ++gCallE2ELocalStarts;
    *stream = nullptr;
    return 0;
}
int32_t callE2ELocalPcm(void*, int32_t, int32_t, int64_t, const int16_t*, int32_t) {
    ++gCallE2ELocalPcm;
    return 0;
}
void callE2ECountLocalMedia() {
    lapi_register_local_startstop(callE2ECountedLocalStart, callE2ELocalStop);
    lapi_register_local_videoraw(callE2ELocalYuv);
    lapi_register_local_audioraw(callE2ELocalPcm);
}


// What the call delegates hear, in order, on a queue of the test's own.
class CallE2EEvents : public QVCallManagerDelegate {
public:
    void callDidReceive(std::shared_ptr<QVCallSession> s) override { add("callDidReceive", s); }
    void didReceiveCallIncoming(std::shared_ptr<QVCallSession> s) override { add("didReceiveCallIncoming", s); }
    void callDidConnect(std::shared_ptr<QVCallSession> s) override { add("callDidConnect", s); }
    void callDidAccept(std::shared_ptr<QVCallSession> s) override { add("callDidAccept", s); }
    void callDidEnd(std::shared_ptr<QVCallSession> s, int reason, std::shared_ptr<QVError>) override {
        add("callDidEnd " + std::to_string(reason), s);
    }
    void callStateDidChange(std::shared_ptr<QVCallSession> s, int type) override {
        add("callStateDidChange " + std::to_string(type), s);
    }
    void didReceiveCallTerminated(std::shared_ptr<QVCallSession> s, int reason, std::shared_ptr<QVError>) override {
        add("didReceiveCallTerminated " + std::to_string(reason), s);
    }

    std::vector<std::string> all() {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }
    size_t count(const std::string& event) {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::count(events_.begin(), events_.end(), event);
    }
    std::shared_ptr<QVCallSession> first() {
        std::lock_guard<std::mutex> lock(mutex_);
        return session_;
    }
    // True as soon as an event for which `happened` holds has come, waiting at most `nominalMs` of
    // nominal time (on the clock's current scale): while a call rings nothing is sent, so only an
    // end (or the span's end) ends the wait.
    bool happensWithin(const std::function<bool(const std::string&)>& happened, int64_t nominalMs) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, quorvel::platform::Clock::scaledMs(nominalMs),
                            [&] { return std::any_of(events_.begin(), events_.end(), happened); });
    }
    // The call of the latest such event, or null.
    std::shared_ptr<QVCallSession> latest(const std::string& event) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (size_t i = events_.size(); i-- > 0;) {
            if (events_[i] == event) return sessions_[i];
        }
        return nullptr;
    }

private:
    void add(const std::string& event, const std::shared_ptr<QVCallSession>& s) {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(event);
        sessions_.push_back(s);
        if (!session_) session_ = s;
        cv_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> events_;
    std::vector<std::shared_ptr<QVCallSession>> sessions_;
    std::shared_ptr<QVCallSession> session_;
};

class CallE2EBuilder : public QVCallBuilderDelegate {
public:
    void callRemoteOffline(std::string remoteName) override {
        std::lock_guard<std::mutex> lock(mutex_);
        name_ = remoteName;
    }
    std::string offline() {
        std::lock_guard<std::mutex> lock(mutex_);
        return name_;
    }

private:
    std::mutex mutex_;
    std::string name_;
};

std::string callE2EJoined(const std::vector<std::string>& events) {
    std::string out;
    for (const auto& e : events) out += e + "; ";
    return out;
}

// Every log file under `folder` and in the log's folder (core and media logs) must hold no ICE
// password of a call (an "ice-pwd:" followed by anything but the mask) and none of `secrets`.
void expectNoCallSecretsInLogs(const std::string& folder, const std::vector<std::string>& secrets) {
    ASSERT_TRUE(quorvel::QVLog::getInstance()->flush());
    const std::regex icePassword("ice-pwd:(?!\\*\\*\\*)[A-Za-z0-9+/]");
    int files = 0;
    for (const std::string& root : {folder, quorvel::QVLog::getInstance()->logPath()}) {
        std::error_code ec;
        if (root.empty() || !std::filesystem::is_directory(root, ec)) continue;
        for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            const std::string name = it->path().filename().string();
            const bool isLog = name.rfind("quorvel", 0) == 0 || name.rfind("QMediaLog", 0) == 0 ||
                               (name.size() > 4 && name.compare(name.size() - 4, 4, ".log") == 0);
            if (!it->is_regular_file(ec) || !isLog) continue;
            ++files;
            const std::string text = quorvel::test::readFile(it->path().string());
            EXPECT_FALSE(std::regex_search(text, icePassword)) << it->path();
            for (const std::string& secret : secrets) EXPECT_EQ(text.find(secret), std::string::npos) << it->path();
        }
    }
    EXPECT_GT(files, 0);
}

class CallE2E : public ClientFixture {};

TEST_F(CallE2E, VideoCallToASecondProcessThroughTheLocalServer) {
    loggedInClient();
    auto calls = std::dynamic_pointer_cast<QVCallManager>(client->callManager());
    ASSERT_TRUE(calls);
    auto options = QVCallOptions::init();
    options->setVideoResolution(2);
    calls->setCallOptions(options);
    auto events = std::make_shared<CallE2EEvents>();
    calls->addDelegate(events, DispatchQueue::createSerial("test.calle2e.alice"));
    callE2ECountLocalFrames();

    // Bob, in a process of his own.
    const std::string signal = work.path() + "/bob-frames";
    PeerProcess bob("CallE2EPeer.DISABLED_BobAnswersAndCountsFrames",
                    [&] {
                        auto env = peerServerEnvironment(*server);
                        env.push_back("LUMATRINE_CALL_SIGNAL=" + signal);
                        return env;
                    }());
    ASSERT_TRUE(bob.started());
    ASSERT_TRUE(server->waitForDevices(kApp, "bob", 1, kCallE2EWaitMs));

    std::promise<std::pair<std::shared_ptr<QVCallSession>, std::shared_ptr<QVError>>> started;
    calls->startCall(1, "bob", "e2e", [&](std::shared_ptr<QVCallSession> s, std::shared_ptr<QVError> e) {
        started.set_value({s, e});
    });
    auto startedResult = started.get_future().get();
    std::shared_ptr<QVCallSession> session = startedResult.first;
    std::shared_ptr<QVError> error = startedResult.second;
    ASSERT_FALSE(error) << error->code();
    ASSERT_TRUE(session);
    auto view = quorvel::media::QVCallRemoteView::initWithFrame(quorvel::media::Rect{{0, 0}, {320, 240}});
    session->setRemoteVideoView(view);

    ASSERT_TRUE(eventually([&] { return events->count("callDidConnect") == 1; }, kCallE2EWaitMs))
        << callE2EJoined(events->all());
    EXPECT_TRUE(eventually(
        [&] { return view->recvFrameCount() >= kCallE2EFrames && !readNote(signal).empty(); }, kCallE2EWaitMs))
        << "alice's view: " << view->recvFrameCount() << " frames; bob's signal " << std::filesystem::exists(signal);
    // Over a window of alice's frames each view counts at least 90 % of what the other side
    // encoded meanwhile. Both take their counts when the window opens and closes (bob as soon as
    // he reads alice's note; the lag is alike at both ends).
    const int64_t aliceSent0 = gCallE2ELocalFrames, aliceSeen0 = view->recvFrameCount();
    writeNote(signal + "-window0", "open");
    ASSERT_TRUE(eventually([&] { return !readNote(signal + "-window0-bob").empty(); }, kCallE2EWaitMs));
    ASSERT_TRUE(eventually([&] { return gCallE2ELocalFrames >= aliceSent0 + kCallE2EWindowFrames; }, kCallE2EWaitMs))
        << "alice's encoder was handed " << gCallE2ELocalFrames - aliceSent0 << " frames";
    const int64_t aliceSent1 = gCallE2ELocalFrames, aliceSeen1 = view->recvFrameCount();
    writeNote(signal + "-window1", "close");
    ASSERT_TRUE(eventually([&] { return !readNote(signal + "-window1-bob").empty(); }, kCallE2EWaitMs));
    int64_t bobSeen0 = 0, bobSent0 = 0, bobSeen1 = 0, bobSent1 = 0;
    std::istringstream(readNote(signal + "-window0-bob")) >> bobSeen0 >> bobSent0;
    std::istringstream(readNote(signal + "-window1-bob")) >> bobSeen1 >> bobSent1;
    std::printf("window: alice sent %lld, bob's view counted %lld; bob sent %lld, alice's view counted %lld\n",
                static_cast<long long>(aliceSent1 - aliceSent0), static_cast<long long>(bobSeen1 - bobSeen0),
                static_cast<long long>(bobSent1 - bobSent0), static_cast<long long>(aliceSeen1 - aliceSeen0));
    EXPECT_GT(bobSent1 - bobSent0, 0) << "bob's encoder was handed no frames";
    EXPECT_GE(10 * (bobSeen1 - bobSeen0), 9 * (aliceSent1 - aliceSent0)) << "bob's view missed alice's frames";
    EXPECT_GE(10 * (aliceSeen1 - aliceSeen0), 9 * (bobSent1 - bobSent0)) << "alice's view missed bob's frames";

    // Statistics come once a second; two hosts on one machine connect directly.
    EXPECT_TRUE(eventually([&] { return session->connectType() == 1; }, kCallE2EWaitMs)) << session->connectType();
    EXPECT_GE(session->remoteVideoFrameRate(), 0);
    // Alice pauses her video: bob's view stops counting while alice's own view (bob's video goes
    // on) counts more frames; then she resumes and bob's view counts again.
    std::shared_ptr<QVError> paused;
    calls->pauseVideoWithSession(session->callId(), &paused);
    EXPECT_FALSE(paused);
    ASSERT_TRUE(eventually([&] { return !readNote(signal + "-paused").empty(); }, kCallE2EWaitMs));
    // Frames already encoded, queued or in flight at the pause may still arrive: bob's count is read
    // twice, each after alice's own view counted more of bob's video (time on the media's own
    // clock), and must not grow between the two reads.
    int64_t bobAtCheck[2] = {0, 0};
    for (int i = 0; i < 2; ++i) {
        const int64_t aliceNow = view->recvFrameCount();
        ASSERT_TRUE(eventually([&] { return view->recvFrameCount() >= aliceNow + kCallE2EFrames; }, kCallE2EWaitMs));
        const std::string check = signal + "-check" + std::to_string(i);
        writeNote(check, "now");
        ASSERT_TRUE(eventually([&] { return !readNote(check + "-bob").empty(); }, kCallE2EWaitMs));
        bobAtCheck[i] = std::stoll(readNote(check + "-bob"));
    }
    const int64_t bobAtPause = std::stoll(readNote(signal + "-paused"));
    EXPECT_EQ(bobAtCheck[1], bobAtCheck[0]) << "bob's view went on counting while alice's video was paused (at the "
                                            << "pause " << bobAtPause << ", then " << bobAtCheck[0] << ", then "
                                            << bobAtCheck[1] << ")";
    std::shared_ptr<QVError> resumed;
    calls->resumeVideoWithSession(session->callId(), &resumed);
    EXPECT_FALSE(resumed);
    ASSERT_TRUE(eventually([&] { return !readNote(signal + "-resumed").empty(); }, kCallE2EWaitMs));

    EXPECT_EQ(calls->endCall(session->callId(), 0), nullptr);
    ASSERT_TRUE(eventually([&] { return events->count("didReceiveCallTerminated 0") == 1; }, kCallE2EWaitMs))
        << callE2EJoined(events->all());

    EXPECT_TRUE(bob.exitedCleanly()) << "bob's side failed, status " << bob.status() << " (its output is above)";
    const auto all = events->all();
    EXPECT_EQ(events->count("callDidEnd 0"), 1u) << callE2EJoined(all);
    const auto end = std::find(all.begin(), all.end(), "callDidEnd 0");
    ASSERT_NE(end, all.end());
    EXPECT_EQ(*(end + 1), "didReceiveCallTerminated 0") << callE2EJoined(all);
    EXPECT_EQ(events->count("callDidReceive"), 0u);

    // Bob has logged out: with the push asked for, the builder delegate hears of the offline callee.
    ASSERT_TRUE(server->waitForDevices(kApp, "bob", 0, kCallE2EWaitMs));
    auto builder = std::make_shared<CallE2EBuilder>();
    calls->setBuilderDelegate(builder);
    options->setIsSendPushIfOffline(true);
    calls->startCall(1, "bob", "", nullptr);
    EXPECT_TRUE(eventually([&] { return builder->offline() == "bob"; }, kCallE2EWaitMs)) << builder->offline();

    // At the default level no ICE password of the call, and not the user's token, is in a log.
    std::string token;
    qvsdk::QVClientSeam::coreClient(*client)->getUserToken(token, false);
    ASSERT_FALSE(token.empty());
    expectNoCallSecretsInLogs(work.path(), {token});
}

// The description inside a call record's content ({"sdp": "{\"type\":…,\"sdp\":…}"}), rewritten by
// `rewrite`; the content unchanged when it holds none.
std::string callE2ERewriteDescription(const std::string& content,
                                      const std::function<std::string(const std::string&)>& rewrite) {
    rapidjson::Document outer;
    if (outer.Parse(content.c_str(), content.size()).HasParseError() || !outer.IsObject()) return content;
    if (!outer.HasMember("sdp") || !outer["sdp"].IsString()) return content;
    rapidjson::Value& sdp = outer["sdp"];
    rapidjson::Document inner;
    const std::string described(sdp.GetString(), sdp.GetStringLength());
    if (inner.Parse(described.c_str(), described.size()).HasParseError() || !inner.IsObject()) return content;
    if (!inner.HasMember("sdp") || !inner["sdp"].IsString()) return content;
    rapidjson::Value& text = inner["sdp"];
    const std::string rewritten = rewrite(std::string(text.GetString(), text.GetStringLength()));
    text.SetString(rewritten.c_str(), static_cast<rapidjson::SizeType>(rewritten.size()), inner.GetAllocator());
    rapidjson::StringBuffer innerText;
    rapidjson::Writer<rapidjson::StringBuffer> innerWriter(innerText);
    inner.Accept(innerWriter);
    sdp.SetString(innerText.GetString(), static_cast<rapidjson::SizeType>(innerText.GetSize()),
                         outer.GetAllocator());
    rapidjson::StringBuffer outerText;
    rapidjson::Writer<rapidjson::StringBuffer> outerWriter(outerText);
    outer.Accept(outerWriter);
    return std::string(outerText.GetString(), outerText.GetSize());
}

// Calls that cannot work, each against a bob of its own in a second process: an offer whose
// description the server changed on its way (a certificate that is not alice's, a description far
// too large, one without a media section, text that is no description at all), and a bob whose
// process is killed in the middle of an answered call. Each call ends on both sides as failed
// (reason 4), alice's media is closed, and a bob whose offer could not be applied never hears of
// the call.
TEST_F(CallE2E, CallsThatCannotWorkEndOnBothSidesAsFailed) {
    loggedInClient();
    std::shared_ptr<IQVCallManager> calls = client->callManager();  // the public interface, no cast
    ASSERT_TRUE(calls);
    callE2ECountLocalFrames();
    const std::string wrongFingerprint = [] {
        std::string f = "sha-256 ";
        for (int i = 0; i < 32; ++i) f += i ? ":AB" : "AB";
        return f;
    }();
    struct Case {
        std::string name;
        std::function<std::string(const std::string&)> rewrite;  // null: the offer goes as it is
        bool bobHearsOfIt;  // bob's media takes the offer: he is offered the call and answers it
        bool killBob;
    };
    const std::vector<Case> cases = {
        {"certificate that is not alice's",
         [&](const std::string& sdp) {
             return std::regex_replace(sdp, std::regex("a=fingerprint:sha-256 [0-9A-Fa-f:]+"),
                                       "a=fingerprint:" + wrongFingerprint);
         },
         true, false},
        {"192 KB description",
         [](const std::string& sdp) {
             std::string padded = sdp;
             while (padded.size() < 192 * 1024) padded += "a=x-padding:" + std::string(1000, 'p') + "\r\n";
             return padded;
         },
         false, false},
        {"description without a media section",
         [](const std::string& sdp) { return sdp.substr(0, sdp.find("\r\nm=") + 2); }, false, false},
        {"100 KB of text that is no description",
         [](const std::string&) { return std::string(100 * 1024, 'x'); }, false, false},
        {"bob's process killed during the call", nullptr, true, true},
    };
    std::function<std::string(const std::string&)> rewrite;
    std::mutex rewriteMutex;
    server->chat().setItemHandler(
        quorvel::pb::Meta::CONFERENCE,
        [&](const quorvel::localserver::ChatService::Sender& sender, const quorvel::pb::Meta& item, uint64_t id) {
            quorvel::pb::ConferenceBody body;
            std::function<std::string(const std::string&)> change;
            {
                std::lock_guard<std::mutex> lock(rewriteMutex);
                change = rewrite;
            }
            if (!change || sender.user != "alice" || !body.ParseFromString(item.payload()) ||
                body.content().find("\"op\":102") == std::string::npos) {
                return server->call().route(sender, item, id);
            }
            body.set_content(callE2ERewriteDescription(body.content(), change));
            quorvel::pb::Meta changed = item;
            changed.set_payload(body.SerializeAsString());
            return server->call().route(sender, changed, id);
        });

    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        {
            std::lock_guard<std::mutex> lock(rewriteMutex);
            rewrite = c.rewrite;
        }
        const std::string signal = work.path() + "/bob-" + std::to_string(i);
        // A callee of its own for each case: nothing of an earlier case waits in his queue.
        const std::string callee = "bob" + std::to_string(i);
        ASSERT_TRUE(server->createAccount(kApp, callee, "bob-pw"));
        PeerProcess bob("CallE2EPeer.DISABLED_BobMeetsACallThatCannotWork",
                        [&] {
                            auto env = peerServerEnvironment(*server);
                            env.push_back("LUMATRINE_CALL_SIGNAL=" + signal);
                            env.push_back("LUMATRINE_CALL_USER=" + callee);
                            return env;
                        }());
        ASSERT_TRUE(bob.started());
        // Bob's login has completed (the call must not arrive with the items of his login).
        ASSERT_TRUE(eventually([&] { return !readNote(signal + "-ready").empty(); }, kCallE2EWaitMs));
        auto events = std::make_shared<CallE2EEvents>();
        calls->addDelegate(events, DispatchQueue::createSerial("test.calle2e.alice.broken"));

        std::promise<std::shared_ptr<QVCallSession>> started;
        calls->startCall(1, callee, c.name, [&](std::shared_ptr<QVCallSession> s, std::shared_ptr<QVError> e) {
            started.set_value(e ? nullptr : s);
        });
        auto session = started.get_future().get();
        ASSERT_TRUE(session);
        auto view = quorvel::media::QVCallRemoteView::initWithFrame(quorvel::media::Rect{{0, 0}, {320, 240}});
        session->setRemoteVideoView(view);
        int64_t killedAtMs = 0;
        std::unique_ptr<quorvel::platform::ScopedTimeScale> faster;
        if (c.killBob) {
            ASSERT_TRUE(eventually([&] { return events->count("callDidAccept") == 1; }, kCallE2EWaitMs))
                << callE2EJoined(events->all());
            ASSERT_TRUE(eventually([&] { return view->recvFrameCount() >= kCallE2EFrames; }, kCallE2EWaitMs))
                << view->recvFrameCount();
            bob.killNow();
            // Only the wait for the end runs on the sped-up clock: 10 nominal seconds a second.
            faster = std::make_unique<quorvel::platform::ScopedTimeScale>(0.1);
            killedAtMs = quorvel::platform::Clock::nowMs();
        }
        if (!eventually([&] { return events->count("callDidEnd 4") == 1; }, kCallE2EWaitMs)) {
            ADD_FAILURE() << "the call did not end as failed: " << callE2EJoined(events->all());
            faster.reset();
            calls->endCall(session->callId(), 0);
            calls->removeDelegate(events);
            bob.killNow();
            continue;
        }
        if (c.killBob) {
            const int64_t tookMs = quorvel::platform::Clock::nowMs() - killedAtMs;
            faster.reset();
            std::printf("ended %lld nominal ms after bob's process was killed\n", static_cast<long long>(tookMs));
            // The media link is disconnected after the engine's silence and the call ends after
            // the session's bound on top.
            EXPECT_GE(tookMs, quorvel::qvcall::kMediaDisconnectedEndMs);
        }
        const auto all = events->all();
        if (c.killBob) {
            EXPECT_EQ(events->count("callDidAccept"), 1u) << callE2EJoined(all);
        } else if (c.bobHearsOfIt) {
            // Bob answers as soon as he is offered the call: whether his answer reaches alice
            // before his side's check of her certificate ends the call is the two processes'
            // scheduling. Once at the most.
            EXPECT_LE(events->count("callDidAccept"), 1u) << callE2EJoined(all);
        } else {
            EXPECT_EQ(events->count("callDidAccept"), 0u) << callE2EJoined(all);
        }
        EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const std::string& e) { return e.rfind("callDidEnd", 0) == 0; }),
                  1) << callE2EJoined(all);
        // Alice's camera and connection are closed.
        EXPECT_TRUE(eventually([] { return quorvel::media::QVRtcConnection::registrySize() == 0; }, kCallE2EWaitMs));
        calls->removeDelegate(events);
        if (c.killBob) continue;

        // Bob's account of the call, once alice says it is over.
        writeNote(signal + "-over", "over");
        ASSERT_TRUE(eventually([&] { return !readNote(signal + "-bob").empty(); }, kCallE2EWaitMs));
        const std::string bobSaw = readNote(signal + "-bob");
        EXPECT_TRUE(bob.exitedCleanly()) << "bob's side failed, status " << bob.status();
        if (c.bobHearsOfIt) {
            EXPECT_NE(bobSaw.find("callDidReceive"), std::string::npos) << bobSaw;
            EXPECT_NE(bobSaw.find("callDidEnd 4"), std::string::npos) << bobSaw;
        } else {
            EXPECT_EQ(bobSaw.find("callDid"), std::string::npos) << bobSaw;
        }
        EXPECT_NE(bobSaw.find("connections 0"), std::string::npos) << bobSaw;
    }
}

// Bob's side of a call that cannot work: answers a call he is offered; once alice says the call
// is over, writes what he heard and how many media connections he still has, and logs out.
TEST(CallE2EPeer, DISABLED_BobMeetsACallThatCannotWork) {
    const char* signalPath = std::getenv("LUMATRINE_CALL_SIGNAL");
    const char* user = std::getenv("LUMATRINE_CALL_USER");
    ASSERT_TRUE(signalPath && user);
    const std::string signal = signalPath;
    quorvel::test::TempDir work;
    auto client = startPeerClient(work.path());
    ASSERT_TRUE(client) << "bob's client did not start";
    std::shared_ptr<IQVCallManager> calls = client->callManager();
    ASSERT_TRUE(calls);
    auto events = std::make_shared<CallE2EEvents>();
    calls->addDelegate(events, DispatchQueue::createSerial("test.calle2e.bob.broken"));
    callE2ECountLocalFrames();
    ASSERT_EQ(client->loginWithUsernamePassword(user, "bob-pw"), nullptr);
    writeNote(signal + "-ready", "ready");
    ASSERT_TRUE(eventually(
        [&] { return events->count("callDidReceive") == 1 || !readNote(signal + "-over").empty(); }, kCallE2EWaitMs));
    if (auto session = events->first()) calls->answerIncomingCall(session->callId());
    ASSERT_TRUE(eventually([&] { return !readNote(signal + "-over").empty(); }, kCallE2EWaitMs));
    // A call bob heard of has ended for him too.
    if (events->count("callDidReceive") == 1) {
        EXPECT_TRUE(eventually(
            [&] { return events->count("callDidEnd 4") + events->count("callDidEnd 0") == 1; }, kCallE2EWaitMs));
    }
    EXPECT_TRUE(eventually([] { return quorvel::media::QVRtcConnection::registrySize() == 0; }, kCallE2EWaitMs));
    writeNote(signal + "-bob", callE2EJoined(events->all()) + "connections " +
                                   std::to_string(quorvel::media::QVRtcConnection::registrySize()));
    EXPECT_EQ(client->logout(false), nullptr);
}

// Bob's side, run by the test above in a process of its own.
TEST(CallE2EPeer, DISABLED_BobAnswersAndCountsFrames) {
    const char* signal = std::getenv("LUMATRINE_CALL_SIGNAL");
    ASSERT_TRUE(signal);
    quorvel::test::TempDir work;
    auto client = startPeerClient(work.path());
    ASSERT_TRUE(client) << "bob's client did not start";
    auto calls = std::dynamic_pointer_cast<QVCallManager>(client->callManager());
    ASSERT_TRUE(calls);
    auto events = std::make_shared<CallE2EEvents>();
    calls->addDelegate(events, DispatchQueue::createSerial("test.calle2e.bob"));
    callE2ECountLocalFrames();
    ASSERT_EQ(client->loginWithUsernamePassword("bob", "bob-pw"), nullptr);

    ASSERT_TRUE(eventually([&] { return events->count("didReceiveCallIncoming") == 1; }, kCallE2EWaitMs));
    auto incoming = events->all();
    ASSERT_GE(incoming.size(), 2u);
    EXPECT_EQ(incoming[0], "callDidReceive");
    EXPECT_EQ(incoming[1], "didReceiveCallIncoming");
    auto session = events->first();
    ASSERT_TRUE(session);
    EXPECT_EQ(session->remoteName(), "alice");
    EXPECT_EQ(session->ext(), "e2e");
    EXPECT_FALSE(session->isCaller());
    auto view = quorvel::media::QVCallRemoteView::initWithFrame(quorvel::media::Rect{{0, 0}, {320, 240}});
    session->setRemoteVideoView(view);
    EXPECT_EQ(calls->answerIncomingCall(session->callId()), nullptr);
    ASSERT_TRUE(eventually([&] { return events->count("callDidConnect") == 1; }, kCallE2EWaitMs))
        << callE2EJoined(events->all());
    ASSERT_TRUE(eventually([&] { return view->recvFrameCount() >= kCallE2EFrames; }, kCallE2EWaitMs))
        << view->recvFrameCount();
    writeNote(signal, std::to_string(view->recvFrameCount()));
    // The counting window alice opens and closes.
    for (const char* mark : {"-window0", "-window1"}) {
        ASSERT_TRUE(eventually([&] { return !readNote(std::string(signal) + mark).empty(); }, kCallE2EWaitMs));
        const int64_t seen = view->recvFrameCount(), sent = gCallE2ELocalFrames;
        writeNote(std::string(signal) + mark + "-bob", std::to_string(seen) + " " + std::to_string(sent));
    }
    // Alice pauses her video, lets her own view count a while, then asks for bob's count.
    ASSERT_TRUE(eventually([&] { return events->count("callStateDidChange 2") == 1; }, kCallE2EWaitMs));
    writeNote(std::string(signal) + "-paused", std::to_string(view->recvFrameCount()));
    int64_t atCheck = 0;
    for (const char* check : {"-check0", "-check1"}) {
        const std::string note = std::string(signal) + check;
        ASSERT_TRUE(eventually([&] { return !readNote(note).empty(); }, kCallE2EWaitMs));
        atCheck = view->recvFrameCount();
        writeNote(note + "-bob", std::to_string(atCheck));
    }
    ASSERT_TRUE(eventually([&] { return events->count("callStateDidChange 3") == 1; }, kCallE2EWaitMs));
    EXPECT_TRUE(eventually([&] { return view->recvFrameCount() >= atCheck + kCallE2EFrames / 2; }, kCallE2EWaitMs))
        << "no frames after alice resumed her video: " << view->recvFrameCount() - atCheck;
    writeNote(std::string(signal) + "-resumed", std::to_string(view->recvFrameCount()));
    ASSERT_TRUE(eventually([&] { return events->count("didReceiveCallTerminated 0") == 1; }, kCallE2EWaitMs))
        << callE2EJoined(events->all());
    const auto all = events->all();
    EXPECT_EQ(events->count("callDidEnd 0"), 1u) << callE2EJoined(all);
    const auto end = std::find(all.begin(), all.end(), "callDidEnd 0");
    ASSERT_NE(end, all.end());
    EXPECT_EQ(*(end + 1), "didReceiveCallTerminated 0") << callE2EJoined(all);
    std::string token;
    qvsdk::QVClientSeam::coreClient(*client)->getUserToken(token, false);
    EXPECT_EQ(client->logout(false), nullptr);
    // The process ends once its media connections have closed (they close on their own queue).
    EXPECT_TRUE(eventually([] { return quorvel::media::QVRtcConnection::registrySize() == 0; }, kCallE2EWaitMs));
    expectNoCallSecretsInLogs(work.path(), {token});
}

// How long bob's side watches for media and an accept after his connection came up, unanswered.
// Nothing is sent while the call waits, so no event can end the watch: it is a span of time. A
// callee that answers on its own sends within a second of its connection.
constexpr int64_t kCallE2EConsentWindowMs = 5000;

// A caller (alice) whose records try to make bob's side answer by itself: an offer whose media
// configuration asks for an answer at once (and names its own servers), or records of the callee's
// own role sent in the caller's name (a callee initiate that says "answered", a callee answer).
// They stand in the server's relay of alice's items. Until bob's user answers, bob's side starts
// no local stream and hands on no video frame and no microphone chunk, alice's view counts no
// frame, and neither application hears an accept; once he answers, both do.
TEST_F(CallE2E, NothingAPeerSendsAnswersForTheCallee) {
    enum class Forge { Offer, CalleeInitiate, CalleeAnswer };
    struct Case {
        const char* name;
        Forge forge;
        std::string configuration;  // put in alice's offer
    } cases[] = {
        {"an offer asking for an answer at once", Forge::Offer, R"({"disablePranswer":true})"},
        {"an offer asking for an answer at once, with its own servers", Forge::Offer,
         R"({"disablePranswer":true,"iceServers":[{"url":"stun:127.0.0.1:9"}],"vresL":3,"prefVC":"VP8"})"},
        {"a callee initiate saying answered, from the caller", Forge::CalleeInitiate, ""},
        {"a callee answer, from the caller", Forge::CalleeAnswer, ""},
    };
    loggedInClient();
    auto calls = std::dynamic_pointer_cast<QVCallManager>(client->callManager());
    ASSERT_TRUE(calls);
    auto options = QVCallOptions::init();
    options->setVideoResolution(2);
    calls->setCallOptions(options);

    // Alice's items to bob pass here: her device and a copy of her offer serve to write records in
    // her name.
    struct Relay {
        std::mutex mutex;
        std::optional<Case> row;
        std::string callee;
        std::optional<quorvel::localserver::ChatService::Sender> alice;
        quorvel::pb::Meta offer;
    };
    auto relay = std::make_shared<Relay>();
    auto* localServer = server.get();
    auto forged = [relay, localServer](const std::string& content) {
        quorvel::pb::Meta item;
        quorvel::localserver::ChatService::Sender alice;
        {
            std::lock_guard<std::mutex> lock(relay->mutex);
            if (!relay->alice) return false;
            alice = *relay->alice;
            item = relay->offer;
        }
        quorvel::pb::ConferenceBody body;
        body.ParseFromString(item.payload());
        body.set_content(content);
        item.set_payload(body.SerializeAsString());
        return localServer->call().route(alice, item, localServer->chat().nextServerId()) == 0;
    };
    auto opOf = [](const quorvel::pb::ConferenceBody& body) {
        const auto at = body.content().find("\"op\":");
        return at == std::string::npos ? -1 : std::atoi(body.content().c_str() + at + 5);
    };
    server->chat().setItemHandler(
        quorvel::pb::Meta::CONFERENCE,
        [relay, localServer, forged, opOf](const quorvel::localserver::ChatService::Sender& sender,
                                           const quorvel::pb::Meta& item, uint64_t serverId) {
            quorvel::pb::ConferenceBody body;
            body.ParseFromString(item.payload());
            const int op = opOf(body);
            std::optional<Case> row;
            std::string callee;
            {
                std::lock_guard<std::mutex> lock(relay->mutex);
                row = relay->row;
                callee = relay->callee;
                if (sender.user == "alice" && op == 102) {
                    relay->alice = sender;
                    relay->offer = item;
                }
            }
            if (row && sender.user == "alice" && op == 102 && !row->configuration.empty()) {
                // The offer carries its configuration as JSON text.
                std::string quoted;
                for (char ch : row->configuration) {
                    if (ch == '"' || ch == '\\') quoted += '\\';
                    quoted += ch;
                }
                std::string content = body.content();
                content.insert(1, "\"rtcCfg\":\"" + quoted + "\",");
                body.set_content(content);
                quorvel::pb::Meta changed = item;
                changed.set_payload(body.SerializeAsString());
                return localServer->call().route(sender, changed, serverId);
            }
            const int code = localServer->call().route(sender, item, serverId);
            // Bob's provisional answer is on its way: his call now takes the caller's media. (Sent
            // from another thread: the server calls this handler under its sends lock.)
            if (row && row->forge == Forge::CalleeInitiate && sender.user == callee && op == 104) {
                DispatchQueue::global()->async([forged] { forged(R"({"op":104,"ans":1,"tsxId":"forged-initiate"})"); });
            }
            return code;
        });

    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        // A callee of its own per row: no item of an earlier row's call waits in its queue.
        const std::string callee = "bob" + std::to_string(i);
        ASSERT_TRUE(server->createAccount(kApp, callee, "bob-pw"));
        {
            std::lock_guard<std::mutex> lock(relay->mutex);
            relay->row = c;
            relay->callee = callee;
            relay->alice.reset();
        }
        auto events = std::make_shared<CallE2EEvents>();
        calls->addDelegate(events, DispatchQueue::createSerial("test.calle2e.consent"));
        const std::string signal = work.path() + "/consent-" + std::to_string(i);
        PeerProcess bob("CallE2EPeer.DISABLED_BobWaitsForHisUserToAnswer", [&] {
            auto env = peerServerEnvironment(*server);
            env.push_back("LUMATRINE_CALL_SIGNAL=" + signal);
            env.push_back("LUMATRINE_CALLEE=" + callee);
            return env;
        }());
        ASSERT_TRUE(bob.started());
        ASSERT_TRUE(server->waitForDevices(kApp, callee, 1, kCallE2EWaitMs));
        std::promise<std::shared_ptr<QVCallSession>> started;
        calls->startCall(1, callee, "", [&](std::shared_ptr<QVCallSession> s, std::shared_ptr<QVError>) {
            started.set_value(s);
        });
        auto session = started.get_future().get();
        ASSERT_TRUE(session);
        auto view = quorvel::media::QVCallRemoteView::initWithFrame(quorvel::media::Rect{{0, 0}, {320, 240}});
        session->setRemoteVideoView(view);

        // Bob's media connected, his user has not answered.
        ASSERT_TRUE(eventually([&] { return !readNote(signal + "-connected").empty(); }, kCallE2EWaitMs))
            << callE2EJoined(events->all());
        if (c.forge == Forge::CalleeAnswer) {
            ASSERT_TRUE(forged(R"({"op":106,"tsxId":"forged-answer"})"));
        }
        // Alice's own item after the forged ones: bob's side has handled them once it hears of it.
        std::shared_ptr<QVError> paused;
        calls->pauseVoiceWithSession(session->callId(), &paused);
        ASSERT_FALSE(paused);
        ASSERT_TRUE(eventually([&] { return !readNote(signal + "-watched").empty(); }, kCallE2EWaitMs));
        int64_t bobStarts = -1, bobFrames = -1, bobPcm = -1, bobAccepts = -1;
        std::istringstream(readNote(signal + "-watched")) >> bobStarts >> bobFrames >> bobPcm >> bobAccepts;
        EXPECT_EQ(bobStarts, 0) << "bob's side started its local stream";
        EXPECT_EQ(bobFrames, 0) << "bob's camera frames went to his encoder";
        EXPECT_EQ(bobPcm, 0) << "bob's microphone was read";
        EXPECT_EQ(bobAccepts, 0) << "bob's application heard an accept";
        EXPECT_EQ(view->recvFrameCount(), 0) << "alice received bob's video";
        EXPECT_EQ(events->count("callDidAccept"), 0u) << callE2EJoined(events->all());

        // Bob's user answers: now his media flows.
        writeNote(signal + "-answer", "now");
        EXPECT_TRUE(eventually([&] { return events->count("callDidAccept") == 1; }, kCallE2EWaitMs))
            << callE2EJoined(events->all());
        EXPECT_TRUE(eventually([&] { return view->recvFrameCount() >= kCallE2EFrames; }, kCallE2EWaitMs))
            << view->recvFrameCount();
        ASSERT_TRUE(eventually([&] { return !readNote(signal + "-answered").empty(); }, kCallE2EWaitMs));
        std::istringstream(readNote(signal + "-answered")) >> bobStarts >> bobFrames >> bobPcm >> bobAccepts;
        EXPECT_EQ(bobStarts, 1);
        EXPECT_GT(bobFrames, 0);
        EXPECT_GT(bobPcm, 0);
        EXPECT_EQ(bobAccepts, 1);
        EXPECT_EQ(calls->endCall(session->callId(), 0), nullptr);
        ASSERT_TRUE(eventually([&] { return events->count("didReceiveCallTerminated 0") == 1; }, kCallE2EWaitMs))
            << callE2EJoined(events->all());
        EXPECT_TRUE(bob.exitedCleanly()) << "bob's side failed, status " << bob.status() << " (its output is above)";
        ASSERT_TRUE(server->waitForDevices(kApp, callee, 0, kCallE2EWaitMs));
        calls->removeDelegate(events);
    }
}

// Bob's side of the test above, in a process of its own: his call rings and connects, he does
// not answer until alice's note says so; he reports what his side sent and heard meanwhile.
TEST(CallE2EPeer, DISABLED_BobWaitsForHisUserToAnswer) {
    const char* signalText = std::getenv("LUMATRINE_CALL_SIGNAL");
    const char* callee = std::getenv("LUMATRINE_CALLEE");
    ASSERT_TRUE(signalText && callee);
    const std::string signal = signalText;
    quorvel::test::TempDir work;
    auto client = startPeerClient(work.path());
    ASSERT_TRUE(client) << "bob's client did not start";
    auto calls = std::dynamic_pointer_cast<QVCallManager>(client->callManager());
    ASSERT_TRUE(calls);
    auto events = std::make_shared<CallE2EEvents>();
    calls->addDelegate(events, DispatchQueue::createSerial("test.calle2e.bob"));
    callE2ECountLocalMedia();
    ASSERT_EQ(client->loginWithUsernamePassword(callee, "bob-pw"), nullptr);
    auto report = [&] {
        return std::to_string(gCallE2ELocalStarts) + " " + std::to_string(gCallE2ELocalFrames) + " " +
               std::to_string(gCallE2ELocalPcm) + " " + std::to_string(events->count("callDidAccept"));
    };

    ASSERT_TRUE(eventually([&] { return events->count("callDidConnect") == 1; }, kCallE2EWaitMs))
        << callE2EJoined(events->all());
    auto session = events->latest("callDidConnect");
    ASSERT_TRUE(session);
    writeNote(signal + "-connected", "1");
    // Alice's pause comes after anything forged in her name.
    ASSERT_TRUE(eventually([&] { return events->count("callStateDidChange 0") == 1; }, kCallE2EWaitMs))
        << callE2EJoined(events->all());
    // Ends at once when anything is sent or accepted, else after the window.
    eventually([&] { return gCallE2ELocalStarts + gCallE2ELocalFrames + gCallE2ELocalPcm > 0 ||
                            events->count("callDidAccept") > 0; },
               kCallE2EConsentWindowMs);
    writeNote(signal + "-watched", report());

    ASSERT_TRUE(eventually([&] { return !readNote(signal + "-answer").empty(); }, kCallE2EWaitMs));
    EXPECT_EQ(calls->answerIncomingCall(session->callId()), nullptr) << callE2EJoined(events->all());
    EXPECT_TRUE(eventually([&] { return gCallE2ELocalFrames > 0 && gCallE2ELocalPcm > 0; }, kCallE2EWaitMs));
    writeNote(signal + "-answered", report());
    ASSERT_TRUE(eventually([&] { return events->count("didReceiveCallTerminated 0") == 1; }, kCallE2EWaitMs))
        << callE2EJoined(events->all());
    EXPECT_EQ(client->logout(false), nullptr);
    EXPECT_TRUE(eventually([] { return quorvel::media::QVRtcConnection::registrySize() == 0; }, kCallE2EWaitMs));
}

// How long a call that is answered in the end rings first (nominal): past the media bound and the
// engine's silence together, within the ring time-out.
constexpr int64_t kCallE2ERingSpanMs = 45000;
static_assert(kCallE2ERingSpanMs > quorvel::engine::kIceDisconnectedTimeoutMs + quorvel::qvcall::kMediaDisconnectedEndMs);
static_assert(kCallE2ERingSpanMs < quorvel::qvcall::kRingTimeoutMs);

// A video and a voice call left ringing (their media silent by design) past the engine's silence
// and the media bound, then answered: neither side ends it while it rings, both hear the accept,
// and in the video call each remote view then counts the other's frames and each side hands its
// microphone's sound on. (The voice row asks no more than the accept: neither the media tap's
// counts nor the statistics showed a voice call's sound in this set-up, answered after ringing or
// at once.) A call nobody answers ends at the ring time-out on both sides with reason 1, and both
// applications hear it. Only the waits under test run on a faster clock (10 nominal seconds a
// second) in each process.
TEST_F(CallE2E, ACallLeftRingingIsAnsweredLaterOrEndsUnansweredOnBothSides) {
    struct Case {
        const char* name;
        int type;
        bool answer;
    };
    const Case cases[] = {
        {"video call answered after ringing", 1, true},
        {"voice call answered after ringing", 0, true},
        {"voice call nobody answers", 0, false},
    };
    loggedInClient();
    auto calls = std::dynamic_pointer_cast<QVCallManager>(client->callManager());
    ASSERT_TRUE(calls);
    auto options = QVCallOptions::init();
    options->setVideoResolution(2);
    calls->setCallOptions(options);
    callE2ECountLocalMedia();

    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const std::string callee = "ringing" + std::to_string(i);
        ASSERT_TRUE(server->createAccount(kApp, callee, "bob-pw"));
        const std::string signal = work.path() + "/ringing-" + std::to_string(i);
        PeerProcess bob("CallE2EPeer.DISABLED_BobLetsItRing", [&] {
            auto env = peerServerEnvironment(*server);
            env.push_back("LUMATRINE_CALL_SIGNAL=" + signal);
            env.push_back("LUMATRINE_CALLEE=" + callee);
            env.push_back(std::string("LUMATRINE_CALL_ANSWER=") + (c.answer ? "1" : "0"));
            return env;
        }());
        ASSERT_TRUE(bob.started());
        ASSERT_TRUE(eventually([&] { return !readNote(signal + "-ready").empty(); }, kCallE2EWaitMs));
        auto events = std::make_shared<CallE2EEvents>();
        calls->addDelegate(events, DispatchQueue::createSerial("test.calle2e.ringing"));
        auto ended = [&] {
            const auto all = events->all();
            return std::any_of(all.begin(), all.end(), [](const std::string& e) { return e.rfind("callDidEnd", 0) == 0; });
        };

        // The ring time-out is armed with the call: a call nobody answers runs on the faster clock
        // from its start.
        std::unique_ptr<quorvel::platform::ScopedTimeScale> faster;
        if (!c.answer) faster = std::make_unique<quorvel::platform::ScopedTimeScale>(0.1);
        const int64_t startedAt = quorvel::platform::Clock::nowMs();
        std::promise<std::shared_ptr<QVCallSession>> started;
        calls->startCall(c.type, callee, "", [&](std::shared_ptr<QVCallSession> s, std::shared_ptr<QVError>) {
            started.set_value(s);
        });
        auto session = started.get_future().get();
        ASSERT_TRUE(session);
        auto view = quorvel::media::QVCallRemoteView::initWithFrame(quorvel::media::Rect{{0, 0}, {320, 240}});
        session->setRemoteVideoView(view);
        ASSERT_TRUE(eventually([&] { return !readNote(signal + "-ringing").empty() || ended(); }, kCallE2EWaitMs))
            << callE2EJoined(events->all());

        if (c.answer) {
            faster = std::make_unique<quorvel::platform::ScopedTimeScale>(0.1);
            writeNote(signal + "-fast", "now");
            EXPECT_FALSE(events->happensWithin([](const std::string& e) { return e.rfind("callDidEnd", 0) == 0; },
                                               kCallE2ERingSpanMs))
                << "the call ended while it rang: " << callE2EJoined(events->all());
            faster.reset();
            const int64_t pcmAtAnswer = gCallE2ELocalPcm;
            writeNote(signal + "-answer", "now");
            EXPECT_TRUE(eventually([&] { return events->count("callDidAccept") == 1; }, kCallE2EWaitMs))
                << callE2EJoined(events->all());
            EXPECT_TRUE(eventually(
                [&] {
                    return c.type == 0 || (gCallE2ELocalPcm > pcmAtAnswer && view->recvFrameCount() >= kCallE2EFrames);
                },
                kCallE2EWaitMs))
                << "alice's microphone chunks since the answer: " << gCallE2ELocalPcm - pcmAtAnswer << ", her view: "
                << view->recvFrameCount() << " frames; " << callE2EJoined(events->all());
            ASSERT_TRUE(eventually([&] { return !readNote(signal + "-media").empty(); }, kCallE2EWaitMs));
            EXPECT_EQ(readNote(signal + "-media"), "flowing") << "bob's side: no sound handed on, or no video of alice";
            EXPECT_EQ(calls->endCall(session->callId(), 0), nullptr);
            EXPECT_TRUE(eventually([&] { return events->count("didReceiveCallTerminated 0") == 1; }, kCallE2EWaitMs))
                << callE2EJoined(events->all());
        } else {
            EXPECT_TRUE(eventually([&] { return events->count("callDidEnd 1") == 1; }, kCallE2EWaitMs))
                << callE2EJoined(events->all());
            EXPECT_GE(quorvel::platform::Clock::nowMs() - startedAt, quorvel::qvcall::kRingTimeoutMs);
            faster.reset();
        }
        ASSERT_TRUE(eventually([&] { return !readNote(signal + "-bob").empty(); }, kCallE2EWaitMs));
        const std::string bobSaw = readNote(signal + "-bob");
        EXPECT_TRUE(bob.exitedCleanly()) << "bob's side failed, status " << bob.status() << " (its output is above)";
        const auto all = events->all();
        EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const std::string& e) { return e.rfind("callDidEnd", 0) == 0; }),
                  1) << callE2EJoined(all);
        if (c.answer) {
            EXPECT_EQ(events->count("callDidEnd 0"), 1u) << callE2EJoined(all);
            EXPECT_NE(bobSaw.find("callDidAccept"), std::string::npos) << bobSaw;
            EXPECT_NE(bobSaw.find("callDidEnd 0"), std::string::npos) << bobSaw;
        } else {
            EXPECT_EQ(bobSaw.find("callDidAccept"), std::string::npos) << bobSaw;
            EXPECT_NE(bobSaw.find("callDidEnd 1"), std::string::npos) << bobSaw;
        }
        EXPECT_EQ(bobSaw.find("callDidEnd 4"), std::string::npos) << bobSaw;
        EXPECT_TRUE(eventually([] { return quorvel::media::QVRtcConnection::registrySize() == 0; }, kCallE2EWaitMs));
        calls->removeDelegate(events);
    }
}

// Bob's side of the test above, in a process of its own: his call rings; he answers once alice's
// note says so (his clock on the faster scale meanwhile, as hers), or never; he reports whether he
// received alice's media and what he heard.
TEST(CallE2EPeer, DISABLED_BobLetsItRing) {
    const char* signalText = std::getenv("LUMATRINE_CALL_SIGNAL");
    const char* callee = std::getenv("LUMATRINE_CALLEE");
    const char* answerText = std::getenv("LUMATRINE_CALL_ANSWER");
    ASSERT_TRUE(signalText && callee && answerText);
    const std::string signal = signalText;
    const bool answer = std::string(answerText) == "1";
    quorvel::test::TempDir work;
    auto client = startPeerClient(work.path());
    ASSERT_TRUE(client) << "bob's client did not start";
    auto calls = std::dynamic_pointer_cast<QVCallManager>(client->callManager());
    ASSERT_TRUE(calls);
    auto events = std::make_shared<CallE2EEvents>();
    calls->addDelegate(events, DispatchQueue::createSerial("test.calle2e.bob.ringing"));
    callE2ECountLocalMedia();
    ASSERT_EQ(client->loginWithUsernamePassword(callee, "bob-pw"), nullptr);
    writeNote(signal + "-ready", "ready");
    auto report = [&] { writeNote(signal + "-bob", callE2EJoined(events->all())); };

    ASSERT_TRUE(eventually([&] { return events->count("callDidConnect") == 1; }, kCallE2EWaitMs))
        << callE2EJoined(events->all());
    auto session = events->first();
    ASSERT_TRUE(session);
    auto view = quorvel::media::QVCallRemoteView::initWithFrame(quorvel::media::Rect{{0, 0}, {320, 240}});
    session->setRemoteVideoView(view);
    writeNote(signal + "-ringing", "1");
    if (answer) {
        ASSERT_TRUE(eventually([&] { return !readNote(signal + "-fast").empty(); }, kCallE2EWaitMs));
        {
            quorvel::platform::ScopedTimeScale faster(0.1);
            ASSERT_TRUE(eventually([&] { return !readNote(signal + "-answer").empty(); }, kCallE2EWaitMs));
        }
        // While it rang bob's side read no microphone (its media is inactive until the answer).
        EXPECT_EQ(gCallE2ELocalPcm, 0);
        EXPECT_EQ(calls->answerIncomingCall(session->callId()), nullptr) << callE2EJoined(events->all());
        const bool flowing = eventually(
            [&] { return session->type() == 0 || (gCallE2ELocalPcm > 0 && view->recvFrameCount() >= kCallE2EFrames); },
            kCallE2EWaitMs);
        writeNote(signal + "-media", flowing ? "flowing" : "missing");
        EXPECT_TRUE(eventually([&] { return events->count("didReceiveCallTerminated 0") == 1; }, kCallE2EWaitMs))
            << callE2EJoined(events->all());
    } else {
        EXPECT_TRUE(eventually([&] { return events->count("didReceiveCallTerminated 1") == 1; }, kCallE2EWaitMs))
            << callE2EJoined(events->all());
    }
    report();
    EXPECT_EQ(client->logout(false), nullptr);
    EXPECT_TRUE(eventually([] { return quorvel::media::QVRtcConnection::registrySize() == 0; }, kCallE2EWaitMs));
}

// A call event sent while alice was logged in, still queued for her delegate when the application
// logged her out and carol in, never reaches the delegate.
TEST_F(CallE2E, ACallEventQueuedBeforeALogoutNeverReachesTheNextUser) {
    ASSERT_TRUE(server->createAccount(kApp, "carol", "carol-pw"));
    loggedInClient();
    auto calls = std::dynamic_pointer_cast<QVCallManager>(client->callManager());
    ASSERT_TRUE(calls);
    // The delegate's queue is held; a second delegate on a free queue shows when the event was sent.
    auto held = DispatchQueue::createSerial("test.calle2e.held");
    auto gate = std::make_shared<apitest::Gate>();
    apitest::Counter holding;
    held->async([gate, &holding] {
        holding.add();
        gate->pass();
    });
    ASSERT_TRUE(holding.waitFor(1));
    auto events = std::make_shared<CallE2EEvents>();
    calls->addDelegate(events, held);
    auto mark = std::make_shared<CallE2EEvents>();
    calls->addDelegate(mark, DispatchQueue::createSerial("test.calle2e.mark"));
    // Bob is offline and no push is asked for: alice's call ends at once.
    calls->startCall(1, "bob", "", nullptr);
    ASSERT_TRUE(eventually([&] { return mark->count("didReceiveCallTerminated 6") == 1; }, kCallE2EWaitMs))
        << callE2EJoined(mark->all());

    ASSERT_EQ(client->logout(false), nullptr);
    ASSERT_EQ(client->loginWithUsernamePassword("carol", "carol-pw"), nullptr);
    gate->open();
    ASSERT_TRUE(apitest::drain(held));
    EXPECT_TRUE(events->all().empty()) << callE2EJoined(events->all());
}

}  // namespace
