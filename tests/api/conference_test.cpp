// The conference manager: media error mapping, the records, the administration requests through
// the local server (answers, bodies, checks), create/join/leave over a scripted media side, the
// session events and the application's video frames.

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/Call/ConferenceManager/QVConferenceManager.h"
#include "api/Call/ConferenceManager/qvconferencemedia.h"
#include "media/session/QVMediaManager.h"
#include "media/session/QVMediaRecords.h"
#include "media/session/qvmediamanagerseam.h"
#include "tools/localserver/confservice.h"
#include "platform/clock.h"
#include "platform/qvvalue.h"
#include "src/core/qvsessiontoken.h"
#include "src/runtime/qverror.h"
#include "src/utils/qvlog.h"
#include "tests/api/api_test_util.h"
#include "tests/api/client_fixture.h"
#include "tools/localserver/accounts.h"
#include "tools/localserver/confrestservice.h"

namespace conftest {

using quorvel::localserver::ConfRestService;
using quorvel::platform::DispatchQueue;
using quorvel::platform::QVValue;

// Upper bound, in milliseconds, for the waits on completions and other threads: 20 s. A wait
// returns as soon as its condition holds, so a passing test does not spend this time; it is the
// price of a hang, after which the test reports a failure.
constexpr int64_t kConfWaitMs = 20000;

// The media side, scripted: sessions from JSON tickets, joins and exits that complete on the main
// queue with the scripted media code, and a journal of every call.
class ScriptedMedia : public qvsdk::QVConferenceMedia {
public:
    void start(std::weak_ptr<QVMediaLoggerDelegate>) override { ++starts; }
    void stop() override { ++stops; }
    // Accepts a ticket only if it parses as a JSON dictionary; otherwise the null return tells the
    // manager that no session could be made, and neither the counter nor the journal changes. The
    // delegate and its queue are dropped, so session events do not come from here: tests call the
    // manager's onQMediaSession... methods themselves.
    std::shared_ptr<QVMediaSession> newSession(const std::string& ticket, std::weak_ptr<QVMediaSessionDelegate>,
                                               quorvel::platform::DispatchQueuePtr) override {
        QVValue dict;
        if (!QVValue::fromJson(ticket, dict) || !dict.isDictionary()) return nullptr;
        // Overwrites the ticket's own id with a running number, raised before use, so the first
        // session is "session-1". Tests can then predict instanceId() and the "exit:session-N"
        // journal entries, whatever the ticket said.
        dict.mutableDictionary()["tktId"] = QVValue("session-" + std::to_string(++sessions));
        note("newSession");
        return QVMediaSession::initWithManager(nullptr, ticket, dict, "");
    }
    void join(std::shared_ptr<QVMediaSession> session, std::shared_ptr<QVMediaPubConfig> config,
              QVMediaDone onDone) override {
        // Journaled before the hold is looked at, so a test can see that a join has reached the
        // media although its completion is still parked.
        note(std::string("join:") + (config ? "config" : "none"));
        // A held join gives its caller no result until completeHeldJoins(). The scripted joinCode
        // is not consulted for it; held joins later succeed.
        if (holdJoins.load()) {
            std::lock_guard<std::mutex> g(mutex);
            heldJoins.push_back(std::move(onDone));
            return;
        }
        complete(std::move(onDone), QVMediaObject(session), joinCode.load());
    }
    // Completes the joins held so far with success.
    void completeHeldJoins() {
        std::vector<QVMediaDone> joins;
        {
            std::lock_guard<std::mutex> g(mutex);
            // The swap empties the list under the lock, so a second call cannot complete the same
            // joins again, and a join parked meanwhile waits for the next call.
            joins.swap(heldJoins);
        }
        // Code 0 yields a null error. The result object is empty here, whereas a join that was not
        // held hands back its session.
        for (auto& done : joins) complete(std::move(done), QVMediaObject(), 0);
    }
    void exit(std::shared_ptr<QVMediaSession> session, QVMediaDone onDone) override {
        // The session's id goes into the entry, so a test with several sessions can tell which of
        // them was left. The session must not be null here.
        note("exit:" + session->instanceId());
        complete(std::move(onDone), QVMediaObject(session), exitCode.load());
    }
    void publish(std::shared_ptr<QVMediaSession>, std::shared_ptr<QVMediaPubConfig>, QVMediaDone onDone) override {
        note("publish");
        // The publish id is the same for each publish, so tests can name "pub-1" without reading
        // it back.
        complete(std::move(onDone), QVMediaObject(std::string("pub-1")), 0);
    }
    void unpublish(std::shared_ptr<QVMediaSession>, const std::string& id, QVMediaDone onDone) override {
        note("unpublish:" + id);
        complete(std::move(onDone), QVMediaObject(), 0);
    }
    void subscribe(std::shared_ptr<QVMediaSession>, const std::string& id,
                   std::shared_ptr<quorvel::media::QVCallRemoteView>, QVMediaDone onDone) override {
        note("subscribe:" + id);
        complete(std::move(onDone), QVMediaObject(), 0);
    }
    void updateSubscribe(std::shared_ptr<QVMediaSession>, const std::string& id,
                         std::shared_ptr<quorvel::media::QVCallRemoteView>, QVMediaDone onDone) override {
        note("updateSubscribe:" + id);
        complete(std::move(onDone), QVMediaObject(), 0);
    }
    void unsubscribe(std::shared_ptr<QVMediaSession>, const std::string& id, QVMediaDone onDone) override {
        // An absent completion is written into the entry: the manager may drop a subscription of
        // its own accord without waiting for the answer, and the events test looks for just that
        // form.
        note("unsubscribe:" + id + (onDone ? "" : ":no-completion"));
        complete(std::move(onDone), QVMediaObject(), 0);
    }
    void setAudioTalker(std::shared_ptr<QVMediaSession>, int64_t interval, QVMediaDone onDone) override {
        // The raw interval is recorded. Starting the monitor shows the caller's value, while
        // stopping it shows up as "talker:-1".
        note("talker:" + std::to_string(interval));
        complete(std::move(onDone), QVMediaObject(), 0);
    }
    void switchCamera(std::shared_ptr<QVMediaSession>, QVMediaDone onDone) override {
        note("switchCamera");
        complete(std::move(onDone), QVMediaObject(), 0);
    }
    void setMute(std::shared_ptr<QVMediaSession>, bool on, QVMediaDone onDone) override {
        note(std::string("mute:") + (on ? "1" : "0"));
        complete(std::move(onDone), QVMediaObject(), 0);
    }
    void setVideo(std::shared_ptr<QVMediaSession>, bool on, QVMediaDone onDone) override {
        note(std::string("video:") + (on ? "1" : "0"));
        complete(std::move(onDone), QVMediaObject(), 0);
    }
    void updateSession(std::shared_ptr<QVMediaSession>, int32_t kbps, QVMediaDone onDone) override {
        note("maxVideoKbps:" + std::to_string(kbps));
        complete(std::move(onDone), QVMediaObject(), 0);
    }
    // The frames complete at once, on the caller's thread, with the scripted code.
    void inputVideoSampleBuffer(std::shared_ptr<QVMediaSession>, const std::string& id,
                                std::shared_ptr<quorvel::media::SampleBuffer>, int32_t, int32_t,
                                QVMediaDone onDone) override {
        note("frame:" + id);
        // Unlike the other calls this does not go through the main queue: the completion has run
        // by the time the input call returns. The result repeats the publish id, and a missing
        // completion still leaves the journal entry.
        if (onDone) onDone(QVMediaObject(id), frameError());
    }
    void inputVideoPixelBuffer(std::shared_ptr<QVMediaSession>, const std::string& id,
                               std::shared_ptr<quorvel::engine::PixelBuffer>, int32_t, int32_t,
                               QVMediaDone onDone) override {
        note("frame:" + id);
        if (onDone) onDone(QVMediaObject(id), frameError());
    }
    void inputVideoData(std::shared_ptr<QVMediaSession>, const std::string& id, std::vector<uint8_t>, uint64_t,
                        uint64_t, int32_t, int32_t, QVMediaDone onDone) override {
        note("frame:" + id);
        if (onDone) onDone(QVMediaObject(id), frameError());
    }
    // Process-wide settings rather than journal entries: the last value wins, which is what the
    // publish configuration test reads back.
    void setFixedVideoResolution(bool on) override { fixedResolution = on; }
    void setMinVideoKbps(int32_t kbps) override { minVideoKbps = kbps; }

    // Returns a copy made under the lock, so a test can search it while further calls are being
    // recorded.
    std::vector<std::string> journal() {
        std::lock_guard<std::mutex> g(mutex);
        return calls;
    }
    // Clears the entries but leaves the session counter running. After a clear the next session is
    // still numbered after the last one, so tests that go through several cases must work out the
    // names from `sessions`.
    void clearJournal() {
        std::lock_guard<std::mutex> g(mutex);
        calls.clear();
    }

    std::atomic<int> starts{0};
    std::atomic<int> stops{0};
    // Scripted results: 0 means success, and another value becomes a media error with that code.
    // They are read when the call arrives, so a value set afterwards does not alter a completion
    // already queued. Atomic, because a test may set them while calls come in on other threads.
    std::atomic<int> joinCode{0};
    std::atomic<bool> holdJoins{false};  // joins wait for completeHeldJoins()
    std::atomic<int> sessions{0};
    std::atomic<int> exitCode{0};
    std::atomic<int> frameCode{0};
    std::atomic<bool> fixedResolution{false};
    // Starts at -1, which no publish in these tests sets, so an untouched value can be told from
    // the 0 that a plain publish writes.
    std::atomic<int32_t> minVideoKbps{-1};

private:
    void note(const std::string& call) {
        std::lock_guard<std::mutex> g(mutex);
        calls.push_back(call);
    }
    // Builds the frames' error from frameCode on each call; null stands for success, as in the
    // media side's completions.
    std::shared_ptr<QVMediaError> frameError() {
        const int code = frameCode.load();
        return code == 0 ? nullptr : QVMediaError::newError(code, "frame refused");
    }
    // Hands the result to the main queue instead of calling back at once, so the manager meets an
    // asynchronous answer for failures too. An empty completion is dropped. The error is built
    // before queuing and captured with the result, so the outcome is fixed at the time of the
    // call.
    static void complete(QVMediaDone onDone, QVMediaObject result, int code) {
        if (!onDone) return;
        auto error = code == 0 ? nullptr : QVMediaError::newError(code, "scripted media failure");
        DispatchQueue::main()->async([onDone, result, error] { onDone(result, error); });
    }

    // Guards `calls` and `heldJoins`. The scripted codes and counters are atomics and are used
    // without it.
    std::mutex mutex;
    std::vector<std::string> calls;
    std::vector<QVMediaDone> heldJoins;
};

// The result of one completion.
struct Outcome {
    std::shared_ptr<QVCallConference> conference;
    // Filled by the create helpers, whose completion carries a password; the joins and the
    // error-only operations leave it empty.
    std::string password;
    std::shared_ptr<QVError> error;
    // Reads a null error as 0, so one comparison covers success and failure. Tests that must tell
    // "no error" from an error object look at `error` itself.
    int code() const { return error ? error->code() : 0; }
};

// Waits in real time for one completion. On a time-out it records a failure without leaving the
// test and returns an empty outcome, whose code() is 0; the recorded failure still fails the test.
// The get() uses the future up, so call this once per future.
Outcome waitOutcome(std::future<Outcome>& future) {
    if (future.wait_for(std::chrono::milliseconds(kConfWaitMs)) != std::future_status::ready) {
        ADD_FAILURE() << "no completion";
        return Outcome{};
    }
    return future.get();
}

// Turns the asynchronous create into a blocking call. The promise is shared with the completion,
// so an answer that comes after the wait was given up still finds a live object. A second
// completion would make set_value throw, so the pattern also relies on the manager answering once.
Outcome createConference(QVConferenceManager& manager, int64_t type, const std::string& password) {
    auto promise = std::make_shared<std::promise<Outcome>>();
    auto future = promise->get_future();
    manager.createAndJoinConferenceWithType(
        type, password,
        [promise](std::shared_ptr<QVCallConference> c, const std::string& pw, std::shared_ptr<QVError> e) {
            promise->set_value(Outcome{c, pw, e});
        });
    return waitOutcome(future);
}

// Same pattern as createConference. The join's completion has no password, so that field of the
// outcome stays empty even when one was passed in.
Outcome joinById(QVConferenceManager& manager, const std::string& confId, const std::string& password) {
    auto promise = std::make_shared<std::promise<Outcome>>();
    auto future = promise->get_future();
    manager.joinConferenceWithConfId(confId, password,
                                     [promise](std::shared_ptr<QVCallConference> c, std::shared_ptr<QVError> e) {
                                         promise->set_value(Outcome{c, "", e});
                                     });
    return waitOutcome(future);
}

// Joins with a ticket the caller already holds. With the scripted media a JSON dictionary is
// enough, so the tests of a manager without a client can join this way without a server.
Outcome joinByTicket(QVConferenceManager& manager, const std::string& ticket) {
    auto promise = std::make_shared<std::promise<Outcome>>();
    auto future = promise->get_future();
    manager.joinConferenceWithTicket(ticket, [promise](std::shared_ptr<QVCallConference> c, std::shared_ptr<QVError> e) {
        promise->set_value(Outcome{c, "", e});
    });
    return waitOutcome(future);
}

// Runs an operation with an error completion and waits for it.
Outcome errorOf(const std::function<void(QVConferenceErrorCompletion)>& operation) {
    // The operation receives a ready completion and must start the work itself. The outcome's
    // conference is null here whether the operation succeeds or fails, so check the error or the
    // code.
    auto promise = std::make_shared<std::promise<Outcome>>();
    auto future = promise->get_future();
    operation([promise](std::shared_ptr<QVError> e) { promise->set_value(Outcome{nullptr, "", e}); });
    return waitOutcome(future);
}

// A body that is not JSON is reported with its text but does not stop the test. The value returned
// then is not a usable dictionary, and bodyText() answers "<missing>" for it.
QVValue parsedBody(const std::string& body) {
    QVValue v;
    EXPECT_TRUE(QVValue::fromJson(body, v)) << body;
    return v;
}

// An absent key and a value that is not text both read as "<missing>", so a field that was not
// sent cannot pass for one sent as an empty string.
std::string bodyText(const QVValue& body, const char* key) {
    const QVValue* v = body.isDictionary() ? body.find(key) : nullptr;
    return v && v->isText() ? v->text() : std::string("<missing>");
}

// Every request body names the terminal as the protocol wants it.
void expectTerminal(const QVValue& body) {
    // The ASSERT returns from this helper only, and its caller goes on with its other checks. It
    // stops a null `terminal` from being dereferenced in the two comparisons that follow.
    const QVValue* terminal = body.find("terminal");
    ASSERT_TRUE(terminal && terminal->isDictionary());
    EXPECT_EQ(bodyText(*terminal, "os"), "iOS");
    EXPECT_EQ(bodyText(*terminal, "version"), "3.5.1");
}

// Core log lines, for checking that no token is written.
class CoreLogLines : public quorvel::QVLogCallbackInterface {
public:
    // May be called on the thread that logs, so the line is stored under the lock and waiters are
    // woken for each line.
    void onLogLine(const std::string& line) override {
        std::lock_guard<std::mutex> g(mutex);
        lines.push_back(line);
        changed.notify_all();
    }
    // Searches all the lines kept so far at each wake-up, so a line that arrived before the call
    // counts as well. Returns false once the time has run out.
    bool waitForContaining(const std::string& part) {
        std::unique_lock<std::mutex> g(mutex);
        return changed.wait_for(g, std::chrono::milliseconds(kConfWaitMs), [&] {
            for (const auto& l : lines) {
                if (l.find(part) != std::string::npos) return true;
            }
            return false;
        });
    }
    // Hands out a copy, so the token search can go through the lines without holding the lock that
    // the logging thread needs.
    std::vector<std::string> all() {
        std::lock_guard<std::mutex> g(mutex);
        return lines;
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> lines;
};

// ---------------------------------------------------------------------------------------------
// Mapping tables.

TEST(ConferenceErrors, MediaCodesMapToPublicCodesAndKeepTheText) {
    const struct {
        int media;
        int expected;
    } cases[] = {
        {-1, 1},     {-102, 205}, {-106, 805}, {-108, 2},   {-112, 301}, {-113, 301}, {-122, 806},
        {-123, 807}, {-124, 808}, {-142, 809}, {-143, 810}, {-144, 811}, {-145, 812}, {-500, 813},
        {-502, 814}, {-504, 815}, {-506, 809},
        // Codes without a public one are general errors, never 0 (which reads as success).
        {-109, 1},   {-400, 1},   {-411, 1},   {-507, 1},   {-2, 1},     {42, 1},
    };
    // Each row feeds its media code in with a text of its own, so both halves of the mapping are
    // checked: -102, for example, must come out as code 205 with the description "text -102".
    // Several media codes may share a public one, as -112 and -113 share 301.
    for (const auto& c : cases) {
        auto error = QVConferenceError::errorWithMediaError(QVMediaError::newError(c.media, "text " + std::to_string(c.media)));
        ASSERT_TRUE(error) << c.media;
        EXPECT_EQ(error->code(), c.expected) << c.media;
        EXPECT_EQ(error->errorDescription(), "text " + std::to_string(c.media));
    }
    // No error and an error with code 0 both mean success, so both map to null. Returning an
    // object with code 0 would make callers that test the pointer see a failure.
    EXPECT_EQ(QVConferenceError::errorWithMediaError(nullptr), nullptr);
    EXPECT_EQ(QVConferenceError::errorWithMediaError(QVMediaError::newError(0, "whatever")), nullptr);
    // An empty text stays empty and does not turn the error into success: the code alone decides.
    auto empty = QVConferenceError::errorWithMediaError(QVMediaError::newError(-145, ""));
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->errorDescription(), "");
}

TEST(ConferenceErrors, SessionEndReasonsMapToConferenceEndReasons) {
    // -401 to -405 give 1 to 5, -410 gives 7 and -411 gives 8. The gaps between them, -400, -412
    // and the values outside the range fall back to 0, so the result cannot be computed by a plain
    // subtraction: -406 is 0 and not 6.
    const std::map<int, int> expected = {{-412, 0}, {-411, 8}, {-410, 7}, {-409, 0}, {-408, 0}, {-407, 0},
                                         {-406, 0}, {-405, 5}, {-404, 4}, {-403, 3}, {-402, 2}, {-401, 1},
                                         {-400, 0}, {0, 0},    {-1, 0}};
    for (const auto& [media, reason] : expected) {
        EXPECT_EQ(QVConferenceError::endReasonForMediaReason(media), reason) << media;
    }
}

// ---------------------------------------------------------------------------------------------
// Records.

TEST(ConferenceRecords, ViewsOverMediaRecords) {
    // The session is built from its ticket dictionary alone, without a manager. The "tktId" entry
    // is what the conference later reports as its callId().
    QVValue dict(QVValue::Dictionary{{"tktId", QVValue("s-1")}, {"memName", QVValue("org#app_alice@domain")}});
    auto session = QVMediaSession::initWithManager(nullptr, "{}", dict, "");
    session->setRole(2);
    auto conference = QVCallConference::initWithMediaSession(session);
    EXPECT_EQ(conference->callId(), "s-1");
    conference->setRole(5);
    EXPECT_EQ(conference->role(), 2);  // the session's role, not the assigned one

    // A conference without a media session, such as one that comes from a query, answers with
    // empty strings and role 0 instead of failing.
    auto queried = QVCallConference::init();
    EXPECT_EQ(queried->callId(), "");
    EXPECT_EQ(queried->localName(), "");
    EXPECT_EQ(queried->role(), 0);

    const struct {
        int32_t streamType;
        int32_t type;
    } kinds[] = {{0, 0}, {1, 1}, {2, 0}};
    // The two flags passed are "video off" true and "audio off" false, while the stream reports
    // "enabled" values, so they come out inverted: video false, voice true. Of the stream types, 1
    // becomes type 1, and 0 and 2 both become 0.
    for (const auto& k : kinds) {
        auto stream = QVCallStream::initWithMediaStream(QVMediaStream::initWithSession(
            session, "st", "org#app_bob", k.streamType, "cam", true, false, "x", std::nullopt));
        ASSERT_TRUE(stream);
        EXPECT_EQ(stream->type(), k.type) << k.streamType;
        EXPECT_FALSE(stream->enableVideo());
        EXPECT_TRUE(stream->enableVoice());
    }
    // A missing media stream gives no call stream, and neither does the plain init(): a stream
    // object needs a media stream behind it.
    EXPECT_EQ(QVCallStream::initWithMediaStream(nullptr), nullptr);
    EXPECT_EQ(QVCallStream::init(), nullptr);
}

TEST(ConferenceRecords, StreamParametersBecomeThePublishConfiguration) {
    auto media = std::make_shared<ScriptedMedia>();
    // Needed before any conversion: _toMediaConfig not only returns a configuration, it also
    // writes the fixed resolution and the minimum bitrate to the installed media side, where this
    // test reads them.
    qvsdk::setConferenceMedia(media);
    auto named = QVStreamParam::initWithStreamName("cam");
    // The two ways of making a parameter differ: the named one starts with 32 kbps of audio, the
    // bare one with 0. The named one also leaves video disabled, which turns into videoOff below.
    EXPECT_EQ(named->maxAudioKbps, 32);
    EXPECT_EQ(QVStreamParam::init()->maxAudioKbps, 0);
    auto config = QVConferenceManager::_toMediaConfig(named);
    ASSERT_TRUE(config);
    EXPECT_EQ(config->name, "cam");
    EXPECT_TRUE(config->videoOff);
    EXPECT_EQ(config->maxAudioKbps, 32);
    EXPECT_EQ(config->pubType, 0);

    // Read from the media library instead of being written out, so the rows for resolutions 0 and
    // 4, which have no size of their own, keep following its default if that changes.
    const auto defaultSize = QVMediaPubConfig::normalConfiguration();
    const struct {
        int32_t resolution;
        int32_t width;
        int32_t height;
    } sizes[] = {{1, 352, 288},
                 {2, 640, 480},
                 {3, 1280, 720},
                 {0, defaultSize->videoWidth, defaultSize->videoHeight},
                 {4, defaultSize->videoWidth, defaultSize->videoHeight}};
    for (const auto& s : sizes) {
        auto param = QVStreamParam::initWithStreamName("cam");
        param->videoResolution = s.resolution;
        param->enableVideo = true;
        auto made = QVConferenceManager::_toMediaConfig(param);
        EXPECT_EQ(made->videoWidth, s.width) << s.resolution;
        EXPECT_EQ(made->videoHeight, s.height) << s.resolution;
        EXPECT_FALSE(made->videoOff);
    }

    // The fixed resolution and the minimum bitrate are process-wide: set by every publish.
    auto param = QVStreamParam::initWithStreamName("cam");
    // The second conversion, from a fresh parameter, must bring 300 back to 0 and the fixed flag
    // back to false. A setting of one publish would otherwise leak into the next one.
    param->minVideoKbps = 300;
    param->isFixedVideoResolution = true;
    QVConferenceManager::_toMediaConfig(param);
    EXPECT_EQ(media->minVideoKbps.load(), 300);
    EXPECT_TRUE(media->fixedResolution.load());
    QVConferenceManager::_toMediaConfig(QVStreamParam::initWithStreamName("again"));
    EXPECT_EQ(media->minVideoKbps.load(), 0);
    EXPECT_FALSE(media->fixedResolution.load());

    auto window = QVStreamParam::initWithStreamName("screen");
    // The parameter's type is carried over as the publication type: 1 stays 1, and the named
    // default above gave 0.
    window->type = 1;
    EXPECT_EQ(QVConferenceManager::_toMediaConfig(window)->pubType, 1);
    EXPECT_EQ(QVConferenceManager::_toMediaConfig(nullptr), nullptr);
    // The media side is process-wide, so it is taken out again; later tests would otherwise go on
    // using this one.
    qvsdk::setConferenceMedia(nullptr);
}

// ---------------------------------------------------------------------------------------------
// A manager of a logged-in client against the local server, over the scripted media side.

class ConferenceFixture : public clienttest::ClientFixture {
protected:
    // The order matters: the media side is installed before the client, and with it the manager,
    // is made. ConferenceLogin below shows why, as it removes the media right after making its
    // manager, and that manager goes on with the scripted one.
    void SetUp() override {
        ClientFixture::SetUp();
        qvsdk::setConferenceMedia(media);  // none: the process's media session manager
        loggedInClient();
        // The client hands out the interface. The tests also need the implementation's own
        // members, such as hasToken(), joinedCallId() and setMode().
        manager = std::dynamic_pointer_cast<QVConferenceManager>(client->conferenceManager());
        ASSERT_TRUE(manager);
        // The manager gets its user token some time after the login returned. Without this wait
        // the first operation of a test could run before the token is there.
        ASSERT_TRUE(clienttest::eventually([&] { return manager->hasToken(); }));
    }
    void TearDown() override {
        // Gives up the test's own reference before the base class takes the client down.
        manager.reset();
        qvsdk::setConferenceMedia(nullptr);
        ClientFixture::TearDown();
    }
    ConfRestService& rest() { return server->confRest(); }
    size_t requestCount() { return rest().requests().size(); }

    // Made when the fixture is constructed, so a derived fixture can replace it before it calls
    // this SetUp(), as ConferenceThroughTheServer does with null.
    std::shared_ptr<ScriptedMedia> media = std::make_shared<ScriptedMedia>();
    std::shared_ptr<QVConferenceManager> manager;
};

TEST_F(ConferenceFixture, RestAnswersMapToPublicCodes) {
    using Kind = ConfRestService::FaultKind;
    const struct {
        const char* name;
        ConfRestService::Fault fault;
        int expected;
    } cases[] = {
        {"401", {Kind::Status, 401, 1}, 202},
        {"404", {Kind::Status, 404, 1}, 204},
        {"504", {Kind::Status, 504, 1}, 300},
        {"other status", {Kind::Status, 500, 1}, 1},
        {"2xx not JSON", {Kind::NotJson, 0, 1}, 1},
        {"error 205", {Kind::Error, 205, 1}, 205},
        // A code outside the public lists passes the client's filter as the general error.
        {"error 809", {Kind::Error, 809, 1}, 1},
    };
    for (const auto& c : cases) {
        // One fault is scripted for the single create that follows, so a row does not disturb the
        // next one, and the creates after the loop succeed. The status rows show, for instance,
        // that a 504 becomes 300 while a 500 becomes the general 1.
        rest().script("/quorvel/rtc/req/ticket", c.fault);
        const Outcome out = createConference(*manager, 10, "");
        EXPECT_EQ(out.code(), c.expected) << c.name;
        EXPECT_EQ(out.conference, nullptr) << c.name;
    }
    EXPECT_EQ(manager->joinedCall(), nullptr);
    EXPECT_TRUE(media->journal().empty());  // no session was made for a failed request

    // The older create asks for type 10, or 11 once the mode is set.
    IQVConferenceManager& face = *manager;  // the older name is on the interface
    for (const int32_t mode : {0, 1}) {
        manager->setMode(mode);
        // Drops the failed requests above and the previous mode's create, so the body examined
        // below is certain to belong to this call.
        rest().clearRequests();
        auto promise = std::make_shared<std::promise<Outcome>>();
        auto future = promise->get_future();
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        face.createAndJoinConferenceWithPassword(
            "", [promise](std::shared_ptr<QVCallConference> c, const std::string& pw, std::shared_ptr<QVError> e) {
                promise->set_value(Outcome{c, pw, e});
            });
#pragma GCC diagnostic pop
        EXPECT_EQ(waitOutcome(future).error, nullptr);
        const auto requests = rest().requests();
        ASSERT_EQ(requests.size(), 1u);
        const QVValue body = parsedBody(requests[0].body);
        const QVValue* type = body.find("confrType");
        ASSERT_TRUE(type && type->isNumber());
        EXPECT_EQ(type->int64Value(), mode == 0 ? 10 : 11);
    }
}

TEST_F(ConferenceFixture, AnAnswerHeldPastTheTimeOutIsServerNotReachable) {
    // The server takes the request and keeps its answer back until releaseHeld(), so the client's
    // own time-out has to end the call.
    rest().script("/quorvel/rtc/req/ticket", {ConfRestService::FaultKind::Hold, 0, 1});
    auto promise = std::make_shared<std::promise<Outcome>>();
    auto future = promise->get_future();
    // Only this request's time-out is scaled: 60 s nominal become 0.6 s.
    const double scale = quorvel::platform::Clock::timeScale();
    quorvel::platform::Clock::setTimeScale(0.01);
    manager->createAndJoinConferenceWithType(
        10, "", [promise](std::shared_ptr<QVCallConference> c, const std::string& pw, std::shared_ptr<QVError> e) {
            promise->set_value(Outcome{c, pw, e});
        });
    // The scale may go back to normal only once the server holds the request, since by then the
    // request has been started with the short time-out. Restoring it earlier could leave the call
    // with the full 60 s, longer than waitOutcome() waits.
    ASSERT_TRUE(rest().waitForHeld(1, kConfWaitMs));
    quorvel::platform::Clock::setTimeScale(scale);
    const Outcome out = waitOutcome(future);
    // Released only after the outcome is in, so the result comes from the time-out and cannot come
    // from a late answer. The server is then left with nothing held.
    rest().releaseHeld();
    EXPECT_EQ(out.code(), 300);
    EXPECT_EQ(out.conference, nullptr);
}

TEST_F(ConferenceFixture, CreateAdministerAndDisbandCarryTheRoleTokenAndTerminal) {
    CoreLogLines log;
    // The logger is given the address of a local object, which is why the callback is removed
    // again before the lines are searched at the end.
    quorvel::QVLog::getInstance()->addLogCallback(&log);

    const Outcome created = createConference(*manager, 10, "given-pw");
    ASSERT_EQ(created.error, nullptr);
    ASSERT_TRUE(created.conference);
    // A password chosen by the caller comes back unchanged in the completion.
    EXPECT_EQ(created.password, "given-pw");
    const std::string confId = created.conference->confId();
    const std::string roleToken = created.conference->roleToken();
    EXPECT_FALSE(confId.empty());
    EXPECT_FALSE(roleToken.empty());
    EXPECT_EQ(manager->joinedCall(), created.conference);
    EXPECT_EQ(manager->joinedCallId(), created.conference->callId());
    // Creating makes one session and joins it without a publish configuration; nothing is
    // published or subscribed on the way.
    EXPECT_EQ(media->journal(), (std::vector<std::string>{"newSession", "join:none"}));

    // The administration calls take full member names, not bare user names. The same string must
    // turn up in the "uids" of the requests checked below.
    const std::string bob = manager->getMemberNameWithAppkey(clienttest::kApp, "bob");
    EXPECT_EQ(errorOf([&](auto done) { manager->changeMemberRoleWithConfId(confId, {bob}, 2, done); }).error, nullptr);
    EXPECT_EQ(errorOf([&](auto done) { manager->kickMemberWithConfId(confId, {bob}, done); }).error, nullptr);

    auto promise = std::make_shared<std::promise<Outcome>>();
    auto future = promise->get_future();
    // The query returns a separate record of the conference. It has the id, type and admins from
    // the server but no media session, hence the empty callId() below, and it does not replace the
    // joined one.
    manager->getConference(confId, "given-pw", [promise](std::shared_ptr<QVCallConference> c, std::shared_ptr<QVError> e) {
        promise->set_value(Outcome{c, "", e});
    });
    const Outcome queried = waitOutcome(future);
    ASSERT_EQ(queried.error, nullptr);
    ASSERT_TRUE(queried.conference);
    EXPECT_EQ(queried.conference->confId(), confId);
    EXPECT_EQ(queried.conference->type(), 10);
    EXPECT_EQ(queried.conference->adminIds(), std::vector<std::string>{"org#app_alice"});
    EXPECT_EQ(queried.conference->callId(), "");

    EXPECT_EQ(errorOf([&](auto done) { manager->destroyConferenceWithId(confId, done); }).error, nullptr);
    // The disband took effect on the server, which no longer knows the id, whereas the manager
    // keeps its joined conference until the user leaves it.
    EXPECT_FALSE(rest().conference(confId, nullptr));
    EXPECT_EQ(manager->joinedCall(), created.conference);  // disbanding leaves nothing

    const auto requests = rest().requests();
    // Each call above was waited for before the next began, so the server's record has the same
    // order as the calls, and the index i identifies the operation.
    ASSERT_EQ(requests.size(), 5u);
    // Compared letter by letter, so "chanage" must stay as it is: it is the path that the requests
    // really use.
    const std::vector<std::string> paths = {"/quorvel/rtc/req/ticket", "/quorvel/rtc/chanage/roles",
                                            "/quorvel/rtc/kick/member", "/quorvel/rtc/select/confr",
                                            "/quorvel/rtc/disband/conference"};
    for (size_t i = 0; i < requests.size(); ++i) {
        EXPECT_EQ(requests[i].path, paths[i]);
        const QVValue body = parsedBody(requests[i].body);
        expectTerminal(body);
        // Positions 1, 2 and 4 are the role change, the kick and the disband, the operations that
        // need the creator's rights. The create at 0 is what obtains the role token, and the query
        // at 3 is checked by its password instead.
        if (i == 1 || i == 2 || i == 4) {
            EXPECT_EQ(bodyText(body, "roleToken"), roleToken) << paths[i];
        }
        // Only the role change and the kick name members. The list must hold exactly the one name
        // passed in.
        if (i == 1 || i == 2) {
            const QVValue* uids = body.find("uids");
            ASSERT_TRUE(uids && uids->isArray());
            ASSERT_EQ(uids->array().size(), 1u);
            EXPECT_EQ(uids->array()[0].text(), bob);
        }
    }
    const QVValue ticket = parsedBody(requests[0].body);
    EXPECT_EQ(bodyText(ticket, "uid"), "org#app_alice");
    EXPECT_EQ(bodyText(ticket, "password"), "given-pw");
    // Taken from the request itself, so the log search at the end looks for the very token that
    // was sent.
    const std::string userToken = bodyText(ticket, "token");
    EXPECT_FALSE(userToken.empty());
    const QVValue* type = ticket.find("confrType");
    ASSERT_TRUE(type && type->isNumber());
    EXPECT_EQ(type->int64Value(), 10);
    EXPECT_EQ(bodyText(parsedBody(requests[3].body), "password"), "given-pw");

    // The request lines name the path and the status; neither token reaches the core log.
    quorvel::QVLog::getInstance()->getLogStream() << "conference test marker";
    // Seeing the marker proves that the callback receives lines, so the search for the tokens
    // cannot pass merely because nothing was logged.
    ASSERT_TRUE(log.waitForContaining("conference test marker"));
    EXPECT_TRUE(log.waitForContaining("/quorvel/rtc/kick/member :: retCode: 200"));
    quorvel::QVLog::getInstance()->removeLogCallback(&log);
    for (const auto& line : log.all()) {
        EXPECT_EQ(line.find(roleToken), std::string::npos) << line;
        EXPECT_EQ(line.find(userToken), std::string::npos) << line;
    }
}

TEST_F(ConferenceFixture, ChecksRefuseWithoutRequests) {
    // Nothing joined: every conference id is foreign.
    EXPECT_EQ(errorOf([&](auto done) { manager->changeMemberRoleWithConfId("x", {"m"}, 1, done); }).code(), 800);
    EXPECT_EQ(errorOf([&](auto done) { manager->kickMemberWithConfId("x", {"m"}, done); }).code(), 800);
    EXPECT_EQ(errorOf([&](auto done) { manager->destroyConferenceWithId("", done); }).code(), 800);
    EXPECT_EQ(joinById(*manager, "", "").code(), 800);
    // All four refusals came from the manager's own checks; the server has seen nothing.
    EXPECT_EQ(requestCount(), 0u);

    // Another user's conference joined by id carries no role token: 210, and role changes of
    // nobody succeed.
    const std::string bobsToken = server->accounts().issueToken(clienttest::kApp, "bob");
    // Bob's conference is made with a bare HTTP request instead of alice's manager. That way the
    // manager learns no role token for it and knows the conference only by the id and password
    // given to the join.
    httplib::Client http("127.0.0.1", server->httpPort());
    auto bobs = http.Post("/quorvel/rtc/req/ticket",
                          std::string(R"({"uid":")") + clienttest::kApp + R"(_bob","token":")" + bobsToken +
                              R"(","password":"bob-pw"})",
                          "application/json");
    ASSERT_TRUE(bobs);
    QVValue bobsAnswer = parsedBody(bobs->body);
    const std::string bobsConference = bodyText(bobsAnswer, "confrId");
    const Outcome joined = joinById(*manager, bobsConference, "bob-pw");
    ASSERT_EQ(joined.error, nullptr);
    ASSERT_TRUE(joined.conference);
    EXPECT_EQ(joined.conference->roleToken(), "");
    EXPECT_EQ(manager->joinedCall(), joined.conference);
    const std::string id = joined.conference->confId();
    // Counted after bob's create and alice's join, both of which did reach the server. Comparing
    // with this value later shows that the five administration calls added no request.
    const size_t before = requestCount();
    // The order of the checks shows in the empty lists: a kick of nobody is still refused for the
    // missing role token, while a role change of nobody succeeds before the token matters.
    EXPECT_EQ(errorOf([&](auto done) { manager->kickMemberWithConfId(id, {}, done); }).code(), 210);
    EXPECT_EQ(errorOf([&](auto done) { manager->kickMemberWithConfId(id, {"m"}, done); }).code(), 210);
    EXPECT_EQ(errorOf([&](auto done) { manager->changeMemberRoleWithConfId(id, {}, 1, done); }).error, nullptr);
    EXPECT_EQ(errorOf([&](auto done) { manager->changeMemberRoleWithConfId(id, {"m"}, 1, done); }).code(), 210);
    EXPECT_EQ(errorOf([&](auto done) { manager->destroyConferenceWithId(id, done); }).code(), 210);
    EXPECT_EQ(requestCount(), before);

    // The media side refuses the ticket: 813, no conference, the joined one stays.
    media->joinCode = -500;
    const Outcome refused = createConference(*manager, 10, "");
    EXPECT_EQ(refused.code(), 813);
    EXPECT_EQ(refused.conference, nullptr);
    EXPECT_EQ(manager->joinedCall(), joined.conference);
    // A ticket that is not JSON makes no session.
    EXPECT_EQ(joinByTicket(*manager, "not json").code(), 804);

    // Invitations: a conference id and a user name are needed; the core sends the rest.
    const struct {
        const char* name;
        std::shared_ptr<QVCallConference> conference;
        std::string user;
        int code;
    } invites[] = {
        {"no conference", nullptr, "bob", 809},
        {"no conference id", QVCallConference::init(), "bob", 809},
        {"no user", joined.conference, "", 101},
        {"sent", joined.conference, "bob", 0},
    };
    for (const auto& invite : invites) {
        // Starts with an error that the call cannot produce. The "sent" row therefore passes only
        // if the call really sets the pointer to null, and a call that leaves it alone shows up as
        // -1.
        std::shared_ptr<QVError> error = QVError::errorWithDescription("unset", -1);
        manager->inviteUserToJoinConference(invite.conference, invite.user, "", "", &error);
        EXPECT_EQ(error ? error->code() : 0, invite.code) << invite.name;
    }

    // The joined conference is the user's: a logout forgets it.
    client->logout(false);
    // The manager drops its token some time after logout() has returned, so this is polled; the
    // joined conference is looked at after that.
    ASSERT_TRUE(clienttest::eventually([&] { return !manager->hasToken(); }));
    EXPECT_EQ(manager->joinedCall(), nullptr);
    EXPECT_EQ(manager->joinedCallId(), "");
}

// Holds the first `count` conference tasks on the global queue until released, so that a test
// can change the login under them.
class TaskGate {
public:
    // Installs a process-wide hook that a conference task runs into before its work. The hook
    // shares ownership of the state and does not refer to the gate, so a task still inside it when
    // the gate is destroyed does not touch freed memory.
    explicit TaskGate(int count) : state_(std::make_shared<State>()) {
        state_->toHold = count;
        auto state = state_;
        qvsdk::setConferenceTaskGate([state] {
            std::unique_lock<std::mutex> g(state->mutex);
            // Once the wanted number has been stopped, later tasks pass without waiting. With a
            // count of 1, alice's operation is held while the create that bob starts afterwards
            // goes through.
            if (state->toHold <= 0) return;
            --state->toHold;
            ++state->held;
            state->changed.notify_all();
            // `open` is never reset, so a released gate stays open, and a task that arrives after
            // the release returns from this wait at once.
            state->changed.wait(g, [&] { return state->open; });
        });
    }
    // Opens the gate before taking the hook away, so a task is not left blocked when a failed
    // ASSERT leaves the block early. Releasing twice does no harm.
    ~TaskGate() {
        release();
        qvsdk::setConferenceTaskGate(nullptr);
    }
    // Tells the test that the operation has really been queued and stopped. Changing the login
    // before that would not test the switch under a waiting task.
    bool waitHeld(int count) {
        std::unique_lock<std::mutex> g(state_->mutex);
        return state_->changed.wait_for(g, std::chrono::milliseconds(kConfWaitMs),
                                        [&] { return state_->held >= count; });
    }
    void release() {
        std::lock_guard<std::mutex> g(state_->mutex);
        state_->open = true;
        state_->changed.notify_all();
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        // `toHold` counts down the tasks still to be stopped and `held` counts up those that were.
        // `held` does not fall on release, so waitHeld() stays true afterwards.
        int toHold = 0;
        int held = 0;
        bool open = false;
    };
    std::shared_ptr<State> state_;
};

// Every operation of alice's that waits on the global queue while alice logs out and bob logs in
// (and makes a conference of his own) ends with 201 for alice and sends nothing: neither bob's
// user token nor his conference's role token goes out for her.
TEST_F(ConferenceFixture, OperationsQueuedAcrossALogoutAndALoginEndForTheirOwnLogin) {
    using Operation = std::function<void(QVConferenceManager&, const Outcome& mine,
                                         const std::shared_ptr<std::promise<Outcome>>&)>;
    // These two adapters turn a shared promise into the completions the manager expects, one with
    // an error alone and one with a conference and an error.
    auto errorTo = [](const std::shared_ptr<std::promise<Outcome>>& promise) {
        return [promise](std::shared_ptr<QVError> e) { promise->set_value(Outcome{nullptr, "", e}); };
    };
    auto conferenceTo = [](const std::shared_ptr<std::promise<Outcome>>& promise) {
        return [promise](std::shared_ptr<QVCallConference> c, std::shared_ptr<QVError> e) {
            promise->set_value(Outcome{c, "", e});
        };
    };
    const struct {
        const char* name;
        Operation operation;
    } cases[] = {
        {"create",
         [](QVConferenceManager& m, const Outcome&, const std::shared_ptr<std::promise<Outcome>>& p) {
             m.createAndJoinConferenceWithType(
                 10, "", [p](std::shared_ptr<QVCallConference> c, const std::string& pw, std::shared_ptr<QVError> e) {
                     p->set_value(Outcome{c, pw, e});
                 });
         }},
        {"join by id",
         [&](QVConferenceManager& m, const Outcome& mine, const std::shared_ptr<std::promise<Outcome>>& p) {
             m.joinConferenceWithConfId(mine.conference->confId(), mine.password, conferenceTo(p));
         }},
        {"join by ticket",
         [&](QVConferenceManager& m, const Outcome&, const std::shared_ptr<std::promise<Outcome>>& p) {
             // The ticket is valid JSON and the scripted media would accept it, so the 201
             // expected here must come from the change of login and not from a bad ticket.
             m.joinConferenceWithTicket(R"({"url":"ws://127.0.0.1:1/media/x"})", conferenceTo(p));
         }},
        {"change role",
         [&](QVConferenceManager& m, const Outcome& mine, const std::shared_ptr<std::promise<Outcome>>& p) {
             m.changeMemberRoleWithConfId(mine.conference->confId(), {"org#app_carol"}, 2, errorTo(p));
         }},
        {"kick",
         [&](QVConferenceManager& m, const Outcome& mine, const std::shared_ptr<std::promise<Outcome>>& p) {
             m.kickMemberWithConfId(mine.conference->confId(), {"org#app_carol"}, errorTo(p));
         }},
        {"disband",
         [&](QVConferenceManager& m, const Outcome& mine, const std::shared_ptr<std::promise<Outcome>>& p) {
             m.destroyConferenceWithId(mine.conference->confId(), errorTo(p));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A case ends with bob logged in, so the following one has to bring alice back first. The
        // first case finds her logged in by the fixture.
        if (client->currentUsername() != std::optional<std::string>("alice")) {
            ASSERT_EQ(client->logout(false), nullptr);
            ASSERT_EQ(client->loginWithUsernamePassword("alice", clienttest::kPassword), nullptr);
        }
        // Made before the gate exists, so it runs unhindered and supplies the id, password and
        // role token that alice's held operation is given.
        const Outcome mine = createConference(*manager, 10, "");
        ASSERT_TRUE(mine.conference);

        auto promise = std::make_shared<std::promise<Outcome>>();
        auto future = promise->get_future();
        {
            TaskGate gate(1);
            c.operation(*manager, mine, promise);
            // The operation must be waiting before alice logs out: it then started under her login
            // and continues under bob's.
            ASSERT_TRUE(gate.waitHeld(1));
            ASSERT_EQ(client->logout(false), nullptr);
            ASSERT_EQ(client->loginWithUsernamePassword("bob", "bob-pw"), nullptr);
            const Outcome bobs = createConference(*manager, 10, "");  // passes the gate
            ASSERT_TRUE(bobs.conference);
            // Forgets the logins' creates, so a request found after the release can only come from
            // alice's held operation.
            rest().clearRequests();
            gate.release();
            const Outcome out = waitOutcome(future);
            EXPECT_EQ(out.code(), quorvel::QVError::USER_NOT_LOGIN);
            EXPECT_EQ(out.conference, nullptr);
            // The refused operation must not have replaced bob's conference, nor cleared it.
            EXPECT_EQ(manager->joinedCall(), bobs.conference);
        }
        // The refusal sent nothing, and bob's conference is still there.
        EXPECT_TRUE(rest().requests().empty()) << rest().requests().front().body;
    }
}

// Kick and disband of conference A, held after their start while a join of conference B
// completes (B is then the joined one), act on A: the request carries A's role token, and a
// disband ends A and leaves B.
TEST_F(ConferenceFixture, KickAndDisbandActOnTheConferenceTheyWereCalledFor) {
    const struct {
        const char* name;
        const char* path;
        std::function<void(QVConferenceManager&, const std::string&, QVConferenceErrorCompletion)> operation;
    } cases[] = {
        {"kick", "/quorvel/rtc/kick/member",
         [](QVConferenceManager& m, const std::string& id, QVConferenceErrorCompletion done) {
             m.kickMemberWithConfId(id, {"org#app_carol"}, std::move(done));
         }},
        {"disband", "/quorvel/rtc/disband/conference",
         [](QVConferenceManager& m, const std::string& id, QVConferenceErrorCompletion done) {
             m.destroyConferenceWithId(id, std::move(done));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome a = createConference(*manager, 10, "");
        ASSERT_TRUE(a.conference);
        // Both this token and B's are compared with what is sent, so an empty one would make the
        // comparison say nothing.
        ASSERT_FALSE(a.conference->roleToken().empty());
        ASSERT_EQ(manager->joinedCall(), a.conference);

        // A gate for a later point than TaskGate's: the operation has started and is stopped by
        // the administration hook. Shared with the hook, as the hook outlives the block that opens
        // it.
        struct Hold {
            std::mutex mutex;
            std::condition_variable changed;
            bool held = false;
            bool open = false;
        };
        auto hold = std::make_shared<Hold>();
        // Stops the operation at the hook until `open` is set. Once open, calls pass straight
        // through, so the flag does not need to be reset; each case makes a new Hold.
        qvsdk::setConferenceAdministrationHook([hold] {
            std::unique_lock<std::mutex> g(hold->mutex);
            if (hold->open) return;
            hold->held = true;
            hold->changed.notify_all();
            hold->changed.wait(g, [&] { return hold->open; });
        });
        auto promise = std::make_shared<std::promise<Outcome>>();
        auto future = promise->get_future();
        // The hook may block the thread that makes the call, so the operation gets a thread of its
        // own. The test's thread stays free to create B and then to open the hold.
        std::thread caller([&] {
            c.operation(*manager, a.conference->confId(),
                        [promise](std::shared_ptr<QVError> e) { promise->set_value(Outcome{nullptr, "", e}); });
        });
        {
            std::unique_lock<std::mutex> g(hold->mutex);
            // B may be created only when the operation for A is known to be stopped inside;
            // otherwise the operation might have finished before the joined conference changed.
            ASSERT_TRUE(hold->changed.wait_for(g, std::chrono::milliseconds(kConfWaitMs), [&] { return hold->held; }));
        }
        const Outcome b = createConference(*manager, 10, "");
        rest().clearRequests();  // from here on: the held operation's request only
        {
            std::lock_guard<std::mutex> g(hold->mutex);
            hold->open = true;
            hold->changed.notify_all();
        }
        // The hook is removed after the calling thread has returned from the operation. The
        // completion may still be on its way, which is why it is waited for separately below.
        caller.join();
        qvsdk::setConferenceAdministrationHook(nullptr);
        ASSERT_TRUE(b.conference);
        EXPECT_EQ(manager->joinedCall(), b.conference);
        const Outcome out = waitOutcome(future);
        EXPECT_EQ(out.error, nullptr);
        const auto requests = rest().requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].path, c.path);
        const std::string sent = bodyText(parsedBody(requests[0].body), "roleToken");
        // The heart of the test: the token must be that of the conference named in the call. A
        // token looked up from the joined conference at sending time would be B's.
        EXPECT_EQ(sent, a.conference->roleToken());
        EXPECT_NE(sent, b.conference->roleToken());
        EXPECT_TRUE(rest().conference(b.conference->confId(), nullptr)) << "B was disbanded";
    }
}

// Every end of a login leaves the conferences of that login: the joined one and one whose join
// is still running are exited, the running join ends with 201 for its caller and joins nothing
// when its answer comes, and the next user starts afresh.
TEST_F(ConferenceFixture, EveryEndOfALoginLeavesItsConferences) {
    const struct {
        const char* name;
        int serverOperation;  // the chat server's end of the session; 0: the application logs out
    } cases[] = {{"logout", 0}, {"login on another device", 2}, {"removed", 1}, {"kicked", 4}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The end of each case destroys the client, so the cases after the first start a new one
        // and log alice in again. The first uses the client made by the fixture.
        if (!client) {
            startedClient();
            ASSERT_EQ(client->loginWithUsernamePassword("alice", clienttest::kPassword), nullptr);
            manager = std::dynamic_pointer_cast<QVConferenceManager>(client->conferenceManager());
            ASSERT_TRUE(manager);
        }
        media->clearJournal();
        // Completes normally because joins are not held yet. It gives the login one finished
        // conference; the create below adds one whose join is still running.
        const Outcome joined = createConference(*manager, 10, "");
        ASSERT_TRUE(joined.conference);
        media->holdJoins = true;
        auto promise = std::make_shared<std::promise<Outcome>>();
        auto future = promise->get_future();
        manager->createAndJoinConferenceWithType(
            10, "", [promise](std::shared_ptr<QVCallConference> conf, const std::string& pw, std::shared_ptr<QVError> e) {
                promise->set_value(Outcome{conf, pw, e});
            });
        // Four entries are two times "newSession" and "join:none". Reaching four therefore means
        // that the second join has arrived at the media and is parked there.
        ASSERT_TRUE(clienttest::eventually([&] { return media->journal().size() == 4; }))
            << "the second join did not reach the media";

        if (c.serverOperation != 0) {
            // Returns how many sessions the server ended; alice has a single one.
            EXPECT_EQ(server->endSessions(clienttest::kApp, "alice", "", c.serverOperation), 1);
        } else {
            ASSERT_EQ(client->logout(false), nullptr);
        }
        // The completion arrives while the media still holds the join, so the manager itself must
        // answer the caller when the login ends and not wait for the media.
        const Outcome running = waitOutcome(future);
        EXPECT_EQ(running.code(), quorvel::QVError::USER_NOT_LOGIN);
        EXPECT_EQ(running.conference, nullptr);
        // The numbers come from the running counter because clearing the journal does not reset
        // it. In the first case the sessions are 1 and 2; bob's create then takes 3, so the second
        // case expects the exits of 4 and 5.
        const std::vector<std::string> expected = {"newSession",          "join:none", "newSession", "join:none",
                                                   "exit:session-" + std::to_string(media->sessions.load() - 1),
                                                   "exit:session-" + std::to_string(media->sessions.load())};
        ASSERT_TRUE(clienttest::eventually([&] { return media->journal().size() >= expected.size(); }));
        auto calls = media->journal();
        // The size check keeps begin() + 4 within the list and leaves an unexpected journal as it
        // is for the failure message. The sort goes by text, which matches the numeric order while
        // both numbers have as many digits; with these four cases they end at 8 and 9.
        if (calls.size() == expected.size()) std::sort(calls.begin() + 4, calls.end());  // the exits in any order
        EXPECT_EQ(calls, expected);
        EXPECT_EQ(manager->joinedCall(), nullptr);
        // The answer of the join that was running comes late: it joins nothing.
        media->holdJoins = false;
        // Delivers success for a join whose login is over. The completion is only queued on the
        // main queue, so the drain that follows makes sure it has run before the checks.
        media->completeHeldJoins();
        ASSERT_TRUE(apitest::drain(DispatchQueue::main()));
        EXPECT_EQ(manager->joinedCall(), nullptr);
        EXPECT_FALSE(manager->hasToken());

        // The next user starts with nothing of alice's.
        if (c.serverOperation != 0) {
            // When the server ended the login, the case stops here. The manager reference is
            // dropped before the client, and the next round builds both anew.
            manager.reset();
            endClient();
            continue;
        }
        // After a plain logout the same client and the same manager serve the next user, so bob's
        // create shows that nothing of alice's login is left in them.
        ASSERT_EQ(client->loginWithUsernamePassword("bob", "bob-pw"), nullptr);
        const Outcome bobs = createConference(*manager, 10, "");
        ASSERT_TRUE(bobs.conference);
        EXPECT_EQ(manager->joinedCall(), bobs.conference);
        ASSERT_EQ(client->logout(false), nullptr);
        manager.reset();
        endClient();
    }
}

// A device control given with a conference object whose login ended, or that was left, reaches
// no media: the next user's (or the later conference's) publication stays as it is, and the
// error says the conference has no media session. The same control with the current conference
// goes to the media.
TEST_F(ConferenceFixture, ControlsOfAStaleConferenceChangeNothing) {
    const struct {
        const char* name;
        std::function<void(QVConferenceManager&, std::shared_ptr<QVCallConference>, std::shared_ptr<QVError>*)> control;
        std::string journal;
    } controls[] = {
        {"mute", [](auto& m, auto c, auto e) { m.updateConferenceIsMute(c, true, e); }, "mute:1"},
        {"camera off", [](auto& m, auto c, auto e) { m.updateConferenceEnableVideo(c, false, e); }, "video:0"},
        {"max rate", [](auto& m, auto c, auto e) { m.updateConferenceMaxVideoKbps(c, 300, e); }, "maxVideoKbps:300"},
        {"switch camera", [](auto& m, auto c, auto e) { m.updateConferenceWithSwitchCamera(c, e); }, "switchCamera"},
    };
    // Three conferences are prepared: one whose login has ended, one left within the current
    // login, and one that is joined now. They differ in just the point the controls have to check.
    const Outcome alices = createConference(*manager, 10, "");
    ASSERT_TRUE(alices.conference);
    ASSERT_EQ(client->logout(false), nullptr);
    ASSERT_EQ(client->loginWithUsernamePassword("bob", "bob-pw"), nullptr);
    const Outcome bobsLeft = createConference(*manager, 10, "");
    ASSERT_TRUE(bobsLeft.conference);
    EXPECT_EQ(errorOf([&](auto done) { manager->leaveConference(bobsLeft.conference, done); }).error, nullptr);
    const Outcome bobs = createConference(*manager, 10, "");
    ASSERT_TRUE(bobs.conference);

    const struct {
        const char* name;
        std::shared_ptr<QVCallConference> conference;
    } stale[] = {{"login ended", alices.conference},
                 {"left", bobsLeft.conference},
                 {"no session", QVCallConference::init()},
                 {"none", nullptr}};
    for (const auto& control : controls) {
        for (const auto& row : stale) {
            SCOPED_TRACE(std::string(control.name) + ", " + row.name);
            media->clearJournal();
            // Starts as null, so the call has to write the error itself for the comparison to
            // hold.
            std::shared_ptr<QVError> error;
            control.control(*manager, row.conference, &error);
            EXPECT_EQ(error ? error->code() : 0, QVConferenceError::CallNotExist);
            EXPECT_TRUE(media->journal().empty());
        }
        SCOPED_TRACE(control.name);
        media->clearJournal();
        // The reverse of the stale rows: the pointer starts with an error, and the successful
        // control must clear it.
        std::shared_ptr<QVError> error = QVError::errorWithDescription("unset", -1);
        control.control(*manager, bobs.conference, &error);
        EXPECT_EQ(error, nullptr);
        // Read right after the call without waiting, so a control has to reach the media side
        // before it returns. The comparison with the whole journal also rules out a second entry.
        EXPECT_EQ(media->journal(), std::vector<std::string>{control.journal});
    }
}

// ---------------------------------------------------------------------------------------------
// Events and streams, on a manager without a client.

class ConferenceDelegateRecorder : public QVConferenceManagerDelegate {
public:
    explicit ConferenceDelegateRecorder(quorvel::platform::DispatchQueuePtr queue) : recorder(std::move(queue)) {}
    void memberDidJoin(std::shared_ptr<QVCallConference> c, std::shared_ptr<QVCallMember> m) override {
        // Both ids are part of the entry. In the tests the last field is empty, which is why the
        // expected text ends with a colon.
        recorder.note("memberDidJoin:" + m->memberName() + ":" + c->callId() + ":" + c->confId());
    }
    void userDidJoin(std::shared_ptr<QVCallConference>, const std::string& user) override {
        recorder.note("userDidJoin:" + user);
    }
    void memberDidLeave(std::shared_ptr<QVCallConference>, std::shared_ptr<QVCallMember> m) override {
        recorder.note("memberDidLeave:" + m->memberName());
    }
    void roleDidChanged(std::shared_ptr<QVCallConference> c) override {
        recorder.note("roleDidChanged:" + std::to_string(c->role()));
    }
    void streamDidUpdateRemoveStream(std::shared_ptr<QVCallConference>, std::shared_ptr<QVCallStream> s) override {
        recorder.note("removeStream:" + s->streamId());
    }
    void conferenceDidEnd(std::shared_ptr<QVCallConference>, int32_t reason, std::shared_ptr<QVError> e) override {
        // Records the mapped reason, and of the error only that there was one: "end:0" and
        // "end:0:error" have the same reason and differ in how the conference ended.
        recorder.note("end:" + std::to_string(reason) + (e ? ":error" : ""));
    }
    void conferenceSpeakerDidChange(std::shared_ptr<QVCallConference>, const std::vector<std::string>& ids) override {
        // Appends the ids in the order given, so one talker gives "speakers:st-1" and an empty
        // list gives just "speakers".
        std::string text = "speakers";
        for (const auto& id : ids) text += ":" + id;
        recorder.note(text);
    }
    void conferenceNetworkDidChange(std::shared_ptr<QVCallConference>, int32_t status) override {
        recorder.note("network:" + std::to_string(status));
    }
    void userDidRecvInvite(const std::string& id, const std::string& pw, const std::string& ext) override {
        recorder.note("invite:" + id + ":" + pw + ":" + ext);
    }
    apitest::Recorder recorder;
};

class ConferenceEvents : public ::testing::Test {
protected:
    void SetUp() override {
        qvsdk::setConferenceMedia(media);
        // There is no client to log in, so setAppkey() supplies the app key, user and token by
        // hand. It comes before the join, because a conference joined without a user belongs to no
        // login, as the ConferenceLogin test shows.
        manager = QVConferenceManager::initWithClient(nullptr, nullptr);
        manager->setAppkey("org#app", "alice", "user-token");
        manager->addDelegate(delegate, queue);
        const Outcome joined = joinByTicket(*manager, R"({"memName":"org#app_alice"})");
        ASSERT_EQ(joined.error, nullptr);
        conference = joined.conference;
        // The events below must carry this very session: the manager tells the joined conference's
        // events from foreign ones by the session.
        session = conference->getMediaSession();
        // A session that was never joined. It plays the foreign one whose events must be dropped
        // and whose leaving must not affect the joined conference.
        other = QVMediaSession::initWithManager(nullptr, "{}", QVValue(QVValue::Dictionary{{"tktId", QVValue("x")}}), "");
    }
    void TearDown() override { qvsdk::setConferenceMedia(nullptr); }
    // Every delegate call queued so far has run.
    std::vector<std::string> settled() {
        EXPECT_TRUE(apitest::drain(queue));
        return delegate->recorder.calls();
    }

    std::shared_ptr<ScriptedMedia> media = std::make_shared<ScriptedMedia>();
    quorvel::platform::DispatchQueuePtr queue = DispatchQueue::createSerial("conference.delegates");
    std::shared_ptr<ConferenceDelegateRecorder> delegate = std::make_shared<ConferenceDelegateRecorder>(queue);
    std::shared_ptr<QVConferenceManager> manager;
    std::shared_ptr<QVCallConference> conference;
    std::shared_ptr<QVMediaSession> session;
    std::shared_ptr<QVMediaSession> other;
};

TEST_F(ConferenceEvents, OnlyTheJoinedSessionReachesTheDelegates) {
    auto bob = QVMediaMember::initWithMemberName("org#app_bob", "m-2", "");
    // The events of the foreign session come first. If one were let through, it would stand at the
    // front of the list compared below.
    manager->onQMediaSessionJoinMember(other, bob);
    manager->onQMediaSessionPassiveCloseReasonDesc(other, -411, "dismissed");
    manager->onQMediaSessionJoinMember(session, bob);
    // Three ways of closing. -411 maps to reason 8 and -400 to 0, both without an error, while
    // -113 is a failure and arrives as reason 0 with an error. The session is not dropped by
    // these: the later events on it are still delivered.
    manager->onQMediaSessionPassiveCloseReasonDesc(session, -411, "dismissed");
    manager->onQMediaSessionPassiveCloseReasonDesc(session, -400, "normal");
    manager->onQMediaSessionPassiveCloseReasonDesc(session, -113, "join-timeout");
    // The talker notice needs a dictionary of talkers as its third argument. A string there is
    // ignored, so just the second notice gives a "speakers" entry.
    manager->onQMediaSessionNoticeArg1Arg2Arg3(session, 131, QVMediaObject(), QVMediaObject(),
                                               QVMediaObject(std::string("not a dictionary")));
    manager->onQMediaSessionNoticeArg1Arg2Arg3(
        session, 131, QVMediaObject(), QVMediaObject(),
        QVMediaObject(QVMediaTalkerDictionary{{"st-1", QVMediaTalker::initWithId("st-1")}}));
    // The two notices 125 and 120 together must give one network entry, "network:2".
    manager->onQMediaSessionNoticeArg1Arg2Arg3(session, 125, QVMediaObject(), QVMediaObject(), QVMediaObject());
    manager->onQMediaSessionNoticeArg1Arg2Arg3(session, 120, QVMediaObject(), QVMediaObject(), QVMediaObject());
    // An invitation without a conference id cannot be joined and is dropped; the next one passes
    // with its three texts unchanged.
    manager->didRecvInviteWithConfId("", "pw", "ext");
    manager->didRecvInviteWithConfId("c-9", "pw", "ext");
    auto stream = QVMediaStream::initWithSession(session, "st-7", "org#app_bob", 0, "cam", false, false, "", std::nullopt);
    manager->onQMediaSessionRemoveStream(session, stream);
    // The delegate queue is serial, so the entries must come in the order of the calls above. One
    // joining member gives two entries, first the bare user name and then the full member name.
    EXPECT_EQ(settled(), (std::vector<std::string>{
                             "userDidJoin:bob", "memberDidJoin:org#app_bob:" + session->instanceId() + ":", "end:8",
                             "end:0", "end:0:error", "speakers:st-1", "network:2", "invite:c-9:pw:ext", "removeStream:st-7"}));
    // The stream's subscription went before the delegates heard of the removal.
    const auto journal = media->journal();
    // The manager gives no completion when it drops the subscription itself, hence the suffix that
    // a user's own unsubscribe would not have.
    EXPECT_NE(std::find(journal.begin(), journal.end(), "unsubscribe:st-7:no-completion"), journal.end());

    // Leaving another conference keeps the joined one; leaving it stops the events.
    auto otherConference = QVCallConference::initWithMediaSession(other);
    // Leaving works on the session of the conference passed in and succeeds for a foreign one, but
    // the joined conference is cleared only if it is the one being left. Without a session there
    // is nothing to leave: 809.
    EXPECT_EQ(errorOf([&](auto done) { manager->leaveConference(otherConference, done); }).error, nullptr);
    EXPECT_EQ(manager->joinedCall(), conference);
    EXPECT_EQ(errorOf([&](auto done) { manager->leaveConference(QVCallConference::init(), done); }).code(), 809);
    EXPECT_EQ(errorOf([&](auto done) { manager->leaveConference(conference, done); }).error, nullptr);
    EXPECT_EQ(manager->joinedCall(), nullptr);
    // Empties the record so that the last check sees just what the left session causes, which must
    // be nothing.
    delegate->recorder.clear();
    manager->onQMediaSessionJoinMember(session, bob);
    EXPECT_TRUE(settled().empty());
}

// A conference joined while its user's automatic login had not reached the core yet takes the login
// the core makes for that user: its events are heard while that login lasts, and not once it has
// ended, even when another login is current by then. One joined with no user knows no login.
TEST(ConferenceLogin, AJoinBeforeTheCoreLoginBelongsToTheLoginThatFollows) {
    const struct {
        const char* name;
        bool user;         // the manager knows the user when the join is made
        bool loginBegins;  // the core's login is made after the join, before the first event
        bool nextLogin;    // that login ends and another one begins before the second event
        std::vector<std::string> heard;
    } cases[] = {
        {"the user's login comes and lasts", true, true, false, {"userDidJoin:bob", "userDidJoin:bob"}},
        {"the user's login comes, the next one follows", true, true, true, {"userDidJoin:bob"}},
        {"no login comes", true, false, false, {}},
        {"no user at the join", false, true, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto media = std::make_shared<ScriptedMedia>();
        // Installed just long enough for the manager to pick it up. Taking it out right after
        // shows no effect on this manager, and a failing case leaves nothing behind for other
        // tests.
        qvsdk::setConferenceMedia(media);
        auto manager = QVConferenceManager::initWithClient(nullptr, nullptr);
        qvsdk::setConferenceMedia(nullptr);
        std::mutex mutex;
        std::shared_ptr<quorvel::QVSessionToken> login;
        // Stands in for the core: the manager asks this function which login is current. Null
        // means that the core has not logged in yet. The mutex covers calls from other threads
        // while the test changes the login.
        qvsdk::QVConferenceLoginSeam::setLoginSource(*manager, [&] {
            std::lock_guard<std::mutex> g(mutex);
            return login;
        });
        auto queue = DispatchQueue::createSerial("conference.login.delegates");
        auto delegate = std::make_shared<ConferenceDelegateRecorder>(queue);
        manager->addDelegate(delegate, queue);
        // Given before the join or not at all. This decides whether the conference may later take
        // on the login that the core makes for the user.
        if (c.user) manager->setAppkey("org#app", "alice", "user-token");
        const Outcome joined = joinByTicket(*manager, R"({"memName":"org#app_alice"})");
        ASSERT_EQ(joined.error, nullptr);
        auto session = joined.conference->getMediaSession();
        auto bob = QVMediaMember::initWithMemberName("org#app_bob", "m-2", "");

        // Placed between the join and the first event: the conference was joined with no login to
        // belong to and has to find it when an event comes in.
        if (c.loginBegins) {
            std::lock_guard<std::mutex> g(mutex);
            login = std::make_shared<quorvel::QVSessionToken>();
        }
        manager->onQMediaSessionJoinMember(session, bob);
        ASSERT_TRUE(apitest::drain(queue));  // heard, or dropped, before the login changes
        if (c.nextLogin) {
            std::lock_guard<std::mutex> g(mutex);
            // The old login is ended and a new one is put in its place at once. A manager that
            // merely asked whether some login is current would wrongly deliver the second event.
            login->end();
            login = std::make_shared<quorvel::QVSessionToken>();
        }
        manager->onQMediaSessionJoinMember(session, bob);
        ASSERT_TRUE(apitest::drain(queue));
        std::vector<std::string> joins;
        // A joining member is reported by two delegate calls; counting one kind gives one entry
        // per event heard. In the row where the next login follows, the first event is heard and
        // the second is dropped, which leaves one entry.
        for (const auto& call : delegate->recorder.calls()) {
            if (call.rfind("userDidJoin:", 0) == 0) joins.push_back(call);
        }
        EXPECT_EQ(joins, c.heard);
    }
}

TEST_F(ConferenceEvents, StreamOperationsCheckTheirArguments) {
    auto bare = QVCallConference::init();
    // Publishing completes with an id as well as an error, so errorOf() does not fit and the
    // promise is handled here.
    auto publish = std::make_shared<std::promise<Outcome>>();
    auto published = publish->get_future();
    manager->publishConference(bare, QVStreamParam::initWithStreamName("cam"),
                               [publish](const std::string&, std::shared_ptr<QVError> e) {
                                   publish->set_value(Outcome{nullptr, "", e});
                               });
    const Outcome noSession = waitOutcome(published);
    ASSERT_TRUE(noSession.error);
    // A conference without a session is refused with 812 and a text of the manager's own, before
    // the media side is asked.
    EXPECT_EQ(noSession.code(), 812);
    EXPECT_EQ(noSession.error->errorDescription(), "Call does not exist");

    const struct {
        const char* name;
        std::function<void(QVConferenceErrorCompletion)> operation;
        int code;
        const char* text;
    } checks[] = {
        {"subscribe without id", [&](auto d) { manager->subscribeConference(conference, std::nullopt, nullptr, d); },
         812, "Call stream does not exist"},
        {"update without id", [&](auto d) { manager->updateConference(conference, std::nullopt, nullptr, d); }, 812,
         "Call stream does not exist"},
        {"unsubscribe without id", [&](auto d) { manager->unsubscribeConference(conference, std::nullopt, d); }, 812,
         "Call does not exist"},
        {"unpublish without session", [&](auto d) { manager->unpublishConference(bare, std::string("p"), d); }, 812,
         "Call does not exist"},
        {"speaker without session", [&](auto d) { manager->startMonitorSpeaker(bare, 500, d); }, 809,
         "Call does not exist"},
    };
    // Both code and text are compared because the code alone does not say which argument was at
    // fault: 812 stands for a missing stream id and for a missing session, and the speaker monitor
    // answers a missing session with 809.
    for (const auto& c : checks) {
        const Outcome out = errorOf(c.operation);
        ASSERT_TRUE(out.error) << c.name;
        EXPECT_EQ(out.code(), c.code) << c.name;
        EXPECT_EQ(out.error->errorDescription(), c.text) << c.name;
    }
    // The fixture's own join has already left entries, which must not be in the exact comparison
    // below.
    media->clearJournal();
    // An empty id is the media manager's to judge; muting a bare conference does nothing.
    EXPECT_EQ(errorOf([&](auto d) { manager->subscribeConference(conference, std::string(), nullptr, d); }).error,
              nullptr);
    manager->updateConferenceIsMute(bare, true);
    manager->updateConferenceIsMute(conference, true);
    manager->stopMonitorSpeaker(conference);
    // The empty id was passed on as "subscribe:", unlike the missing ids above, which were
    // refused. Muting the bare conference left no entry, and stopping the monitor shows as an
    // interval of -1.
    EXPECT_EQ(media->journal(), (std::vector<std::string>{"subscribe:", "mute:1", "talker:-1"}));
}

TEST_F(ConferenceEvents, AnApplicationFrameCompletesExactlyOnce) {
    const struct {
        const char* name;
        std::shared_ptr<QVCallConference> conference;
        std::string publishId;
        int mediaCode;
        int expected;
    } cases[] = {
        {"handed on, refused", conference, "pub-1", -145, 812},
        {"handed on, taken", conference, "pub-1", 0, 0},
        {"no publish id", conference, "", -145, 0},
        {"no session", QVCallConference::init(), "pub-1", -145, 0},
        {"no conference", nullptr, "pub-1", -145, 0},
    };
    for (const auto& c : cases) {
        // The rows without an id, a session or a conference script a failure too. Their expected 0
        // therefore proves that the media side was not asked, since it would have answered -145,
        // which maps to 812.
        media->frameCode = c.mediaCode;
        std::atomic<int> calls{0};
        std::atomic<int> lastCode{-1};
        // Refers to counters that live for one round of the loop, so both completions must have
        // run before the round ends; the drain below sees to that.
        auto count = [&](std::shared_ptr<QVError> e) {
            lastCode = e ? e->code() : 0;
            ++calls;
        };
        // The same arguments go through two kinds of input, raw bytes and a pixel buffer. The
        // pixel buffer itself is null, as the scripted media looks only at the id.
        manager->inputVideoData({1, 2, 3}, c.conference, c.publishId, 2, 2, 0, 0, count);
        manager->inputVideoPixelBuffer(nullptr, c.conference, c.publishId, 0, 0, count);
        // Both completions were queued on the main queue before this marker.
        ASSERT_TRUE(apitest::drain(DispatchQueue::main()));
        // Two inputs and two completions: a larger number would mean that a frame was answered
        // both by the media and by the manager.
        EXPECT_EQ(calls.load(), 2) << c.name;
        EXPECT_EQ(lastCode.load(), c.expected) << c.name;
    }
}

// ---------------------------------------------------------------------------------------------
// Through the local server with the media session manager: the conference's WebSocket, a second
// member, the administration's effect on the members.

// A second member's session in the same process, as the media manager reports it.
class ConferenceSessionRecorder : public QVMediaSessionDelegate {
public:
    // Notes the role the session has at the time of the call, since the event itself does not
    // carry it.
    void onQMediaSessionRoleUpdated(const std::shared_ptr<QVMediaSession>& s) override {
        recorder.note("role:" + std::to_string(s->role()));
    }
    void onQMediaSessionPassiveCloseReasonDesc(const std::shared_ptr<QVMediaSession>&, int32_t reason,
                                               const std::string&) override {
        recorder.note("closed:" + std::to_string(reason));
    }
    apitest::Recorder recorder{DispatchQueue::main()};
};

class ConferenceThroughTheServer : public ConferenceFixture {
protected:
    void SetUp() override {
        // Must precede the base SetUp(), which installs whatever `media` holds; null selects the
        // real media session manager.
        media = nullptr;  // the process's media session manager
        ConferenceFixture::SetUp();
        manager->addDelegate(delegate, queue);
    }
    void TearDown() override {
        // The client goes down first, while the media manager can still serve it. The shared
        // manager is reset only after that, so nothing is left that would use it.
        ConferenceFixture::TearDown();
        // The media manager is process-wide: its sessions, sockets and timers end with the test.
        quorvel::mediasession::resetSharedManagerForTesting();
    }
    // Polls the whole record, so the call may have come before or after others. An entry from
    // earlier in the test satisfies it too, so a test that repeats an event has to clear the
    // recorder first.
    bool heard(const std::string& call) {
        return clienttest::eventually([&] {
            const auto calls = delegate->recorder.calls();
            return std::find(calls.begin(), calls.end(), call) != calls.end();
        });
    }

    quorvel::platform::DispatchQueuePtr queue = DispatchQueue::createSerial("conference.server.delegates");
    std::shared_ptr<ConferenceDelegateRecorder> delegate = std::make_shared<ConferenceDelegateRecorder>(queue);
};

TEST_F(ConferenceThroughTheServer, CreateJoinAdministerAndDisband) {
    const Outcome created = createConference(*manager, 10, "");
    ASSERT_EQ(created.error, nullptr) << created.error->errorDescription();
    ASSERT_TRUE(created.conference);
    const std::string confId = created.conference->confId();
    EXPECT_FALSE(created.conference->callId().empty());
    EXPECT_EQ(manager->joinedCallId(), created.conference->callId());
    EXPECT_EQ(created.conference->localName(), "alice");
    // Asks the server for its own view. Its member list is polled because the client's completion
    // does not say when the list is up to date.
    ASSERT_TRUE(clienttest::eventually([&] { return server->conf().members(confId).size() == 1; }));

    // Bob enters with his own ticket; alice's delegate hears him.
    const std::string bob = manager->getMemberNameWithAppkey(clienttest::kApp, "bob");
    auto bobEvents = std::make_shared<ConferenceSessionRecorder>();
    auto mediaManager = QVMediaManager::sharedManager();
    // The ticket is issued by the server's conference service directly, so bob needs no login and
    // no second client; both sessions live in the one shared media manager.
    auto bobSession = mediaManager->newSessionWithTicket(server->conf().issueTicket(confId, bob), "", "", bobEvents,
                                                         DispatchQueue::main());
    ASSERT_TRUE(bobSession);
    std::promise<int> bobJoined;
    mediaManager->join(bobSession, nullptr, [&](const QVMediaObject&, const std::shared_ptr<QVMediaError>& e) {
        bobJoined.set_value(e ? e->code() : 0);
    });
    auto bobJoin = bobJoined.get_future();
    ASSERT_EQ(bobJoin.wait_for(std::chrono::milliseconds(kConfWaitMs)), std::future_status::ready);
    ASSERT_EQ(bobJoin.get(), 0);
    ASSERT_TRUE(heard("userDidJoin:bob"));
    // Compared as a whole, so the conference handed to the delegate must carry the created one's
    // call id; the part after the last colon, the conference id, is expected to be empty.
    ASSERT_TRUE(heard("memberDidJoin:" + bob + ":" + created.conference->callId() + ":"));

    // A role change reaches bob's session; the kick ends it with the server's reason.
    ASSERT_EQ(errorOf([&](auto done) { manager->changeMemberRoleWithConfId(confId, {bob}, 2, done); }).error, nullptr);
    // The completion of the role change says that the request was accepted. The new role reaches
    // bob's session over its own connection, hence the polling.
    ASSERT_TRUE(clienttest::eventually([&] { return bobSession->role() == 2; }));
    ASSERT_EQ(errorOf([&](auto done) { manager->kickMemberWithConfId(confId, {bob}, done); }).error, nullptr);
    // Waits for a first entry, then looks for the particular one, as the role change may have been
    // recorded before the close. The server's reason n reaches the session as -400 - n.
    ASSERT_TRUE(bobEvents->recorder.waitFor(1));
    ASSERT_TRUE(clienttest::eventually([&] {
        const auto calls = bobEvents->recorder.calls();
        return std::find(calls.begin(), calls.end(),
                         "closed:" + std::to_string(-400 - ConfRestService::kKickReason)) != calls.end();
    }));
    ASSERT_TRUE(heard("memberDidLeave:" + bob));

    // Disbanding ends alice's conference as dismissed; the joined conference stays until left.
    ASSERT_EQ(errorOf([&](auto done) { manager->destroyConferenceWithId(confId, done); }).error, nullptr);
    // Reason 8 is what the mapping table gives for the media reason -411.
    ASSERT_TRUE(heard("end:8"));
    EXPECT_EQ(manager->joinedCall(), created.conference);
}

TEST_F(ConferenceThroughTheServer, LeavingClearsTheJoinedConference) {
    const Outcome created = createConference(*manager, 11, "pw");
    ASSERT_EQ(created.error, nullptr) << created.error->errorDescription();
    const std::string confId = created.conference->confId();
    ASSERT_TRUE(clienttest::eventually([&] { return server->conf().members(confId).size() == 1; }));
    // The manager's own state is clear as soon as the leave has completed. The server's member
    // list is polled, as it is seen from the other end of the connection.
    EXPECT_EQ(errorOf([&](auto done) { manager->leaveConference(created.conference, done); }).error, nullptr);
    EXPECT_EQ(manager->joinedCall(), nullptr);
    EXPECT_EQ(manager->joinedCallId(), "");
    EXPECT_TRUE(clienttest::eventually([&] { return server->conf().members(confId).empty(); }));
}

// The creator who left his conference and joins it again by its id and password administers it as
// before: his disband goes out with the role token and ends the conference.
TEST_F(ConferenceThroughTheServer, ACreatorJoiningAgainMayDisband) {
    const Outcome created = createConference(*manager, 10, "pw");
    ASSERT_EQ(created.error, nullptr) << created.error->errorDescription();
    const std::string confId = created.conference->confId();
    ASSERT_TRUE(clienttest::eventually([&] { return server->conf().members(confId).size() == 1; }));
    ASSERT_EQ(errorOf([&](auto done) { manager->leaveConference(created.conference, done); }).error, nullptr);
    // The server must have dropped the first membership before the second join; otherwise the wait
    // for one member below could be satisfied by the old one.
    ASSERT_TRUE(clienttest::eventually([&] { return server->conf().members(confId).empty(); }));

    const Outcome joined = joinById(*manager, confId, "pw");
    ASSERT_EQ(joined.error, nullptr) << joined.error->errorDescription();
    ASSERT_TRUE(clienttest::eventually([&] { return server->conf().members(confId).size() == 1; }));
    // The join by id brings the role token back. This is what separates the creator from a guest,
    // whose join in ChecksRefuseWithoutRequests ends with an empty token and a 210 on disbanding.
    EXPECT_EQ(joined.conference->roleToken(), created.conference->roleToken());
    const Outcome disbanded = errorOf([&](auto done) { manager->destroyConferenceWithId(confId, done); });
    EXPECT_EQ(disbanded.code(), 0);
    EXPECT_TRUE(heard("end:8"));
    EXPECT_FALSE(rest().conference(confId, nullptr));
}

// A leave or a logout right after the conference's socket was lost (the session waits to reopen
// it) still reaches the server: the exit goes out once the socket is back, and the server lists
// the user no more.
TEST_F(ConferenceThroughTheServer, ALeaveOrLogoutWhileTheSocketIsLostReachesTheServer) {
    for (const bool logout : {false, true}) {
        SCOPED_TRACE(logout ? "logout" : "leave");
        if (!manager->hasToken()) {
            ASSERT_EQ(client->loginWithUsernamePassword("alice", clienttest::kPassword), nullptr);
        }
        // The record would otherwise still hold the "network:2" of the first round, and the wait
        // for the lost socket would end before the second loss.
        delegate->recorder.clear();
        const Outcome created = createConference(*manager, 10, "");
        ASSERT_EQ(created.error, nullptr);
        const std::string confId = created.conference->confId();
        const std::string alice = manager->getMemberNameWithAppkey(clienttest::kApp, "alice");
        // The server addresses a member's socket by this id. It is polled until it is no longer
        // empty, because the create may complete before the lookup finds the member.
        ASSERT_TRUE(clienttest::eventually([&] { return !server->conf().memberNamed(confId, alice).memId.empty(); }));
        const std::string memId = server->conf().memberNamed(confId, alice).memId;
        ASSERT_TRUE(server->conf().closeSocket(memId));
        ASSERT_TRUE(heard("network:2"));  // disconnected: the session waits to reopen the socket
        if (logout) {
            ASSERT_EQ(client->logout(false), nullptr);
        } else {
            EXPECT_EQ(errorOf([&](auto done) { manager->leaveConference(created.conference, done); }).error, nullptr);
        }
        // 201 is the exit here. It is matched with the member id of the lost connection, so the
        // server must receive it for that membership and not for some new one.
        EXPECT_TRUE(server->conf().waitForReceived(201, memId, kConfWaitMs)) << "no exit reached the server";
        EXPECT_TRUE(clienttest::eventually([&] { return server->conf().members(confId).empty(); }))
            << "the server still lists alice";
    }
}

// A leave while the conference's socket is lost, and the server carries out the re-enter on the
// new socket but never answers it: the exit goes out on that socket once the re-enter's bound has
// passed, the leave completes without error after it, and the server lists the user no more.
TEST_F(ConferenceThroughTheServer, ALeaveWhileTheReenterIsUnansweredReachesTheServer) {
    const Outcome created = createConference(*manager, 10, "");
    ASSERT_EQ(created.error, nullptr);
    const std::string confId = created.conference->confId();
    const std::string alice = manager->getMemberNameWithAppkey(clienttest::kApp, "alice");
    ASSERT_TRUE(clienttest::eventually([&] { return !server->conf().memberNamed(confId, alice).memId.empty(); }));
    const std::string memId = server->conf().memberNamed(confId, alice).memId;
    quorvel::localserver::ConfService::Fault unanswered;
    unanswered.kind = quorvel::localserver::ConfService::FaultKind::Unanswered;
    // Scripted after the first enter has been served, so the fault meets the re-enter. The server
    // carries the request out and stays silent.
    server->conf().script(200, unanswered);
    // Without this the wait for a 200 below could be met by the enter of the original join.
    server->conf().clearJournal();
    ASSERT_TRUE(server->conf().closeSocket(memId));
    ASSERT_TRUE(heard("network:2"));
    auto promise = std::make_shared<std::promise<Outcome>>();
    auto future = promise->get_future();
    // The leave is started but not waited for: it cannot finish before the re-enter's bound has
    // passed, and the steps below have to happen in between.
    manager->leaveConference(created.conference,
                             [promise](std::shared_ptr<QVError> e) { promise->set_value(Outcome{nullptr, "", e}); });
    ASSERT_TRUE(server->conf().waitForReceived(200, "", kConfWaitMs));  // the re-enter, carried out
    Outcome left;
    {
        // Only the wait for the re-enter's answer runs fast, until the exit has gone out.
        quorvel::platform::ScopedTimeScale fast(0.01);
        EXPECT_TRUE(server->conf().waitForReceived(201, memId, kConfWaitMs)) << "no exit reached the server";
    }
    // Taken after the time scale is back to normal. The exit is known to have reached the server
    // by then, so only its completion is outstanding.
    left = waitOutcome(future);
    EXPECT_EQ(left.error, nullptr) << left.error->errorDescription();
    // Read once instead of being polled: the leave completes after the exit, so the server must
    // already have removed alice.
    EXPECT_TRUE(server->conf().members(confId).empty()) << "the server still lists alice";
    EXPECT_EQ(manager->joinedCall(), nullptr);
}

// A stream's recorder for a second member in this process: what it hears of the others' streams.
class StreamRecorder : public QVMediaSessionDelegate {
public:
    // Both callbacks write the whole state of the stream, so a test can wait for one exact
    // combination without caring how many updates came before it.
    void onQMediaSessionAddStream(const std::shared_ptr<QVMediaSession>&, const std::shared_ptr<QVMediaStream>& s) override {
        recorder.note("add:" + describe(*s));
    }
    void onQMediaSessionUpdateStream(const std::shared_ptr<QVMediaSession>&,
                                     const std::shared_ptr<QVMediaStream>& s) override {
        recorder.note("update:" + describe(*s));
    }
    bool heard(const std::string& call) {
        return clienttest::eventually([&] {
            const auto calls = recorder.calls();
            return std::find(calls.begin(), calls.end(), call) != calls.end();
        });
    }
    static std::string describe(const QVMediaStream& s) {
        // The stream keeps "off" flags; the text turns them into "on" and "off". A stream with
        // video off and audio on reads "name:video-off:audio-on".
        return s.memberName() + ":video-" + (s.videoOff() ? "off" : "on") + ":audio-" + (s.audioOff() ? "off" : "on");
    }
    apitest::Recorder recorder{DispatchQueue::main()};
};

// Mute and camera-off asked of the conference manager while the conference's socket is lost (its
// reopen refused until then): the calls are taken, and once the session is back the other member
// hears alice's stream with microphone and camera off.
TEST_F(ConferenceThroughTheServer, MuteAndCameraOffWhileTheSocketIsLostReachTheOthers) {
    const Outcome created = createConference(*manager, 10, "");
    ASSERT_EQ(created.error, nullptr);
    const std::string confId = created.conference->confId();
    const std::string alice = manager->getMemberNameWithAppkey(clienttest::kApp, "alice");
    ASSERT_TRUE(clienttest::eventually([&] { return !server->conf().memberNamed(confId, alice).memId.empty(); }));
    const std::string memId = server->conf().memberNamed(confId, alice).memId;

    const std::string bob = manager->getMemberNameWithAppkey(clienttest::kApp, "bob");
    // Bob does nothing but watch: he joins without publishing, and his recorder shows what the
    // server tells other members about alice's stream.
    auto bobEvents = std::make_shared<StreamRecorder>();
    auto mediaManager = QVMediaManager::sharedManager();
    auto bobSession = mediaManager->newSessionWithTicket(server->conf().issueTicket(confId, bob), "", "", bobEvents,
                                                         DispatchQueue::main());
    ASSERT_TRUE(bobSession);
    auto bobJoined = std::make_shared<std::promise<int>>();
    auto bobJoin = bobJoined->get_future();
    mediaManager->join(bobSession, nullptr, [bobJoined](const QVMediaObject&, const std::shared_ptr<QVMediaError>& e) {
        bobJoined->set_value(e ? e->code() : 0);
    });
    ASSERT_EQ(bobJoin.wait_for(std::chrono::milliseconds(kConfWaitMs)), std::future_status::ready);
    ASSERT_EQ(bobJoin.get(), 0);

    auto param = QVStreamParam::initWithStreamName("cam");
    // Video is disabled by default. It has to be on at first, or switching it off later would
    // change nothing that bob could see.
    param->enableVideo = true;
    auto published = std::make_shared<std::promise<Outcome>>();
    auto publishedFuture = published->get_future();
    manager->publishConference(created.conference, param, [published](const std::string&, std::shared_ptr<QVError> e) {
        published->set_value(Outcome{nullptr, "", e});
    });
    const Outcome publishOutcome = waitOutcome(publishedFuture);
    ASSERT_EQ(publishOutcome.error, nullptr);
    // Establishes the starting point at bob's side, so the later update is known to be a change
    // and not the first state he hears.
    ASSERT_TRUE(bobEvents->heard("add:" + alice + ":video-on:audio-on"));

    // Set before the socket is closed, so the session's attempts to reopen it go to an address
    // that refuses them. The socket then stays lost while both controls are given.
    mediaManager->setSpecificServerUrl("ws://127.0.0.1:1/refused", "");
    ASSERT_TRUE(server->conf().closeSocket(memId));
    ASSERT_TRUE(heard("network:2"));
    // Both start with an error and must be set to null, which shows that the controls were
    // accepted although there was no connection.
    std::shared_ptr<QVError> muteError = QVError::errorWithDescription("unset", 1);
    std::shared_ptr<QVError> videoError = QVError::errorWithDescription("unset", 1);
    manager->updateConferenceIsMute(created.conference, true, &muteError);
    manager->updateConferenceEnableVideo(created.conference, false, &videoError);
    EXPECT_EQ(muteError, nullptr);
    EXPECT_EQ(videoError, nullptr);
    // Both controls were taken by the media manager before the reopen is allowed again.
    std::promise<void> taken;
    // A marker behind the work that the two controls queued: once it runs, they have been handled.
    // Waiting for it also keeps the local promise alive until it has been set.
    mediaManager->workQueue()->async([&] { taken.set_value(); });
    taken.get_future().wait();
    server->conf().clearJournal();  // the re-enter is the next enter the server sees
    mediaManager->setSpecificServerUrl("", "");
    {
        // Only the back-off before the reopen runs fast, until the re-enter has reached the
        // server; its answer is waited for in real time.
        quorvel::platform::ScopedTimeScale fast(0.05);
        ASSERT_TRUE(server->conf().waitForReceived(200, "", kConfWaitMs));
    }
    // Recorded on alice's side: the session is connected again, so from here on the stored mute
    // and camera states can be passed on.
    ASSERT_TRUE(heard("network:0"));  // reconnected
    EXPECT_TRUE(bobEvents->heard("update:" + alice + ":video-off:audio-off"))
        << "bob still sees alice's microphone and camera on";
}

// The stream controls go through the media session manager: its results and errors come back
// mapped. (Media over the endpoint is the media manager's own business, tested with it.)
TEST_F(ConferenceThroughTheServer, StreamControlsReachTheMediaManager) {
    const Outcome created = createConference(*manager, 10, "");
    ASSERT_EQ(created.error, nullptr);

    auto promise = std::make_shared<std::promise<Outcome>>();
    auto future = promise->get_future();
    // Shared with the completion like the promise. The id is written before the promise is set, so
    // it can be read as soon as waitOutcome() has returned.
    auto publishId = std::make_shared<std::string>();
    manager->publishConference(created.conference, QVStreamParam::initWithStreamName("cam"),
                               [promise, publishId](const std::string& pid, std::shared_ptr<QVError> e) {
                                   *publishId = pid;
                                   promise->set_value(Outcome{nullptr, "", e});
                               });
    const Outcome published = waitOutcome(future);
    ASSERT_EQ(published.error, nullptr) << published.error->errorDescription();
    ASSERT_FALSE(publishId->empty());

    EXPECT_EQ(errorOf([&](auto d) { manager->startMonitorSpeaker(created.conference, 300, d); }).error, nullptr);
    // Takes no completion, so the test can only issue it; the calls after it show that the session
    // still works.
    manager->stopMonitorSpeaker(created.conference);
    // A stream nobody publishes: the media manager's answer, mapped.
    const Outcome unknown =
        errorOf([&](auto d) { manager->subscribeConference(created.conference, "no-such", nullptr, d); });
    // In the mapping table 812 comes from the media code -145. The id is present, so the manager's
    // own check for a missing one does not apply.
    EXPECT_EQ(unknown.code(), 812);
    // Uses the id from the publish completion, so this also shows that the id handed to the
    // application is the one the media manager knows.
    EXPECT_EQ(errorOf([&](auto d) { manager->unpublishConference(created.conference, *publishId, d); }).error,
              nullptr);
    EXPECT_EQ(errorOf([&](auto d) { manager->leaveConference(created.conference, d); }).error, nullptr);
}

}  // namespace conftest
