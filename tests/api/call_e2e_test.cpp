// A one-to-one video call through the local server with real media: alice is this test, bob a
// second process (this program again, running the disabled bob test), since the client and the
// media globals are process-wide. Both count the frames at their remote view; bob signals through
// a file in a folder both see that his view has counted enough, then alice hangs up.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <filesystem>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "api/Call/CallManager/QVCallManager.h"
#include "api/QVClient.h"
#include "api/QVClientSeam.h"
#include "include/lumatrine/mediatap.h"
#include "media/rtc/QVRtcConnection.h"
#include "platform/dispatch.h"
#include "src/core/qvchatclient.h"
#include "src/utils/qvlog.h"
#include "tests/api/client_fixture.h"
#include "tests/api/peer_process.h"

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

private:
    void add(const std::string& event, const std::shared_ptr<QVCallSession>& s) {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(event);
        if (!session_) session_ = s;
    }
    std::mutex mutex_;
    std::vector<std::string> events_;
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
    const int64_t aliceAtPause = view->recvFrameCount();
    ASSERT_TRUE(eventually([&] { return view->recvFrameCount() >= aliceAtPause + kCallE2EFrames; }, kCallE2EWaitMs));
    writeNote(signal + "-check", "now");
    ASSERT_TRUE(eventually([&] { return !readNote(signal + "-checked").empty(); }, kCallE2EWaitMs));
    const int64_t bobAtPause = std::stoll(readNote(signal + "-paused"));
    const int64_t bobAtCheck = std::stoll(readNote(signal + "-checked"));
    // (A frame or two already on its way when the pause came may still arrive.)
    EXPECT_LE(bobAtCheck - bobAtPause, 3) << "bob's view went on counting while alice's video was paused";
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
    ASSERT_TRUE(eventually([&] { return !readNote(std::string(signal) + "-check").empty(); }, kCallE2EWaitMs));
    const int64_t atCheck = view->recvFrameCount();
    writeNote(std::string(signal) + "-checked", std::to_string(atCheck));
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

}  // namespace
