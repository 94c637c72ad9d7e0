#pragma once
// Two engine peer connections in one process, with observers that record states and trickle
// candidates to the other side, and helpers that wait for completions and conditions.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "engine/ice/networkthread.h"
#include "engine/pc/enginepeerconnection.h"

namespace quorvel::engine::testing {

inline constexpr auto kWait = std::chrono::seconds(15);

class Recorder : public PeerConnectionObserver {
public:
    std::weak_ptr<PeerConnection> peer;  // the other side: trickled candidates go there

    // Applied to each candidate before it is handed to the peer (set before negotiating).
    void setCandidateEditor(std::function<void(IceCandidate&)> editor) {
        std::lock_guard<std::mutex> lock(mutex);
        editCandidate = std::move(editor);
    }

    void onIceConnectionChanged(IceConnectionState state) override {
        std::lock_guard<std::mutex> lock(mutex);
        states.push_back(state);
        cv.notify_all();
    }
    void onIceCandidate(const IceCandidate& candidate) override {
        IceCandidate forPeer = candidate;
        {
            std::lock_guard<std::mutex> lock(mutex);
            candidates.push_back(candidate);
            if (editCandidate) editCandidate(forPeer);
        }
        if (auto p = peer.lock()) p->addIceCandidate(forPeer);
    }
    void onIceGatheringChanged(IceGatheringState state) override {
        std::lock_guard<std::mutex> lock(mutex);
        gathering.push_back(state);
        cv.notify_all();
    }
    void onAddedStream(std::shared_ptr<MediaStream> stream) override {
        std::lock_guard<std::mutex> lock(mutex);
        added.push_back(stream);
        cv.notify_all();
    }
    bool waitState(IceConnectionState s) {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, kWait, [&] { return std::find(states.begin(), states.end(), s) != states.end(); });
    }
    size_t stateCount() {
        std::lock_guard<std::mutex> lock(mutex);
        return states.size();
    }
    bool waitStateAfter(size_t index, IceConnectionState s) {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, kWait, [&] { return std::find(states.begin() + index, states.end(), s) != states.end(); });
    }

    std::mutex mutex;
    std::condition_variable cv;
    std::vector<IceConnectionState> states;
    std::vector<IceCandidate> candidates;
    std::vector<IceGatheringState> gathering;
    std::vector<std::shared_ptr<MediaStream>> added;
    std::function<void(IceCandidate&)> editCandidate;
};

// What one wait for a completion shares with the callback it hands out. The callback holds the
// block, so a completion that comes after the wait gave up writes into it, never into the stack
// of whatever the waiting thread runs by then.
struct AwaitState {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::optional<SessionDescription> desc;
    std::string error;
};
using AwaitResult = std::pair<std::optional<SessionDescription>, std::string>;

// Runs `start` with a completion callback and waits up to `wait` for the completion; nullopt when
// it did not come in time.
template <class F>
inline std::optional<AwaitResult> awaitWithin(F start, std::chrono::milliseconds wait) {
    auto state = std::make_shared<AwaitState>();
    start([state](std::optional<SessionDescription> d, std::string e) {
        std::lock_guard<std::mutex> lock(state->m);
        state->desc = std::move(d);
        state->error = std::move(e);
        state->done = true;
        state->cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(state->m);
    if (!state->cv.wait_for(lock, wait, [&] { return state->done; })) return std::nullopt;
    return AwaitResult(state->desc, state->error);
}

template <class F>
inline AwaitResult await(F start) {
    auto result = awaitWithin(std::move(start), kWait);
    EXPECT_TRUE(result) << "no completion within the wait";
    return result ? *result : AwaitResult();
}

inline std::string awaitSet(const std::function<void(SetDescriptionCallback)>& start) {
    return await([&](auto cb) { start([cb](std::string error) { cb(std::nullopt, std::move(error)); }); }).second;
}

// Waits for a condition another thread makes true, checking it as it may change.
inline bool eventually(const std::function<bool()>& condition) {
    auto deadline = std::chrono::steady_clock::now() + kWait;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

inline std::vector<uint8_t> rtp(uint16_t seq, uint32_t ssrc) {
    std::vector<uint8_t> p(12 + 200, 0x5a);
    p[0] = 0x80;
    p[1] = 100;
    p[2] = static_cast<uint8_t>(seq >> 8);
    p[3] = static_cast<uint8_t>(seq);
    for (int i = 0; i < 4; ++i) p[8 + i] = static_cast<uint8_t>(ssrc >> (24 - 8 * i));
    return p;
}

struct Call {
    std::shared_ptr<EnginePeerConnectionFactory> fa = EnginePeerConnectionFactory::create({{"127.0.0.1"}, [] { return false; }, nullptr, false});
    std::shared_ptr<EnginePeerConnectionFactory> fb = EnginePeerConnectionFactory::create({{"127.0.0.1"}, [] { return false; }, nullptr, false});
    std::shared_ptr<Recorder> oa = std::make_shared<Recorder>();
    std::shared_ptr<Recorder> ob = std::make_shared<Recorder>();
    std::shared_ptr<PeerConnection> a;
    std::shared_ptr<PeerConnection> b;

    // Without `withStream` neither side has a track to send, so neither sends media or RTCP.
    explicit Call(const RtcConfiguration& config = {}, bool withStream = true) {
        a = fa->createPeerConnection(config, {}, oa);
        b = fb->createPeerConnection(config, {}, ob);
        oa->peer = b;
        ob->peer = a;
        if (!withStream) return;
        auto stream = MediaStream::create("ARDAMS");
        stream->addAudioTrack(AudioTrack::create("ARDAMSa0"));
        stream->addVideoTrack(VideoTrack::create(std::make_shared<VideoSource>(), "ARDAMSv0"));
        a->addStream(stream);
    }
    ~Call() {
        if (a) a->close();
        if (b) b->close();
        a.reset();
        b.reset();
        oa.reset();
        ob.reset();
        fa.reset();
        fb.reset();
        // The last reference may go from a task of a network thread, which then ends on its own:
        // wait for it, so that no thread of this call outlives the test.
        EXPECT_TRUE(eventually([] { return NetworkThread::running() == 0; }));
    }
    MediaTransport& ta() { return dynamic_cast<MediaTransport&>(*a); }
    MediaTransport& tb() { return dynamic_cast<MediaTransport&>(*b); }

    // Offer from a, answer from b (as a provisional answer first when asked), with `editAnswer`
    // applied to the answer text a receives.
    void negotiate(bool prAnswerFirst = false, std::function<void(std::string&)> editAnswer = nullptr) {
        auto r2 = await([&](auto cb) { a->createOffer({}, cb); });
        auto& offer = r2.first;
        auto& e1 = r2.second;
        ASSERT_TRUE(offer) << e1;
        ASSERT_EQ(awaitSet([&](auto cb) { a->setLocalDescription(*offer, cb); }), "");
        ASSERT_EQ(awaitSet([&](auto cb) { b->setRemoteDescription(*offer, cb); }), "");
        auto r3 = await([&](auto cb) { b->createAnswer({}, cb); });
        auto& answer = r3.first;
        auto& e2 = r3.second;
        ASSERT_TRUE(answer) << e2;
        if (prAnswerFirst) {
            SessionDescription pr{"pranswer", answer->sdp};
            ASSERT_EQ(awaitSet([&](auto cb) { b->setLocalDescription(pr, cb); }), "");
            ASSERT_EQ(awaitSet([&](auto cb) { a->setRemoteDescription(pr, cb); }), "");
            EXPECT_EQ(a->signalingState(), SignalingState::HaveRemotePrAnswer);
            EXPECT_EQ(b->signalingState(), SignalingState::HaveLocalPrAnswer);
        }
        ASSERT_EQ(awaitSet([&](auto cb) { b->setLocalDescription(*answer, cb); }), "");
        SessionDescription forA = *answer;
        if (editAnswer) editAnswer(forA.sdp);
        ASSERT_EQ(awaitSet([&](auto cb) { a->setRemoteDescription(forA, cb); }), "");
        EXPECT_EQ(a->signalingState(), SignalingState::Stable);
        EXPECT_EQ(b->signalingState(), SignalingState::Stable);
    }
};

}  // namespace quorvel::engine::testing
