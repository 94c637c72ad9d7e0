// The call API over the scripted engine, in one process: two RTC proxies driven by a stand-in of
// the call core on each side that relays the media records between them, the statistics the
// connection delegate hands the core, the call options, and the call manager over a fake core
// (its error rows, its event bridge, the builder delegate, external video).

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "api/Call/CallManager/QVCallManager.h"
#include "api/Call/CallManager/QVCallManagerListener.h"
#include "api/Call/CallManager/QVCallRtcDelegate.h"
#include "api/Call/CallManager/QVCallRtcProxy.h"
#include "api/Call/CallManager/QVCallViewNotice.h"
#include "engine/base/mediaclock.h"
#include "engine/base/videoframe.h"
#include "engine/scripted/scriptedengine.h"
#include "media/rtc/QVRtcConnection.h"
#include "media/rtc/rtcconstants.h"
#include "media/rtc/syntheticcamera.h"
#include "platform/dispatch.h"
#include "platform/notificationcenter.h"
#include "tests/support/test_env.h"
#include "src/call/qvcallsession.h"
#include "src/call/qvcallsessionprivate.h"
#include "src/core/qvmanagerinterfaces.h"
#include "src/runtime/qverror.h"

namespace {

using quorvel::platform::DispatchQueue;
using quorvel::platform::QVValue;
namespace qvcall = quorvel::qvcall;
namespace media = quorvel::media;

constexpr auto kCallApiWait = std::chrono::seconds(20);  // real-time floor of every wait for an event

// The function-local static is built on first use and stays the same object for the rest of the
// process. SetUp relies on that: it compares this pointer with the connection layer's factory to
// tell whether the scripted engine is the one installed.
std::shared_ptr<quorvel::engine::scripted::ScriptedEngineFactory>& callApiEngine() {
    static auto f = quorvel::engine::scripted::ScriptedEngineFactory::create();
    return f;
}

// The work queue and the engine have run everything queued so far (tasks that queue more too).
void callApiDrainMedia() {
    // Work bounces between the engine and the work queue, so one pass is not enough: a task run by
    // the sync at the end of a round may give the engine something new, which the next round waits
    // out. The number of rounds is fixed, so a longer chain of hand-overs would need more of them.
    for (int i = 0; i < 3; ++i) {
        // A promise can be set once, so each round has its own. The callback refers to it on the
        // stack, which holds because the wait below does not return before the callback has set
        // it.
        std::promise<void> idle;
        callApiEngine()->whenIdle([&] { idle.set_value(); });
        idle.get_future().wait();
        media::QVRtcConnection::syncOnWorkQueue([] {});
    }
}

// Everything queued on `queue` so far has run.
void callApiDrain(const quorvel::platform::DispatchQueuePtr& queue) {
    // On a serial queue this marker runs after what was queued before it, but ahead of anything
    // those tasks queue in turn. Calling this from a task on the same queue would block for good,
    // since the marker cannot start until that task returns.
    std::promise<void> done;
    queue->async([&] { done.set_value(); });
    done.get_future().wait();
}

// Guards the captured lines. callApiLogLines hands out a bare reference without locking, so a
// caller has to hold this first, and must not call another of these helpers while it does: the
// mutex is not recursive.
std::mutex gCallApiLogMutex;
// The RTC layer's threads may still log through the hook while the process exits: the lines
// outlive the static destructors.
std::vector<std::string>& callApiLogLines() {
    static auto* lines = new std::vector<std::string>;
    return *lines;
}
// The RTC layer's threads add lines while a test clears them: every access takes the lock.
void callApiLogClear() {
    std::lock_guard<std::mutex> lock(gCallApiLogMutex);
    callApiLogLines().clear();
}
// Log hook given to rtc_set_log_func. It copies exactly length bytes into a string of its own, so
// it needs no terminator and keeps no pointer into the logger's buffer.
void callApiCaptureLog(int32_t, const char* text, int32_t length) {
    std::lock_guard<std::mutex> lock(gCallApiLogMutex);
    callApiLogLines().emplace_back(text, static_cast<size_t>(length));
}
// Counts lines that contain the text, not occurrences: the comparison adds 0 or 1 for a line, so a
// line with two matches still counts once.
size_t callApiLogCount(const std::string& part) {
    std::lock_guard<std::mutex> lock(gCallApiLogMutex);
    size_t n = 0;
    for (const auto& l : callApiLogLines()) n += l.find(part) != std::string::npos;
    return n;
}

// A condition that other threads change, waited for with a real-time floor.
class CallApiSignal {
public:
    // Runs f under the lock and notifies after releasing it, so a woken waiter does not run
    // straight into a held mutex. A waiter tests its predicate under the same mutex, so no change
    // slips between its test and its sleep. f must not use this signal again, or it deadlocks.
    void change(const std::function<void()>& f) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            f();
        }
        cv_.notify_all();
    }
    // The predicate is tested before any sleep, so a condition that already holds returns at once.
    // It runs with the lock held and must therefore look at the guarded data directly, not through
    // read(). False means the whole wait passed without it coming true.
    bool waitFor(const std::function<bool()>& pred) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, kCallApiWait, pred);
    }
    // The plain auto return type drops references, so the caller receives a copy made under the
    // lock and can use it afterwards while other threads go on changing the original.
    template <class F>
    auto read(F f) {
        std::lock_guard<std::mutex> lock(mutex_);
        return f();
    }

private:
    // Protects more than this class's own members: whatever data the owner changes through
    // change() and reads through read() or waitFor() is covered by it too.
    std::mutex mutex_;
    std::condition_variable cv_;
};

// Puts each test on the shared scripted engine with two synthetic cameras and a media clock that
// moves when the test moves it. Timers of the RTC layer therefore need two steps to fire: advance
// the clock, then call pollTimers.
class CallApiTest : public ::testing::Test {
protected:
    void SetUp() override {
        static std::once_flag once;
        std::call_once(once, [] {
            // Kept for the whole process (the RTC layer holds its work folder until exit) and removed
            // with it.
            static quorvel::test::TempDir dir;
            ASSERT_FALSE(dir.path().empty());
            media::QVRtcConnection::setWorkingDirForInit(dir.path() + "/QMedia");
            media::QVRtcConnection::setFactoryMaker([] { return callApiEngine(); });
        });
        // The scripted engine, also when an earlier test of this process made the real one.
        media::QVRtcConnection::setFactoryMaker([] { return callApiEngine(); });
        // A null factory or the scripted one needs no teardown, which is the usual case from the
        // second test on. A different factory has to be shut down before initGlobal, and the
        // assertion after that call proves the scripted one took its place.
        if (media::QVRtcConnection::factory() && media::QVRtcConnection::factory() != callApiEngine()) {
            ASSERT_TRUE(media::QVRtcConnection::deinitGlobal());
        }
        media::QVRtcConnection::initGlobal();
        ASSERT_EQ(media::QVRtcConnection::factory(), callApiEngine());
        // The engine object outlives the single test, so a hold on gathering that an earlier test
        // left switched on would otherwise carry over into this one.
        callApiEngine()->setHoldGathering(false);
        media::SyntheticCameraDevice::setDevices({media::SyntheticCameraDevice::create(media::CameraPosition::Front, "front"),
                                                  media::SyntheticCameraDevice::create(media::CameraPosition::Back, "back")});
    }
    void TearDown() override {
        // The order matters. The first drain lets pending hang-ups reach their wait for gathering,
        // the clock then steps one millisecond past that wait's limit, pollTimers fires what has
        // become due, and the second drain runs the work this set off. Without the step the wait
        // would never expire, as the manual clock does not move by itself.
        callApiDrainMedia();
        clock_->advanceMs(media::kRtcHangupGatheringWaitMs + 1);
        media::QVRtcConnection::pollTimers();
        callApiDrainMedia();
    }

    // As a fixture member it exists before SetUp and is destroyed after TearDown, so the
    // connections of a test, including their delayed hang-ups, see manual time from start to end.
    quorvel::engine::ScopedManualMediaClock clock_;
};

// ---------------------------------------------------------------------------------------------
// Two proxies and a stand-in core on each side.

// The core's side of one call: relays the local records to the other side's proxy (on a queue of
// its own, as signalling would), and hands the statistics to the core's call session.
class CallApiRelay : public quorvel::QVCallRtcListener {
public:
    CallApiRelay(std::shared_ptr<quorvel::QVCallSession> core, std::string callId)
        : core_(std::move(core)), callId_(std::move(callId)) {}
    // The pointer is read without a lock when records arrive, so the link has to be made before
    // createRtc starts the flow of records.
    void linkTo(qvsdk::QVCallRtcProxy* peer) { peer_ = peer; }

    // Notes the record's type and passes the text on unchanged. Text that does not parse, or has
    // no textual type, is noted as an empty string and still relayed. The note is made before the
    // relay, so whatever the other side sends back in response is noted later than its cause.
    void onReceiveLocalSdp(const std::string& sdp) override {
        QVValue record;
        std::string type;
        if (QVValue::fromJson(sdp, record) && record.find("type") && record.find("type")->isText()) {
            type = record.find("type")->text();
        }
        signal.change([&] { sdpTypes.push_back(type); });
        relay(sdp);
    }
    // Candidates take the same serial queue as the SDP records, so the other proxy receives both
    // kinds in the order in which this side handed them over.
    void onReceiveLocalCandidate(const std::string& candidate) override { relay(candidate); }
    void onReceiveLocalCandidateCompleted() override {}
    void onReceiveSetup(const std::string& text) override { signal.change([&] { setups.push_back(text); }); }
    void onReceiveClose(const std::string&) override {}
    void onReceiveError(std::shared_ptr<quorvel::QVError>) override {}
    // The core session gets the record before the counter goes up. A test that has waited for the
    // counter can therefore read the values from the session without a further wait.
    void onReceiveCallStatistics(std::shared_ptr<quorvel::QVCallSessionStatistics> statistics) override {
        core_->sessionPrivate()->onReceiveCallStatistics(statistics);
        signal.change([&] { ++statisticsReports; });
    }
    void onReceiveNetworkConnected() override {}
    void onReceiveNetworkDisconnected() override {}

    // Searches the whole history and consumes nothing, so it also succeeds when the record came
    // before the call, and asking twice for one type does not demand two records.
    bool sawSdp(const std::string& type) {
        return signal.waitFor([&] { return std::find(sdpTypes.begin(), sdpTypes.end(), type) != sdpTypes.end(); });
    }

    // Guards the three members below it, which are filled from the RTC layer's callbacks; the
    // tests read them through waitFor() or read() on this signal.
    CallApiSignal signal;
    std::vector<std::string> sdpTypes;
    std::vector<std::string> setups;
    int statisticsReports = 0;

private:
    // The task carries its own copies of the peer, the id and the text, so it does not touch this
    // object when it runs. Going through a queue also keeps setRtcRemoteJson of one side from
    // running inside the other side's callback.
    void relay(const std::string& record) {
        if (!peer_) return;  // a call without a second side
        queue_->async([peer = peer_, id = callId_, record] { peer->setRtcRemoteJson(id, record); });
    }

    std::shared_ptr<quorvel::QVCallSession> core_;
    std::string callId_;
    // Not owned. Null means that this call has no second side, and its records are noted but go
    // nowhere.
    qvsdk::QVCallRtcProxy* peer_ = nullptr;
    quorvel::platform::DispatchQueuePtr queue_ = DispatchQueue::createSerial("test.callapi.relay");
};

// Both core sessions carry the same call id, with the caller flag set on alice's alone. A record
// leaves through one side's relay and enters the other proxy under that id, which takes the pair
// through offer, provisional answer and final answer without any server.
TEST_F(CallApiTest, TwoProxiesConnectAndTheSessionsReadTheStatistics) {
    const std::string id = "alice1700000000000";
    auto aliceCore = std::make_shared<quorvel::QVCallSession>(id, "alice", "bob", true, qvcall::VIDEO);
    auto bobCore = std::make_shared<quorvel::QVCallSession>(id, "bob", "alice", false, qvcall::VIDEO);
    auto aliceRelay = std::make_shared<CallApiRelay>(aliceCore, id);
    auto bobRelay = std::make_shared<CallApiRelay>(bobCore, id);
    qvsdk::QVCallRtcProxy aliceProxy, bobProxy;
    aliceRelay->linkTo(&bobProxy);
    bobRelay->linkTo(&aliceProxy);

    // Before any report the statistics read -1 and the connect type 0.
    auto aliceCall = QVCallSession::initWithCoreCall(aliceCore);
    auto bobCall = QVCallSession::initWithCoreCall(bobCore);
    for (auto& call : {aliceCall, bobCall}) {
        EXPECT_EQ(call->videoLatency(), -1);
        EXPECT_EQ(call->remoteVideoFrameRate(), -1);
        EXPECT_EQ(call->remoteVideoResolution().width, -1);
        EXPECT_EQ(call->connectType(), 0);
    }

    // The callee's connection first: the caller's offer is made as soon as its connection is.
    ASSERT_TRUE(bobProxy.createRtc(bobRelay, id, "alice", false, qvcall::VIDEO, "", ""));
    ASSERT_TRUE(aliceProxy.createRtc(aliceRelay, id, "bob", true, qvcall::VIDEO, "", ""));
    ASSERT_TRUE(aliceRelay->sawSdp("offer"));
    // The callee answers provisionally on its own, and finally when the user answers.
    ASSERT_TRUE(bobRelay->sawSdp("pranswer"));
    // The provisional answer has to be the only record so far: a final answer at this point would
    // mean that the call was accepted before createRtcAnswer spoke for the user.
    EXPECT_EQ(bobRelay->signal.read([&] { return bobRelay->sdpTypes.size(); }), 1u);
    bobProxy.createRtcAnswer(id);
    ASSERT_TRUE(bobRelay->sawSdp("answer"));
    // Each side must report its own setup, the callee as well as the caller, and the first text
    // reported is the one compared.
    for (auto* relay : {aliceRelay.get(), bobRelay.get()}) {
        ASSERT_TRUE(relay->signal.waitFor([&] { return !relay->setups.empty(); }));
        EXPECT_EQ(relay->signal.read([&] { return relay->setups.front(); }), "setup connection");
    }
    // The whole list is compared, not just searched, so a second offer or an answer made by the
    // caller would fail here.
    EXPECT_EQ(aliceRelay->signal.read([&] { return aliceRelay->sdpTypes; }), std::vector<std::string>{"offer"});

    // Two seconds of the media clock: a statistics report each second on each side.
    for (auto* proxy : {&aliceProxy, &bobProxy}) {
        auto connection = proxy->getRtc(id);
        ASSERT_TRUE(connection);
        // The script is set from the work queue, and the call returns after the lambda has run,
        // which is why it may capture locals by reference. It is in place before the clock moves,
        // so the first report is already made from it.
        media::QVRtcConnection::syncOnWorkQueue([&] {
            auto pc = std::dynamic_pointer_cast<quorvel::engine::scripted::ScriptedPeerConnection>(
                connection->peerConnection());
            ASSERT_TRUE(pc);
            pc->setStatsScript(quorvel::engine::scripted::cannedLegacyStatsPasses());
        });
    }
    // The clock goes forward one second at a time, and both sides must have reported before the
    // next step: at least 1 report at 1000 ms, at least 2 at 2000 ms. This shows a report for each
    // second instead of one for the whole stretch.
    for (int second = 1; second <= 2; ++second) {
        clock_->advanceMs(1000);
        media::QVRtcConnection::pollTimers();
        for (auto* relay : {aliceRelay.get(), bobRelay.get()}) {
            ASSERT_TRUE(relay->signal.waitFor([&] { return relay->statisticsReports >= second; })) << second;
        }
    }
    // The wrappers were made before the first report and read -1 then. That they show values now
    // proves that they look at the core session's current record on each read and hold no
    // snapshot.
    for (auto& call : {aliceCall, bobCall}) {
        EXPECT_NE(call->videoLatency(), -1);
        EXPECT_NE(call->localVideoFrameRate(), -1);
        EXPECT_NE(call->remoteVideoFrameRate(), -1);
        EXPECT_NE(call->localVideoBitrate(), -1);
        EXPECT_NE(call->remoteVideoBitrate(), -1);
        EXPECT_NE(call->localVideoLostRateInPercent(), -1);
        EXPECT_NE(call->remoteVideoLostRateInPercent(), -1);
        EXPECT_NE(call->remoteVideoResolution().width, -1);
        EXPECT_NE(call->remoteVideoResolution().height, -1);
    }
    // The proxy's report and ending: another id changes nothing, the call's id ends it.
    EXPECT_NE(aliceProxy.getRtcReport(id), "");
    EXPECT_EQ(aliceProxy.getRtcReport("other"), "");
    // Ending is matched by id, so a late end for some other call leaves the present connection
    // alone; once the right id has ended it, both the connection and its report are gone.
    aliceProxy.endRtc("other");
    EXPECT_TRUE(aliceProxy.getRtc(id));
    aliceProxy.endRtc(id);
    bobProxy.endRtc(id);
    EXPECT_FALSE(aliceProxy.getRtc(id));
    EXPECT_EQ(aliceProxy.getRtcReport(id), "");
}

TEST_F(CallApiTest, ProxyRefusesEmptyIdsAndReplacesTheConnectionOfAnEarlierCall) {
    auto core = std::make_shared<quorvel::QVCallSession>("c1", "alice", "bob", false, qvcall::VOICE);
    auto relay = std::make_shared<CallApiRelay>(core, "c1");
    qvsdk::QVCallRtcProxy proxy;
    // An empty call id or an empty remote name makes createRtc return false and leaves the proxy
    // without a connection.
    EXPECT_FALSE(proxy.createRtc(relay, "", "bob", false, qvcall::VOICE, "", ""));
    EXPECT_FALSE(proxy.createRtc(relay, "c1", "", false, qvcall::VOICE, "", ""));
    EXPECT_FALSE(proxy.getRtc("c1"));
    ASSERT_TRUE(proxy.createRtc(relay, "c1", "bob", false, qvcall::VOICE, "", ""));
    // This reference keeps the first connection alive after the proxy has let go of it, so that
    // its hang-up can still be checked once c2 has taken its place.
    auto first = proxy.getRtc("c1");
    ASSERT_TRUE(first);
    ASSERT_TRUE(proxy.createRtc(relay, "c2", "carol", false, qvcall::VOICE, "", ""));
    EXPECT_FALSE(proxy.getRtc("c1"));
    EXPECT_TRUE(proxy.getRtc("c2"));
    // The replaced connection is hung up through queued work, so the queues are drained before its
    // state is read.
    callApiDrainMedia();
    EXPECT_TRUE(first->isHangup());
    // The voice call's connection neither captures nor receives video.
    auto second = proxy.getRtc("c2");
    callApiDrainMedia();
    EXPECT_FALSE(second->parameters().captureVideo());
    EXPECT_FALSE(second->parameters().receiveVideo());
    proxy.endRtc("c2");
}

// The core's stream controls reach the call's connection; another call's id changes nothing.
TEST_F(CallApiTest, StreamControlsMuteAndStopCaptureOfTheCallOnly) {
    auto core = std::make_shared<quorvel::QVCallSession>("c1", "alice", "bob", true, qvcall::VIDEO);
    auto relay = std::make_shared<CallApiRelay>(core, "c1");
    qvsdk::QVCallRtcProxy proxy;
    ASSERT_TRUE(proxy.createRtc(relay, "c1", "bob", true, qvcall::VIDEO, "", ""));
    ASSERT_TRUE(relay->sawSdp("offer"));
    auto connection = proxy.getRtc("c1");
    ASSERT_TRUE(connection);
    // Lets the connection finish its start, so the two assertions below fix the state from which
    // the first row of the table begins: capturing and not muted.
    callApiDrainMedia();
    ASSERT_TRUE(connection->isCaptureVideo());
    ASSERT_FALSE(connection->isMute());
    struct Row {
        const char* callId;
        qvcall::StreamControlType control;
        bool mute;
        bool captureVideo;
    };
    // The rows build on each other, each starting from the state the one before left. After c1 is
    // muted, resuming "other" must leave it muted, and the next row then unmutes it. The last row
    // passes 7, which is none of the stream controls, and expects the state to stay as it was.
    const Row rows[] = {
        {"c1", qvcall::PAUSE_VOICE, true, true},    {"other", qvcall::RESUME_VOICE, true, true},
        {"c1", qvcall::RESUME_VOICE, false, true},  {"c1", qvcall::PAUSE_VIDEO, false, false},
        {"other", qvcall::RESUME_VIDEO, false, false}, {"c1", qvcall::RESUME_VIDEO, false, true},
        {"c1", static_cast<qvcall::StreamControlType>(7), false, true},
    };
    for (const auto& row : rows) {
        proxy.updateRtc(row.callId, row.control);
        callApiDrainMedia();
        EXPECT_EQ(connection->isMute(), row.mute) << row.callId << " " << row.control;
        EXPECT_EQ(connection->isCaptureVideo(), row.captureVideo) << row.callId << " " << row.control;
    }
    proxy.endRtc("c1");
}

// ---------------------------------------------------------------------------------------------
// Records and configuration, no engine.

TEST(CallApiRecords, StatisticsFieldsAreCutTo32Bits) {
    using S = media::QVRtcStatistics;
    using R = quorvel::QVCallSessionStatistics;
    // Pairs the 64-bit setter of the RTC layer's statistics with the 32-bit getter of the core's
    // record that has to show the same quantity, so one loop checks the whole mapping.
    struct Row {
        const char* field;
        void (S::*set)(int64_t);
        int32_t (R::*get)() const;
    };
    const Row rows[] = {
        {"round-trip", &S::setConnectionRtt, &R::connectionRtt},
        {"audio round-trip", &S::setLocalAudioRtt, &R::localAudioRtt},
        {"remote width", &S::setRemoteWidth, &R::remoteWidth},
        {"remote height", &S::setRemoteHeight, &R::remoteHeight},
        {"local fps", &S::setLocalEncodedFps, &R::localEncodedFps},
        {"remote fps", &S::setRemoteFps, &R::remoteFps},
        {"local video loss", &S::setLocalVideoPacketsLostRate, &R::localVideoPacketsLostRate},
        {"local audio loss", &S::setLocalAudioPacketsLostRate, &R::localAudioPacketsLostRate},
        {"remote video loss", &S::setRemoteVideoPacketsLostRate, &R::remoteVideoPacketsLostRate},
        {"remote audio loss", &S::setRemoteAudioPacketsLostRate, &R::remoteAudioPacketsLostRate},
        {"remote video rate", &S::setRemoteVideoBps, &R::remoteVideoBps},
        {"local video rate", &S::setLocalVideoActualBps, &R::localVideoActualBps},
        {"remote audio rate", &S::setRemoteAudioBps, &R::remoteAudioBps},
    };
    // Each field its own value, with bits above the 32nd that must go.
    S stats;
    // Row 0 is set to 2^32 + 100 and must read 100; row 12 is set to 13 * 2^32 + 112 and must read
    // 112. Since the low parts differ from row to row, a setter wired to the wrong getter shows up
    // as well as a value that was not cut.
    for (size_t i = 0; i < std::size(rows); ++i) (stats.*rows[i].set)((int64_t(i + 1) << 32) + 100 + int64_t(i));
    auto record = qvsdk::QVCallRtcDelegate::convertStatistics(stats);
    for (size_t i = 0; i < std::size(rows); ++i) {
        EXPECT_EQ(((*record).*rows[i].get)(), 100 + int32_t(i)) << rows[i].field;
    }
    // No connection type has been set on this record, and that reaches the core as an empty
    // string.
    EXPECT_EQ(record->getConnType(), "");
    // 2^31 + 5 reaches the core as the 32-bit number with the same low bits.
    stats.setRemoteVideoBps((int64_t(1) << 31) + 5);
    stats.setConnectionType("relay");
    record = qvsdk::QVCallRtcDelegate::convertStatistics(stats);
    // 2^31 + 5 is 2147483653; less 2^32 that gives -2147483643, which is INT32_MIN + 5. The value
    // wraps round and is not clamped to the largest 32-bit number.
    EXPECT_EQ(record->remoteVideoBps(), INT32_MIN + 5);
    EXPECT_EQ(record->getConnType(), "relay");

    // The session reads the fields of the core's current record.
    auto core = std::make_shared<quorvel::QVCallSession>("c", "a", "b", true, qvcall::VIDEO);
    core->sessionPrivate()->onReceiveCallStatistics(record);
    QVCallSession call(core);
    // "relay" reads as 2 through the session, where a call without any report reads 0.
    EXPECT_EQ(call.connectType(), 2);
    // The latency shown for a call comes from the audio round-trip, not from the connection's:
    // after the loop above those fields hold 101 and 100, so a mix-up would be noticed.
    EXPECT_EQ(call.videoLatency(), record->localAudioRtt());
    EXPECT_EQ(call.remoteVideoBitrate(), INT32_MIN + 5);
    EXPECT_EQ(call.localVideoBitrate(), record->localVideoActualBps());
    EXPECT_EQ(call.remoteVideoFrameRate(), record->remoteFps());
    EXPECT_EQ(call.localVideoLostRateInPercent(), record->localVideoPacketsLostRate());
    EXPECT_EQ(call.remoteVideoResolution().width, record->remoteWidth());
    EXPECT_EQ(call.remoteVideoResolution().height, record->remoteHeight());
}

// What the options make of a call's connection configuration.
TEST(CallApiRecords, ConnectionConfigurationFromTheOptions) {
    struct Row {
        qvcall::Type type;
        int resolution;
        int64_t maxAudio;
        int64_t maxVideo;
        bool customVideo;
        const char* expected;
    };
    // Voice leaves out customVideoSrc even though the option is on. An audio limit of 0 or -4
    // drops the maxAKbps key, while a video limit of 0 is written out. Resolution 1 becomes 352 by
    // 288, and 7, which is no known size, becomes 0 by 0. A type that is neither voice nor video
    // gets no capture or receive keys at all.
    const Row rows[] = {
        {qvcall::VOICE, 0, 32, 0, true,
         R"({"capAudio":true,"capVideo":false,"heigth":0,"maxAKbps":32,"maxVKbps":0,"recvAudio":true,"recvVideo":false,"width":0})"},
        {qvcall::VIDEO, 1, 0, 500, false,
         R"({"capAudio":true,"capVideo":true,"customVideoSrc":false,"heigth":288,"maxVKbps":500,"recvAudio":true,"recvVideo":true,"width":352})"},
        {qvcall::VIDEO, 2, -4, 0, true,
         R"({"capAudio":true,"capVideo":true,"customVideoSrc":true,"heigth":480,"maxVKbps":0,"recvAudio":true,"recvVideo":true,"width":640})"},
        {qvcall::VIDEO, 3, 48, 1200, false,
         R"({"capAudio":true,"capVideo":true,"customVideoSrc":false,"heigth":720,"maxAKbps":48,"maxVKbps":1200,"recvAudio":true,"recvVideo":true,"width":1280})"},
        {qvcall::VIDEO, 7, 32, 0, false,
         R"({"capAudio":true,"capVideo":true,"customVideoSrc":false,"heigth":0,"maxAKbps":32,"maxVKbps":0,"recvAudio":true,"recvVideo":true,"width":0})"},
        {static_cast<qvcall::Type>(9), 0, 32, 0, false, R"({"heigth":0,"maxAKbps":32,"maxVKbps":0,"width":0})"},
    };
    for (const auto& row : rows) {
        auto options = QVCallOptions::init();
        options->setVideoResolution(row.resolution);
        options->setMaxAudioKbps(row.maxAudio);
        options->setMaxVideoKbps(row.maxVideo);
        options->setEnableCustomizeVideoData(row.customVideo);
        QVValue got, expected;
        // Both texts are parsed and printed again by the same code before they are compared, so
        // spacing and the order of keys in the expected strings do not matter.
        ASSERT_TRUE(QVValue::fromJson(qvsdk::QVCallRtcProxy::configurationJson(options, true, row.type), got));
        ASSERT_TRUE(QVValue::fromJson(row.expected, expected));
        std::string gotText, expectedText;
        got.toJson(gotText);
        expected.toJson(expectedText);
        EXPECT_EQ(gotText, expectedText) << row.resolution << " " << row.type;
    }
}

TEST(CallApiRecords, OptionsWriteThroughToTheSharedCoreRecord) {
    auto options = QVCallOptions::init();
    // This is the record itself and not a copy. The checks below read through this one pointer to
    // see each setter's effect without fetching it again.
    auto core = options->getCoreConfigs();
    ASSERT_TRUE(core);
    EXPECT_EQ(core->pingInterval, 30);
    EXPECT_EQ(core->maxAudioKbps, 32);
    EXPECT_EQ(core->videoWidth, -1);
    EXPECT_EQ(core->videoHeight, -1);
    struct Ping {
        int set;
        int core;
    };
    // The option returns what was set, while the core's record is never given less than 10: 5
    // becomes 10, 10 stays and 11 passes through.
    for (const Ping p : {Ping{5, 10}, Ping{10, 10}, Ping{11, 11}}) {
        options->setPingInterval(p.set);
        EXPECT_EQ(options->pingInterval(), p.set);
        EXPECT_EQ(core->pingInterval, p.core) << p.set;
    }
    options->setVideoResolution(2);
    EXPECT_EQ(core->videoWidth, 640);
    EXPECT_EQ(core->videoHeight, 480);
    options->setVideoResolution(7);  // not a size: the core keeps its own
    EXPECT_EQ(options->videoResolution(), 7);
    EXPECT_EQ(core->videoWidth, 640);
    // Resolution 0 is a real choice that clears the size back to -1, unlike the unknown 7 above,
    // which left 640 by 480 standing.
    options->setVideoResolution(0);
    EXPECT_EQ(core->videoWidth, -1);
    EXPECT_EQ(core->videoHeight, -1);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    options->setVideoKbps(500);
    EXPECT_EQ(options->videoKbps(), 500);
#pragma GCC diagnostic pop
    EXPECT_EQ(options->maxVideoKbps(), 500);
    EXPECT_EQ(core->maxVideoKbps, 500);
    options->setIsSendPushIfOffline(true);
    options->setEnableReportQuality(true);
    options->setEnableCustomizeVideoData(true);
    EXPECT_TRUE(core->sendPushIfOffline);
    EXPECT_TRUE(core->enableReportQuality);
    EXPECT_TRUE(core->enableCustomizeVideoData);
    // After all those writes the options still hold the record they began with; a setter that
    // swapped it for a new one would cut off whoever shares it.
    EXPECT_EQ(options->getCoreConfigs(), core);
}

// ---------------------------------------------------------------------------------------------
// The call manager over a fake core.

class CallApiFakeCore : public quorvel::QVCallManagerInterface {
public:
    // Keeps one listener, not a list: a second registration replaces the first, and removing a
    // listener that is not the stored one changes nothing. The pointers are not owned.
    void addListener(quorvel::QVCallManagerListener* l) override { listener = l; }
    void removeListener(quorvel::QVCallManagerListener* l) override {
        if (listener == l) listener = nullptr;
    }
    void clearListeners() override { listener = nullptr; }
    void setRtcProxy(quorvel::QVCallRtcProxyInterface* p) override { proxy = p; }
    void setCallConfigs(std::shared_ptr<quorvel::QVCallConfigs> c) override { configs = std::move(c); }
    std::shared_ptr<quorvel::QVCallConfigs> getCallConfigs() override { return configs; }
    // Notes the request before answering, so refused calls are listed too. The error code is
    // written on success as well, as 0, and a non-zero code comes with a null session.
    std::shared_ptr<quorvel::QVCallSession> asyncMakeCall(const std::string& remoteName, qvcall::Type type,
                                                          const std::string& ext, quorvel::QVError& error) override {
        signal.change([&] { calls.push_back("make:" + remoteName + ":" + std::to_string(type) + ":" + ext); });
        error.setErrorCode(code);
        if (code != 0) return nullptr;
        return std::make_shared<quorvel::QVCallSession>("me1", "me", remoteName, true, type);
    }
    void asyncAnswerCall(const std::string& callId, quorvel::QVError& error) override {
        signal.change([&] { calls.push_back("answer:" + callId); });
        error.setErrorCode(code);
    }
    void asyncEndCall(const std::string& callId, qvcall::EndReason reason) override {
        signal.change([&] { calls.push_back("end:" + callId + ":" + std::to_string(reason)); });
    }
    bool isCurrentCall(const std::string& callId) override { return callId == current; }
    // Answers with the preset code whatever the call id, so a control for a call that is not the
    // current one is still noted and can succeed.
    void updateCall(const std::string& callId, qvcall::StreamControlType type, quorvel::QVError& error) override {
        signal.change([&] { calls.push_back("update:" + callId + ":" + std::to_string(type)); });
        error.setErrorCode(code);
    }
    void forceEndAllCall() override {}
    void setCallConferenceListener(quorvel::QVCallConferenceListener*) override {}
    void removeCallConferenceListener() override {}
    std::string confCreatorGetTicketFromServer(std::string&, std::string&, quorvel::QVError&) override { return {}; }
    std::string confMemberGetTicketFromServer(const std::string&, const std::string&, quorvel::QVError&) override {
        return {};
    }
    void inviteUserToJoinConference(const std::string&, const std::string&, const std::string&, const std::string&,
                                    quorvel::QVError&) override {}
    std::string requestMediaFromServer(quorvel::QVMediaRestOp, const std::string&, quorvel::QVError&) override {
        return {};
    }

    // Returns a copy taken under the lock, because some operations of the manager reach the core
    // later and from another thread than the test's.
    std::vector<std::string> callsSoFar() {
        return signal.read([&] { return calls; });
    }

    int code = 0;  // what every operation answers
    std::string current = "c1";  // the one call id the fake holds
    // These two are what the manager registered in its setUp. The tests use them to play the core:
    // they raise events on the listener and create connections through the proxy.
    quorvel::QVCallManagerListener* listener = nullptr;
    quorvel::QVCallRtcProxyInterface* proxy = nullptr;
    std::shared_ptr<quorvel::QVCallConfigs> configs;
    CallApiSignal signal;
    std::vector<std::string> calls;
};

// The real call manager with nothing replaced but the core it talks to: the base gets null in
// place of a client, and coreCallManager returns the fake.
class CallApiManager : public QVCallManager {
public:
    explicit CallApiManager(quorvel::QVCallManagerInterface* core) : QVCallManager(nullptr, nullptr), core_(core) {}
    // setUp runs after construction because it depends on coreCallManager: called from the base
    // constructor, that virtual would not reach the override, and core_ would not be set yet.
    // Create managers through this function, not directly.
    static std::shared_ptr<CallApiManager> make(quorvel::QVCallManagerInterface* core) {
        auto manager = std::make_shared<CallApiManager>(core);
        manager->setUp();
        return manager;
    }

protected:
    quorvel::QVCallManagerInterface* coreCallManager() const override { return core_; }

private:
    quorvel::QVCallManagerInterface* core_;
};

class CallApiManagerTest : public CallApiTest {
protected:
    // The base comes first, so the scripted engine is installed before the manager exists. The
    // assertions then confirm that setUp has registered both the listener and the proxy, which the
    // tests use without further checks.
    void SetUp() override {
        CallApiTest::SetUp();
        manager = CallApiManager::make(&core);
        ASSERT_TRUE(core.listener);
        ASSERT_TRUE(core.proxy);
    }
    void TearDown() override {
        // The manager goes before the base's TearDown, so work queued by its release is still
        // covered by the drains and the clock step there.
        manager.reset();
        CallApiTest::TearDown();
    }
    qvsdk::QVCallRtcProxy* proxy() { return static_cast<qvsdk::QVCallRtcProxy*>(core.proxy); }

    // Declared before the manager, which holds a bare pointer to it, so that it is destroyed after
    // the manager.
    CallApiFakeCore core;
    std::shared_ptr<CallApiManager> manager;
};

TEST_F(CallApiManagerTest, ErrorRows) {
    using Op = std::function<std::shared_ptr<QVError>(const std::string&)>;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    // Turns an operation with an out-parameter into one that returns its error, so all operations
    // share the table below. The error starts as a non-null object with code -1: success has to
    // clear it to null and failure has to replace it, so an operation that leaves it alone fails
    // in either case.
    auto viaOut = [this](void (QVCallManager::*op)(const std::string&, std::shared_ptr<QVError>*)) -> Op {
        return [this, op](const std::string& id) {
            auto error = QVError::errorWithDescription("untouched", -1);
            ((*manager).*op)(id, &error);
            return error;
        };
    };
    const std::map<std::string, Op> ops = {
        {"answer", [this](const std::string& id) { return manager->answerIncomingCall(id); }},
        {"pauseVoice", viaOut(&QVCallManager::pauseVoiceWithSession)},
        {"resumeVoice", viaOut(&QVCallManager::resumeVoiceWithSession)},
        {"pauseVideo", viaOut(&QVCallManager::pauseVideoWithSession)},
        {"resumeVideo", viaOut(&QVCallManager::resumeVideoWithSession)},
        {"markSilence", [this](const std::string& id) { return manager->markCallSession(id, true); }},
        {"markSound", [this](const std::string& id) { return manager->markCallSession(id, false); }},
    };
#pragma GCC diagnostic pop
    struct Row {
        std::string callId;
        int coreCode;
        int code;  // 0: no error object
    };
    // An empty id never reaches the core; the core's codes pass its public list, others become 1.
    const Row rows[] = {{"", 0, 800}, {"c1", 0, 0}, {"c1", 800, 800}, {"c1", 300, 300}, {"c1", 9999, 1}};
    for (const auto& [name, op] : ops) {
        for (const auto& row : rows) {
            core.code = row.coreCode;
            // The fake's list grows through all rows and operations, so the count before each step
            // is kept and the check is on the difference.
            const size_t before = core.callsSoFar().size();
            auto error = op(row.callId);
            if (row.code == 0) {
                EXPECT_FALSE(error) << name << " " << row.coreCode;
            } else {
                ASSERT_TRUE(error) << name << " " << row.coreCode;
                EXPECT_EQ(error->code(), row.code) << name << " " << row.coreCode;
            }
            EXPECT_EQ(core.callsSoFar().size(), before + (row.callId.empty() ? 0 : 1)) << name;
        }
    }
    auto empty = manager->answerIncomingCall("");
    EXPECT_EQ(empty->errorDescription(), "Call id is invalid");
    // Ending: refused at once for an empty id and for an id that is not the current call (the core
    // is not asked to end it, so no end event follows); the current call: nil at once, and the
    // core ends it later.
    for (const std::string id : {"", "c9"}) {
        auto refused = manager->endCall(id, 3);
        ASSERT_TRUE(refused) << "'" << id << "'";
        EXPECT_EQ(refused->code(), 800);
        EXPECT_EQ(refused->errorDescription(), "Call id is invalid");
    }
    EXPECT_FALSE(manager->endCall("c1", 3));
    ASSERT_TRUE(core.signal.waitFor([&] {
        return std::find(core.calls.begin(), core.calls.end(), "end:c1:3") != core.calls.end();
    }));
    // Read after c1's end has arrived. A request to end c9 was refused earlier, so had it been
    // passed on after all, it has had its time to show up in this list.
    const auto ends = core.callsSoFar();
    EXPECT_EQ(std::count(ends.begin(), ends.end(), "end:c9:3"), 0);
    // Older controls map onto the stream controls in order.
    core.code = 0;
    const size_t before = core.callsSoFar().size();
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    manager->pauseVoiceAndVideoTransfer("c2");
    manager->resumeVoiceAndVideoTransfer("c2");
#pragma GCC diagnostic pop
    auto calls = core.callsSoFar();
    // Just the entries added since the mark are compared. Each older control becomes two updates,
    // 0 and 2 for the pause, then 1 and 3 for the resume, and they go through for c2 although the
    // fake's current call is c1.
    EXPECT_EQ(std::vector<std::string>(calls.begin() + before, calls.end()),
              (std::vector<std::string>{"update:c2:0", "update:c2:2", "update:c2:1", "update:c2:3"}));
}

TEST_F(CallApiManagerTest, StartCallCompletesOnTheMainQueue) {
    struct Row {
        int coreCode;
        int code;
    };
    for (const Row row : {Row{0, 0}, Row{801, 801}, Row{101, 101}, Row{9999, 1}}) {
        core.code = row.coreCode;
        // Each row needs fresh promises, since one can be set a single time. onMain is set before
        // result, so once the result is ready the queue check below has its value too.
        std::promise<std::pair<std::shared_ptr<QVCallSession>, std::shared_ptr<QVError>>> result;
        std::promise<bool> onMain;
        manager->startCall(1, "bob", "", [&](std::shared_ptr<QVCallSession> s, std::shared_ptr<QVError> e) {
            onMain.set_value(DispatchQueue::current() == DispatchQueue::main().get());
            result.set_value({s, e});
        });
        auto future = result.get_future();
        ASSERT_EQ(future.wait_for(kCallApiWait), std::future_status::ready);
        auto [session, error] = future.get();
        EXPECT_TRUE(onMain.get_future().get());
        // A completion carries either a session or an error, not both. The codes 801 and 101 come
        // through as they are, while 9999 is reported as 1.
        if (row.code == 0) {
            ASSERT_TRUE(session);
            EXPECT_FALSE(error);
            EXPECT_EQ(session->remoteName(), "bob");
            EXPECT_EQ(session->type(), 1);
        } else {
            EXPECT_FALSE(session);
            ASSERT_TRUE(error);
            EXPECT_EQ(error->code(), row.code);
        }
    }
    EXPECT_EQ(core.callsSoFar().front(), "make:bob:1:");
}

TEST_F(CallApiManagerTest, OptionsReachTheCoreOnlyThroughSetCallOptions) {
    auto first = QVCallOptions::init();
    // setOptions keeps the options in the manager, where getCallOptions finds them, but the core's
    // configuration stays unset.
    manager->setOptions(first);
    EXPECT_FALSE(core.configs);
    EXPECT_EQ(manager->getCallOptions(), first);
    auto options = QVCallOptions::init();
    manager->setCallOptions(options);
    ASSERT_EQ(core.configs, options->getCoreConfigs());
    options->setMaxAudioKbps(48);  // shared: no second setCallOptions
    EXPECT_EQ(core.configs->maxAudioKbps, 48);
    // Null takes the configuration away from the core again. It does not leave the earlier one in
    // force.
    manager->setCallOptions(nullptr);
    EXPECT_FALSE(core.configs);
    EXPECT_TRUE(manager->getCallOptions());  // made on first read, not handed to the core
    EXPECT_FALSE(core.configs);
}

// Every delegate operation, recorded with its values, on its own serial queue.
class CallApiDelegate : public QVCallManagerDelegate {
public:
    void callDidReceive(std::shared_ptr<QVCallSession> s) override { add("callDidReceive", s); }
    void callDidConnect(std::shared_ptr<QVCallSession> s) override { add("callDidConnect", s); }
    void callDidAccept(std::shared_ptr<QVCallSession> s) override { add("callDidAccept", s); }
    void callDidEnd(std::shared_ptr<QVCallSession> s, int reason, std::shared_ptr<QVError> e) override {
        add("callDidEnd " + std::to_string(reason) + " " + (e ? std::to_string(e->code()) : "nil"), s);
    }
    void callStateDidChange(std::shared_ptr<QVCallSession> s, int type) override {
        add("callStateDidChange " + std::to_string(type), s);
    }
    void callNetworkDidChange(std::shared_ptr<QVCallSession> s, int status) override {
        add("callNetworkDidChange " + std::to_string(status), s);
    }
    void callDidCustomAudioSessionCategoryOptionsWithCategory(std::string category) override {
        add("category " + category, nullptr);
    }
    void didReceiveCallIncoming(std::shared_ptr<QVCallSession> s) override { add("didReceiveCallIncoming", s); }
    void didReceiveCallConnected(std::shared_ptr<QVCallSession> s) override { add("didReceiveCallConnected", s); }
    void didReceiveCallAccepted(std::shared_ptr<QVCallSession> s) override { add("didReceiveCallAccepted", s); }
    void didReceiveCallTerminated(std::shared_ptr<QVCallSession> s, int reason, std::shared_ptr<QVError> e) override {
        add("didReceiveCallTerminated " + std::to_string(reason) + " " + (e ? std::to_string(e->code()) : "nil"), s);
    }
    void didReceiveCallUpdated(std::shared_ptr<QVCallSession> s, int type) override {
        add("didReceiveCallUpdated " + std::to_string(type), s);
    }
    void didReceiveCallNetworkChanged(std::shared_ptr<QVCallSession> s, int status) override {
        add("didReceiveCallNetworkChanged " + std::to_string(status), s);
    }

    // The three vectors grow together under one lock, so index i describes one event in all of
    // them: its text, its session and whether it ran on the main queue. Category events carry no
    // session and store null to keep the indexes in step.
    void add(const std::string& event, const std::shared_ptr<QVCallSession>& s) {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back(event);
        sessions.push_back(s);
        onMain.push_back(DispatchQueue::current() == DispatchQueue::main().get());
    }
    std::mutex mutex;
    std::vector<std::string> events;
    std::vector<std::shared_ptr<QVCallSession>> sessions;
    std::vector<bool> onMain;
};

TEST_F(CallApiManagerTest, EventsReachTheDelegatesUnderBothNames) {
    auto queue = DispatchQueue::createSerial("test.callapi.delegate");
    auto delegate = std::make_shared<CallApiDelegate>();
    auto onMain = std::make_shared<CallApiDelegate>();
    manager->addDelegate(delegate, queue);
    manager->addDelegate(onMain);  // no queue: the main queue
    // A null delegate is ignored; the events below are raised with this registration made, and the
    // other two delegates must still get their full lists.
    manager->addDelegate(nullptr, queue);

    auto call = std::make_shared<quorvel::QVCallSession>("bob17", "me", "bob", false, qvcall::VIDEO);
    auto* listener = core.listener;
    // Neither this event nor the incoming call with a null session has an entry in the expected
    // list: the bridge drops both.
    listener->onRecvCallFeatureUnsupported(call, nullptr);
    listener->onRecvCallIncoming(nullptr);
    listener->onRecvCallIncoming(call);
    listener->onRecvCallAccepted(call);
    listener->onRecvCallConnected(call);
    listener->onRecvCallStateChanged(call, qvcall::PAUSE_VIDEO);
    listener->onRecvCallNetworkStatusChanged(call, qvcall::NETWORK_POOR);
    // The three ends cover the ways an error can go: code 0 arrives as no error object, 9999 is
    // turned into 1 and 300 is kept.
    listener->onRecvCallEnded(call, qvcall::BUSY, std::make_shared<quorvel::QVError>(0));
    listener->onRecvCallEnded(call, qvcall::FAIL, std::make_shared<quorvel::QVError>(9999));
    listener->onRecvCallEnded(call, qvcall::OFFLINE, std::make_shared<quorvel::QVError>(300));
    quorvel::platform::NotificationCenter::defaultCenter().post(qvsdk::kCustomAudioSessionCategoryOptionsNotification,
                                                                nullptr, QVValue("Ambient"));
    // A category that is not text falls back to the play-and-record category, while the text
    // posted before it is passed on unchanged.
    quorvel::platform::NotificationCenter::defaultCenter().post(qvsdk::kCustomAudioSessionCategoryOptionsNotification,
                                                                nullptr, QVValue::int32(4));
    // The events are delivered asynchronously, on this queue for one delegate and on the main
    // queue for the other, so both are drained before the lists are compared.
    callApiDrain(queue);
    callApiDrain(DispatchQueue::main());
    const std::vector<std::string> expected = {
        "callDidReceive",          "didReceiveCallIncoming",
        "callDidAccept",           "didReceiveCallAccepted",
        "callDidConnect",          "didReceiveCallConnected",
        "callStateDidChange 2",    "didReceiveCallUpdated 2",
        "callNetworkDidChange 1",  "didReceiveCallNetworkChanged 1",
        "callDidEnd 3 nil",        "didReceiveCallTerminated 3 nil",
        "callDidEnd 4 1",          "didReceiveCallTerminated 4 1",
        "callDidEnd 6 300",        "didReceiveCallTerminated 6 300",
        "category Ambient",        "category " + std::string(qvsdk::kAudioSessionCategoryPlayAndRecord),
    };
    for (auto* d : {delegate.get(), onMain.get()}) {
        std::lock_guard<std::mutex> lock(d->mutex);
        EXPECT_EQ(d->events, expected);
        ASSERT_EQ(d->sessions.size(), expected.size());
        // Both names of one event share one session object; each event has its own.
        for (size_t i = 0; i + 2 < 16; i += 2) {
            EXPECT_EQ(d->sessions[i], d->sessions[i + 1]) << i;
            EXPECT_NE(d->sessions[i], d->sessions[i + 2]) << i;
            EXPECT_EQ(d->sessions[i]->callId(), "bob17");
        }
        // The delegate added with a queue must see false for each event, and the one added without
        // a queue must see true.
        for (bool main : d->onMain) EXPECT_EQ(main, d == onMain.get());
    }

    // Removed: no later event reaches it.
    manager->removeDelegate(delegate);
    // The remaining delegate grows by 2, because the one event still arrives under both names;
    // that also shows that the event was really raised and only the removed delegate missed it.
    listener->onRecvCallIncoming(call);
    callApiDrain(queue);
    callApiDrain(DispatchQueue::main());
    EXPECT_EQ(delegate->events.size(), expected.size());
    EXPECT_EQ(onMain->events.size(), expected.size() + 2);
}

class CallApiBuilder : public QVCallBuilderDelegate {
public:
    void callRemoteOffline(std::string remoteName) override { names.push_back(remoteName); }
    std::vector<std::string> names;  // main queue only
};

TEST_F(CallApiManagerTest, OfflineCalleeReachesTheBuilderDelegateOnTheMainQueue) {
    auto builder = std::make_shared<CallApiBuilder>();
    core.proxy->sendPushMessage("me", "bob", 1);  // none set yet: dropped
    manager->setBuilderDelegate(builder);
    manager->setBuilderDelegate(nullptr);  // ignored: the builder stays
    core.proxy->sendPushMessage("me", "carol", 0);
    callApiDrain(DispatchQueue::main());
    EXPECT_EQ(builder->names, std::vector<std::string>{"carol"});
    // Held weakly: gone before the main queue runs, nobody is called.
    auto other = std::make_shared<CallApiBuilder>();
    manager->setBuilderDelegate(other);
    // Holds up the main queue, so the notice for dave is queued but cannot run until the builder
    // has been let go. Without this the queue might deliver it before other.reset() and the test
    // would depend on timing.
    std::promise<void> release;
    DispatchQueue::main()->async([&] { release.get_future().wait(); });
    core.proxy->sendPushMessage("me", "dave", 0);
    std::weak_ptr<CallApiBuilder> weak = other;
    other.reset();
    release.set_value();
    callApiDrain(DispatchQueue::main());
    // Expired means that neither the manager nor the queued notice had kept the builder alive; the
    // first builder's list stays as it was because the second had replaced it.
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(builder->names, std::vector<std::string>{"carol"});
}

TEST_F(CallApiManagerTest, ExternalFrameCompletesExactlyOnce) {
    auto options = QVCallOptions::init();
    // Has to be handed over before createRtc, since the connection's configuration is made from
    // the options at that point.
    options->setEnableCustomizeVideoData(true);
    manager->setCallOptions(options);
    auto coreCall = std::make_shared<quorvel::QVCallSession>("c1", "me", "bob", true, qvcall::VIDEO);
    auto relay = std::make_shared<CallApiRelay>(coreCall, "c1");
    ASSERT_TRUE(core.proxy->createRtc(relay, "c1", "bob", true, qvcall::VIDEO, "", ""));
    ASSERT_TRUE(relay->sawSdp("offer"));
    // An NV12 frame of 64 by 48 takes 3072 bytes of luma and half as many of chroma, 4608 in all.
    std::vector<uint8_t> frame(64 * 48 * 3 / 2, 7);
    struct Row {
        const char* callId;
        const void* data;
    };
    // A frame for the call itself, for another call, for an empty id and one without data: all
    // four complete once and without an error, so a frame that is dropped is not reported as a
    // failure.
    for (const Row row : {Row{"c1", frame.data()}, Row{"other", frame.data()}, Row{"", frame.data()},
                          Row{"c1", nullptr}}) {
        // The counters are shared with the callback and not captured by reference, so a completion
        // that came late, after this row, would still write to live memory.
        auto count = std::make_shared<std::atomic<int>>(0);
        auto errors = std::make_shared<std::atomic<int>>(0);
        manager->inputVideoData(row.data, frame.size(), row.callId, 64, 48, quorvel::engine::kFourccNV12, 0,
                                [count, errors](std::shared_ptr<QVError> e) {
                                    ++*count;
                                    if (e) ++*errors;
                                });
        // Whatever the frame's way, the work queue and then the main queue have seen it through.
        callApiDrainMedia();
        callApiDrain(DispatchQueue::main());
        // Checked after both queues have run dry, so a second completion would show as 2 and a
        // lost one as 0.
        EXPECT_EQ(count->load(), 1) << row.callId << " " << (row.data != nullptr);
        EXPECT_EQ(errors->load(), 0);
    }
    core.proxy->endRtc("c1");
}

TEST_F(CallApiManagerTest, ViewsOfVideoCallsOnlyAndForgedNoticesCarryNoView) {
    std::vector<QVValue> notices;
    auto& center = quorvel::platform::NotificationCenter::defaultCenter();
    auto token = center.addObserver(qvsdk::kHandleSetVideoViewNotification, nullptr,
                                    [&](const quorvel::platform::Notification& n) { notices.push_back(n.userInfo); });
    auto view = media::QVCallRemoteView::initWithFrame(media::Rect{{0, 0}, {64, 48}});
    QVCallSession voice(std::make_shared<quorvel::QVCallSession>("v1", "me", "bob", true, qvcall::VOICE));
    // A voice call refuses the view outright: nothing is stored and no notice goes out.
    voice.setRemoteVideoView(view);
    EXPECT_FALSE(voice.remoteVideoView());
    EXPECT_TRUE(notices.empty());

    QVCallSession video(std::make_shared<quorvel::QVCallSession>("v2", "me", "bob", true, qvcall::VIDEO));
    video.setRemoteVideoView(view);
    EXPECT_EQ(video.remoteVideoView(), view);
    video.setLocalVideoView(nullptr);
    // Removed before the notices are read, as the later steps of this test post more of them, and
    // the stored first notice is used again below.
    center.removeObserver(token);
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_EQ(notices[0].find("callId")->text(), "v2");
    EXPECT_FALSE(notices[0].find("isLocal")->boolValue());
    ASSERT_TRUE(notices[0].find("view"));
    // The number names the view only while its post runs.
    EXPECT_FALSE(qvsdk::viewOfNotice(notices[0].find("view")->uint64Value()));
    EXPECT_TRUE(notices[1].find("isLocal")->boolValue());
    // Clearing a view is told by leaving the key out, not by a null or zero entry.
    EXPECT_FALSE(notices[1].find("view"));

    // A view set before the call's connection exists is kept and applied once it does; a forged
    // notice (a number that names no posted view) removes the view instead of handing on anything.
    callApiLogClear();
    rtc_set_log_func(callApiCaptureLog);
    char applied[64];
    // The tests see a view being applied through the log alone. The view's address in this text
    // ties a line to this very view.
    std::snprintf(applied, sizeof applied, "setRemoteVideoView view=%p", static_cast<void*>(view.get()));
    video.setRemoteVideoView(view);
    EXPECT_EQ(callApiLogCount(applied), 0u);
    auto coreCall = std::make_shared<quorvel::QVCallSession>("v2", "me", "bob", false, qvcall::VIDEO);
    auto relay = std::make_shared<CallApiRelay>(coreCall, "v2");
    // createRtc picks up the view that was set earlier for v2: the count for this view goes from 0
    // to 1 with no further call to set it.
    ASSERT_TRUE(core.proxy->createRtc(relay, "v2", "bob", false, qvcall::VIDEO, "", ""));
    EXPECT_EQ(callApiLogCount(applied), 1u);
    QVValue::Dictionary forged;
    forged["callId"] = QVValue("v2");
    forged["isLocal"] = QVValue::boolean(false);
    forged["view"] = QVValue::uint64(notices[0].find("view")->uint64Value() + 1000);
    center.post(qvsdk::kHandleSetVideoViewNotification, nullptr, QVValue(forged));
    // glibc prints a null pointer as (nil), so this line shows that the connection was given no
    // view; the next check shows that the real view was not applied a second time.
    EXPECT_EQ(callApiLogCount("setRemoteVideoView view=(nil)"), 1u);
    EXPECT_EQ(callApiLogCount(applied), 1u);
    rtc_set_log_func(nullptr);
    core.proxy->endRtc("v2");
}

// A view set for a call whose connection does not exist yet is applied only to that call's
// connection: the next connection of another call does not take it (nor does a later one of
// the first call: the view was dropped).
TEST_F(CallApiManagerTest, AViewKeptForACallIsAppliedToThatCallOnly) {
    // The connections are made in the listed order, each ended before the next. In the third case
    // w5 comes first and uses up the view kept for w4, so when w4 connects there is nothing left
    // to apply and the count stays 0.
    struct Case {
        const char* name;
        const char* viewFor;
        std::vector<const char*> connections;
        size_t applied;
    } cases[] = {
        {"the view's own call", "w1", {"w1"}, 1},
        {"another call", "w2", {"w3"}, 0},
        {"another call, then the view's call", "w4", {"w5", "w4"}, 0},
    };
    callApiLogClear();
    rtc_set_log_func(callApiCaptureLog);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared for each case because a new view may be allocated at the address of an earlier
        // one, and old lines with the same pointer text would then be counted.
        callApiLogClear();
        auto view = media::QVCallRemoteView::initWithFrame(media::Rect{{0, 0}, {64, 48}});
        char applied[64];
        std::snprintf(applied, sizeof applied, "setRemoteVideoView view=%p", static_cast<void*>(view.get()));
        QVCallSession call(std::make_shared<quorvel::QVCallSession>(c.viewFor, "me", "bob", false, qvcall::VIDEO));
        call.setRemoteVideoView(view);
        for (const char* id : c.connections) {
            auto coreCall = std::make_shared<quorvel::QVCallSession>(id, "me", "bob", false, qvcall::VIDEO);
            auto relay = std::make_shared<CallApiRelay>(coreCall, id);
            ASSERT_TRUE(core.proxy->createRtc(relay, id, "bob", false, qvcall::VIDEO, "", ""));
            core.proxy->endRtc(id);
        }
        EXPECT_EQ(callApiLogCount(applied), c.applied);
    }
    rtc_set_log_func(nullptr);
}

TEST(CallApiRecords, RecordingAndCaptureAreNotSupported) {
    QVCallSession call(std::make_shared<quorvel::QVCallSession>("c", "a", "b", true, qvcall::VIDEO));
    std::shared_ptr<QVError> error;
    EXPECT_FALSE(call.screenCaptureToFilePath("/tmp/x.jpg", &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), 1);
    EXPECT_EQ(error->errorDescription(), "not supported");
    // Reset between the calls, so that an error left by the one before cannot pass for the next
    // one's.
    error.reset();
    EXPECT_FALSE(call.startVideoRecordingToFilePath("/tmp/x.mp4", &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), 1);
    error.reset();
    EXPECT_EQ(call.stopVideoRecording(&error), "");
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), 1);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    EXPECT_FALSE(call.startVideoRecord("/tmp/x.mp4"));
#pragma GCC diagnostic pop
    // Without a core call the wrapper reads empty values and its controls do nothing.
    QVCallSession none(nullptr);
    EXPECT_EQ(none.callId(), "");
    EXPECT_EQ(none.status(), 0);
    EXPECT_EQ(none.videoLatency(), -1);
    EXPECT_FALSE(none.pauseVoice());
    // The factory function returns null for a null core call, while the constructor used above
    // makes a wrapper that reads empty values.
    EXPECT_FALSE(QVCallSession::initWithCoreCall(nullptr));
}

}  // namespace
