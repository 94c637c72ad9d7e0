// Datagrams from a connected, authenticated peer, into the receive path of an engine peer
// connection: its demultiplexer (STUN, DTLS, RTP, RTCP, anything else), SRTP, the SSRC
// demultiplexer and the audio channel and video receive stream behind it. Two connections on
// 127.0.0.1, made and connected once (a sends audio and video, b receives); nothing may crash
// or hang, and each input is handled by b's network thread before the next.
//
// Input: records of [kind][length:2][bytes]:
//   kind 0       the bytes go to b's receive path as they are (injected, as if from the wire)
//   kind 1       a sends them as RTP or RTCP: protected by its SRTP, over ICE, unprotected by b
//   kind 2, 3, 4 as 1, with the SSRC (bytes 8..11 of RTP) replaced by a's video, audio or RTX
//                SSRC, so that they reach the streams that take those SSRCs

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/pc/demux.h"
#include "engine/pc/enginepeerconnection.h"
#include "fuzz/fuzz_support.h"

using quorvel::fuzz::Input;
using quorvel::fuzz::require;
using namespace quorvel::engine;

namespace {

// Trickles candidates to the other side and reports the connection state.
class Trickle : public PeerConnectionObserver {
public:
    std::weak_ptr<PeerConnection> peer;
    void onIceCandidate(const IceCandidate& candidate) override {
        if (auto p = peer.lock()) p->addIceCandidate(candidate);
    }
};

template <class F>
std::pair<std::optional<SessionDescription>, std::string> waitFor(F start) {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::optional<SessionDescription> d;
    std::string e;
    start([&](std::optional<SessionDescription> desc, std::string error) {
        std::lock_guard<std::mutex> lock(m);
        d = std::move(desc);
        e = std::move(error);
        done = true;
        cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return done; });
    return {d, e};
}

std::string setDescription(PeerConnection& pc, bool local, const SessionDescription& d) {
    return waitFor([&](auto cb) {
               auto set = [cb](std::string e) { cb(std::nullopt, std::move(e)); };
               if (local) pc.setLocalDescription(d, set);
               else pc.setRemoteDescription(d, set);
           })
        .second;
}

// What b received after SRTP, counted (a's packets cross the loopback asynchronously).
struct Received {
    std::mutex mutex;
    std::condition_variable cv;
    uint64_t count = 0;
};

struct Pair {
    std::shared_ptr<EnginePeerConnectionFactory> fa;
    std::shared_ptr<EnginePeerConnectionFactory> fb;
    std::shared_ptr<Trickle> oa = std::make_shared<Trickle>();
    std::shared_ptr<Trickle> ob = std::make_shared<Trickle>();
    std::shared_ptr<PeerConnection> a;
    std::shared_ptr<PeerConnection> b;
    uint32_t videoSsrc = 0;
    uint32_t audioSsrc = 0;
    uint32_t rtxSsrc = 0;
    Received received;

    MediaTransport& ta() { return dynamic_cast<MediaTransport&>(*a); }
    MediaTransport& tb() { return dynamic_cast<MediaTransport&>(*b); }

    void connect() {
        fa = EnginePeerConnectionFactory::create({{"127.0.0.1"}, [] { return false; }, nullptr, false});
        // b plays what it receives on a silent fake audio device.
        fb = EnginePeerConnectionFactory::create({{"127.0.0.1"}, [] { return false; }, nullptr, true});
        require(fa && fb, "no factories");
        a = fa->createPeerConnection({}, {}, oa);
        b = fb->createPeerConnection({}, {}, ob);
        require(a && b, "no connections");
        oa->peer = b;
        ob->peer = a;
        auto stream = MediaStream::create("ARDAMS");
        stream->addAudioTrack(AudioTrack::create("ARDAMSa0"));
        stream->addVideoTrack(VideoTrack::create(std::make_shared<VideoSource>(), "ARDAMSv0"));
        a->addStream(stream);
        auto offer = waitFor([&](auto cb) { a->createOffer({}, cb); }).first;
        require(offer.has_value(), "no offer");
        require(setDescription(*a, true, *offer).empty(), "offer refused by a");
        require(setDescription(*b, false, *offer).empty(), "offer refused by b");
        auto answer = waitFor([&](auto cb) { b->createAnswer({}, cb); }).first;
        require(answer.has_value(), "no answer");
        require(setDescription(*b, true, *answer).empty(), "answer refused by b");
        require(setDescription(*a, false, *answer).empty(), "answer refused by a");
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!(ta().srtpReady() && tb().srtpReady())) {
            require(std::chrono::steady_clock::now() < deadline, "the pair did not connect");
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        auto model = ta().localModel();
        require(model.has_value(), "no local model");
        if (const auto* v = model->section("video")) {
            for (const auto& g : v->ssrcGroups)
                if (g.semantics == "FID" && g.ssrcs.size() >= 2) rtxSsrc = g.ssrcs[1];
            if (!v->ssrcs.empty()) videoSsrc = v->ssrcs[0].ssrc;
        }
        if (const auto* s = model->section("audio"))
            if (!s->ssrcs.empty()) audioSsrc = s->ssrcs[0].ssrc;
        installReceiver();
    }

    // Counts what b delivers after SRTP. Set again after each input: the setting waits on b's
    // network thread, so it returns once everything posted there before was handled.
    void installReceiver() {
        tb().setRtpReceiver([this](const std::vector<uint8_t>&) {
            std::lock_guard<std::mutex> lock(received.mutex);
            ++received.count;
            received.cv.notify_all();
        });
    }
};

Pair& pair() {
    static auto* p = [] {
        auto* made = new Pair();  // never destroyed: its threads run until the process exits
        made->connect();
        return made;
    }();
    return *p;
}

// a sends `packet`; returns once b's receive path took it (or a could not send it).
void sendThrough(Pair& p, std::vector<uint8_t> packet) {
    std::mutex m;
    std::condition_variable cv;
    std::optional<bool> sent;
    uint64_t before;
    {
        std::lock_guard<std::mutex> lock(p.received.mutex);
        before = p.received.count;
    }
    p.ta().sendRtp(std::move(packet), [&](bool ok) {
        std::lock_guard<std::mutex> lock(m);
        sent = ok;
        cv.notify_all();
    });
    {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return sent.has_value(); });
        if (!*sent) return;
    }
    // Loopback does not lose datagrams; a packet b's SRTP refuses (a replayed sequence number,
    // for one) is not delivered, so the wait is bounded.
    std::unique_lock<std::mutex> lock(p.received.mutex);
    p.received.cv.wait_for(lock, std::chrono::seconds(1), [&] { return p.received.count > before; });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Pair& p = pair();
    Input in(data, size);
    int records = 0;
    while (!in.empty() && records++ < 64) {
        uint8_t kind = in.byte() % 5;
        size_t length = static_cast<size_t>(in.byte()) << 8;
        length |= in.byte();
        std::vector<uint8_t> bytes;
        bytes.reserve(length);
        for (size_t i = 0; i < length && !in.empty(); ++i) bytes.push_back(in.byte());
        if (kind == 0) {
            p.tb().injectDatagram(std::move(bytes));
            continue;
        }
        DatagramKind k = classifyDatagram(bytes.data(), bytes.size());
        uint32_t ssrc = kind == 2 ? p.videoSsrc : kind == 3 ? p.audioSsrc : kind == 4 ? p.rtxSsrc : 0;
        if (ssrc && k == DatagramKind::Rtp)
            for (int i = 0; i < 4; ++i) bytes[8 + i] = static_cast<uint8_t>(ssrc >> (24 - 8 * i));
        sendThrough(p, std::move(bytes));
    }
    p.installReceiver();
    return 0;
}
