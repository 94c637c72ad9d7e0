// A conference through the local server with real media, through the public conference manager:
// alice is this test, bob a second process (this program again, running the disabled bob test),
// since the client and the media globals are process-wide. The server's conference endpoint
// answers with real media: a virtual member sends a pattern and a tone, and a real member's
// published video reaches the others through the server's forwarder.
//
// Alice creates the conference, publishes her camera, subscribes to the virtual member (frames
// at her view, its tone in the speaker notice), then bob joins with the conference's id and
// password, publishes his camera and subscribes to alice's; each counts the other's frames.
// Alice kicks bob (his side ends with the kick's reason) and disbands the conference (hers ends as
// dismissed). The processes speak through small files in a folder both see.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "api/Call/ConferenceManager/QVConferenceManager.h"
#include "api/QVClient.h"
#include "api/QVClientSeam.h"
#include "media/rtc/QVCallRemoteView.h"
#include "media/session/QVMediaManager.h"
#include "media/session/qvmediamanagerimpl.h"
#include "media/session/qvmediamanagerseam.h"
#include "media/rtc/QVRtcConnection.h"
#include "platform/dispatch.h"
#include "tests/api/client_fixture.h"
#include "tests/api/peer_process.h"
#include "tools/localserver/confrestservice.h"
#include "tools/localserver/confservice.h"
#include "tools/localserver/media/confenginemedia.h"

namespace {

using namespace clienttest;
using quorvel::platform::DispatchQueue;

// Frames each remote view counts (two seconds of 15 fps video).
constexpr int64_t kConfE2EFrames = 30;
constexpr int64_t kConfE2EWaitMs = 90000;  // generous: every wait ends at its event

// What the conference delegates hear, on a queue of the test's own.
class ConfE2EEvents : public QVConferenceManagerDelegate {
public:
    void memberDidJoin(std::shared_ptr<QVCallConference>, std::shared_ptr<QVCallMember> m) override {
        add("join " + m->memberName());
    }
    void memberDidLeave(std::shared_ptr<QVCallConference>, std::shared_ptr<QVCallMember> m) override {
        add("leave " + m->memberName());
    }
    void streamDidUpdateAddStream(std::shared_ptr<QVCallConference>, std::shared_ptr<QVCallStream> s) override {
        std::lock_guard<std::mutex> lock(mutex_);
        streams_.push_back(s);
        events_.push_back("stream " + s->memberName());
    }
    void conferenceDidEnd(std::shared_ptr<QVCallConference>, int32_t reason, std::shared_ptr<QVError>) override {
        add("end " + std::to_string(reason));
    }
    void conferenceSpeakerDidChange(std::shared_ptr<QVCallConference>, const std::vector<std::string>& ids) override {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& id : ids) speakers_.push_back(id);
    }

    // The first stream of a member whose name holds `part`.
    std::shared_ptr<QVCallStream> streamOf(const std::string& part) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& s : streams_) {
            if (s->memberName().find(part) != std::string::npos) return s;
        }
        return nullptr;
    }
    bool spoke(const std::string& streamId) {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::find(speakers_.begin(), speakers_.end(), streamId) != speakers_.end();
    }
    size_t count(const std::string& event) {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::count(events_.begin(), events_.end(), event);
    }
    std::string all() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::string out;
        for (const auto& e : events_) out += e + "; ";
        return out;
    }

private:
    void add(const std::string& event) {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(event);
    }
    std::mutex mutex_;
    std::vector<std::string> events_;
    std::vector<std::shared_ptr<QVCallStream>> streams_;
    std::vector<std::string> speakers_;
};

// Runs an operation with an error completion and waits for it; the error's code (0 for none,
// -1 when no completion came).
int confE2ECode(const std::function<void(QVConferenceErrorCompletion)>& operation) {
    auto promise = std::make_shared<std::promise<int>>();
    auto future = promise->get_future();
    operation([promise](std::shared_ptr<QVError> e) { promise->set_value(e ? e->code() : 0); });
    if (future.wait_for(std::chrono::milliseconds(kConfE2EWaitMs)) != std::future_status::ready) return -1;
    return future.get();
}

// Publishes the synthetic camera at 640x480; the publication's id, empty on failure.
std::string confE2EPublish(IQVConferenceManager& manager, const std::shared_ptr<QVCallConference>& conference) {
    auto param = QVStreamParam::initWithStreamName("camera");
    param->enableVideo = true;
    param->videoResolution = 2;
    auto promise = std::make_shared<std::promise<std::string>>();
    auto future = promise->get_future();
    manager.publishConference(conference, param, [promise](const std::string& id, std::shared_ptr<QVError> e) {
        promise->set_value(e ? std::string() : id);
    });
    if (future.wait_for(std::chrono::milliseconds(kConfE2EWaitMs)) != std::future_status::ready) return "";
    return future.get();
}

std::shared_ptr<quorvel::media::QVCallRemoteView> confE2EView() {
    return quorvel::media::QVCallRemoteView::initWithFrame(quorvel::media::Rect{{0, 0}, {320, 240}});
}

class ConferenceE2E : public ClientFixture {
protected:
    void prepareServer(quorvel::localserver::LocalServer& made) override {
        quorvel::localserver::ConfEngineMediaOptions options;
        options.localAddresses = quorvel::localserver::confMediaAddressesFor(made.host());
        std::string error;
        media = quorvel::localserver::ConfEngineMedia::create(options, &error);
        ASSERT_TRUE(media) << error;
        made.conf().setMedia(media);
    }
    void TearDown() override {
        ClientFixture::TearDown();
        // The media manager is process-wide: its sessions, sockets and timers end with the test.
        quorvel::mediasession::resetSharedManagerForTesting();
        if (server) server->stop();
        if (media) media->shutdown();
    }

    std::shared_ptr<quorvel::localserver::ConfEngineMedia> media;
};

TEST_F(ConferenceE2E, CreatePublishSubscribeKickAndDisbandWithASecondProcess) {
    loggedInClient();
    auto manager = std::dynamic_pointer_cast<QVConferenceManager>(client->conferenceManager());
    ASSERT_TRUE(manager);
    auto events = std::make_shared<ConfE2EEvents>();
    manager->addDelegate(events, DispatchQueue::createSerial("test.confe2e.alice"));

    // Alice creates and joins; the conference is now the joined one.
    auto created = std::make_shared<std::promise<std::pair<std::shared_ptr<QVCallConference>, std::string>>>();
    auto createdFuture = created->get_future();
    manager->createAndJoinConferenceWithType(
        10, "", [created](std::shared_ptr<QVCallConference> c, const std::string& password, std::shared_ptr<QVError> e) {
            created->set_value({e ? nullptr : c, e ? std::to_string(e->code()) : password});
        });
    ASSERT_EQ(createdFuture.wait_for(std::chrono::milliseconds(kConfE2EWaitMs)), std::future_status::ready);
    const auto createdPair = createdFuture.get();
    const std::shared_ptr<QVCallConference> conference = createdPair.first;
    const std::string password = createdPair.second;
    ASSERT_TRUE(conference) << "create failed: " << password;
    const std::string confId = conference->confId();
    ASSERT_FALSE(confId.empty());
    EXPECT_FALSE(conference->roleToken().empty());
    EXPECT_EQ(manager->joinedCall(), conference);
    ASSERT_FALSE(confE2EPublish(*manager, conference).empty());

    // The virtual member's stream: frames at alice's view, and its tone in the speaker notice.
    std::string paintStream;
    ASSERT_FALSE(server->conf().addVirtualMember(confId, "painter", &paintStream).empty());
    ASSERT_TRUE(eventually([&] { return events->streamOf("painter") != nullptr; }, kConfE2EWaitMs)) << events->all();
    EXPECT_EQ(events->streamOf("painter")->streamId(), paintStream);
    EXPECT_EQ(events->count("join painter"), 1u) << events->all();
    auto paintView = confE2EView();
    ASSERT_EQ(confE2ECode([&](auto done) { manager->subscribeConference(conference, paintStream, paintView, done); }),
              0);
    ASSERT_EQ(confE2ECode([&](auto done) { manager->startMonitorSpeaker(conference, 300, done); }), 0);
    EXPECT_TRUE(eventually([&] { return paintView->recvFrameCount() >= kConfE2EFrames; }, kConfE2EWaitMs))
        << paintView->recvFrameCount();
    EXPECT_TRUE(eventually([&] { return events->spoke(paintStream); }, kConfE2EWaitMs))
        << "the virtual member's tone gave no speaker notice";
    manager->stopMonitorSpeaker(conference);

    // Bob, in a process of his own, joins with the conference's id and password.
    const std::string signal = work.path() + "/bob";
    PeerProcess bobProcess("ConferenceE2EPeer.DISABLED_BobJoinsPublishesAndCountsFrames",
                           [&] {
                               auto env = peerServerEnvironment(*server);
                               env.insert(env.end(), {"LUMATRINE_CONF_ID=" + confId,
                                                      "LUMATRINE_CONF_PASSWORD=" + password,
                                                      "LUMATRINE_CONF_SIGNAL=" + signal});
                               return env;
                           }());
    ASSERT_TRUE(bobProcess.started());

    // Bob's published camera reaches alice through the server's forwarder; bob counts hers.
    const std::string bob = manager->getMemberNameWithAppkey(kApp, "bob");
    ASSERT_TRUE(eventually([&] { return events->streamOf(bob) != nullptr; }, kConfE2EWaitMs)) << events->all();
    EXPECT_EQ(events->count("join " + bob), 1u) << events->all();
    auto bobView = confE2EView();
    const std::string bobStream = events->streamOf(bob)->streamId();
    ASSERT_EQ(confE2ECode([&](auto done) { manager->subscribeConference(conference, bobStream, bobView, done); }), 0);
    EXPECT_TRUE(eventually([&] { return bobView->recvFrameCount() >= kConfE2EFrames; }, kConfE2EWaitMs))
        << "alice's view of bob: " << bobView->recvFrameCount() << " frames";
    EXPECT_TRUE(eventually([&] { return !readNote(signal + "-frames").empty(); }, kConfE2EWaitMs))
        << "bob's view of alice counted too few frames";
    std::printf("alice's views: %lld frames of the virtual member, %lld of bob; bob's view: %s frames of alice\n",
                static_cast<long long>(paintView->recvFrameCount()), static_cast<long long>(bobView->recvFrameCount()),
                readNote(signal + "-frames").c_str());

    // The kick ends bob's conference with the kick's reason; alice hears him leave.
    ASSERT_EQ(confE2ECode([&](auto done) { manager->kickMemberWithConfId(confId, {bob}, done); }), 0);
    ASSERT_TRUE(eventually([&] { return !readNote(signal + "-ended").empty(); }, kConfE2EWaitMs));
    EXPECT_EQ(readNote(signal + "-ended"), "end 4");
    EXPECT_TRUE(eventually([&] { return events->count("leave " + bob) == 1; }, kConfE2EWaitMs)) << events->all();
    EXPECT_TRUE(bobProcess.exitedCleanly())
        << "bob's side failed, status " << bobProcess.status() << " (its output is above)";

    // Disbanding ends alice's own conference, which still carries her media, as dismissed.
    ASSERT_EQ(confE2ECode([&](auto done) { manager->destroyConferenceWithId(confId, done); }), 0);
    EXPECT_TRUE(eventually([&] { return events->count("end 8") == 1; }, kConfE2EWaitMs)) << events->all();
    // Leaving a conference the server ended: it no longer exists (809), and it is no longer joined.
    EXPECT_EQ(confE2ECode([&](auto done) { manager->leaveConference(conference, done); }),
              QVConferenceError::CallNotExist);
    EXPECT_EQ(manager->joinedCall(), nullptr);
    EXPECT_EQ(manager->joinedCallId(), "");
    manager->removeDelegate(events);
}

// Creates a conference and joins it: the conference and its password (none on failure).
std::pair<std::shared_ptr<QVCallConference>, std::string> confE2ECreate(IQVConferenceManager& manager) {
    auto promise = std::make_shared<std::promise<std::pair<std::shared_ptr<QVCallConference>, std::string>>>();
    auto future = promise->get_future();
    manager.createAndJoinConferenceWithType(
        10, "", [promise](std::shared_ptr<QVCallConference> c, const std::string& password, std::shared_ptr<QVError> e) {
            promise->set_value({e ? nullptr : c, password});
        });
    if (future.wait_for(std::chrono::milliseconds(kConfE2EWaitMs)) != std::future_status::ready) return {};
    return future.get();
}

// A user who published logs out: she is gone from the server's conference, her socket and her
// media connections are closed, and the next user on this client joins the same conference and
// publishes.
TEST_F(ConferenceE2E, ALogoutLeavesTheConferenceAndTheNextUserPublishes) {
    loggedInClient();
    auto manager = client->conferenceManager();
    ASSERT_TRUE(manager);
    const auto created = confE2ECreate(*manager);
    const std::shared_ptr<QVCallConference> conference = created.first;
    const std::string password = created.second;
    ASSERT_TRUE(conference);
    const std::string confId = conference->confId();
    ASSERT_FALSE(confE2EPublish(*manager, conference).empty());
    const std::string alice = manager->getMemberNameWithAppkey(kApp, "alice");
    const std::string aliceId = server->conf().memberNamed(confId, alice).memId;
    ASSERT_FALSE(aliceId.empty());
    EXPECT_EQ(server->conf().openSockets(), 1u);
    EXPECT_GT(quorvel::media::QVRtcConnection::registrySize(), 0u);

    ASSERT_EQ(client->logout(false), nullptr);
    // She said goodbye (op 201) rather than vanishing, and nothing of hers is left.
    EXPECT_TRUE(server->conf().waitForReceived(201, aliceId, kConfE2EWaitMs));
    EXPECT_TRUE(eventually([&] { return server->conf().memberNamed(confId, alice).memId.empty(); }, kConfE2EWaitMs));
    EXPECT_TRUE(server->conf().waitForNoOpenSockets(kConfE2EWaitMs));
    EXPECT_TRUE(eventually([] { return quorvel::media::QVRtcConnection::registrySize() == 0; }, kConfE2EWaitMs))
        << quorvel::media::QVRtcConnection::registrySize() << " media connections left";
    // The media manager keeps no session of hers, and its session timer stopped.
    auto mediaManager = QVMediaManager::sharedManager();
    auto sessionsAndTimer = [&] {
        auto state = std::make_shared<std::promise<std::pair<size_t, bool>>>();
        auto future = state->get_future();
        mediaManager->workQueue()->async([state, mediaManager] {
            state->set_value({mediaManager->impl().connDict.size(), mediaManager->impl().isTimerActive});
        });
        return future.get();
    };
    EXPECT_EQ(sessionsAndTimer(), (std::pair<size_t, bool>{0u, false}));

    ASSERT_EQ(client->loginWithUsernamePassword("bob", "bob-pw"), nullptr);
    auto joined = std::make_shared<std::promise<int>>();
    auto joinedFuture = joined->get_future();
    std::shared_ptr<QVCallConference> bobs;
    manager->joinConferenceWithConfId(confId, password,
                                      [joined, &bobs](std::shared_ptr<QVCallConference> c, std::shared_ptr<QVError> e) {
                                          bobs = c;
                                          joined->set_value(e ? e->code() : 0);
                                      });
    ASSERT_EQ(joinedFuture.wait_for(std::chrono::milliseconds(kConfE2EWaitMs)), std::future_status::ready);
    ASSERT_EQ(joinedFuture.get(), 0);
    ASSERT_TRUE(bobs);
    auto param = QVStreamParam::initWithStreamName("camera");
    param->enableVideo = true;
    auto published = std::make_shared<std::promise<int>>();
    auto publishedFuture = published->get_future();
    manager->publishConference(bobs, param, [published](const std::string& id, std::shared_ptr<QVError> e) {
        published->set_value(e ? e->code() : (id.empty() ? -1 : 0));
    });
    ASSERT_EQ(publishedFuture.wait_for(std::chrono::milliseconds(kConfE2EWaitMs)), std::future_status::ready);
    EXPECT_EQ(publishedFuture.get(), 0);
    const auto members = server->conf().members(confId);
    ASSERT_EQ(members.size(), 1u);
    EXPECT_EQ(members[0].name, manager->getMemberNameWithAppkey(kApp, "bob"));
    EXPECT_EQ(confE2ECode([&](auto done) { manager->leaveConference(bobs, done); }), 0);
}

// A mute asked right after a publish, before its completion, reaches the server every time: the
// media takes the two in the order they were asked. A video change asked after the completion
// marks the end of each round.
TEST_F(ConferenceE2E, AMuteAskedRightAfterPublishingReachesTheServer) {
    constexpr int kRounds = 10;
    loggedInClient();
    auto manager = client->conferenceManager();
    ASSERT_TRUE(manager);
    const auto created = confE2ECreate(*manager);
    const std::shared_ptr<QVCallConference> conference = created.first;
    ASSERT_TRUE(conference);
    const std::string aliceId =
        server->conf().memberNamed(conference->confId(), manager->getMemberNameWithAppkey(kApp, "alice")).memId;
    ASSERT_FALSE(aliceId.empty());
    auto updateFrom = [&](const std::string& part) {
        return [&, part](const quorvel::localserver::ConfFrame& f) {
            return f.fromClient && f.memId == aliceId && f.op == 400 && f.text.find(part) != std::string::npos;
        };
    };
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        server->conf().clearJournal();
        auto param = QVStreamParam::initWithStreamName("camera");
        param->enableVideo = true;
        auto promise = std::make_shared<std::promise<std::string>>();
        auto future = promise->get_future();
        manager->publishConference(conference, param, [promise](const std::string& id, std::shared_ptr<QVError> e) {
            promise->set_value(e ? std::string() : id);
        });
        manager->updateConferenceIsMute(conference, true);
        ASSERT_EQ(future.wait_for(std::chrono::milliseconds(kConfE2EWaitMs)), std::future_status::ready);
        const std::string publishId = future.get();
        ASSERT_FALSE(publishId.empty());
        manager->updateConferenceEnableVideo(conference, false);
        ASSERT_TRUE(server->conf().waitFor(updateFrom("\"voff\":1"), kConfE2EWaitMs));
        const auto journal = server->conf().journal();
        EXPECT_TRUE(std::any_of(journal.begin(), journal.end(), updateFrom("\"aoff\":1")))
            << "the mute did not reach the server";
        ASSERT_EQ(confE2ECode([&](auto done) { manager->unpublishConference(conference, publishId, done); }), 0);
    }
    EXPECT_EQ(confE2ECode([&](auto done) { manager->leaveConference(conference, done); }), 0);
}

// Bob's side, run by the test above in a process of its own.
TEST(ConferenceE2EPeer, DISABLED_BobJoinsPublishesAndCountsFrames) {
    const char* confId = std::getenv("LUMATRINE_CONF_ID");
    const char* password = std::getenv("LUMATRINE_CONF_PASSWORD");
    const char* signal = std::getenv("LUMATRINE_CONF_SIGNAL");
    ASSERT_TRUE(confId && password && signal);
    quorvel::test::TempDir work;
    auto client = startPeerClient(work.path());
    ASSERT_TRUE(client) << "bob's client did not start";
    auto manager = client->conferenceManager();
    ASSERT_TRUE(manager);
    auto events = std::make_shared<ConfE2EEvents>();
    manager->addDelegate(events, DispatchQueue::createSerial("test.confe2e.bob"));
    ASSERT_EQ(client->loginWithUsernamePassword("bob", "bob-pw"), nullptr);

    auto joined = std::make_shared<std::promise<std::shared_ptr<QVCallConference>>>();
    auto joinedFuture = joined->get_future();
    manager->joinConferenceWithConfId(confId, password,
                                      [joined](std::shared_ptr<QVCallConference> c, std::shared_ptr<QVError> e) {
                                          if (e) ADD_FAILURE() << "join: " << e->code() << " " << e->errorDescription();
                                          joined->set_value(e ? nullptr : c);
                                      });
    ASSERT_EQ(joinedFuture.wait_for(std::chrono::milliseconds(kConfE2EWaitMs)), std::future_status::ready);
    auto conference = joinedFuture.get();
    ASSERT_TRUE(conference);
    EXPECT_EQ(conference->confId(), confId);
    ASSERT_FALSE(confE2EPublish(*manager, conference).empty());

    ASSERT_TRUE(eventually([&] { return events->streamOf("alice") != nullptr; }, kConfE2EWaitMs)) << events->all();
    auto view = confE2EView();
    const std::string aliceStream = events->streamOf("alice")->streamId();
    ASSERT_EQ(confE2ECode([&](auto done) { manager->subscribeConference(conference, aliceStream, view, done); }), 0);
    ASSERT_TRUE(eventually([&] { return view->recvFrameCount() >= kConfE2EFrames; }, kConfE2EWaitMs))
        << "bob's view of alice: " << view->recvFrameCount() << " frames";
    writeNote(std::string(signal) + "-frames", std::to_string(view->recvFrameCount()));

    // Alice kicks bob.
    ASSERT_TRUE(eventually([&] { return events->all().find("end ") != std::string::npos; }, kConfE2EWaitMs))
        << events->all();
    std::string ended = events->all();
    ended = ended.substr(ended.find("end "));
    writeNote(std::string(signal) + "-ended", ended.substr(0, ended.find(';')));
    manager->removeDelegate(events);
    EXPECT_EQ(client->logout(false), nullptr);
    // The process ends once its media connections have closed (they close on their own queue).
    EXPECT_TRUE(eventually([] { return quorvel::media::QVRtcConnection::registrySize() == 0; }, kConfE2EWaitMs));
}

}  // namespace
