/*
 * The tests run scripted peer connections through offer and answer, ICE events, frame delivery,
 * closing and statistics. Engine callbacks may arrive on another thread, so the helpers turn each
 * of them into something a test can block on: promises for one-shot completions, and a mutex with
 * a condition variable for repeated events. A Recorder keeps the observer calls in arrival order,
 * which lets a test wait for an event first and check the order afterwards. Descriptions must be
 * applied in signaling order, the offer on both sides before the answer is created, because the
 * engine refuses steps taken in the wrong state.
 */
#include "engine/scripted/scriptedengine.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

namespace quorvel::engine::scripted {
namespace {

// Records observer calls; tests wait for the call they need.
class Recorder : public PeerConnectionObserver {
public:
    void onSignalingStateChanged(SignalingState s) override { add("signaling:" + std::to_string(int(s))); }
    // Does not go through add(), because the stream and its event must be stored under one lock. A
    // test woken by "added:..." can then rely on streams() already holding the stream.
    // onIceCandidate does the same for candidates.
    void onAddedStream(std::shared_ptr<MediaStream> s) override {
        std::lock_guard<std::mutex> lock(m_);
        streams_.push_back(s);
        events_.push_back("added:" + s->label());
        cv_.notify_all();
    }
    void onRemovedStream(std::shared_ptr<MediaStream> s) override { add("removed:" + s->label()); }
    void onIceConnectionChanged(IceConnectionState s) override { add(std::string("ice:") + iceConnectionStateName(s)); }
    void onIceGatheringChanged(IceGatheringState s) override { add("gathering:" + std::to_string(int(s))); }
    void onIceCandidate(const IceCandidate& c) override {
        std::lock_guard<std::mutex> lock(m_);
        candidates_.push_back(c);
        events_.push_back("candidate:" + c.sdpMid);
        cv_.notify_all();
    }
    // Searches the whole history, so an event that arrived before the call counts too and there is
    // no race with the engine. Events are not consumed: waiting twice for the same text is met by
    // a single occurrence. Gives false after 20 seconds.
    bool waitFor(const std::string& event) {
        std::unique_lock<std::mutex> lock(m_);
        return cv_.wait_for(lock, std::chrono::seconds(20), [&] {
            return std::find(events_.begin(), events_.end(), event) != events_.end();
        });
    }
    // Returns a copy, so the caller can walk it without the lock while later events are still
    // being added.
    std::vector<std::string> events() {
        std::lock_guard<std::mutex> lock(m_);
        return events_;
    }
    std::vector<std::shared_ptr<MediaStream>> streams() {
        std::lock_guard<std::mutex> lock(m_);
        return streams_;
    }
    std::vector<IceCandidate> candidates() {
        std::lock_guard<std::mutex> lock(m_);
        return candidates_;
    }

private:
    void add(std::string e) {
        std::lock_guard<std::mutex> lock(m_);
        events_.push_back(std::move(e));
        cv_.notify_all();
    }
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::string> events_;
    std::vector<std::shared_ptr<MediaStream>> streams_;
    std::vector<IceCandidate> candidates_;
};

// Blocks until the callback has run, which is what lets the callback hold a reference to the
// promise on this stack frame. It must not be called from the thread that would run the callback,
// and there is no timeout. An error is recorded as a test failure and an empty description is
// returned, so expected failures need their own callback.
SessionDescription create(PeerConnection& pc, bool offer, const MediaConstraints& c = {}) {
    std::promise<std::pair<std::optional<SessionDescription>, std::string>> p;
    auto cb = [&p](std::optional<SessionDescription> d, std::string e) { p.set_value({std::move(d), std::move(e)}); };
    if (offer) {
        pc.createOffer(c, cb);
    } else {
        pc.createAnswer(c, cb);
    }
    auto r = p.get_future().get();
    EXPECT_EQ(r.second, "");
    return r.first.value_or(SessionDescription{});
}

// Waits like create(), but hands the error text back without judging it, so a test can expect a
// particular refusal. Empty text means success.
std::string set(PeerConnection& pc, const SessionDescription& d, bool local) {
    std::promise<std::string> p;
    auto cb = [&p](std::string e) { p.set_value(std::move(e)); };
    if (local) {
        pc.setLocalDescription(d, cb);
    } else {
        pc.setRemoteDescription(d, cb);
    }
    return p.get_future().get();
}

class CountingRenderer : public VideoRenderer {
public:
    void renderFrame(const VideoFrame& f) override {
        std::lock_guard<std::mutex> lock(m_);
        ++frames_;
        lastWidth_ = f.width();
        cv_.notify_all();
    }
    // The count runs from the renderer's creation, not from this call, and the wait ends at n
    // frames or more.
    bool waitFrames(int n) {
        std::unique_lock<std::mutex> lock(m_);
        return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return frames_ >= n; });
    }
    int frames() {
        std::lock_guard<std::mutex> lock(m_);
        return frames_;
    }
    // Written in the same locked step as the count, so once waitFrames(n) succeeds the width of
    // the n-th frame is in place.
    int lastWidth_ = 0;

private:
    std::mutex m_;
    std::condition_variable cv_;
    int frames_ = 0;
};

TEST(ScriptedEngine, OfferAnswerPlaysTheIceScriptAndLoopsFramesToTheOtherSide) {
    auto factory = ScriptedEngineFactory::create();
    auto obsA = std::make_shared<Recorder>(), obsB = std::make_shared<Recorder>();
    auto a = std::dynamic_pointer_cast<ScriptedPeerConnection>(factory->createPeerConnection({}, {}, obsA));
    auto b = std::dynamic_pointer_cast<ScriptedPeerConnection>(factory->createPeerConnection({}, {}, obsB));
    ScriptedPeerConnection::pair(a, b);

    auto source = std::make_shared<VideoSource>();
    auto stream = factory->createMediaStream("ARDAMS");
    stream->addAudioTrack(factory->createAudioTrack("ARDAMSa0"));
    stream->addVideoTrack(factory->createVideoTrack(source, "ARDAMSv0"));
    ASSERT_TRUE(a->addStream(stream));
    // The same stream is refused the second time, so its tracks cannot be offered twice.
    EXPECT_FALSE(a->addStream(stream));

    SessionDescription offer = create(*a, true);
    EXPECT_EQ(offer.type, "offer");
    for (const char* line : {"m=audio ", "m=video ", "a=mid:audio", "a=mid:video", "a=sendrecv",
                             "a=ssrc:", " msid:ARDAMS ARDAMSv0", " msid:ARDAMS ARDAMSa0", "a=rtpmap:100 VP8/90000",
                             "a=rtpmap:111 opus/48000/2", "a=ice-pwd:"}) {
        EXPECT_NE(offer.sdp.find(line), std::string::npos) << line;
    }
    EXPECT_EQ(set(*a, offer, true), "");
    EXPECT_EQ(a->signalingState(), SignalingState::HaveLocalOffer);
    EXPECT_EQ(set(*b, offer, false), "");
    ASSERT_TRUE(obsB->waitFor("added:ARDAMS"));

    SessionDescription answer = create(*b, false);
    EXPECT_EQ(answer.type, "answer");
    // No local tracks on b: both sections receive only, without ssrc lines.
    EXPECT_EQ(answer.sdp.find("a=ssrc:"), std::string::npos);
    EXPECT_NE(answer.sdp.find("a=recvonly"), std::string::npos);
    EXPECT_EQ(answer.sdp.find("a=sendrecv"), std::string::npos);
    EXPECT_EQ(set(*b, answer, true), "");
    EXPECT_EQ(set(*a, answer, false), "");
    EXPECT_EQ(a->signalingState(), SignalingState::Stable);

    ASSERT_TRUE(obsA->waitFor("ice:connected"));
    ASSERT_TRUE(obsB->waitFor("ice:connected"));
    // The order checks below work on a snapshot, so the closing events of both sequences must have
    // arrived before it is taken.
    ASSERT_TRUE(obsA->waitFor("gathering:2"));
    auto eventsA = obsA->events();
    // A missing event gets the position one past the end. On the left of a comparison that fails
    // the check; "ice:connected" and "gathering:2" on the right are known to be present from the
    // waits above.
    auto pos = [&](const std::string& e) { return std::find(eventsA.begin(), eventsA.end(), e) - eventsA.begin(); };
    EXPECT_LT(pos("ice:checking"), pos("ice:connected"));
    EXPECT_LT(pos("gathering:1"), pos("candidate:audio"));
    EXPECT_LT(pos("candidate:video"), pos("gathering:2"));
    ASSERT_EQ(obsA->candidates().size(), 2u);
    // Section indexes count from 0, so the second candidate belongs to the second m-section.
    EXPECT_EQ(obsA->candidates()[1].sdpMLineIndex, 1);
    EXPECT_TRUE(b->addIceCandidate(obsA->candidates()[0]));
    EXPECT_FALSE(b->addIceCandidate(IceCandidate{"audio", 0, "garbage"}));

    // Frames of a's local track reach the renderer of b's remote track.
    auto streams = obsB->streams();
    ASSERT_EQ(streams.size(), 1u);
    ASSERT_EQ(streams[0]->videoTracks().size(), 1u);
    EXPECT_EQ(streams[0]->videoTracks()[0]->trackId(), "ARDAMSv0");
    auto renderer = std::make_shared<CountingRenderer>();
    // The renderer is attached before the first frame is delivered, otherwise early frames would
    // be missed and the wait for five would run out.
    streams[0]->videoTracks()[0]->addRenderer(renderer);
    VideoFrame frame;
    frame.buffer = I420Buffer::create(64, 48);
    for (int i = 0; i < 5; ++i) source->deliverFrame(frame);
    ASSERT_TRUE(renderer->waitFrames(5));
    EXPECT_EQ(renderer->lastWidth_, 64);
    // A disabled track passes nothing.
    stream->videoTracks()[0]->setEnabled(false);
    source->deliverFrame(frame);
    // The earlier wait proved only at least five frames; the exact count also catches a frame
    // delivered twice.
    EXPECT_EQ(renderer->frames(), 5);
}

TEST(ScriptedEngine, EveryCreateAndSetCompletesExactlyOnceAlsoWhenClosed) {
    auto factory = ScriptedEngineFactory::create();
    auto obs = std::make_shared<Recorder>();
    auto pc = factory->createPeerConnection({}, {}, obs);
    // Wrong state and bad text complete with an error.
    EXPECT_EQ(set(*pc, SessionDescription{"answer", "v=0\r\n"}, false), "wrong state for a remote answer");
    EXPECT_EQ(set(*pc, SessionDescription{"offer", "garbage"}, true), "invalid sdp");
    // create() expects an empty error, so this refusal is collected by hand.
    std::promise<std::string> answerError;
    pc->createAnswer({}, [&](std::optional<SessionDescription> d, std::string e) {
        EXPECT_FALSE(d);
        answerError.set_value(e);
    });
    EXPECT_EQ(answerError.get_future().get(), "no remote offer to answer");

    // Operations queued before close complete once, with "closed".
    std::atomic<int> calls{0};
    std::promise<void> all;
    auto count = [&] {
        // Only the third completion fulfils the promise. A surplus fourth would not set it again,
        // which would throw, but would still show in the final count.
        if (++calls == 3) all.set_value();
    };
    factory->queue()->async([] { std::this_thread::yield(); });
    pc->createOffer({}, [&](std::optional<SessionDescription>, std::string) { count(); });
    pc->setLocalDescription(SessionDescription{"offer", "v=0\r\n"}, [&](std::string) { count(); });
    pc->setRemoteDescription(SessionDescription{"offer", "v=0\r\n"}, [&](std::string) { count(); });
    pc->close();
    all.get_future().get();
    std::promise<void> drained;
    // Three completions alone do not rule out a late fourth, so the queue is drained before the
    // count is compared. This also keeps the captured locals alive until the queued work is over.
    factory->whenIdle([&] { drained.set_value(); });
    drained.get_future().get();
    EXPECT_EQ(calls.load(), 3);
    EXPECT_EQ(pc->signalingState(), SignalingState::Closed);
    EXPECT_FALSE(pc->getStats([](auto) {}, nullptr, StatsOutputLevel::Debug));
}

TEST(ScriptedEngine, OfferWithoutTracksReceivesOnlyAndStatsFollowTheScript) {
    auto factory = ScriptedEngineFactory::create();
    auto pc = std::dynamic_pointer_cast<ScriptedPeerConnection>(factory->createPeerConnection({}, {}, nullptr));
    SessionDescription offer = create(*pc, true);
    EXPECT_NE(offer.sdp.find("m=audio"), std::string::npos);
    EXPECT_NE(offer.sdp.find("m=video"), std::string::npos);
    EXPECT_EQ(offer.sdp.find("a=ssrc:"), std::string::npos);
    EXPECT_NE(offer.sdp.find("a=recvonly"), std::string::npos);
    // Refusing video removes the whole m-section from the offer, rather than leaving it in with
    // another direction.
    MediaConstraints noVideo{{{"OfferToReceiveVideo", "false"}}, {}};
    EXPECT_EQ(create(*pc, true, noVideo).sdp.find("m=video"), std::string::npos);

    pc->setStatsScript(cannedLegacyStatsPasses());
    std::vector<size_t> sizes;
    std::vector<std::string> bytes;
    for (int i = 0; i < 4; ++i) {
        // A promise can be fulfilled once, so each pass gets its own. Waiting for it before the
        // next request keeps the passes in script order.
        std::promise<std::vector<LegacyStatsReport>> p;
        // An accepted request returns true. The assertion stops the test on a refusal, where the
        // wait below might never end.
        ASSERT_TRUE(pc->getStats([&](std::vector<LegacyStatsReport> r) { p.set_value(std::move(r)); }, nullptr,
                                 StatsOutputLevel::Debug));
        auto reports = p.get_future().get();
        sizes.push_back(reports.size());
        for (const auto& r : reports)
            if (r.reportId == "ssrc_1002_send")
                for (const auto& [k, v] : r.values)
                    if (k == "bytesSent") bytes.push_back(v);
    }
    // Comparing the whole list also checks that each of the four passes held exactly one such
    // value: a pass without it would shorten the list.
    EXPECT_EQ(bytes, (std::vector<std::string>{"100000", "287500", "568750", "568750"}));  // the last repeats
    EXPECT_EQ(pc->statsCalls(), 4u);
}

}  // namespace
}  // namespace quorvel::engine::scripted
