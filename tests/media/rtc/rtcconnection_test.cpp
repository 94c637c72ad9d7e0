// The RTC connection: negotiation with provisional answer, configuration, ICE states, statistics,
// the two-stage hang-up, capture and controls, external input.
//
// The call scenarios are written once (RtcScenarioTest) and run on the scripted engine and on the
// real engine over 127.0.0.1: they use only the connection's public operations and what its
// delegate hears, and where the scripted engine plays fixed sequences that a real network varies
// they state what the delegate must see, not the engine's inner steps. The rest uses the scripted
// engine's script (ICE states played by hand, held statistics, the manual clock).

#include "media/rtc/QVRtcConnection.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <future>
#include <set>
#include <thread>
#include <type_traits>

#include "engine/base/mediaclock.h"
#include "engine/base/rtclog.h"
#include "engine/base/xmediaconfig.h"
#include "engine/pc/enginepeerconnection.h"
#include "engine/pc/impairmenttesting.h"
#include "engine/pc/transportconstants.h"
#include "media/rtc/rtcconstants.h"
#include "engine/scripted/scriptedengine.h"
#include "media/rtc/syntheticcamera.h"
#include "tests/media/rtc/pattern_view.h"

namespace quorvel::media {
namespace {

using platform::QVValue;
using Op = QVRtcConnectionDelegate::Op;
using engine::IceConnectionState;
using engine::scripted::ScriptedEngineFactory;
using engine::scripted::ScriptedPeerConnection;

constexpr auto kWait = std::chrono::seconds(20);  // real-time floor of every wait for an event

// One factory for the whole process. `ScriptedEngine::make` hands the same object to the RTC
// layer, so a switch set here, such as `setHoldGathering`, acts on the engine under test. Such a
// switch also outlives the test that set it.
std::shared_ptr<ScriptedEngineFactory>& scriptedFactory() {
    static auto f = ScriptedEngineFactory::create();
    return f;
}

// Guards `gLog`, which log calls from other threads fill while a test reads it. The list holds the
// lines since `SetUp` last cleared it, or since a test cleared it itself.
std::mutex gLogMutex;
std::vector<std::string> gLog;
// Copies the text by its given length, so neither a terminating zero nor the pointer is needed
// once the call has returned.
void captureLog(int32_t, const char* text, int32_t length) {
    std::lock_guard<std::mutex> lock(gLogMutex);
    gLog.emplace_back(text, static_cast<size_t>(length));
}
// Counts lines, not occurrences: a line that holds the part twice counts once. It locks
// `gLogMutex`, which is not recursive, so it must not be called by a thread that already holds it.
size_t logCount(const std::string& part) {
    std::lock_guard<std::mutex> lock(gLogMutex);
    size_t n = 0;
    for (const auto& l : gLog) n += l.find(part) != std::string::npos;
    return n;
}
bool logContains(const std::string& part) { return logCount(part) > 0; }

// Records what a connection tells its delegate. The callbacks go through `add`, which changes the
// fields under `mutex` and then wakes the waiters. `events` holds what tests compare as an exact
// sequence; candidates, statistics, updates and the end of gathering go to fields of their own, so
// their number and moment do not disturb that comparison.
class Recorder : public QVRtcConnectionDelegate {
public:
    // The optional operations this delegate claims to support. A test may shrink the set before it
    // makes the connection; `responds` reads it without the mutex, so it must not change once
    // callbacks can arrive.
    std::set<Op> implemented{Op::LocalCandidateComplete, Op::Error,     Op::GetStats,   Op::Setup,
                             Op::Close,                  Op::Reconnect, Op::Disconnect, Op::Update};
    bool responds(Op op) const override { return implemented.count(op) > 0; }

    void rtcConnectionDidGetLocalSdp(const std::shared_ptr<QVRtcConnection>&, const std::string& json) override {
        add("sdp", [&] { sdps.push_back(json); });
    }
    void rtcConnectionDidGetLocalCandidate(const std::shared_ptr<QVRtcConnection>&, const std::string& json) override {
        add("", [&] {
            candidates.push_back(json);
            // Runs under `mutex`, as does the snapshot in `forwardCandidatesTo`, so a candidate is
            // either in that snapshot or forwarded here, not both and not neither. The peer is
            // called with this recorder's mutex held, so the call must not come back into this
            // recorder on the same thread.
            if (auto peer = forwardTo_.lock()) {
                EXPECT_EQ(peer->setRemoteJson(QVValue(json)), "candidate");
            }
        });
    }
    void rtcConnectionDidLocalCandidateComplete(const std::shared_ptr<QVRtcConnection>&, const std::string&) override {
        add("", [&] { ++gatheringComplete; });
    }
    void rtcConnectionDidError(const std::shared_ptr<QVRtcConnection>&, const RtcErrorPtr& e) override {
        add("error " + std::to_string(e->code) + " " + e->localizedDescription, [] {});
    }
    void rtcConnectionDidGetStats(const std::shared_ptr<QVRtcConnection>&, const QVRtcStatistics& s) override {
        // The arrival time is stored under the same lock as the object, so `statsAtMs[i]` belongs
        // to `stats[i]`.
        add("", [&] {
            stats.push_back(s);
            statsAtMs.push_back(engine::MediaClock::steadyMs());
        });
    }
    void rtcConnectionDidSetup(const std::shared_ptr<QVRtcConnection>&, const std::string& t) override {
        add("didSetup " + t, [] {});
    }
    void rtcConnectionDidClose(const std::shared_ptr<QVRtcConnection>&, const std::string& t) override {
        add("didClose " + t, [] {});
    }
    void rtcConnectionDidReconnect(const std::shared_ptr<QVRtcConnection>&, const std::string& t) override {
        add("didReconnect " + t, [] {});
    }
    void rtcConnectionDidDisconnect(const std::shared_ptr<QVRtcConnection>&, const std::string& t) override {
        // Keeps the time of the latest disconnect on the real clock, not on the media clock, for
        // the test that measures how long a cut path stayed silent.
        add("didDisconnect " + t, [&] { disconnectedAt = std::chrono::steady_clock::now(); });
    }
    void rtcConnectionDidUpdate(const std::shared_ptr<QVRtcConnection>&, int64_t kind, const QVValue& v1,
                                const QVValue& v2, const QVValue& v3) override {
        add("", [&] {
            // The flag is true when `v1` is a number that reads as true; other kinds of value give
            // false.
            updates.emplace_back(kind, v1.isNumber() && v1.boolValue());
            updateValues.push_back({kind, v1, v2, v3});
        });
    }

    // Hands the candidates reported so far to `peer`, and each later one as it is reported.
    void forwardCandidatesTo(const std::shared_ptr<QVRtcConnection>& peer) {
        std::vector<std::string> sofar;
        {
            // Setting the peer and copying the list under one lock draws the line between old and
            // new candidates. The copies are sent after the unlock, so a candidate reported
            // meanwhile may overtake them: the order of arrival at the peer is not fixed.
            std::lock_guard<std::mutex> lock(mutex);
            forwardTo_ = peer;
            sofar = candidates;
        }
        for (const auto& c : sofar) EXPECT_EQ(peer->setRemoteJson(QVValue(c)), "candidate");
    }

    template <class Pred>
    bool waitFor(Pred pred) {
        // `pred` is evaluated with `mutex` held. It may read the fields directly, but it must not
        // call `eventsCopy` or `eventCount`, which would lock the same mutex again.
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, kWait, pred);
    }
    bool waitForEvent(const std::string& event) {
        return waitFor([&] { return std::find(events.begin(), events.end(), event) != events.end(); });
    }
    std::vector<std::string> eventsCopy() {
        std::lock_guard<std::mutex> lock(mutex);
        return events;
    }
    size_t eventCount(const std::string& event) {
        std::lock_guard<std::mutex> lock(mutex);
        return static_cast<size_t>(std::count(events.begin(), events.end(), event));
    }

    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> events;
    std::vector<std::string> sdps;
    std::vector<std::string> candidates;
    std::vector<QVRtcStatistics> stats;
    std::vector<int64_t> statsAtMs;  // media-clock time each statistics object arrived
    std::vector<std::pair<int64_t, bool>> updates;
    struct Update {
        int64_t kind;
        QVValue v1, v2, v3;
    };
    std::vector<Update> updateValues;
    int gatheringComplete = 0;
    std::chrono::steady_clock::time_point disconnectedAt;

private:
    template <class F>
    void add(const std::string& event, F f) {
        {
            // The event and its data change in one critical section, so a waiter that sees the
            // event also sees the data. An empty name records no event and just runs `f`.
            std::lock_guard<std::mutex> lock(mutex);
            if (!event.empty()) events.push_back(event);
            f();
        }
        cv.notify_all();
    }
    // Weak, so that two recorders whose candidates cross do not keep each other's connections
    // alive.
    std::weak_ptr<QVRtcConnection> forwardTo_;
};

QVValue parse(const std::string& json) {
    QVValue v;
    EXPECT_TRUE(QVValue::fromJson(json, v)) << json;
    return v;
}
// A missing member and one that is not text both give "", so a comparison with the expected text
// fails instead of reading through null.
std::string member(const std::string& json, const char* key) {
    QVValue v = parse(json);
    const QVValue* m = v.find(key);
    return m && m->isText() ? m->text() : std::string();
}
std::vector<std::string> linesWith(const std::string& sdp, const std::string& prefix) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < sdp.size()) {
        // Lines end with CRLF; what follows the last one counts as a line too.
        size_t end = sdp.find("\r\n", start);
        if (end == std::string::npos) end = sdp.size();
        std::string line = sdp.substr(start, end - start);
        if (line.rfind(prefix, 0) == 0) out.push_back(line);
        // With no CRLF left, `end` is the size of the text, so `start` lands two past it and the
        // loop stops.
        start = end + 2;
    }
    return out;
}
// The SSRCs a description announces ("a=ssrc:" lines).
std::set<uint32_t> announcedSsrcs(const std::string& sdp) {
    std::set<uint32_t> out;
    // "a=ssrc:" has seven characters and `stoul` stops at the first non-digit: "a=ssrc:1234
    // cname:x" gives 1234. An SSRC has several attribute lines, which the set folds into one
    // entry. "a=ssrc-group:" lines do not match the prefix because of its colon.
    for (const auto& l : linesWith(sdp, "a=ssrc:")) out.insert(static_cast<uint32_t>(std::stoul(l.substr(7))));
    return out;
}

QVValue config(std::initializer_list<std::pair<const char*, QVValue>> items) {
    QVValue::Dictionary d;
    for (const auto& [k, v] : items) d[k] = v;
    return QVValue(d);
}

// The SSRCs of the RTP packets a connection receives, read off the wire (the RTP header stays
// readable under SRTP).
class WireSsrcs {
public:
    void onDatagram(bool outgoing, const std::vector<uint8_t>& d) {
        // Keeps incoming packets that have at least the 12 bytes of the fixed RTP header and
        // version 2 in the top two bits. The STUN and DTLS datagrams that share the port fail the
        // version test.
        if (outgoing || d.size() < 12 || (d[0] & 0xC0) != 0x80) return;
        // The top bit is RTP's marker and is masked off. RTCP's types 200 to 207 become 72 to 79
        // that way, inside the range left out below.
        const int type = d[1] & 0x7F;
        if (type >= 64 && type <= 95) return;  // RTCP
        // Big-endian, bytes 8 to 11. The first three are widened to 32 unsigned bits before the
        // shift; a plain `uint8_t` would be promoted to `int`, and shifting it by 24 could reach
        // the sign bit.
        uint32_t ssrc = (uint32_t{d[8]} << 24) | (uint32_t{d[9]} << 16) | (uint32_t{d[10]} << 8) | d[11];
        std::lock_guard<std::mutex> lock(mutex_);
        seen_.insert(ssrc);
    }
    std::set<uint32_t> seen() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return seen_;
    }

private:
    mutable std::mutex mutex_;
    std::set<uint32_t> seen_;
};

// The engines the scenarios run on. Each says how its factory is made and how a test reaches
// what only that engine can do: the scripted engine plays ICE states and statistics by hand on the
// manual clock; the real engine runs ICE, DTLS and media over 127.0.0.1, with the transport's
// impairment shim for a failing path and a held host resolver for a gathering that does not end.
struct NoManualClock {};

// Weak, so the tests can reach the real factory without keeping it alive when the RTC layer lets
// it go. `lock()` gives null when no real factory exists.
std::weak_ptr<engine::EnginePeerConnectionFactory>& realFactory() {
    static std::weak_ptr<engine::EnginePeerConnectionFactory> f;
    return f;
}

struct ScriptedEngine {
    static constexpr const char* kName = "scripted";
    static constexpr bool kScripted = true;
    using Clock = engine::ScopedManualMediaClock;
    static std::shared_ptr<engine::PeerConnectionFactory> make() { return scriptedFactory(); }
};

struct RealEngine {
    static constexpr const char* kName = "real";
    static constexpr bool kScripted = false;
    using Clock = NoManualClock;
    static std::shared_ptr<engine::PeerConnectionFactory> make() {
        auto f = engine::EnginePeerConnectionFactory::create({{"127.0.0.1"}, [] { return false; }, nullptr, true});
        realFactory() = f;
        return f;
    }
};

std::string gActiveEngine;  // the engine whose factory maker the RTC layer was given last

// Sets up the process-wide parts the tests share: work folder, factory maker, log function and
// camera list. `TearDown` hangs up the connections that came from `make` and expects an empty
// registry, because an entry left behind would falsify the registry counts of the next test.
template <class E>
class RtcFixture : public ::testing::Test {
protected:
    static constexpr bool kScripted = E::kScripted;

    void SetUp() override {
        static std::once_flag once;
        std::call_once(once, [] {
            // Kept for the whole process (the RTC layer holds its work folder until exit) and removed
            // with it.
            static struct WorkDir {
                std::string path;
                WorkDir() {
                    char dir[] = "/tmp/rtcconn-XXXXXX";
                    // `mkdtemp` writes the final name into the array, so it has to be writable. On
                    // failure `path` stays empty: the assertion below reports it and the
                    // destructor removes nothing.
                    if (mkdtemp(dir)) path = dir;
                }
                ~WorkDir() {
                    // The overload with an error code does not throw on a failed removal; an
                    // exception leaving a destructor would end the process.
                    std::error_code ec;
                    if (!path.empty()) std::filesystem::remove_all(path, ec);
                }
            } dir;
            ASSERT_FALSE(dir.path.empty());
            QVRtcConnection::setWorkingDirForInit(dir.path + "/QMedia");
            platform::MainQueue::setOwnThread(true);
        });
        // The factory of another engine goes (the connections of earlier tests are gone by now).
        if (gActiveEngine != E::kName) {
            // `deinitGlobal` refuses while connections live, and the last release may still be on
            // its way, hence the poll. The maker is replaced once no factory of the old engine is
            // left.
            ASSERT_TRUE(pollUntil([] { return !QVRtcConnection::factory() || QVRtcConnection::deinitGlobal(); }));
            QVRtcConnection::setFactoryMaker([] { return E::make(); });
            gActiveEngine = E::kName;
        }
        engine::setMinDebugLogLevel(3);
        rtc_set_log_func(captureLog);
        {
            std::lock_guard<std::mutex> lock(gLogMutex);
            gLog.clear();
        }
        // Undoes a hold that an earlier test left on the shared scripted factory.
        scriptedFactory()->setHoldGathering(false);
        front_ = SyntheticCameraDevice::create(CameraPosition::Front, "front");
        // A new list for every test, since a test may have emptied it. The front device is kept in
        // `front_` so that a test can look at its focus.
        SyntheticCameraDevice::setDevices({front_, SyntheticCameraDevice::create(CameraPosition::Back, "back")});
    }
    void TearDown() override {
        for (auto& c : made_) c->hangup();
        drain();
        if constexpr (kScripted) {
            // One millisecond past the longest wait for gathering, so the delayed clean-up of
            // connections whose gathering was held comes due without real time passing. The drain
            // that follows runs what the timers queued; only then is the registry count final.
            clock_->advanceMs(kRtcHangupGatheringWaitMs + 1);
            QVRtcConnection::pollTimers();
            drain();
            EXPECT_EQ(QVRtcConnection::registrySize(), 0u);
        } else {
            // Gathering on 127.0.0.1 ends at once, and with it the delayed clean-up.
            EXPECT_TRUE(pollUntil([] { return QVRtcConnection::registrySize() == 0; }));
            if (auto f = realFactory().lock()) f->setHostResolver(nullptr);
        }
    }

    // Keeps the connection in `made_`, so `TearDown` hangs it up even when an assertion ended the
    // test early. This also keeps it alive: a test that wants it gone has to clear `made_`.
    std::shared_ptr<QVRtcConnection> make(const std::shared_ptr<Recorder>& r, const std::string& name) {
        auto c = QVRtcConnection::initWithDelegate(r, name);
        made_.push_back(c);
        return c;
    }

    // Every work-queue task queued so far has run (twice, for tasks that queue more), and on the
    // scripted engine every engine task too.
    void drain() {
        // A round empties the engine first and the work queue second, so work that the engine
        // passes to the queue, and that the queue passes back, is followed for three rounds. Work
        // started elsewhere, such as a camera frame, is not covered; `eventually` is for that.
        for (int i = 0; i < 3; ++i) {
            if constexpr (kScripted) {
                std::promise<void> idle;
                scriptedFactory()->whenIdle([&] { idle.set_value(); });
                idle.get_future().wait();
            }
            QVRtcConnection::syncOnWorkQueue([] {});
        }
    }

    // The main queue's work queued so far has run.
    static void drainMain() {
        // Waits for a marker task behind the earlier ones, so it must not be called from the
        // thread that runs the main queue.
        std::promise<void> done;
        platform::DispatchQueue::main()->async([&] { done.set_value(); });
        done.get_future().wait();
    }

    // Checks a condition that no event announces until it holds; false after the real-time floor.
    template <class Pred>
    static bool pollUntil(Pred pred) {
        auto end = std::chrono::steady_clock::now() + kWait;
        // The condition is checked before the time, so it is tried at least once. Unlike
        // `eventually`, this drains no queue and suits conditions that the real engine brings
        // about on its own threads.
        while (!pred()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }

    // Waits for a state that an outside event (a camera frame) brings, draining the queues in
    // between; false after the real-time floor.
    template <class Pred>
    bool eventually(Pred pred) {
        auto end = std::chrono::steady_clock::now() + kWait;
        while (std::chrono::steady_clock::now() < end) {
            // The work queue is drained before the main queue because view changes are passed on
            // from the first to the second; `pred` then sees the result of both.
            drain();
            drainMain();
            if (pred()) return true;
            std::this_thread::yield();
        }
        return false;
    }

    // Moves the media clock on the scripted engine and runs the timers that came due; the real
    // engine's timers run on their own.
    void advanceMs(int64_t ms) {
        if constexpr (kScripted) {
            // The clock has to move before the poll, since `pollTimers` runs what is due at the
            // clock's present time.
            clock_->advanceMs(ms);
            QVRtcConnection::pollTimers();
        }
    }

    std::shared_ptr<engine::PeerConnection> pcOf(const std::shared_ptr<QVRtcConnection>& c) {
        // Read on the work queue, after the operations already queued there, such as
        // `createOffer`. The shared pointer keeps the engine object valid after a hang-up, which
        // the tests that check its closed state rely on. It is null when no peer connection was
        // made.
        std::shared_ptr<engine::PeerConnection> pc;
        QVRtcConnection::syncOnWorkQueue([&] { pc = c->peerConnection(); });
        return pc;
    }
    // Null both when there is no peer connection and when it is not a scripted one.
    std::shared_ptr<ScriptedPeerConnection> scripted(const std::shared_ptr<QVRtcConnection>& c) {
        return std::dynamic_pointer_cast<ScriptedPeerConnection>(pcOf(c));
    }

    // The path between two connected connections stops carrying anything (every datagram lost in
    // both directions), or carries again. The scripted engine plays the ICE states a real network
    // gives for it.
    void cutPath(const std::shared_ptr<QVRtcConnection>& a, const std::shared_ptr<QVRtcConnection>& b, bool cut) {
        for (const auto& c : {a, b}) {
            auto pc = pcOf(c);
            ASSERT_TRUE(pc);
            if constexpr (kScripted) {
                std::dynamic_pointer_cast<ScriptedPeerConnection>(pc)->playIceState(
                    cut ? IceConnectionState::Disconnected : IceConnectionState::Connected);
            } else {
                // Empty means no impairment, so the same call also lifts the cut. Dropping the
                // incoming datagrams at both ends covers both directions: what a sends is lost at
                // b, and what b sends is lost at a.
                std::optional<engine::ImpairmentConfig> lossy;
                if (cut) {
                    lossy.emplace();
                    lossy->loss = 1;
                }
                ASSERT_TRUE(engine::impairment_testing::setImpairment(pc, engine::ImpairmentDirection::Incoming, lossy));
            }
        }
    }

    std::shared_ptr<SyntheticCameraDevice> front_;
    engine::ScopedLogSettings logSettings_;
    typename E::Clock clock_;
    // Declared last and therefore destroyed first: these references go while the manual clock and
    // the log settings are still in place.
    std::vector<std::shared_ptr<QVRtcConnection>> made_;
};

// The scripted engine's own tests.
using RtcConnectionTest = RtcFixture<ScriptedEngine>;

// The scenarios reach the fixture's members through `this->`: the base class depends on `E`, so an
// unqualified name would not be looked up in it.
template <class E>
class RtcScenarioTest : public RtcFixture<E> {
protected:
    struct Pair {
        std::shared_ptr<Recorder> ra = std::make_shared<Recorder>(), rb = std::make_shared<Recorder>();
        std::shared_ptr<QVRtcConnection> a, b;
    };
    Pair makePair() {
        Pair p;
        p.a = this->make(p.ra, "caller");
        p.b = this->make(p.rb, "callee");
        return p;
    }
    // Offer, answer at once (no provisional answer), candidates crossing: both delegates hear the
    // set-up.
    void connect(Pair& p) {
        // Has to be set before the offer arrives. The callee then sends a final answer at once, so
        // one description from either side completes the negotiation. The assertions here leave
        // just this function, which is why callers wrap it in `ASSERT_NO_FATAL_FAILURE`.
        p.b->setConfigure(config({{"disablePranswer", QVValue::boolean(true)}}));
        p.a->createOffer();
        ASSERT_TRUE(p.ra->waitFor([&] { return p.ra->sdps.size() == 1; }));
        p.b->setRemoteJson(QVValue(p.ra->sdps[0]));
        ASSERT_TRUE(p.rb->waitFor([&] { return p.rb->sdps.size() == 1; }));
        p.a->setRemoteJson(QVValue(p.rb->sdps[0]));
        // Lets the caller take in the answer before the callee's candidates follow.
        this->drain();
        p.ra->forwardCandidatesTo(p.b);
        p.rb->forwardCandidatesTo(p.a);
        ASSERT_TRUE(p.ra->waitForEvent("didSetup setup connection"));
        ASSERT_TRUE(p.rb->waitForEvent("didSetup setup connection"));
    }
};

using Engines = ::testing::Types<ScriptedEngine, RealEngine>;
// Names the two instances of the suite "Scripted" and "Real" in the test output, where gtest would
// otherwise number them.
class EngineNames {
public:
    template <class E>
    static std::string GetName(int) {
        return E::kScripted ? "Scripted" : "Real";
    }
};
TYPED_TEST_SUITE(RtcScenarioTest, Engines, EngineNames);

TYPED_TEST(RtcScenarioTest, NegotiationWithProvisionalAnswerKeepsItsSsrcsOnTheWire) {
    auto ra = std::make_shared<Recorder>(), rb = std::make_shared<Recorder>();
    auto a = this->make(ra, "caller"), b = this->make(rb, "callee");
    // Set on the caller alone. It shows up as `x-google-start-bitrate=600` in the answer that the
    // caller hands to its own engine, checked further down.
    a->setConfigure(config({{"startVKbps", QVValue::int64(600)}}));
    a->createOffer();
    ASSERT_TRUE(ra->waitFor([&] { return ra->sdps.size() == 1; }));
    const std::string offer = ra->sdps[0];
    EXPECT_EQ(member(offer, "type"), "offer");
    // What a receives, read off the wire from before the answer.
    auto wire = std::make_shared<WireSsrcs>();
    if constexpr (!TestFixture::kScripted) {
        auto* transport = dynamic_cast<engine::MediaTransport*>(this->pcOf(a).get());
        ASSERT_TRUE(transport);
        // The lambda owns a share of `wire`, so the set stays valid for as long as the transport
        // keeps the tap, even after the test function has returned.
        transport->setDatagramTap([wire](bool out, const std::vector<uint8_t>& d) { wire->onDatagram(out, d); });
    }

    EXPECT_EQ(b->setRemoteJson(QVValue(offer)), std::optional<std::string>("offer"));
    ASSERT_TRUE(rb->waitFor([&] { return rb->sdps.size() == 1; }));
    const std::string pranswer = rb->sdps[0];
    EXPECT_EQ(member(pranswer, "type"), "pranswer");
    const std::string psdp = member(pranswer, "sdp");
    EXPECT_EQ(psdp.find("a=recvonly"), std::string::npos);
    // One line for audio and one for video: with the provisional answer neither section carries
    // media in either direction.
    EXPECT_EQ(linesWith(psdp, "a=inactive").size(), 2u);
    ASSERT_EQ(linesWith(psdp, "a=ssrc-group:FID").size(), 1u);
    if constexpr (TestFixture::kScripted) {
        ASSERT_EQ(linesWith(psdp, "a=ssrc:").size(), 12u);
    }

    // The engine got the offer with the bandwidth line after the video mid and the start bitrate.
    auto pcb = this->pcOf(b);
    ASSERT_TRUE(pcb);
    auto remote = pcb->remoteDescription();
    ASSERT_TRUE(remote);
    // The search text runs across the line ends, so a bandwidth line in another section or at
    // another place in the video section does not satisfy it.
    EXPECT_NE(remote->sdp.find("a=mid:video\r\nb=AS:850\r\n"), std::string::npos);

    EXPECT_EQ(a->setRemoteJson(QVValue(pranswer)), std::optional<std::string>("pranswer"));
    b->createAnswer();
    ASSERT_TRUE(rb->waitFor([&] { return rb->sdps.size() == 2; }));
    const std::string answer = rb->sdps[1];
    EXPECT_EQ(member(answer, "type"), "answer");
    const std::string asdp = member(answer, "sdp");
    // The final answer announces the SSRCs and CNAME of the provisional one.
    auto cnames = [](const std::string& sdp) {
        std::set<std::string> out;
        for (const auto& l : linesWith(sdp, "a=ssrc:")) {
            size_t at = l.find("cname:");
            if (at != std::string::npos) out.insert(l.substr(at));
        }
        return out;
    };
    const std::set<uint32_t> provisional = announcedSsrcs(psdp);
    // Without this check an answer with no SSRC at all would pass the loop below. The loop asks
    // for a subset, not for equality: the answer may announce fewer SSRCs than the provisional
    // one, but no new one.
    EXPECT_FALSE(announcedSsrcs(asdp).empty());
    for (uint32_t s : announcedSsrcs(asdp)) EXPECT_TRUE(provisional.count(s)) << s << "\n" << asdp << "\n" << psdp;
    EXPECT_EQ(cnames(asdp), cnames(psdp));

    EXPECT_EQ(a->setRemoteJson(QVValue(answer)), std::optional<std::string>("answer"));
    auto pca = this->pcOf(a);
    ASSERT_TRUE(pca);
    ASSERT_TRUE(rb->waitFor([&] { return !rb->candidates.empty(); }));
    // The caller's engine saw the start bitrate of its configuration.
    this->drain();
    // `setRemoteJson` returns the type without waiting for the engine to apply the description.
    // The provisional answer already made `remoteDescription` non-null, so the type has to be
    // polled as well.
    ASSERT_TRUE(this->pollUntil([&] { return pca->remoteDescription() && pca->remoteDescription()->type == "answer"; }));
    auto aremote = pca->remoteDescription();
    EXPECT_NE(aremote->sdp.find("x-google-start-bitrate=600"), std::string::npos);
    EXPECT_NE(aremote->sdp.find("a=mid:video\r\nb=AS:850\r\n"), std::string::npos);

    // Candidates cross, and the call is set up.
    ra->forwardCandidatesTo(b);
    rb->forwardCandidatesTo(a);
    ASSERT_TRUE(ra->waitForEvent("didSetup setup connection"));
    ASSERT_TRUE(rb->waitForEvent("didSetup setup connection"));
    EXPECT_EQ(ra->eventsCopy(), (std::vector<std::string>{"sdp", "didSetup setup connection"}));
    // The callee's set-up may come before its answer (ICE runs from the provisional answer on).
    auto calleeEvents = rb->eventsCopy();
    std::sort(calleeEvents.begin(), calleeEvents.end());
    EXPECT_EQ(calleeEvents, (std::vector<std::string>{"didSetup setup connection", "sdp", "sdp"}));
    if constexpr (TestFixture::kScripted) {
        this->drain();
        auto spca = this->scripted(a), spcb = this->scripted(b);
        // Equal counts on both sides: what one delegate reported has reached the other engine,
        // with nothing lost or delivered twice.
        EXPECT_EQ(spcb->remoteCandidates().size(), ra->candidates.size());
        EXPECT_EQ(spca->remoteCandidates().size(), rb->candidates.size());
    } else {
        // The callee's audio and video reach the caller under the SSRCs its provisional answer
        // announced, and under no other.
        ASSERT_TRUE(this->pollUntil([&] { return wire->seen().size() >= 2; }));
        for (uint32_t s : wire->seen()) EXPECT_TRUE(provisional.count(s)) << s << " not announced in\n" << psdp;
    }
    EXPECT_EQ(QVRtcConnection::registrySize(), 2u);
    // Logged descriptions carry no ICE password; the delegate's records do.
    const auto pwd = linesWith(member(offer, "sdp"), "a=ice-pwd:");
    // The line to search for is taken from the delegate's copy. The masked line has to be present
    // too; it proves that descriptions were logged, so the absence of the password means
    // something.
    ASSERT_FALSE(pwd.empty());
    EXPECT_TRUE(logContains("a=ice-pwd:***"));
    EXPECT_FALSE(logContains(pwd[0]));
}

TYPED_TEST(RtcScenarioTest, StatisticsEverySecondWithValuesAndAnEmptyObjectWhenSwitchedOff) {
    auto p = this->makePair();
    ASSERT_NO_FATAL_FAILURE(this->connect(p));
    auto& ra = p.ra;
    auto& a = p.a;
    std::shared_ptr<ScriptedPeerConnection> spc;
    if constexpr (TestFixture::kScripted) {
        spc = this->scripted(a);
        spc->setStatsScript(engine::scripted::cannedLegacyStatsPasses());
    }
    // The state before a first pass, compared as complete text, so the order of the keys counts as
    // well.
    EXPECT_EQ(a->getReportString(), R"({"conn":"disconn","os":"i","rvfrm":0})");
    const int64_t enabledAt = engine::MediaClock::steadyMs();
    a->setStatsEnable(true);
    a->setStatsEnable(true);  // one timer, not two
    this->drain();
    if constexpr (TestFixture::kScripted) {
        // Switching on asks the engine for nothing yet; the first pass comes when the timer is
        // due.
        EXPECT_EQ(spc->statsCalls(), 0u);
    }
    for (size_t second = 1; second <= 3; ++second) {
        // One second on the manual clock. On the real engine this does nothing and the wait below
        // spans the real second.
        this->advanceMs(1000);
        ASSERT_TRUE(ra->waitFor([&] { return ra->stats.size() == second; }));
        this->drain();
        if constexpr (TestFixture::kScripted) {
            EXPECT_EQ(spc->statsCalls(), second);
        }
    }
    {
        // Held for the whole comparison: `first` and `last` refer into the vector, and with the
        // real engine another pass could arrive and move its elements.
        std::lock_guard<std::mutex> lock(ra->mutex);
        // Never more often than once a second: the n-th pass is asked for n seconds after the switch.
        for (size_t i = 0; i < 3; ++i) EXPECT_GE(ra->statsAtMs[i] - enabledAt, static_cast<int64_t>(1000 * (i + 1)));
        const QVRtcStatistics& first = ra->stats.front();
        const QVRtcStatistics& last = ra->stats.back();
        EXPECT_FALSE(last.fullStatsString().empty());
        EXPECT_FALSE(last.connectionType().empty());
        // The counters are the engine's and grow between passes.
        EXPECT_GT(first.localAudioPackets(), 0);
        EXPECT_GT(last.localAudioPackets(), first.localAudioPackets());
        EXPECT_GT(last.localAudioBytes(), first.localAudioBytes());
        EXPECT_GT(last.remoteAudioPackets(), first.remoteAudioPackets());
        if constexpr (!TestFixture::kScripted) {
            EXPECT_EQ(last.connectionType(), "direct");
            EXPECT_GT(last.localVideoPackets(), first.localVideoPackets());
            EXPECT_GT(last.remoteVideoPackets(), first.remoteVideoPackets());
            EXPECT_EQ(last.localAudioPacketsLost(), 0);
            EXPECT_GE(last.connectionRtt(), 0);
            EXPECT_LT(last.connectionRtt(), 1000) << "loopback";
        }
    }
    QVValue report = parse(a->getReportString());
    EXPECT_TRUE(report.find("sentVP"));
    ASSERT_TRUE(report.find("sentAP"));
    EXPECT_GT(report.find("sentAP")->int64Value(), 0);
    EXPECT_NE(report.find("conn")->text(), "disconn");
    a->setStatsEnable(false);
    // Three passes plus the empty object that switching off sends.
    ASSERT_TRUE(ra->waitFor([&] { return ra->stats.size() == 4; }));
    EXPECT_TRUE(ra->stats.back().fullStatsString().empty());
    if constexpr (TestFixture::kScripted) {
        // Five more seconds bring neither an object nor a question to the engine, so the timer
        // itself is gone and not just its reports.
        this->advanceMs(5000);
        this->drain();
        EXPECT_EQ(ra->stats.size(), 4u);
        EXPECT_EQ(spc->statsCalls(), 3u);
    }
}

// Every datagram lost both ways: the delegates hear the disconnect once the silence lasted the
// time-out, and the reconnect when the path carries again; nothing else.
TYPED_TEST(RtcScenarioTest, LostPathDisconnectsAfterTheTimeOutAndReconnectsWhenItLifts) {
    auto p = this->makePair();
    ASSERT_NO_FATAL_FAILURE(this->connect(p));
    auto &ra = p.ra, &rb = p.rb;
    auto &a = p.a, &b = p.b;
    const auto cutAt = std::chrono::steady_clock::now();
    ASSERT_NO_FATAL_FAILURE(this->cutPath(a, b, true));
    ASSERT_TRUE(ra->waitForEvent("didDisconnect disconnect"));
    ASSERT_TRUE(rb->waitForEvent("didDisconnect disconnect"));
    if constexpr (!TestFixture::kScripted) {
        // The last datagram may have arrived a moment before the cut.
        const auto silent = std::chrono::duration_cast<std::chrono::milliseconds>(ra->disconnectedAt - cutAt).count();
        EXPECT_GE(silent, engine::kIceDisconnectedTimeoutMs - 500);
    }
    ASSERT_NO_FATAL_FAILURE(this->cutPath(a, b, false));
    ASSERT_TRUE(ra->waitForEvent("didReconnect reconnect"));
    ASSERT_TRUE(rb->waitForEvent("didReconnect reconnect"));
    // The complete lists are compared, so a second disconnect or an ICE error in between would
    // fail the test as well.
    EXPECT_EQ(ra->eventsCopy(), (std::vector<std::string>{"sdp", "didSetup setup connection", "didDisconnect disconnect",
                                                          "didReconnect reconnect"}));
    EXPECT_EQ(rb->eventsCopy(), (std::vector<std::string>{"sdp", "didSetup setup connection", "didDisconnect disconnect",
                                                          "didReconnect reconnect"}));
    EXPECT_EQ(QVRtcConnection::registrySize(), 2u);
}

// A peer whose only candidate answers nothing: one "ice failed" error, never a set-up, and the
// hang-up still cleans up.
TYPED_TEST(RtcScenarioTest, UnreachablePeerGivesOneIceError) {
    auto p = this->makePair();
    auto &ra = p.ra, &rb = p.rb;
    auto &a = p.a, &b = p.b;
    b->setConfigure(config({{"disablePranswer", QVValue::boolean(true)}}));
    a->createOffer();
    ASSERT_TRUE(ra->waitFor([&] { return ra->sdps.size() == 1; }));
    if constexpr (TestFixture::kScripted) {
        // A path that fails, recovers for a moment and fails again.
        this->scripted(a)->setIceScript({IceConnectionState::Checking, IceConnectionState::Failed,
                                         IceConnectionState::Checking, IceConnectionState::Failed});
    }
    b->setRemoteJson(QVValue(ra->sdps[0]));
    ASSERT_TRUE(rb->waitFor([&] { return rb->sdps.size() == 1; }));
    a->setRemoteJson(QVValue(rb->sdps[0]));
    // No candidate of b reaches a; its one candidate is a port where nothing listens.
    EXPECT_EQ(a->setRemoteJson(QVValue(
                  R"({"type":"candidate","mid":"audio","mlineindex":0,"candidate":"candidate:1 1 udp 2122260223 127.0.0.1 9 typ host generation 0"})")),
              "candidate");
    ASSERT_TRUE(ra->waitForEvent("error -21 ice failed"));
    a->hangup();
    ASSERT_TRUE(ra->waitForEvent("didClose hangup"));
    // One error, although the scripted path fails twice, and no set-up from the attempt in
    // between. The close still follows the error.
    EXPECT_EQ(ra->eventsCopy(), (std::vector<std::string>{"sdp", "error -21 ice failed", "didClose hangup"}));
}

// Hang-up while candidates are still being gathered: media stops at once, the peer connection is
// closed and the registry let go when gathering ends.
TYPED_TEST(RtcScenarioTest, HangupDuringGatheringClosesWhenGatheringEnds) {
    // The held resolution ends when the test does, whatever it asserted.
    struct Release {
        std::promise<void> promise;
        std::shared_future<void> future = promise.get_future().share();
        bool done = false;
        void now() {
            // `exchange` lets the first call through and turns later ones into nothing. The test
            // calls this midway and the destructor calls it again; a second `set_value` would
            // throw.
            if (!std::exchange(done, true)) promise.set_value();
        }
        ~Release() { now(); }
    } release;
    // Shared, because the resolver may still run on an engine thread when the test function has
    // returned. The resolver holds the future by value for the same reason.
    auto resolving = std::make_shared<std::atomic<int>>(0);
    auto r = std::make_shared<Recorder>();
    auto c = this->make(r, "gathering");
    if constexpr (TestFixture::kScripted) {
        scriptedFactory()->setHoldGathering(true);
    } else {
        // The STUN server's name is resolved before gathering starts; its resolution waits.
        auto f = realFactory().lock();
        ASSERT_TRUE(f);
        f->setHostResolver([released = release.future, resolving](const std::string&) {
            resolving->fetch_add(1);
            released.wait();
            return std::string();
        });
        c->setConfigure(config({{"iceServers", QVValue(QVValue::Array{config({{"url", QVValue("stun:held.invalid:3478")}})})}}));
    }
    c->createOffer();
    ASSERT_TRUE(r->waitFor([&] { return r->sdps.size() == 1; }));
    auto pc = this->pcOf(c);
    ASSERT_TRUE(pc);
    if constexpr (!TestFixture::kScripted) {
        // The hang-up has to fall into a gathering that is under way; without this wait it could
        // come before the name was even asked for.
        ASSERT_TRUE(this->pollUntil([&] { return resolving->load() > 0; }));
    }
    EXPECT_EQ(QVRtcConnection::registrySize(), 1u);
    c->hangup();
    this->drain();
    EXPECT_TRUE(logContains("hang up NOT done"));
    // The state between the two stages: the engine connection is still open and the registry still
    // holds the connection. Both change when gathering ends, as checked after the release.
    EXPECT_NE(pc->signalingState(), engine::SignalingState::Closed);
    EXPECT_EQ(QVRtcConnection::registrySize(), 1u);
    EXPECT_FALSE(c->localVideoTrack());  // media stopped at once
    if constexpr (TestFixture::kScripted) {
        this->scripted(c)->completeGathering();
    } else {
        release.now();
    }
    ASSERT_TRUE(r->waitForEvent("didClose hangup"));
    EXPECT_TRUE(this->pollUntil([] { return QVRtcConnection::registrySize() == 0; }));
    EXPECT_EQ(pc->signalingState(), engine::SignalingState::Closed);
    EXPECT_EQ(r->eventsCopy(), (std::vector<std::string>{"sdp", "didClose hangup"}));
    // The end of gathering closed the connection, not the time-out that would otherwise do it.
    EXPECT_EQ(logCount("waiting timeout for gathering done"), 0u);
    if constexpr (!TestFixture::kScripted) realFactory().lock()->setHostResolver(nullptr);
}

TEST_F(RtcConnectionTest, DisabledProvisionalAnswerAnswersAtOnceAndRefusalsAreLogged) {
    auto ra = std::make_shared<Recorder>(), rb = std::make_shared<Recorder>();
    auto a = make(ra, "caller"), b = make(rb, "callee");
    b->setConfigureJson(std::string(R"({"disablePranswer":true})"));
    a->createOffer();
    ASSERT_TRUE(ra->waitFor([&] { return ra->sdps.size() == 1; }));
    // Type in capitals is accepted.
    QVValue offer = parse(ra->sdps[0]);
    offer.mutableDictionary()["type"] = QVValue("OFFER");
    EXPECT_EQ(b->setRemoteJson(offer), std::optional<std::string>("offer"));
    ASSERT_TRUE(rb->waitFor([&] { return rb->sdps.size() == 1; }));
    drain();
    // After the drain there is still a single description, and it is a final answer: no
    // provisional one went before it and none came after.
    EXPECT_EQ(rb->sdps.size(), 1u);
    EXPECT_EQ(member(rb->sdps[0], "type"), "answer");
    EXPECT_TRUE(logContains("auto answer because of disable pranswer"));
    // Unreadable records.
    EXPECT_EQ(a->setRemoteJson(QVValue(QVValue::Array{})), std::nullopt);
    EXPECT_EQ(a->setRemoteJson(QVValue("[1,2]")), std::nullopt);
    EXPECT_EQ(a->setRemoteJson(QVValue("{")), std::nullopt);
    // The return value is the record's type, whether or not the record could be used: this
    // candidate is refused, which shows in the log alone. An unknown type comes back likewise, in
    // lower case.
    EXPECT_EQ(a->setRemoteJson(QVValue(R"({"type":"candidate","candidate":"x","mlineindex":0})")), "candidate");
    EXPECT_EQ(a->setRemoteJson(QVValue(R"({"type":"bye"})")), "bye");
    // A peer's type cannot forge log lines.
    EXPECT_EQ(a->setRemoteJson(QVValue(R"({"type":"bye\r\n<rtc>[I] forged"})")), "bye\r\n<rtc>[i] forged");
    a->createAnswer();  // the caller is not in the provisional state
    drain();
    EXPECT_TRUE(logContains("setRemoteJson unknown class"));
    // The three unreadable records fail at two points: the array value is of the wrong class,
    // while the JSON array and the broken text get as far as the look-up of the type, which makes
    // two lines.
    EXPECT_EQ(logCount("setRemoteJson: type nil"), 2u);
    EXPECT_TRUE(logContains("setRemoteJson: unknown candidate"));
    EXPECT_TRUE(logContains("remote json: unknown type bye"));
    EXPECT_TRUE(logContains("accpet: NOT pranswer state"));
    // The log shows CR and LF as visible escapes, while the value returned above keeps the real
    // characters.
    EXPECT_TRUE(logContains("unknown type bye\\x0d\\x0a<rtc>[i] forged"));
    // Checks the whole log, not just the forged record: no CR anywhere, and one LF at the very end
    // of a line. The mutex is held here, so `logContains` cannot be used in this block.
    std::lock_guard<std::mutex> lock(gLogMutex);
    for (const auto& line : gLog) {
        EXPECT_EQ(line.find('\r'), std::string::npos) << line;
        EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
    }
}

TEST_F(RtcConnectionTest, ConfigurationTable) {
    auto r = std::make_shared<Recorder>();
    auto c = make(r, "cfg");
    struct Step {
        const char* json;
        std::function<void(const QVRtcConnection&)> check;
        const char* line;  // a log line the step must give, or null
    };
    // The steps run in order on one connection and build on each other: the second still expects
    // the maximum of 500 set by the first, and the last expects `relayOnly` from the one before
    // it. Moving a step changes what the later ones see.
    const std::vector<Step> steps = {
        {R"({"maxVKbps":500,"relayVKbps":800})",
         [](const QVRtcConnection& x) {
             EXPECT_EQ(x.parameters().maxVideoKbps(), 500);
             // The relay maximum may not exceed the general one, so of the 800 asked for 500
             // remain.
             EXPECT_EQ(x.parameters().relayVideoKbps(), 500);
         },
         "change config: cut relayVideoKbps  800 -> 500"},
        {R"({"prefVC":"H264"})",
         [](const QVRtcConnection& x) {
             EXPECT_EQ(x.parameters().videoCodec(), "H264");
             EXPECT_EQ(x.parameters().maxVideoKbps(), 500);  // absent keys keep their values
             EXPECT_TRUE(x.parameters().captureVideo());
         },
         "change config: prefVC -> \"H264\""},
        {R"({"iceServers":[{"url":"turn:a.example","username":"u","credential":"s3cret"},{"url":"stun:b"}]})",
         [](const QVRtcConnection& x) {
             ASSERT_EQ(x.iceServers().size(), 2u);
             EXPECT_EQ(x.iceServers()[0].password, "s3cret");
             EXPECT_EQ(x.iceServers()[1].uri, "stun:b");
         },
         "credential:\"***\""},
        {R"({"iceServers":[]})", [](const QVRtcConnection& x) { EXPECT_TRUE(x.iceServers().empty()); }, nullptr},
        {R"({"relayOnly":true,"recvVideo":false,"recvAudio":false})",
         [](const QVRtcConnection& x) {
             EXPECT_TRUE(x.parameters().relayOnly());
             // With neither audio nor video to receive, no mandatory offer constraint is left.
             EXPECT_TRUE(x.defaultOfferConstraints().mandatory.empty());
         },
         nullptr},
        {R"([1])", [](const QVRtcConnection& x) { EXPECT_TRUE(x.parameters().relayOnly()); }, "parse config json fail"},
    };
    for (const Step& s : steps) {
        c->setConfigureJson(std::string(s.json));
        // The check runs on the work queue behind the configuration just queued, so it sees the
        // new values and cannot read them while they change.
        QVRtcConnection::syncOnWorkQueue([&] { s.check(*c); });
        if (s.line) {
            EXPECT_TRUE(logContains(s.line)) << s.json;
        }
    }
    // The parameters hold the credential, as the step above checked, but no log line of the whole
    // table does.
    EXPECT_FALSE(logContains("s3cret"));
    // The relay-only switch reaches the engine when the peer connection is made.
    c->createOffer();
    ASSERT_TRUE(r->waitFor([&] { return r->sdps.size() == 1; }));
    auto pc = scripted(c);
    ASSERT_TRUE(pc);
    EXPECT_EQ(pc->configuration().iceTransportsType, engine::IceTransportsType::Relay);
    EXPECT_EQ(pc->configuration().bundlePolicy, engine::BundlePolicy::MaxBundle);
    EXPECT_EQ(pc->constraints().find("DtlsSrtpKeyAgreement"), std::optional<std::string>("true"));
    // A constraint that would switch DTLS-SRTP off is ignored.
    engine::MediaConstraints off;
    off.mandatory.push_back({"DtlsSrtpKeyAgreement", "false"});
    c->setDefaultPeerConnectionConstraints(off);
    EXPECT_EQ(c->defaultPeerConnectionConstraints().find("DtlsSrtpKeyAgreement"), std::optional<std::string>("true"));
}

TEST_F(RtcConnectionTest, IceScriptGivesExactlyTheDelegateCalls) {
    auto r = std::make_shared<Recorder>();
    auto c = make(r, "ice");
    c->createOffer();
    ASSERT_TRUE(r->waitFor([&] { return r->sdps.size() == 1; }));
    auto pc = scripted(c);
    ASSERT_TRUE(pc);
    // Nine states, five calls after the description. New and Checking give none; the first
    // Connected is the set-up and Completed adds nothing to it; Connected after Disconnected is a
    // reconnect; the second Failed is silent; Closed is reported as a close.
    for (auto s : {IceConnectionState::New, IceConnectionState::Checking, IceConnectionState::Connected,
                   IceConnectionState::Completed, IceConnectionState::Disconnected, IceConnectionState::Connected,
                   IceConnectionState::Failed, IceConnectionState::Failed, IceConnectionState::Closed}) {
        pc->playIceState(s);
    }
    // Waits for the expected number, then drains, so that a surplus call would be in the list
    // before it is compared.
    ASSERT_TRUE(r->waitFor([&] { return r->events.size() >= 6; }));
    drain();
    EXPECT_EQ(r->eventsCopy(), (std::vector<std::string>{"sdp", "didSetup setup connection", "didDisconnect disconnect",
                                                          "didReconnect reconnect", "error -21 ice failed",
                                                          "didClose closed"}));
}

TEST_F(RtcConnectionTest, OnlyTheRequiredOperationsReachAMinimalDelegate) {
    auto r = std::make_shared<Recorder>();
    // Emptied before the connection is made. Descriptions and candidates have no entry in the set
    // and still arrive, while the set-up, the failure and the close played below must not.
    r->implemented.clear();
    auto c = make(r, "minimal");
    c->createOffer();
    ASSERT_TRUE(r->waitFor([&] { return r->sdps.size() == 1 && !r->candidates.empty(); }));
    auto pc = scripted(c);
    pc->playIceState(IceConnectionState::Connected);
    pc->playIceState(IceConnectionState::Failed);
    c->hangup();
    drain();
    EXPECT_TRUE(r->eventsCopy() == std::vector<std::string>{"sdp"});
    EXPECT_EQ(r->gatheringComplete, 0);
    // Not even the log line of the call appears, so the connection asks `responds` before it goes
    // about the call.
    EXPECT_FALSE(logContains("[rapi]== <minimal> didSetup"));
}

// A statistics pass asked for while ICE was connected but answered after it left reaches the
// delegate as an empty object.
TEST_F(RtcConnectionTest, StatisticsAnsweredAfterIceLeftConnectedAreAnEmptyObject) {
    auto ra = std::make_shared<Recorder>(), rb = std::make_shared<Recorder>();
    auto a = make(ra, "caller"), b = make(rb, "callee");
    b->setConfigure(config({{"disablePranswer", QVValue::boolean(true)}}));
    a->createOffer();
    ASSERT_TRUE(ra->waitFor([&] { return ra->sdps.size() == 1; }));
    b->setRemoteJson(QVValue(ra->sdps[0]));
    ASSERT_TRUE(rb->waitFor([&] { return rb->sdps.size() == 1; }));
    a->setRemoteJson(QVValue(rb->sdps[0]));
    ASSERT_TRUE(ra->waitFor([&] {
        return std::find(ra->events.begin(), ra->events.end(), "didSetup setup connection") != ra->events.end();
    }));
    auto pc = scripted(a);
    pc->setStatsScript(engine::scripted::cannedLegacyStatsPasses());
    a->setStatsEnable(true);
    drain();
    // The tick asks for a pass while ICE is connected; its answer is held until ICE left.
    pc->setHoldStats(true);
    clock_->advanceMs(1000);
    QVRtcConnection::pollTimers();
    drain();
    pc->playIceState(engine::IceConnectionState::Disconnected);
    // The held answer may be released once the engine has really left the connected state.
    // Released earlier, it could still count as an answer from a connected call and bring a filled
    // object.
    ASSERT_TRUE(eventually([&] { return pc->iceConnectionState() == engine::IceConnectionState::Disconnected; }));
    pc->releaseStats();
    ASSERT_EQ(pc->statsCalls(), 1u);
    ASSERT_TRUE(ra->waitFor([&] { return ra->stats.size() == 1; }));
    EXPECT_TRUE(ra->stats.back().fullStatsString().empty());
}

TEST_F(RtcConnectionTest, HangupWaitsForGatheringOrTenSeconds) {
    scriptedFactory()->setHoldGathering(true);
    // In the first round gathering ends at 3 s and brings the clean-up with it. In the second it
    // does not end, and the clean-up comes from the time-out at 3000 + 7000 = 10000 ms.
    for (bool completes : {true, false}) {
        SCOPED_TRACE(completes ? "gathering completes at 3 s" : "gathering never completes");
        auto r = std::make_shared<Recorder>();
        // Not made through `make`, so `TearDown` does not hang it up again; the round itself has
        // to leave the registry empty.
        auto c = QVRtcConnection::initWithDelegate(r, completes ? "g3" : "g10");
        c->createOffer();
        ASSERT_TRUE(r->waitFor([&] { return r->sdps.size() == 1; }));
        auto pc = scripted(c);
        EXPECT_EQ(QVRtcConnection::registrySize(), 1u);
        c->hangup();
        drain();
        EXPECT_TRUE(logContains("hang up NOT done"));
        EXPECT_FALSE(pc->isClosed());
        clock_->advanceMs(3000);
        QVRtcConnection::pollTimers();
        if (completes) pc->completeGathering();
        drain();
        // At 3 s the two rounds differ: where gathering ended the connection is closed and out of
        // the registry, otherwise both are still as they were after the hang-up.
        EXPECT_EQ(pc->isClosed(), completes);
        EXPECT_EQ(QVRtcConnection::registrySize(), completes ? 0u : 1u);
        clock_->advanceMs(7000);
        QVRtcConnection::pollTimers();
        drain();
        EXPECT_TRUE(pc->isClosed());
        EXPECT_EQ(QVRtcConnection::registrySize(), 0u);
        EXPECT_EQ(r->eventsCopy(), (std::vector<std::string>{"sdp", "didClose hangup"}));
        EXPECT_EQ(logCount("waiting timeout for gathering done"), completes ? 0u : 1u);
        if (!completes) {
            // Late gathering after the clean-up changes nothing.
            pc->completeGathering();
            drain();
            EXPECT_TRUE(logContains("maybe gathering time is too long"));
            EXPECT_EQ(QVRtcConnection::registrySize(), 0u);
        }
        // Negotiation queued after the clean-up does not register the connection again.
        c->createOffer();
        c->setRemoteJson(QVValue(R"({"type":"offer","sdp":"v=0\r\n"})"));
        drain();
        EXPECT_EQ(QVRtcConnection::registrySize(), 0u);
        EXPECT_TRUE(logContains("createOffer but hangup"));
        EXPECT_TRUE(logContains("setRemoteJson but hangup"));
        // The next round counts its own lines, and the time-out line must not be carried over. The
        // lock lasts to the end of the round, which is why nothing that reads the log may follow
        // it.
        std::lock_guard<std::mutex> lock(gLogMutex);
        gLog.clear();
    }
}

TEST_F(RtcConnectionTest, ProcessWideEntryPoints) {
    auto q = QVRtcConnection::workQueue();
    QVRtcConnection::initGlobalWithQueue(platform::DispatchQueue::createSerial("other"));
    EXPECT_EQ(QVRtcConnection::workQueue(), q);  // the first queue stays
    EXPECT_EQ(q->name(), "rtc.WorkQ");
    EXPECT_EQ(RtcConnectionCtrlSetVideoParameter(nullptr, nullptr, 0), 0);
    RtcConnectionEnableH264(1);
    QVRtcConnection::setMinVideoKbps(-5);
    drain();
    EXPECT_TRUE(logContains("[rapi]-- setMaxVideoFrameRate 0"));
    EXPECT_TRUE(logContains("RtcConnectionEnableH264: 1"));
    EXPECT_TRUE(logContains("setMinVideoKbps: use default 80"));
    // -5 is no usable minimum, so the default 80 takes its place, in the log line and in the
    // engine's override alike.
    EXPECT_EQ(engine::VideoOverrides::configMinBitrate(), 80);
    EXPECT_EQ(QVRtcConnection::getVersion().rfind("1.1.3-2616244-", 0), 0u);
    // A raw frame with a hostile size is dropped before it is queued.
    uint8_t byte = 0;
    // A width of `UINT64_MAX` wraps any size computed from it, and the buffer behind the pointer
    // is one byte long. The refusal therefore has to come before anything is read or copied.
    lapi_register_input_local_video(nullptr, nullptr, UINT64_MAX, 1, static_cast<int32_t>(engine::kFourccNV12), &byte,
                                    1, 0);
    EXPECT_TRUE(logContains("lapi_register_input_local_video: frame dropped (size out of range)"));
}

TEST_F(RtcConnectionTest, UndecidedMicrophonePermissionAsksAndWaitsForTheAnswer) {
    struct Asks : PermissionProvider {
        RecordPermission recordPermission() override { return RecordPermission::Undetermined; }
        void requestRecordPermission(std::function<void(bool)> answer) override {
            ++asked;
            // The answer comes later and from a foreign thread, so the connection cannot count on
            // hearing it inside the request. The lambda copies `answer` because the parameter is
            // gone by the time the thread may run.
            std::thread([answer] { answer(false); }).detach();  // answered from the platform's thread
        }
        // Raised on the thread that asks and read on the test's thread.
        std::atomic<int> asked{0};
    };
    auto asks = std::make_shared<Asks>();
    QVRtcConnection::setPermissionProvider(asks);
    auto r = std::make_shared<Recorder>();
    auto c = make(r, "mic");
    c->createOffer();
    // The offer is not sent before the question is settled, so the error is already in the events
    // when it arrives and the provider can be taken away again.
    ASSERT_TRUE(r->waitFor([&] { return r->sdps.size() == 1; }));
    QVRtcConnection::setPermissionProvider(nullptr);
    EXPECT_EQ(asks->asked.load(), 1);
    auto events = r->eventsCopy();
    // The refusal is reported once and leaves the connection without an audio track, yet the offer
    // was still made.
    EXPECT_EQ(std::count(events.begin(), events.end(), "error -23 fail to open mic"), 1);
    EXPECT_FALSE(c->localAudioTrack());
}

TEST_F(RtcConnectionTest, HangupOfAConnectionThatNeverNegotiated) {
    auto r = std::make_shared<Recorder>();
    auto c = make(r, "idle");
    c->hangup();
    // Queued after the hang-up, so it changes nothing and leaves just the log line checked below.
    c->setMuteEnabled(true);
    drain();
    // A connection enters the registry when it negotiates, not when it is made, so the clean-up
    // finds no entry for this one. The delegate hears no close either, as nothing had been opened.
    EXPECT_TRUE(logContains("cleanSelf: warning NOT found"));
    EXPECT_TRUE(logContains("setMuteEnabled but hangup"));
    EXPECT_TRUE(r->eventsCopy().empty());
}

TEST_F(RtcConnectionTest, CaptureAndCameraControls) {
    auto r = std::make_shared<Recorder>();
    auto c = make(r, "cam");
    c->createOffer();
    ASSERT_TRUE(r->waitFor([&] { return r->sdps.size() == 1; }));
    auto hub = QVRtcConnection::cameraHub();
    size_t capturers = 0;
    // Reading the count on the work queue puts it behind the start or stop queued before, so it
    // shows their result.
    QVRtcConnection::syncOnWorkQueue([&] { capturers = hub->capturerCount(); });
    EXPECT_EQ(capturers, 1u);
    EXPECT_TRUE(c->isCameraOpened());
    c->stopCapture();
    QVRtcConnection::syncOnWorkQueue([&] { capturers = hub->capturerCount(); });
    EXPECT_EQ(capturers, 0u);
    c->startCapture();
    QVRtcConnection::syncOnWorkQueue([&] { capturers = hub->capturerCount(); });
    EXPECT_EQ(capturers, 1u);
    {
        std::lock_guard<std::mutex> lock(r->mutex);
        EXPECT_EQ(r->updates.size(), 2u);  // torch support reported at each start
    }
    // switchCamera flips the local view's mirroring; setUseBackCamera leaves it.
    auto view = QVCallLocalView::initWithFrame(Rect{{0, 0}, {320, 240}});
    c->setLocalVideoView(view);
    drain();
    // Mirroring is changed on the main queue by a task from the work queue, so the work queue has
    // to be drained first.
    drainMain();
    EXPECT_TRUE(view->horizontallyMirror());
    // The view reaches its connection through its link: focus and exposure at the picture's centre.
    ASSERT_TRUE(view->rtc());
    view->rtc()->interestAt(Point{0.5, 0.5}, true, false, false);
    drain();
    EXPECT_TRUE(logContains("interestAt: pointOfDevice="));
    EXPECT_EQ(front_->focusMode(), 1);
    c->switchCamera();
    drain();
    drainMain();
    EXPECT_FALSE(view->horizontallyMirror());
    c->setUseBackCamera(false);
    drain();
    drainMain();
    EXPECT_FALSE(view->horizontallyMirror());
    // Freezing sets 150 kbps and 2 fps once the camera confirmed (at its next frame); unfreezing
    // restores 80 and 20.
    auto camera = QVRtcConnection::cameraHub()->syncGetCamera();
    ASSERT_TRUE(camera);
    c->freezeVideo(true);
    EXPECT_TRUE(eventually([&] {
        // Bit rate and frame rate are checked in one condition because the two need not change at
        // the same moment.
        return engine::VideoOverrides::configMinBitrate() == 150 && camera->syncGetFrameRate() == 2;
    }));
    c->freezeVideo(false);
    EXPECT_TRUE(eventually([&] {
        return engine::VideoOverrides::configMinBitrate() == 80 && camera->syncGetFrameRate() == 20;
    }));
    // A picture before/without capture.
    std::promise<std::string> refused;
    auto other = make(r, "nopc");
    other->takeCameraPicture("/tmp", [&](std::string, RtcErrorPtr e) { refused.set_value(e ? e->localizedDescription : ""); });
    // Taking the future after the call loses nothing: the promise keeps a result that was set
    // before.
    auto refusedText = refused.get_future();
    ASSERT_EQ(refusedText.wait_for(kWait), std::future_status::ready);
    EXPECT_EQ(refusedText.get(), "takeCameraPicture but pc nil");
}

TEST_F(RtcConnectionTest, HangupKeepsTheCameraOpenOnlyWhenAsked) {
    auto hub = QVRtcConnection::cameraHub();
    // The order matters: the round without keeping ends with a closed camera, and the second
    // leaves it open for the block after the loop to close.
    for (bool keep : {false, true}) {
        auto r = std::make_shared<Recorder>();
        auto c = make(r, keep ? "keep" : "close");
        if (keep) c->keepCameraAtOpenedOnce(true);
        c->createOffer();
        ASSERT_TRUE(r->waitFor([&] { return r->sdps.size() == 1; }));
        c->hangup();
        drain();
        bool cameraOpen = false;
        // Starts at 1, so the later check for 0 cannot pass unless the task below has really read
        // the count.
        size_t capturers = 1;
        QVRtcConnection::syncOnWorkQueue([&] {
            cameraOpen = hub->syncGetCamera() != nullptr;
            capturers = hub->capturerCount();
        });
        EXPECT_EQ(cameraOpen, keep);
        EXPECT_EQ(capturers, 0u);
        EXPECT_FALSE(c->localVideoTrack());
    }
    // The next capturer that leaves without keeping it closes the camera.
    QVRtcConnection::syncOnWorkQueue([&] {
        // A capturer made by hand, outside any connection. Once it is the last to leave, and
        // without asking to keep the camera, the camera has to close; the unref gives back the
        // reference that `rtc_vcapture_new` returned.
        rtc_vcapture_st* v = rtc_vcapture_new();
        EXPECT_TRUE(hub->syncAddCapturer(v, 640, 480, false));
        hub->syncRemoveCapturer(v, false);
        rtc_vcapture_unref(v);
        EXPECT_FALSE(hub->syncGetCamera());
    });
}

TEST_F(RtcConnectionTest, CameraAndMicrophoneRefusals) {
    struct Denied : PermissionProvider {
        RecordPermission recordPermission() override { return RecordPermission::Denied; }
    };
    QVRtcConnection::setPermissionProvider(std::make_shared<Denied>());
    SyntheticCameraDevice::setDevices({});
    auto r = std::make_shared<Recorder>();
    auto c = make(r, "refused");
    c->createOffer();
    ASSERT_TRUE(r->waitFor([&] { return r->sdps.size() == 1; }));
    // The provider is process-wide, so it is removed as soon as the offer shows that both devices
    // have been tried.
    QVRtcConnection::setPermissionProvider(nullptr);
    auto events = r->eventsCopy();
    // Both refusals are reported once each, and the offer came all the same: missing devices do
    // not stop the negotiation.
    EXPECT_EQ(std::count(events.begin(), events.end(), "error -22 fail to open camera"), 1);
    EXPECT_EQ(std::count(events.begin(), events.end(), "error -23 fail to open mic"), 1);
    EXPECT_FALSE(c->localAudioTrack());
    // No camera: the picture completion still runs.
    std::promise<std::string> result;
    c->takeCameraPicture("/tmp", [&](std::string, RtcErrorPtr e) { result.set_value(e ? e->localizedDescription : ""); });
    auto text = result.get_future();
    ASSERT_EQ(text.wait_for(kWait), std::future_status::ready);  // the completion runs without a camera
    EXPECT_EQ(text.get(), "takeCameraPicture but NO camera");
}

TEST_F(RtcConnectionTest, HostileRawInputsAreDroppedAndTheCompletionStillRuns) {
    auto r = std::make_shared<Recorder>();
    auto c = make(r, "raw");
    c->setConfigure(config({{"customVideoSrc", QVValue::boolean(true)}}));
    c->createOffer();
    ASSERT_TRUE(r->waitFor([&] { return r->sdps.size() == 1; }));
    // NV12 takes one and a half bytes a pixel: 64 * 48 * 3 / 2 = 4608 bytes.
    std::vector<uint8_t> frame(64 * 48 * 3 / 2, 7);
    struct Case {
        int64_t w, h;
        uint32_t format;
        uint64_t size;
        bool dropped;
    };
    // All cases share the one buffer of 4608 bytes. XRGB needs four bytes a pixel, so 64 x 48
    // would take 12288 and is dropped, while 32 x 24 takes 3072 and fits. The NV12 frame declared
    // one byte short is dropped too.
    const std::vector<Case> cases = {
        {64, 48, engine::kFourccNV12, frame.size(), false},  {0, 48, engine::kFourccNV12, frame.size(), true},
        {64, -1, engine::kFourccNV12, frame.size(), true},   {8193, 48, engine::kFourccNV12, frame.size(), true},
        {64, 48, 0x12345678u, frame.size(), true},           {64, 48, engine::kFourccNV12, frame.size() - 1, true},
        {64, 48, kRtcFourccXRGB, frame.size(), true},        {32, 24, kRtcFourccXRGB, frame.size(), false},
    };
    for (const Case& k : cases) {
        std::promise<void> done;
        size_t before = logCount("frame dropped");
        c->inputVideoData(frame.data(), k.w, k.h, k.format, 0, [&] { done.set_value(); }, k.size);
        // The completion has to come for dropped frames as well, or this wait would not end. It
        // also has to come before the round does, since the lambda refers to the local promise.
        done.get_future().wait();
        EXPECT_EQ(logCount("frame dropped") > before, k.dropped) << k.w << "x" << k.h << " " << k.format;
    }
}

// Counts frames whose luma is one value throughout (the pattern of the frames a test feeds).
class UniformLumaSink : public engine::VideoRenderer {
public:
    explicit UniformLumaSink(uint8_t value) : value_(value) {}
    void renderFrame(const engine::VideoFrame& frame) override {
        if (!frame.buffer) return;
        const auto& b = *frame.buffer;
        for (int y = 0; y < b.height(); ++y) {
            for (int x = 0; x < b.width(); ++x) {
                // Rows are stepped by the stride, which may exceed the width, so padding bytes are
                // not looked at. One differing pixel settles the frame as not matching.
                if (b.dataY()[y * b.strideY() + x] != value_) {
                    others_.fetch_add(1);
                    return;
                }
            }
        }
        matching_.fetch_add(1);
    }
    uint64_t matching() const { return matching_.load(); }

private:
    uint8_t value_;
    // Atomic because frames are rendered on another thread while the test polls the count.
    std::atomic<uint64_t> matching_{0};
    std::atomic<uint64_t> others_{0};
};

TEST_F(RtcConnectionTest, ExternalFrameFromABufferFreedRightAfterTheCall) {
    auto r = std::make_shared<Recorder>();
    auto c = make(r, "ext");
    c->createOffer();
    ASSERT_TRUE(r->waitFor([&] { return r->sdps.size() == 1; }));
    auto track = c->localVideoTrack();
    ASSERT_TRUE(track);
    auto sink = std::make_shared<UniformLumaSink>(200);
    track->addRenderer(sink);
    const int w = 64, h = 48;
    {
        // NV12 layout: 3072 bytes of luma set to 200, followed by 1536 bytes of interleaved chroma
        // at the neutral 128.
        auto bytes = std::make_unique<uint8_t[]>(w * h * 3 / 2);
        std::memset(bytes.get(), 200, w * h);
        std::memset(bytes.get() + w * h, 128, w * h / 2);
        lapi_register_input_local_video(nullptr, nullptr, w, h, static_cast<int32_t>(engine::kFourccNV12), bytes.get(),
                                        w * h * 3 / 2, 0);
        // If the frame were still read from this memory later, its luma would be 0 and the sink
        // would not count it. A match therefore proves that the bytes were copied during the call.
        std::memset(bytes.get(), 0, w * h * 3 / 2);  // the caller reuses its buffer at once, then frees it
    }
    EXPECT_TRUE(eventually([&] { return sink->matching() == 1; }));
    track->removeRenderer(sink);
}

// A captured view of one colour, byte order X, R, G, B.
class SolidView : public CapturableView {
public:
    SolidView(uint8_t r, uint8_t g, uint8_t b) : r_(r), g_(g), b_(b) {}
    int width() const override { return 16; }
    int height() const override { return 8; }
    void render(std::vector<uint8_t>& pixels) override {
        // The vector may still hold the previous picture and the loop appends, so it is emptied
        // first. The result is 16 * 8 * 4 = 512 bytes.
        pixels.clear();
        for (int i = 0; i < 16 * 8; ++i) pixels.insert(pixels.end(), {0, r_, g_, b_});
    }

private:
    uint8_t r_, g_, b_;
};

TEST_F(RtcConnectionTest, CapturedViewColoursSurviveTheConversion) {
    auto r = std::make_shared<Recorder>();
    auto c = make(r, "colour");
    c->setConfigure(config({{"customVideoSrc", QVValue::boolean(true)}}));
    c->createOffer();
    ASSERT_TRUE(r->waitFor([&] { return r->sdps.size() == 1; }));
    auto track = c->localVideoTrack();
    ASSERT_TRUE(track);
    // Studio-range luma of pure red and pure green.
    auto red = std::make_shared<UniformLumaSink>(82);
    // The BT.601 weights give 16 + 65.5 = 81.5 for red and 16 + 128.6 = 144.6 for green, rounded
    // to 82 and 145. If the conversion took the red byte for the green one, the red view would
    // match this sink, which must stay at 0.
    auto green = std::make_shared<UniformLumaSink>(145);
    track->addRenderer(red);
    track->addRenderer(green);
    c->setCaptureFromView(std::make_shared<SolidView>(255, 0, 0));
    drain();
    // One interval brings the first capture due; without moving the clock the view would not be
    // drawn.
    clock_->advanceMs(kRtcViewCaptureIntervalMs);
    QVRtcConnection::pollTimers();
    EXPECT_TRUE(eventually([&] { return red->matching() >= 1; }));
    EXPECT_EQ(green->matching(), 0u);
    c->setCaptureFromView(nullptr);
    drain();
    track->removeRenderer(red);
    track->removeRenderer(green);
}

TEST_F(RtcConnectionTest, ViewCaptureTenTimesASecondOnTheManualClock) {
    auto r = std::make_shared<Recorder>();
    auto c = make(r, "view");
    c->setConfigure(config({{"customVideoSrc", QVValue::boolean(true)}, {"capView", QVValue::boolean(true)}}));
    c->createOffer();
    ASSERT_TRUE(r->waitFor([&] { return r->sdps.size() == 1; }));
    EXPECT_TRUE(engine::vcaptureIsScreencast(c->captureObject()));
    auto view = std::make_shared<PatternCapturableView>(32, 24);
    c->setCaptureFromView(view);
    c->setCaptureFromView(view);  // one timer
    drain();
    for (int tick = 1; tick <= 10; ++tick) {
        clock_->advanceMs(kRtcViewCaptureIntervalMs);
        QVRtcConnection::pollTimers();
        drain();
        // Exact at every tick: with a second timer from the repeated call above, the first tick
        // would already give 2.
        EXPECT_EQ(view->renderCount(), static_cast<uint64_t>(tick));
    }
    c->setCaptureFromView(nullptr);
    drain();
    // Time for several more captures; the count stays at 10 because clearing the view also ended
    // the timer.
    clock_->advanceMs(1000);
    QVRtcConnection::pollTimers();
    drain();
    EXPECT_EQ(view->renderCount(), 10u);
    EXPECT_FALSE(c->isViewCaptureTimer());
}

TEST_F(RtcConnectionTest, DeinitIsRefusedWhileConnectionsLiveAndInitMakesTheFactoryAgain) {
    {
        auto r = std::make_shared<Recorder>();
        auto c = make(r, "live");
        EXPECT_FALSE(QVRtcConnection::deinitGlobal());
        EXPECT_TRUE(logContains("deinitGlobal refused"));
        // `made_` holds a second reference. Without dropping it the connection would outlive this
        // block, and the de-initialisation below would be refused as well.
        made_.clear();
    }
    drain();
    ASSERT_TRUE(QVRtcConnection::deinitGlobal());
    EXPECT_FALSE(QVRtcConnection::factory());
    // The next use makes the factory again.
    auto r = std::make_shared<Recorder>();
    auto c = make(r, "again");
    // Making a connection is enough to bring the factory back; no negotiation is needed for it.
    EXPECT_TRUE(QVRtcConnection::factory());
    c->createOffer();
    ASSERT_TRUE(r->waitFor([&] { return r->sdps.size() == 1; }));
}

// A frame rate queued before a de-init (as the first init queues the process defaults) reaches
// the camera hub without making the engine again behind the caller's back: a program that
// de-initialised and then exited had its engine made again on the work queue while it exited.
TEST_F(RtcConnectionTest, ARateQueuedBeforeADeinitDoesNotMakeTheEngineAgain) {
    drain();
    auto queue = QVRtcConnection::workQueue();
    std::promise<void> release;
    std::shared_future<void> held = release.get_future().share();
    std::promise<void> entered;
    // Blocks the work queue until the release, so that the frame-rate task surely runs after the
    // de-initialisation and not before it. `entered` may be taken by reference because the test
    // waits for it right below.
    queue->async([held, &entered] {
        entered.set_value();
        held.wait();
    });
    entered.get_future().wait();
    QVRtcConnection::setMaxVideoFrameRate(15);  // queued behind the held task
    // Called while the work queue stands still, so it has to succeed without waiting for that
    // queue.
    ASSERT_TRUE(QVRtcConnection::deinitGlobal());
    release.set_value();
    std::promise<void> drained;
    // A marker behind the frame-rate task: once it has run, that task has had its chance to make a
    // factory.
    queue->async([&drained] { drained.set_value(); });
    drained.get_future().wait();
    EXPECT_FALSE(QVRtcConnection::factory());
}

TEST_F(RtcConnectionTest, WithoutAnEngineOperationsLogAndReturn) {
    drain();
    ASSERT_TRUE(QVRtcConnection::deinitGlobal());
    // A maker that gives null stands for a program without an engine. It replaces the scripted one
    // after the de-initialisation, when no factory is left to be used instead.
    QVRtcConnection::setFactoryMaker([] { return std::shared_ptr<engine::PeerConnectionFactory>(); });
    {
        auto r = std::make_shared<Recorder>();
        auto c = QVRtcConnection::initWithDelegate(r, "noengine");
        c->createOffer();
        c->setMuteEnabled(true);
        QVRtcConnection::setMaxVideoFrameRate(10);
        drain();
        EXPECT_TRUE(logContains("initGlobal: no engine factory"));
        EXPECT_TRUE(logContains("createConnectionInternal: no engine factory"));
        // The operations end in a log line: no description, no error and no close reaches the
        // delegate.
        EXPECT_TRUE(r->eventsCopy().empty());
        c->hangup();
        drain();
    }
    drain();
    // Has to be put back here: `gActiveEngine` still names the scripted engine, so the next
    // `SetUp` would see no change of engine and leave the null maker in place.
    QVRtcConnection::setFactoryMaker([] { return scriptedFactory(); });
    // Either a factory was there and is now gone, or there was none; both leave the next call to
    // make a new one.
    EXPECT_TRUE(QVRtcConnection::deinitGlobal() || !QVRtcConnection::factory());
    EXPECT_TRUE(QVRtcConnection::cameraHub());  // makes the factory again
    EXPECT_TRUE(QVRtcConnection::factory());
}

TEST_F(RtcConnectionTest, OperationsFromSeveralThreadsAgainstHangup) {
    auto ra = std::make_shared<Recorder>();
    auto a = make(ra, "busy");
    a->createOffer();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                // The offset `t` starts the threads at different operations, so unlike ones meet.
                // Thread 0 hangs up at its step 25 of 50, and the rest of the calls, from
                // whichever thread, run against a connection that is closing or closed.
                switch ((i + t) % 5) {
                    case 0: a->setMuteEnabled(i % 2); break;
                    case 1: a->setStatsEnable(i % 2); break;
                    case 2: a->getReportString(); break;
                    case 3: a->setConfigure(config({{"maxVKbps", QVValue::int64(i)}})); break;
                    case 4: a->zoomWithFactor(1.5); break;
                }
                if (t == 0 && i == 25) a->hangup();
            }
        });
    }
    for (auto& th : threads) th.join();
    drain();
    // Whether gathering was over at the hang-up depends on the threads' timing. Moving the clock
    // past the wait brings the clean-up in either case.
    clock_->advanceMs(kRtcHangupGatheringWaitMs + 1);
    QVRtcConnection::pollTimers();
    drain();
    EXPECT_TRUE(a->isHangup());
    EXPECT_EQ(QVRtcConnection::registrySize(), 0u);
}

// The engine extensions through the connection: the video send maximum, engine settings with
// the audio-level updates (kind 2, on the engine's thread), the audio-level dictionaries and the
// playout recording.
TEST_F(RtcConnectionTest, SendMaximumAudioLevelsAndPlayoutRecording) {
    auto ra = std::make_shared<Recorder>();
    auto a = make(ra, "caller");
    auto idle = make(std::make_shared<Recorder>(), "idle");
    // Without a peer connection.
    idle->setMaxVideoKBps(300);
    // The callbacks have to run even without a peer connection, with false here and an empty
    // optional below; otherwise the waits on the futures would not return.
    std::promise<bool> configured;
    idle->configurePCWithDictionary(config({{"audioLevelNoticeInterval", QVValue("5")}}),
                                    [&](bool ok) { configured.set_value(ok); });
    EXPECT_FALSE(configured.get_future().get());
    std::promise<std::optional<QVValue>> none;
    idle->getAudioVolumeWithOnDone([&](std::optional<QVValue> v) { none.set_value(std::move(v)); });
    EXPECT_EQ(none.get_future().get(), std::nullopt);
    drain();
    EXPECT_TRUE(logContains("setMaxVideoKBps but pc nil"));

    a->createOffer();
    ASSERT_TRUE(ra->waitFor([&] { return ra->sdps.size() == 1; }));
    drain();
    auto pc = scripted(a);
    ASSERT_TRUE(pc);
    a->setMaxVideoKBps(500);
    drain();
    // The connection takes kbit/s and the engine gets bit/s: 500 becomes 500000.
    EXPECT_EQ(pc->maxSendBandwidth(true), 500000);
    a->setMaxVideoKBps(0);
    drain();
    // 0 selects a default worked out from the configured picture size; it does not mean that
    // nothing may be sent.
    const int64_t byDefault = calcMaxVideoKBps(a->parameters().videoWidth(), a->parameters().videoHeight());
    EXPECT_EQ(pc->maxSendBandwidth(true), byDefault * 1000);
    EXPECT_TRUE(logContains("setMaxVideoKBps: use default " + std::to_string(byDefault)));

    // Only text values reach the engine: a number starts no notices (no turn ran once the engine
    // is drained); a text does, and the notices come as update kind 2.
    pc->setIncomingAudio({{1234, -1}}, 2500, 900);
    std::promise<bool> skipped;
    a->configurePCWithDictionary(config({{"audioLevelNoticeInterval", QVValue::int64(5)}}),
                                 [&](bool ok) { skipped.set_value(ok); });
    // True although the number was skipped: the result says that there was a peer connection to
    // configure, not that a setting took effect.
    EXPECT_TRUE(skipped.get_future().get());
    drain();
    EXPECT_EQ(pc->audioLevelTurns(), 0u);
    std::promise<bool> applied;
    a->configurePCWithDictionary(config({{"audioLevelNoticeInterval", QVValue("5")}}),
                                 [&](bool ok) { applied.set_value(ok); });
    EXPECT_TRUE(applied.get_future().get());
    // Reads `updateValues` without locking, so it is called from a `waitFor` predicate or with the
    // recorder's mutex held, as below.
    auto levelUpdate = [&] {
        return std::find_if(ra->updateValues.begin(), ra->updateValues.end(),
                            [](const Recorder::Update& u) { return u.kind == 2; });
    };
    ASSERT_TRUE(ra->waitFor([&] { return levelUpdate() != ra->updateValues.end(); }));
    {
        std::lock_guard<std::mutex> lock(ra->mutex);
        const auto& u = *levelUpdate();
        // The incoming levels are keyed by the SSRC written as text, and the second value is the
        // 2500 scripted above. The 900 is not part of the notice, so the third value is null.
        EXPECT_EQ(u.v1, config({{"1234", QVValue::int32(-1)}}));
        EXPECT_EQ(u.v2, QVValue::int32(2500));
        EXPECT_TRUE(u.v3.isNull());
    }

    std::promise<std::optional<QVValue>> levels;
    a->getAudioVolumeWithOnDone([&](std::optional<QVValue> v) { levels.set_value(std::move(v)); });
    // The same incoming level under its SSRC, and the two other scripted numbers under the text
    // keys "-1" and "-2".
    EXPECT_EQ(levels.get_future().get(),
              config({{"1234", QVValue::int32(-1)}, {"-1", QVValue::int32(2500)}, {"-2", QVValue::int32(900)}}));
    a->setMuteEnabled(true);
    std::promise<std::optional<QVValue>> muted;
    a->getAudioVolumeWithOnDone([&](std::optional<QVValue> v) { muted.set_value(std::move(v)); });
    // Kept in a local because `find` returns a pointer into the dictionary.
    auto mutedLevels = muted.get_future().get();
    ASSERT_TRUE(mutedLevels);
    // Muting brings the value under "-2" from 900 down to 0.
    EXPECT_EQ(*mutedLevels->find("-2"), QVValue::int32(0));

    // Several connections: the hung-up one and the one without a peer connection are left out.
    auto gone = make(std::make_shared<Recorder>(), "gone");
    gone->createOffer();
    // Lets the offer make a peer connection first, so that this entry is left out for being hung
    // up and not for never having had one.
    drain();
    gone->hangup();
    std::promise<QVValue> collected;
    // A null entry is allowed in the list and is skipped like the others, leaving one result out
    // of four.
    QVRtcConnection::getAudioVolumeOfRtcDict({{"live", a}, {"gone", gone}, {"idle", idle}, {"null", nullptr}},
                                             [&](QVValue v) { collected.set_value(std::move(v)); });
    QVValue all = collected.get_future().get();
    ASSERT_TRUE(all.isDictionary());
    EXPECT_EQ(all.dictionary().size(), 1u);
    EXPECT_EQ(all.dictionary().count("live"), 1u);

    // Playout recording through the factory into the media folder.
    char dir[] = "/tmp/rtcrec-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    xmedia_set_doc_dir(dir);
    std::promise<bool> started;
    QVRtcConnection::startRecordPlayoutWithOnDone([&](bool ok) { started.set_value(ok); });
    EXPECT_TRUE(started.get_future().get());
    std::promise<std::optional<std::string>> stopped, again;
    QVRtcConnection::stopRecordPlayoutWithOnDone([&](std::optional<std::string> p) { stopped.set_value(p); });
    auto path = stopped.get_future().get();
    ASSERT_TRUE(path);
    EXPECT_EQ(path->rfind(std::string(dir) + "/voe_", 0), 0u) << *path;
    // A second stop finds no recording under way and gives no path.
    QVRtcConnection::stopRecordPlayoutWithOnDone([&](std::optional<std::string> p) { again.set_value(p); });
    EXPECT_EQ(again.get_future().get(), std::nullopt);
    // The folder setting is process-wide and is cleared before the folder goes.
    xmedia_set_doc_dir("");
    // The recording is deleted first, since `rmdir` removes an empty folder only.
    std::remove(path->c_str());
    rmdir(dir);
}

}  // namespace
}  // namespace quorvel::media
