// Set-up on loopback against its raw limit in the same run (ratio = ours / raw):
// - ours: two engine peer connections on 127.0.0.1; timed from the answer being applied on the
//   offerer until both sides hold SRTP keys (ICE connected, DTLS done with fingerprints checked).
// - raw: two libnice agents on one main context driven directly (credentials and candidates
//   exchanged once gathering is done), timed from the remote candidates being set until both are
//   READY, plus a DTLS 1.2 handshake with use_srtp between two OpenSSL objects over memory BIOs,
//   driven directly, until both export their keying material.
// Goal: at most 1.5.
//
// MediaSetup: two engine peer connections carrying audio and 640x480 video both ways (frames fed
// at 30 fps, the H.264 plug-in registered as the RTC layer does), on loopback. Counters:
// - offerer_ms / answerer_ms: from the answer being at hand on each side (the offerer's
//   setRemoteDescription called, the answerer's setLocalDescription done) until that side's
//   observer hears ICE "connected"; connect_ratio = offerer / answerer (goal: at most 1.5).
// - first_offerer_ms / first_answerer_ms: the same in the first call of the process.
// - first_call_ms / later_call_ms: from createOffer until both sides rendered a remote frame, for
//   the first call of the process and the mean of later calls; first_ratio = first / later (goal:
//   at most 1.5). Every call is made alike: new connections on the same two factories, the same
//   camera (640x480, 30 fps, one picture), the same codecs (VP8, Opus). The factories are made just
//   before the first call, so the work they do ahead (libsrtp's set-up, the first VP8 encoder
//   contexts) runs beside that call: the worst case. It runs before any other benchmark here, so
//   run it in a process of its own (--benchmark_filter=MediaSetup) for that figure.
#include <benchmark/benchmark.h>
#include <nice/agent.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <tuple>

#include "engine/base/videoframe.h"
#include "engine/pc/enginepeerconnection.h"
#include "include/lumatrine/media.h"

namespace {

using namespace quorvel::engine;
using Clock = std::chrono::steady_clock;

template <class F>
std::pair<std::optional<SessionDescription>, std::string> wait(F start) {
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

std::string waitSet(const std::function<void(SetDescriptionCallback)>& start) {
    return wait([&](auto cb) { start([cb](std::string error) { cb(std::nullopt, std::move(error)); }); }).second;
}

class Trickle : public PeerConnectionObserver {
public:
    std::weak_ptr<PeerConnection> peer;
    void onIceCandidate(const IceCandidate& c) override {
        if (auto p = peer.lock()) p->addIceCandidate(c);
    }
};

double oursOnce(EnginePeerConnectionFactory& fa, EnginePeerConnectionFactory& fb) {
    auto oa = std::make_shared<Trickle>();
    auto ob = std::make_shared<Trickle>();
    auto a = fa.createPeerConnection({}, {}, oa);
    auto b = fb.createPeerConnection({}, {}, ob);
    oa->peer = b;
    ob->peer = a;
    auto offer = wait([&](auto cb) { a->createOffer({}, cb); }).first;
    waitSet([&](auto cb) { a->setLocalDescription(*offer, cb); });
    waitSet([&](auto cb) { b->setRemoteDescription(*offer, cb); });
    auto answer = wait([&](auto cb) { b->createAnswer({}, cb); }).first;
    waitSet([&](auto cb) { b->setLocalDescription(*answer, cb); });
    auto t0 = Clock::now();
    waitSet([&](auto cb) { a->setRemoteDescription(*answer, cb); });
    auto& ta = dynamic_cast<MediaTransport&>(*a);
    auto& tb = dynamic_cast<MediaTransport&>(*b);
    while (!ta.srtpReady() || !tb.srtpReady()) std::this_thread::sleep_for(std::chrono::microseconds(200));
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    a->close();
    b->close();
    return s;
}

// Raw ICE: two agents on one context, iterated on this thread.
struct RawAgent {
    NiceAgent* agent = nullptr;
    guint stream = 0;
    bool gathered = false;
    bool ready = false;
};

void onGathered(NiceAgent*, guint, gpointer p) { static_cast<RawAgent*>(p)->gathered = true; }
void onState(NiceAgent*, guint, guint, guint state, gpointer p) {
    if (state == NICE_COMPONENT_STATE_READY) static_cast<RawAgent*>(p)->ready = true;
}
void onRecv(NiceAgent*, guint, guint, guint, gchar*, gpointer) {}

double rawIceOnce(GMainContext* ctx) {
    RawAgent r[2];
    for (int i = 0; i < 2; ++i) {
        r[i].agent = nice_agent_new_full(ctx, NICE_COMPATIBILITY_RFC5245,
                                         static_cast<NiceAgentOption>(NICE_AGENT_OPTION_REGULAR_NOMINATION));
        g_object_set(r[i].agent, "ice-tcp", FALSE, "upnp", FALSE, "controlling-mode", i == 0, nullptr);
        NiceAddress addr;
        nice_address_init(&addr);
        nice_address_set_from_string(&addr, "127.0.0.1");
        nice_agent_add_local_address(r[i].agent, &addr);
        g_signal_connect(r[i].agent, "candidate-gathering-done", G_CALLBACK(onGathered), &r[i]);
        g_signal_connect(r[i].agent, "component-state-changed", G_CALLBACK(onState), &r[i]);
        r[i].stream = nice_agent_add_stream(r[i].agent, 1);
        nice_agent_attach_recv(r[i].agent, r[i].stream, 1, ctx, onRecv, nullptr);
        nice_agent_gather_candidates(r[i].agent, r[i].stream);
    }
    while (!r[0].gathered || !r[1].gathered) g_main_context_iteration(ctx, TRUE);
    auto t0 = Clock::now();
    for (int i = 0; i < 2; ++i) {
        RawAgent& self = r[i];
        RawAgent& other = r[1 - i];
        gchar* ufrag = nullptr;
        gchar* pwd = nullptr;
        nice_agent_get_local_credentials(other.agent, other.stream, &ufrag, &pwd);
        nice_agent_set_remote_credentials(self.agent, self.stream, ufrag, pwd);
        g_free(ufrag);
        g_free(pwd);
        GSList* cands = nice_agent_get_local_candidates(other.agent, other.stream, 1);
        nice_agent_set_remote_candidates(self.agent, self.stream, 1, cands);
        g_slist_free_full(cands, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
    }
    while (!r[0].ready || !r[1].ready) g_main_context_iteration(ctx, TRUE);
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    for (auto& x : r) {
        g_signal_handlers_disconnect_by_data(x.agent, &x);
        nice_agent_remove_stream(x.agent, x.stream);
        g_object_unref(x.agent);
    }
    return s;
}

// Raw DTLS: two SSL objects over memory BIOs, records moved by hand.
struct Identity {
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    Identity() {
        key = EVP_EC_gen("P-256");
        cert = X509_new();
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        X509_gmtime_adj(X509_getm_notBefore(cert), 0);
        X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
        X509_set_pubkey(cert, key);
        X509_sign(cert, key, EVP_sha256());
    }
    ~Identity() {
        X509_free(cert);
        EVP_PKEY_free(key);
    }
};

int acceptAny(int, X509_STORE_CTX*) { return 1; }

double rawDtlsOnce(const Identity& ia, const Identity& ib) {
    auto t0 = Clock::now();
    SSL_CTX* ctx[2];
    SSL* ssl[2];
    BIO* in[2];
    BIO* out[2];
    const Identity* ids[2] = {&ia, &ib};
    for (int i = 0; i < 2; ++i) {
        ctx[i] = SSL_CTX_new(DTLS_method());
        SSL_CTX_set_min_proto_version(ctx[i], DTLS1_2_VERSION);
        SSL_CTX_set_max_proto_version(ctx[i], DTLS1_2_VERSION);
        SSL_CTX_use_certificate(ctx[i], ids[i]->cert);
        SSL_CTX_use_PrivateKey(ctx[i], ids[i]->key);
        SSL_CTX_set_tlsext_use_srtp(ctx[i], "SRTP_AEAD_AES_128_GCM:SRTP_AES128_CM_SHA1_80");
        SSL_CTX_set_verify(ctx[i], SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, acceptAny);
        ssl[i] = SSL_new(ctx[i]);
        in[i] = BIO_new(BIO_s_mem());
        out[i] = BIO_new(BIO_s_mem());
        BIO_set_mem_eof_return(in[i], -1);
        SSL_set_bio(ssl[i], in[i], out[i]);
        SSL_set_options(ssl[i], SSL_OP_NO_QUERY_MTU);
        DTLS_set_link_mtu(ssl[i], 1200);
        if (i == 0) SSL_set_connect_state(ssl[i]);
        else SSL_set_accept_state(ssl[i]);
    }
    bool done[2] = {false, false};
    char buf[4096];
    for (int round = 0; round < 50 && (!done[0] || !done[1]); ++round) {
        for (int i = 0; i < 2; ++i) {
            if (!done[i] && SSL_do_handshake(ssl[i]) == 1) done[i] = true;
            int n;
            while ((n = BIO_read(out[i], buf, sizeof(buf))) > 0) BIO_write(in[1 - i], buf, n);
        }
    }
    unsigned char keys[2][56];
    for (int i = 0; i < 2; ++i)
        SSL_export_keying_material(ssl[i], keys[i], sizeof(keys[i]), "EXTRACTOR-dtls_srtp", 19, nullptr, 0, 0);
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    for (int i = 0; i < 2; ++i) {
        SSL_free(ssl[i]);
        SSL_CTX_free(ctx[i]);
    }
    return s;
}

// Records when ICE "connected" is first heard and when the first remote frame is rendered.
class MediaObserver : public PeerConnectionObserver, public VideoRenderer {
public:
    std::weak_ptr<PeerConnection> peer;
    std::mutex m;
    std::condition_variable cv;
    std::optional<Clock::time_point> connected;
    std::optional<Clock::time_point> firstFrame;
    void onIceCandidate(const IceCandidate& c) override {
        if (auto p = peer.lock()) p->addIceCandidate(c);
    }
    void onIceConnectionChanged(IceConnectionState s) override {
        std::lock_guard<std::mutex> lock(m);
        if (s == IceConnectionState::Connected && !connected) connected = Clock::now();
        cv.notify_all();
    }
    void onAddedStream(std::shared_ptr<MediaStream> stream) override {
        auto video = stream->videoTracks();
        if (!video.empty() && video[0]->source()) video[0]->source()->addSink(self.lock());
    }
    void renderFrame(const VideoFrame&) override {
        std::lock_guard<std::mutex> lock(m);
        if (!firstFrame) firstFrame = Clock::now();
        cv.notify_all();
    }
    template <class P>
    void waitFor(P done) {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return done(); });
    }
    std::weak_ptr<MediaObserver> self;
};

struct MediaTimes {
    double offerer = 0;  // answer at hand to connected (s)
    double answerer = 0;
    double setup = 0;  // offer to a remote frame on both sides (s)
};

MediaTimes mediaOnce(EnginePeerConnectionFactory& fa, EnginePeerConnectionFactory& fb) {
    auto oa = std::make_shared<MediaObserver>();
    auto ob = std::make_shared<MediaObserver>();
    oa->self = oa;
    ob->self = ob;
    auto a = fa.createPeerConnection({}, {}, oa);
    auto b = fb.createPeerConnection({}, {}, ob);
    oa->peer = b;
    ob->peer = a;
    auto sourceA = std::make_shared<VideoSource>();
    auto sourceB = std::make_shared<VideoSource>();
    for (auto [pc, source, label] : {std::tuple{a, sourceA, "A"}, std::tuple{b, sourceB, "B"}}) {
        auto stream = MediaStream::create(label);
        stream->addAudioTrack(AudioTrack::create(std::string(label) + "a0"));
        stream->addVideoTrack(VideoTrack::create(source, std::string(label) + "v0"));
        pc->addStream(stream);
    }
    // A camera on each side: 30 frames a second until both rendered one.
    std::atomic<bool> feeding{true};
    std::thread camera([&] {
        auto buffer = I420Buffer::create(640, 480);
        for (int y = 0; y < 480; ++y)
            for (int x = 0; x < 640; ++x) buffer->dataY()[y * buffer->strideY() + x] = static_cast<uint8_t>(x ^ y);
        std::memset(buffer->dataU(), 128, static_cast<size_t>(buffer->strideU()) * buffer->chromaHeight());
        std::memset(buffer->dataV(), 128, static_cast<size_t>(buffer->strideV()) * buffer->chromaHeight());
        auto next = Clock::now();
        while (feeding) {
            VideoFrame f;
            f.buffer = buffer;
            f.timestampNs = std::chrono::duration_cast<std::chrono::nanoseconds>(next.time_since_epoch()).count();
            sourceA->deliverFrame(f);
            sourceB->deliverFrame(f);
            next += std::chrono::milliseconds(33);
            std::this_thread::sleep_until(next);
        }
    });
    auto t0 = Clock::now();
    auto offer = wait([&](auto cb) { a->createOffer({}, cb); }).first;
    waitSet([&](auto cb) { a->setLocalDescription(*offer, cb); });
    waitSet([&](auto cb) { b->setRemoteDescription(*offer, cb); });
    auto answer = wait([&](auto cb) { b->createAnswer({}, cb); }).first;
    waitSet([&](auto cb) { b->setLocalDescription(*answer, cb); });
    auto answerSent = Clock::now();
    waitSet([&](auto cb) { a->setRemoteDescription(*answer, cb); });
    for (auto* o : {oa.get(), ob.get()}) o->waitFor([o] { return o->connected && o->firstFrame; });
    feeding = false;
    camera.join();
    MediaTimes t;
    t.offerer = std::chrono::duration<double>(*oa->connected - answerSent).count();
    t.answerer = std::chrono::duration<double>(*ob->connected - answerSent).count();
    t.setup = std::chrono::duration<double>(std::max(*oa->firstFrame, *ob->firstFrame) - t0).count();
    a->close();
    b->close();
    return t;
}

void MediaSetup(benchmark::State& state) {
    avplugin_h264_init();
    auto fa = EnginePeerConnectionFactory::create({{"127.0.0.1"}, nullptr, nullptr, true});
    auto fb = EnginePeerConnectionFactory::create({{"127.0.0.1"}, nullptr, nullptr, true});
    double offerer = 0, answerer = 0, later = 0;
    std::optional<double> first;
    for (auto _ : state) {
        MediaTimes t = mediaOnce(*fa, *fb);
        offerer += t.offerer;
        answerer += t.answerer;
        if (!first) {
            first = t.setup;
            state.counters["first_offerer_ms"] = t.offerer * 1e3;
            state.counters["first_answerer_ms"] = t.answerer * 1e3;
        } else {
            later += t.setup;
        }
    }
    double n = static_cast<double>(state.iterations());
    state.counters["offerer_ms"] = offerer * 1e3 / n;
    state.counters["answerer_ms"] = answerer * 1e3 / n;
    state.counters["connect_ratio"] = offerer / answerer;
    state.counters["first_call_ms"] = *first * 1e3;
    state.counters["later_call_ms"] = later * 1e3 / (n - 1);
    state.counters["first_ratio"] = *first / (later / (n - 1));
}
BENCHMARK(MediaSetup)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);

void Setup(benchmark::State& state) {
    auto fa = EnginePeerConnectionFactory::create({{"127.0.0.1"}, [] { return false; }, nullptr, false});
    auto fb = EnginePeerConnectionFactory::create({{"127.0.0.1"}, [] { return false; }, nullptr, false});
    Identity ia, ib;
    GMainContext* ctx = g_main_context_new();
    double ours = 0;
    double raw = 0;
    for (auto _ : state) {
        ours += oursOnce(*fa, *fb);
        raw += rawIceOnce(ctx) + rawDtlsOnce(ia, ib);
    }
    g_main_context_unref(ctx);
    state.counters["ratio"] = ours / raw;
    state.counters["ours_ms"] = ours * 1e3 / static_cast<double>(state.iterations());
    state.counters["raw_ms"] = raw * 1e3 / static_cast<double>(state.iterations());
}
BENCHMARK(Setup)->Iterations(20)->UseRealTime();

}  // namespace
