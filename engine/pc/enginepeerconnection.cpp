/*
 * Runs one peer connection from negotiation to media: it applies descriptions, brings up ICE and
 * DTLS, protects and sends packets, takes received ones apart and reports statistics. Descriptions
 * are applied and events reported on the signalling queue, while NetState belongs to the network
 * thread, reached by post, or by invoke where the result is needed. A connection is negotiated
 * once; further offers are refused. Outgoing packets pass protectAndSendOnNetwork and sendOnWire;
 * incoming ones pass onDatagram and receiveDatagram to DTLS, or through SRTP to the demultiplexer.
 * Media starts once both descriptions are final.
 */
#include "engine/pc/enginepeerconnection.h"

#include <algorithm>
#include <random>
#include <map>
#include <set>

#include "engine/api/pcextensions.h"
#include "engine/audio/audiochannel.h"
#include "engine/base/mediaclock.h"
#include "engine/base/rtclog.h"
#include "engine/codec/codecfactory.h"
#include "engine/codec/vp8spares.h"
#include "engine/dtls/dtlstransport.h"
#include "engine/ice/icetransport.h"
#include "engine/ice/networkthread.h"
#include "engine/pc/demux.h"
#include "engine/pc/engineextensions.h"
#include "engine/pc/iceservers.h"
#include "engine/pc/impairment.h"
#include "engine/pc/impairmenttesting.h"
#include "engine/pc/transportconstants.h"
#include "engine/pc/videomedia.h"
#include "engine/pc/warmupthread.h"
#include "engine/rtp/rtpdemuxer.h"
#include "engine/srtp/srtpsession.h"
#include "engine/tap/mediatap.h"
#include "platform/clock.h"
#include "platform/dispatch.h"

namespace quorvel::engine {

using platform::Clock;

// What a factory and its connections have in common. Each connection holds it by shared_ptr, so it
// outlives a factory let go while connections are still open.
struct EnginePeerConnectionFactory::Shared {
    // One certificate serves all connections of the factory, so their descriptions carry the same
    // fingerprint.
    std::shared_ptr<DtlsIdentity> identity;
    std::unique_ptr<NetworkThread> network;
    std::shared_ptr<platform::DispatchQueue> signaling;
    EngineFactoryOptions options;
    std::mutex resolveMutex;
    HostResolver resolveHost;  // null for the system resolver; under resolveMutex
    // Work done ahead of a call, each on a thread of its own so neither waits for the other:
    // libsrtp's set-up (once a process; it loads its crypto library and runs self-tests, 40 to
    // 200 ms), which the first DTLS handshake that keys SRTP would otherwise wait for; and a VP8
    // encoder context for a connection that will send video, whose set-up (some 8 MB of fresh
    // memory) then runs while the connection negotiates and connects, not between "connected"
    // and the first frame. The threads end before the keeper.
    std::unique_ptr<Vp8SpareKeeper> vp8Spares;
    std::unique_ptr<WarmupThread> libraryWarmup;
    std::unique_ptr<WarmupThread> encoderWarmup;
    ~Shared() {
        // The network thread ends before the identity its transports use (unless let go from one
        // of its own tasks: it then ends once that task has returned).
        NetworkThread::release(std::move(network));
        // A queued makeVp8Spare task holds the keeper by raw pointer, so this thread has to end
        // while vp8Spares still stands.
        encoderWarmup.reset();
        libraryWarmup.reset();
    }
};

namespace {

// Draws n characters independently. The 62 is the length of the alphabet above it and has to
// change with it.
std::string randomToken(size_t n) {
    static const char* chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device rd;
    std::string s;
    for (size_t i = 0; i < n; ++i) s += chars[rd() % 62];
    return s;
}

uint32_t randomSsrc() {
    std::random_device rd;
    // Starting from zero makes the loop draw at least once. Zero is drawn again because it stands
    // for "no SSRC": localParameters passes 0 where the audio track has no retransmission source.
    uint32_t v = 0;
    while (v == 0) v = rd();
    return v;
}

// The address field of "candidate:<foundation> <component> <transport> <priority> <address> ...".
std::string candidateAddress(const std::string& line) {
    // Each round jumps to the start of the next field, so four rounds land on the fifth: in
    // "candidate:1 1 udp 99 h.local 5000 typ host" that is h.local. A line with fewer fields gives
    // an empty string, which no suffix test matches.
    size_t pos = 0;
    for (int field = 0; field < 4; ++field) {
        pos = line.find(' ', pos);
        if (pos == std::string::npos) return {};
        while (pos < line.size() && line[pos] == ' ') ++pos;
    }
    // The address may be the last field, in which case the rest of the line is taken.
    size_t end = line.find(' ', pos);
    return line.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
}

// The size is compared first, since the subtraction would wrap round for a string shorter than the
// suffix.
bool endsWith(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// A constraint that is absent is not false, so the default it would override stays. The comparison
// is exact: "False" does not count.
bool isFalse(const std::optional<std::string>& v) { return v && (*v == "false" || *v == "0"); }

// Whether a description's first section of `kind` sends media (for the media tap); for the local
// description it must not be rejected either.
bool tapSends(const std::optional<sdp::Description>& model, std::string_view kind, bool local) {
    // Without a model, or without a section of that kind, nothing is sent.
    const sdp::MediaSection* m = model ? model->section(kind) : nullptr;
    return m && (!local || m->port != 0) &&
           (m->direction == sdp::Direction::SendRecv || m->direction == sdp::Direction::SendOnly);
}

}  // namespace

// Everything that lives on the network thread.
struct NetState {
    // Null once the connection has closed. Tasks posted earlier may still run after that, so each
    // user checks it first.
    std::unique_ptr<IceTransport> ice;
    // Its send callback writes through `ice` and holds this NetState by raw pointer, so it is
    // reset before `ice`.
    std::unique_ptr<DtlsTransport> dtls;
    // Keyed by onDtlsState when the handshake ends. Until started() is true, media is refused in
    // both directions.
    SrtpSession srtp;
    // A candidate pair worked (libnice's CONNECTED): ICE is connected and DTLS may start. READY
    // comes later, once no higher-priority pair is still being checked.
    bool everConnected = false;
    // Latched, so that Completed is reported for the first READY only.
    bool everReady = false;
    // Set when libnice has named a pair and not cleared again; getStats lists a candidate pair
    // only then.
    bool selected = false;
    // The remote ufrag and password have been given to the agent. Before that, candidates wait in
    // pendingCandidates.
    bool remoteCredentials = false;
    // Set by the first startGathering and never cleared, so gathering starts once. It also stops
    // applyLocal from changing the ICE role afterwards.
    bool gathering = false;
    // ICE server names are being resolved: gathering waits for their addresses.
    bool serversPending = false;
    // A local description asked for gathering while serversPending was set; resolveServers then
    // starts it.
    bool gatherWanted = false;
    // The DTLS client role is decided but no candidate pair works yet; onComponentState starts the
    // handshake.
    bool dtlsStartOnConnected = false;
    // The network thread's own view of closing. The connection's closed_ flips first, on the
    // caller's thread, and this follows once the posted task runs; in between, network tasks may
    // still find the transports alive.
    bool closed = false;
    // Empty until an answer, provisional or final, fixes it. A later answer has to agree with it.
    std::optional<DtlsRole> dtlsRole;
    // When a datagram last came in; tick measures the peer's silence from here.
    Clock::time_point lastReceive = Clock::now();
    // Remote candidates that came before the remote credentials, in order of arrival, at most
    // kMaxRemoteCandidates of them.
    std::vector<std::string> pendingCandidates;
    // Candidates handed to the agent so far, the ones it could not read included, held under
    // kMaxRemoteCandidates.
    size_t remoteCandidates = 0;
    // The section our candidates are signalled for (the local description's first bundled one).
    std::string candidateMid = "audio";
    // The m-line index of the section named by candidateMid; the two are set together.
    int candidateIndex = 0;
    // Gets each RTP or RTCP packet after SRTP has opened it and before the demultiplexer does.
    std::function<void(const std::vector<uint8_t>&)> rtpReceiver;
    // The flag is true for outgoing datagrams. The bytes are those on the wire, so media is seen
    // still protected.
    std::function<void(bool, const std::vector<uint8_t>&)> tap;
    // Returns true to swallow an outgoing packet, which it sees before SRTP protects it.
    std::function<bool(const std::vector<uint8_t>&)> dropOutgoing;
    // The impairment shim between SRTP and the socket; only the test API installs one.
    std::shared_ptr<ImpairmentShim> impairment;
};

// Has to be owned by a shared_ptr: its callbacks and queued tasks start from shared_from_this or
// weak_from_this. Those do not work in a constructor, which is why the transports are made in
// init, to be called once right after construction.
class EnginePeerConnection : public PeerConnection,
                             public MediaTransport,
                             public std::enable_shared_from_this<EnginePeerConnection> {
public:
    EnginePeerConnection(std::shared_ptr<EnginePeerConnectionFactory::Shared> shared, RtcConfiguration config,
                         const MediaConstraints& constraints, std::shared_ptr<PeerConnectionObserver> observer,
                         std::shared_ptr<AudioState> audio)
        : shared_(std::move(shared)), config_(std::move(config)), observer_(observer), audio_(std::move(audio)) {
        (void)constraints;  // "DtlsSrtpKeyAgreement" and the like change nothing: DTLS-SRTP is always on
        // These identifiers are fixed for the connection's life, so two offers made before
        // negotiation name the same sources.
        cname_ = randomToken(16);
        audioSsrc_ = randomSsrc();
        videoSsrc_ = randomSsrc();
        rtxSsrc_ = randomSsrc();
        // The first draw is below 2^32 and moves up by 31 bits, so the id stays below 2^63 and
        // also fits a signed 64-bit number.
        sessionId_ = (static_cast<uint64_t>(randomSsrc()) << 31) ^ randomSsrc();
    }

    // Builds the ICE and DTLS transports and starts the periodic tick. False means the ICE
    // transport could not be made; createPeerConnection then drops the connection.
    bool init() {
        IceTransportOptions options;
        options.relayOnly = config_.iceTransportsType == IceTransportsType::Relay;
        options.localAddresses = shared_->options.localAddresses;
        options.servers = readIceServers(config_.iceServers);
        // Host names are resolved on a worker (the system resolver may block for seconds), never
        // on the caller's thread nor the network thread; numeric addresses are used at once.
        std::vector<IceServerAddress> named;
        // One name is enough to hold the whole list back: with two numeric servers and one named,
        // options.servers ends up empty and gathering waits for all three.
        if (std::any_of(options.servers.begin(), options.servers.end(),
                        [](const IceServerAddress& a) { return !isNumericHost(a.host); })) {
            named = std::move(options.servers);  // all of them, in their order
            options.servers.clear();
        }
        // Kept for onLocalCandidate, and set before the transport exists because its callbacks
        // read it on the network thread.
        relayOnly_ = options.relayOnly;
        bool ok = false;
        std::weak_ptr<EnginePeerConnection> weak = weak_from_this();
        net_ = std::make_shared<NetState>();
        NetState* net = net_.get();
        // The transports are built on the thread that will run them. Waiting for it means `ok` and
        // the local credentials are filled in when invoke returns.
        shared_->network->invoke([&] {
            // The callbacks capture `this` beside a weak pointer and use it only while the lock
            // succeeds, so an event that comes late finds the connection gone and does nothing.
            IceTransport::Callbacks cb;
            cb.candidate = [weak, this](const std::string& c) {
                if (auto self = weak.lock()) onLocalCandidate(c);
            };
            cb.gatheringDone = [weak, this] {
                if (auto self = weak.lock()) notify([](PeerConnectionObserver& o) { o.onIceGatheringChanged(IceGatheringState::Complete); });
            };
            cb.componentState = [weak, this](NiceComponentState s) {
                if (auto self = weak.lock()) onComponentState(s);
            };
            cb.selectedPair = [weak, this] {
                if (auto self = weak.lock()) onSelectedPair();
            };
            cb.data = [weak, this](const uint8_t* d, size_t size) {
                if (auto self = weak.lock()) onDatagram(d, size);
            };
            net->ice = std::make_unique<IceTransport>(shared_->network->context(), options, std::move(cb));
            // The raw `net` is enough here: the NetState owns this transport, so the callback
            // cannot outlive what it points to.
            net->dtls = std::make_unique<DtlsTransport>(shared_->identity, [net](const uint8_t* d, size_t size) {
                sendOnWire(*net, d, size);
            });
            net->dtls->onStateChanged = [weak, this](DtlsState s) {
                if (auto self = weak.lock()) onDtlsState(s);
            };
            ok = net->ice->ok();
            localUfrag_ = net->ice->localUfrag();
            localPwd_ = net->ice->localPwd();
            // Set in the same task that creates the transport, so no gathering can start on it
            // without the servers.
            net->serversPending = !named.empty();
        });
        if (!ok) return false;
        if (!named.empty()) resolveServers(std::move(named));
        // Made only when ICE stood up. After a failed init ext_ stays null.
        ext_ = makeExtensions();
        std::weak_ptr<NetState> weakNet = net_;
        // The timer holds both objects weakly and so never keeps a connection alive. Returning
        // false removes it, at the first tick after the connection has closed or gone.
        shared_->network->every(kTransportTickMs, [weak, weakNet] {
            auto self = weak.lock();
            auto net = weakNet.lock();
            if (!self || !net || net->closed) return false;
            self->tick();
            return true;
        });
        return true;
    }

    ~EnginePeerConnection() override {
        stopAudio();
        // The video streams end on the signalling queue: this may run on one of their threads
        // (the last reference can go from a packet being sent).
        if (video_) shared_->signaling->async([video = video_] { video->stop(); });
        // Transport objects end on the network thread.
        auto net = std::move(net_);
        // net_ is null when init never ran. Otherwise the task holds the NetState until the
        // transports have been freed on their own thread; after a close it finds them reset
        // already.
        if (net) {
            shared_->network->post([net] {
                net->closed = true;
                net->dtls.reset();
                net->ice.reset();
            });
        }
    }

    // PeerConnection ---------------------------------------------------------------------------

    void createOffer(const MediaConstraints& constraints, CreateDescriptionCallback done) override {
        OnceCallback<std::optional<SessionDescription>, std::string> once(std::move(done));
        // The queued task owns a reference, so the connection lives until the completion has
        // fired.
        auto self = shared_from_this();
        shared_->signaling->async([self, constraints, once] {
            // Checked on the queue rather than at the call, since a close may come in between.
            if (self->closed_) return (void)once.fire(std::nullopt, "closed");
            std::string text;
            {
                std::lock_guard<std::mutex> lock(self->mutex_);
                // An offer is made only before the first negotiation; in any other state the text
                // stays empty, which is answered below as a refusal. "actpass" leaves the choice
                // of DTLS role to the answerer.
                if (self->signaling_ == SignalingState::Stable && !self->negotiated_)
                    text = sdp::generate(sdp::buildOffer(self->localParameters(constraints, "actpass")));
            }
            // Completions run outside the lock: they may call back into the connection.
            if (text.empty()) return (void)once.fire(std::nullopt, "renegotiation is not supported");
            once.fire(SessionDescription{"offer", std::move(text)}, "");
        });
    }

    void createAnswer(const MediaConstraints& constraints, CreateDescriptionCallback done) override {
        OnceCallback<std::optional<SessionDescription>, std::string> once(std::move(done));
        auto self = shared_from_this();
        shared_->signaling->async([self, constraints, once] {
            if (self->closed_) return (void)once.fire(std::nullopt, "closed");
            // This text stands when the state does not allow an answer; buildAnswer puts its own
            // reason in its place when it fails.
            std::string error = "no remote offer to answer";
            std::optional<sdp::Description> answer;
            {
                std::lock_guard<std::mutex> lock(self->mutex_);
                // HaveLocalPrAnswer is allowed too, so that a final answer can follow a
                // provisional one.
                if ((self->signaling_ == SignalingState::HaveRemoteOffer ||
                     self->signaling_ == SignalingState::HaveLocalPrAnswer) &&
                    self->remoteModel_) {
                    const auto& media = self->remoteModel_->media;
                    // The two sides must take opposite roles. An offer of "active" is answered
                    // "passive"; anything else, "actpass" included, is answered "active", which
                    // makes this side start the handshake.
                    std::string setup = !media.empty() && media[0].setup == "active" ? "passive" : "active";
                    answer = sdp::buildAnswer(*self->remoteModel_, self->localParameters(constraints, setup), &error);
                }
            }
            if (!answer) return (void)once.fire(std::nullopt, error);
            once.fire(SessionDescription{"answer", sdp::generate(*answer)}, "");
        });
    }

    void setLocalDescription(const SessionDescription& description, SetDescriptionCallback done) override {
        OnceCallback<std::string> once(std::move(done));
        auto self = shared_from_this();
        shared_->signaling->async([self, description, once] {
            if (self->closed_) return (void)once.fire("closed");
            // An empty string means success. After an error nothing below is started.
            std::string error = self->applyLocal(description);
            if (error.empty()) {
                // Called after every description, local or remote: each of these returns at once
                // until both descriptions are in, so whichever description comes last starts the
                // media.
                self->startAudioWhenNegotiated();
                self->startMediaIfNegotiated();
                self->tapAnnounce(true);
            }
            // Fired last, so the media has been started, where it could be, by the time the caller
            // hears of success.
            once.fire(error);
        });
    }

    void setRemoteDescription(const SessionDescription& description, SetDescriptionCallback done) override {
        OnceCallback<std::string> once(std::move(done));
        auto self = shared_from_this();
        shared_->signaling->async([self, description, once] {
            if (self->closed_) return (void)once.fire("closed");
            std::string error = self->applyRemote(description);
            if (error.empty()) {
                self->tapAnnounce(false);
                // Comes before the audio start, so that a bandwidth in the remote description is
                // already stored when audioChannelStarted passes the maximum to the new channel.
                self->remoteAudioStreams(description.type);
                self->startAudioWhenNegotiated();
                self->startMediaIfNegotiated();
            }
            once.fire(error);
        });
    }

    std::optional<SessionDescription> localDescription() const override {
        std::lock_guard<std::mutex> lock(mutex_);
        return local_;
    }
    std::optional<SessionDescription> remoteDescription() const override {
        std::lock_guard<std::mutex> lock(mutex_);
        return remote_;
    }

    // True means the line was well formed and has been queued, not that the ICE agent took it.
    bool addIceCandidate(const IceCandidate& candidate) override {
        if (closed_) return false;
        // The line may come with or without "a=" and with trailing line ends; both are taken off
        // before it is judged.
        std::string line = candidate.sdp;
        if (line.rfind("a=", 0) == 0) line.erase(0, 2);
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
        // Line ends at the tail are gone by now, so a break found here means more than one line.
        if (line.rfind("candidate:", 0) != 0 || line.size() > sdp::kMaxLineBytes ||
            line.find_first_of("\r\n", 0) != std::string::npos)
            return false;
        // Tested here as well as on the network thread, so that the caller gets false for it.
        if (endsWith(candidateAddress(line), ".local")) {
            LogMessage::log(LogSeverity::Info, "<ice>[I] mDNS (.local) candidate dropped");
            return false;
        }
        // The task holds the network state only: a candidate still queued does not keep the
        // connection alive.
        auto net = net_;
        shared_->network->post([net, line] { addRemoteCandidateOnNetwork(*net, line); });
        return true;
    }

    bool addStream(const std::shared_ptr<MediaStream>& stream) override {
        if (!stream) return false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Compared by pointer: the same stream is refused a second time, while two streams
            // with equal labels are both taken.
            if (std::find(streams_.begin(), streams_.end(), stream) != streams_.end()) return false;
            streams_.push_back(stream);
        }
        // The encoder context is made for the settings this factory last negotiated for a send
        // stream (a default stream's before any); this connection's replace it if they differ.
        if (!stream->videoTracks().empty()) makeVp8Spare();
        return true;
    }

    // Changes only the list that later descriptions and track lookups read; what has been
    // negotiated stays. A stream that is not in the list is ignored.
    void removeStream(const std::shared_ptr<MediaStream>& stream) override {
        std::lock_guard<std::mutex> lock(mutex_);
        streams_.erase(std::remove(streams_.begin(), streams_.end(), stream), streams_.end());
    }

    IceConnectionState iceConnectionState() const override { return iceState_.load(); }
    SignalingState signalingState() const override {
        std::lock_guard<std::mutex> lock(mutex_);
        return signaling_;
    }

    // Hops twice: the network thread reads the transport and the pair, then the signalling queue
    // reads the streams and calls `done`. The answer covers the whole connection whatever track or
    // level is asked for. False is returned only when there is no callback.
    bool getStats(StatsCallback done, const std::shared_ptr<MediaStreamTrack>& track, StatsOutputLevel level) override {
        (void)track;
        (void)level;
        if (!done) return false;
        auto self = shared_from_this();
        auto net = net_;
        shared_->network->post([self, net, done] {
            CandidatePairCounters pair;
            // These stay zero, and the pair keeps its default types and is not marked active, when
            // the agent cannot name the pair.
            int localType = 0;
            int remoteType = 0;
            if (net->ice && net->selected && net->ice->selectedPairTypes(&localType, &remoteType)) {
                pair.localType = statsCandidateType(localType);
                pair.remoteType = statsCandidateType(remoteType);
                IceConnectionState s = self->iceState_.load();
                pair.active = s == IceConnectionState::Connected || s == IceConnectionState::Completed;
            }
            // Depends on `selected` alone, so after a close the pair is still listed, but without
            // types.
            bool havePair = net->selected;
            LegacyStatsReport r;
            r.type = "googTransport";
            r.reportId = "transport";
            r.timestampMs = static_cast<double>(Clock::nowMs());
            // States are written as the number of their enum value.
            r.values.emplace_back("iceConnectionState", std::to_string(static_cast<int>(self->iceState_.load())));
            r.values.emplace_back("dtlsState", net->dtls ? std::to_string(static_cast<int>(net->dtls->state())) : "0");
            r.values.emplace_back("srtpCipher", srtpProfileName(net->srtp.profile()));
            r.values.emplace_back("srtpRefused", std::to_string(self->srtpRefused_.load()));
            r.values.emplace_back("datagramsDropped", std::to_string(self->dropped_.load()));
            // The transport's values travel by copy, since the network state may have changed by
            // the time the queue gets to them.
            self->shared_->signaling->async([self, done, r, pair, havePair] {
                StatsSnapshot snapshot = self->statsSnapshot();
                if (havePair) {
                    // A copy, because the captures of a lambda that is not mutable are const. If
                    // several send streams have a round trip, the last one stands: 40 and then 55
                    // gives 55.
                    CandidatePairCounters p = pair;
                    // The pair's round trip as the audio's RTCP measures it over that pair.
                    for (const auto& s : snapshot.send)
                        if (s.rttMs >= 0) p.rttMs = s.rttMs;
                    snapshot.candidatePairs.push_back(p);
                }
                // One time stamp for every report of this answer.
                auto reports = buildLegacyStatsReports(snapshot, r.timestampMs);
                reports.push_back(r);
                done(std::move(reports));
            });
        });
        return true;
    }

    // The maximum send bitrate per kind; the video send stream applies the video one itself.
    bool setMaxSendBandwidth(bool video, int64_t bps) override {
        // A refused maximum leaves the video stream as it was. An audio maximum has been passed to
        // the channel inside ext_ already.
        if (!ext_->setMaxSendBandwidth(video, bps)) return false;
        if (video) applyVideoBandwidth();
        return true;
    }
    bool configurePC(const std::map<std::string, std::string>& pairs) override { return ext_->configurePC(pairs); }
    bool getIncomingCSRCs(AudioLevels* levels, int32_t* level, int32_t* outgoingLevel) override {
        return ext_->getIncomingCSRCs(levels, level, outgoingLevel);
    }

    void close() override {
        // The exchange lets exactly one caller through. The flag goes up first, so that tasks
        // already queued and an audio start in progress see the close.
        if (closed_.exchange(true)) return;
        stopAudio();
        video_->stop();
        // The audio-level notices end at their next turn, which finds the connection closed.
        {
            std::lock_guard<std::mutex> lock(mutex_);
            signaling_ = SignalingState::Closed;
        }
        // Stored directly, because setIceState does nothing once closed_ is set.
        iceState_ = IceConnectionState::Closed;
        std::weak_ptr<PeerConnectionObserver> obs = observer_;
        // Posted without notify, which drops events after a close and would drop these two as
        // well.
        shared_->signaling->async([obs] {
            if (auto o = obs.lock()) {
                o->onSignalingStateChanged(SignalingState::Closed);
                o->onIceConnectionChanged(IceConnectionState::Closed);
            }
        });
        auto net = net_;
        shared_->network->post([net] {
            // Goes up before the transports go, so callbacks and tasks that follow on this thread
            // stop at their check.
            net->closed = true;
            // Closed explicitly before the reset, and while `ice` still exists for what the
            // transport may send.
            if (net->dtls) net->dtls->close();
            net->dtls.reset();
            net->ice.reset();
            // Clearing the functions also lets go of whatever their captures hold.
            net->rtpReceiver = nullptr;
            net->tap = nullptr;
            net->dropOutgoing = nullptr;
        });
        tap::remoteStop(this);
        tap::localStop(this);
    }

    // MediaTransport ---------------------------------------------------------------------------

    void sendRtp(std::vector<uint8_t> packet, std::function<void(bool)> done) override {
        auto net = net_;
        auto self = shared_from_this();
        // The lambda is mutable because protection rewrites the packet in place. `done` is called
        // on the network thread and gets false for a packet that was refused.
        shared_->network->post([self, net, packet = std::move(packet), done]() mutable {
            bool ok = protectAndSendOnNetwork(*net, packet);
            if (done) done(ok);
        });
    }

    // To be called on the network thread. It needs only a NetState, so the audio path can send
    // without holding the connection. Anything that is not RTP or RTCP is refused, as is
    // everything before SRTP is keyed and after the close.
    static bool protectAndSendOnNetwork(NetState& net, std::vector<uint8_t>& packet) {
        DatagramKind kind = classifyDatagram(packet.data(), packet.size());
        if (net.closed || !net.ice || !net.srtp.started() || (kind != DatagramKind::Rtp && kind != DatagramKind::Rtcp))
            return false;
        // A packet swallowed by the filter is reported as sent, so to the sender it looks lost on
        // the way.
        if (net.dropOutgoing && net.dropOutgoing(packet)) return true;
        SrtpResult r = kind == DatagramKind::Rtp ? net.srtp.protectRtp(packet) : net.srtp.protectRtcp(packet);
        if (r != SrtpResult::Ok) return false;
        // Size and data are read after protection, which lengthens the packet.
        return sendOnWire(net, packet.data(), packet.size());
    }

    // Every datagram the engine sends (DTLS, SRTP, SRTCP) leaves here: through the impairment
    // shim when a test installed one (which then counts as sent), else straight to the socket.
    static bool sendOnWire(NetState& net, const uint8_t* data, size_t size) {
        if (net.impairment) {
            // The bytes are copied because the shim may deliver them after this call has returned.
            net.impairment->submit(ImpairmentDirection::Outgoing, std::vector<uint8_t>(data, data + size));
            return true;
        }
        return writeToSocket(net, data, size);
    }

    // The last step before the agent: the tap sees only what the shim let through, at the moment
    // it leaves.
    static bool writeToSocket(NetState& net, const uint8_t* data, size_t size) {
        if (!net.ice) return false;
        if (net.tap) net.tap(true, std::vector<uint8_t>(data, data + size));
        return net.ice->send(data, size);
    }

    // Test API (engine/pc/impairmenttesting.h): impairs one direction of this connection's
    // datagrams; nullopt lets it pass clean. The first call installs the shim.
    bool setImpairment(ImpairmentDirection direction, std::optional<ImpairmentConfig> config) {
        if (closed_) return false;
        auto net = net_;
        // The shim is owned by the NetState, so its callbacks hold that weakly; strong references
        // would keep the two alive through each other.
        std::weak_ptr<NetState> weakNet = net;
        std::weak_ptr<EnginePeerConnection> weak = weak_from_this();
        NetworkThread& thread = *shared_->network;
        bool ok = false;
        thread.invoke([&] {
            // A close may have reached the network thread after the check above; `ok` then stays
            // false.
            if (net->closed) return;
            if (!net->impairment) {
                net->impairment = std::make_shared<ImpairmentShim>(
                    thread,
                    [weakNet](std::vector<uint8_t> d) {
                        auto n = weakNet.lock();
                        if (n && !n->closed) writeToSocket(*n, d.data(), d.size());
                    },
                    [weak, weakNet](std::vector<uint8_t> d) {
                        auto self = weak.lock();
                        auto n = weakNet.lock();
                        // Goes to receiveDatagram, not onDatagram, which would submit the datagram
                        // to the shim again.
                        if (self && n && !n->closed) self->receiveDatagram(d.data(), d.size());
                    });
            }
            // nullopt turns into a default configuration for this direction; the other direction
            // keeps its own.
            net->impairment->configure(direction, config.value_or(ImpairmentConfig{}));
            ok = true;
        });
        return ok;
    }

    // The shim's counters of one direction; nullopt without a shim.
    std::optional<ImpairmentCounters> impairmentCounters(ImpairmentDirection direction) const {
        std::optional<ImpairmentCounters> counters;
        auto net = net_;
        // The shim belongs to the network thread, so the caller waits while the counters are
        // copied there.
        shared_->network->invoke([&] {
            if (net->impairment) counters = net->impairment->counters(direction);
        });
        return counters;
    }

    // Null before audio has started and again after stopAudio. The returned reference keeps the
    // channel alive while it is used.
    std::shared_ptr<AudioChannel> audioChannel() const override {
        std::lock_guard<std::mutex> lock(audioMutex_);
        return audioChannel_;
    }

    void setRtpReceiver(std::function<void(const std::vector<uint8_t>&)> receiver) override {
        auto net = net_;
        // Once this returns the receiver is in place. Moving from a parameter captured by
        // reference works only because invoke waits.
        shared_->network->invoke([&] { net->rtpReceiver = std::move(receiver); });
    }

    // Set once SRTP has been keyed and not taken back, not even by a close.
    bool srtpReady() const override { return srtpReady_.load(); }
    uint64_t audioLevelTurns() const override { return ext_ ? ext_->audioLevelTurns() : 0; }
    bool audioLevelNoticesRunning() const override { return ext_ && ext_->audioLevelNoticesRunning(); }

    std::optional<sdp::Description> localModel() const override {
        std::lock_guard<std::mutex> lock(mutex_);
        return localModel_;
    }

    uint64_t srtpRefusedCount() const override { return srtpRefused_.load(); }
    uint64_t droppedDatagramCount() const override { return dropped_.load(); }
    uint64_t unclaimedRtpCount() const override { return demux_->unknownSsrcCount(); }

    // Takes the path of a datagram from the socket, with the size limit and the shim included.
    void injectDatagram(std::vector<uint8_t> datagram) override {
        auto self = shared_from_this();
        auto net = net_;
        shared_->network->post([self, net, d = std::move(datagram)] {
            if (!net->closed) self->onDatagram(d.data(), d.size());
        });
    }

    // Goes to the agent as it is, past SRTP, the drop filter, the shim and the tap.
    void sendRawDatagram(std::vector<uint8_t> datagram) override {
        auto net = net_;
        shared_->network->post([net, d = std::move(datagram)] {
            if (!net->closed && net->ice) net->ice->send(d.data(), d.size());
        });
    }

    void setDatagramTap(std::function<void(bool, const std::vector<uint8_t>&)> tap) override {
        auto net = net_;
        shared_->network->invoke([&] { net->tap = std::move(tap); });
    }

    void setSendDropFilter(std::function<bool(const std::vector<uint8_t>&)> drop) override {
        auto net = net_;
        shared_->network->invoke([&] { net->dropOutgoing = std::move(drop); });
    }

    // video_ is created together with the connection, so it is there before any media has started.
    std::optional<VideoSendStats> videoSendStats() const override { return video_->sendStats(); }
    std::optional<VideoReceiveStats> videoReceiveStats() const override { return video_->receiveStats(); }
    void setMaxVideoSendBitrateKbps(int kbps) override { video_->setMaxSendBitrateKbps(kbps); }

private:
    // Extensions and statistics ----------------------------------------------------------------

    std::shared_ptr<EngineConnectionExtensions> makeExtensions() {
        // The connection owns ext_, so the hooks hold the connection weakly; a strong capture
        // would keep both alive for good.
        std::weak_ptr<EnginePeerConnection> weak = weak_from_this();
        EngineConnectionExtensions::Hooks h;
        h.queue = shared_->signaling;
        h.audio = audio_;
        h.closed = [weak] {
            auto self = weak.lock();
            return !self || self->closed_.load();
        };
        h.audioChannel = [weak]() -> std::shared_ptr<AudioChannel> {
            auto self = weak.lock();
            return self ? self->audioChannel() : nullptr;
        };
        // True when either description has a live section of the kind, so a maximum can be set
        // once one side is known. It takes mutex_, so ext_ must not be asked to set a maximum with
        // that lock held.
        h.hasKind = [weak](bool video) {
            auto self = weak.lock();
            if (!self) return false;
            std::lock_guard<std::mutex> lock(self->mutex_);
            for (const auto* model : {&self->localModel_, &self->remoteModel_}) {
                const sdp::MediaSection* m = *model ? (*model)->section(video ? "video" : "audio") : nullptr;
                if (m && m->port != 0) return true;
            }
            return false;
        };
        // Calls the observer directly, without another hop, because ext_ was given the signalling
        // queue to run its notices on.
        h.notify = [weak](const AudioLevels& levels, int32_t level) {
            auto self = weak.lock();
            if (!self || self->closed_) return;
            if (auto o = self->observer_.lock()) o->onAudioLevelChange(levels, level);
        };
        return EngineConnectionExtensions::create(std::move(h));
    }

    void remoteAudioStreams(const std::string& type) {
        std::optional<sdp::Description> remote;
        {
            // The model is copied out, so that ext_ and the audio channel do their work without
            // mutex_ held.
            std::lock_guard<std::mutex> lock(mutex_);
            remote = remoteModel_;
        }
        if (remote) ext_->remoteDescriptionApplied(*remote, type);
    }

    // The counters of this moment: the audio channel's streams, then the video streams'.
    StatsSnapshot statsSnapshot() {
        StatsSnapshot snapshot;
        std::string sendTrack;
        std::string receiveTrack;
        {
            // Takes the first audio track on each side. For sending it is the same choice as in
            // localParameters, so the counters carry the id that was negotiated.
            std::lock_guard<std::mutex> lock(mutex_);
            for (const auto& s : streams_)
                if (sendTrack.empty() && !s->audioTracks().empty()) sendTrack = s->audioTracks()[0]->trackId();
            for (const auto& s : remoteStreams_)
                if (receiveTrack.empty() && !s->audioTracks().empty()) receiveTrack = s->audioTracks()[0]->trackId();
        }
        if (auto channel = audioChannel()) addAudioStats(snapshot, *channel, sendTrack, receiveTrack);
        addVideoStats(snapshot);
        return snapshot;
    }

    // The video send and receive streams add their counters (and the bandwidth estimate, with
    // `hasBandwidth`) here.
    void addVideoStats(StatsSnapshot& snapshot) { video_->addCounters(snapshot.send, snapshot.receive); }

    // Signalling queue ------------------------------------------------------------------------

    template <class F>
    void notify(F f) {
        // Observer and connection are held weakly, so an event in the queue keeps neither alive.
        // The queue is serial: events arrive in the order in which they were posted.
        std::weak_ptr<PeerConnectionObserver> obs = observer_;
        std::weak_ptr<EnginePeerConnection> weak = weak_from_this();
        shared_->signaling->async([obs, weak, f] {
            auto self = weak.lock();
            if (!self || self->closed_) return;  // late events after close carry nothing
            if (auto o = obs.lock()) f(*o);
        });
    }

    // The caller holds mutex_. The event is only posted, so the observer runs without the lock and
    // may call back into the connection.
    void setSignaling(SignalingState s) {
        signaling_ = s;
        notify([s](PeerConnectionObserver& o) { o.onSignalingStateChanged(s); });
    }

    // The caller holds mutex_, since streams_ is read here.
    sdp::LocalParameters localParameters(const MediaConstraints& constraints, const std::string& setup) {
        sdp::LocalParameters p;
        p.sessionId = sessionId_;
        p.iceUfrag = localUfrag_;
        p.icePwd = localPwd_;
        p.fingerprint = shared_->identity->fingerprint();
        p.setup = setup;
        p.cname = cname_;
        // The factory's own test decides about H264 when it was given; the list of supported
        // codecs is asked only without one.
        p.h264 = shared_->options.h264Available ? shared_->options.h264Available() : false;
        if (!shared_->options.h264Available) {
            for (const auto& c : CodecFactory::supportedVideoCodecs())
                if (c.name == "H264") p.h264 = true;
        }
        // The first audio track and the first video track are described, even if they sit in
        // different streams. Further tracks get no place in the description.
        for (const auto& s : streams_) {
            auto audio = s->audioTracks();
            auto video = s->videoTracks();
            if (!p.audio && !audio.empty()) p.audio = sdp::LocalTrackInfo{s->label(), audio[0]->trackId(), audioSsrc_, 0};
            if (!p.video && !video.empty())
                p.video = sdp::LocalTrackInfo{s->label(), video[0]->trackId(), videoSsrc_, rtxSsrc_};
        }
        // Receiving is turned off only by an explicit "false" or "0".
        if (isFalse(constraints.find("OfferToReceiveAudio"))) p.receiveAudio = false;
        if (isFalse(constraints.find("OfferToReceiveVideo"))) p.receiveVideo = false;
        return p;
    }

    // Returns an empty string on success, else the reason. local_, localModel_ and the signalling
    // state change only after every check has passed.
    std::string applyLocal(const SessionDescription& d) {
        sdp::Description model;
        std::string error;
        if (!sdp::parse(d.sdp, model, &error)) return "invalid local description: " + error;
        // The first section is read without a check below and in candidateSection, so an empty
        // list has to stop here.
        if (model.media.empty()) return "local description without media";
        sdp::acceptBundleOnlySections(model);
        std::pair<std::string, int> candidateAt = candidateSection(model);
        // The lock is held from here to the end, also while invoke waits for the network thread.
        // So no task on the network thread may wait for mutex_: each would block the other.
        std::lock_guard<std::mutex> lock(mutex_);
        SignalingState next;
        if (d.type == "offer") {
            // negotiated_ tells the Stable state after a negotiation from the one at the start;
            // only the latter takes an offer.
            if (signaling_ != SignalingState::Stable || negotiated_) return "renegotiation is not supported";
            next = SignalingState::HaveLocalOffer;
        } else if (d.type == "pranswer" || d.type == "answer") {
            if (signaling_ != SignalingState::HaveRemoteOffer && signaling_ != SignalingState::HaveLocalPrAnswer)
                return "no remote offer to answer";
            // Only a final answer returns to Stable. After a provisional one, another may follow.
            next = d.type == "answer" ? SignalingState::Stable : SignalingState::HaveLocalPrAnswer;
        } else {
            return "unknown description type";
        }
        // All bundled sections share one transport, so the first one speaks for it.
        const sdp::MediaSection& first = model.media[0];
        std::string ufrag(first.iceUfrag);
        std::string pwd(first.icePwd);
        std::optional<DtlsRole> role;
        if (d.type != "offer") {
            // This is our own answer, so "active" makes us the client. applyRemote maps the words
            // the other way round.
            if (first.setup == "active") role = DtlsRole::Client;
            else if (first.setup == "passive") role = DtlsRole::Server;
            else return "an answer must take a=setup:active or passive";
        }
        bool offer = d.type == "offer";
        std::string failure;
        auto net = net_;
        shared_->network->invoke([&] {
            // A provisional answer has fixed the role and perhaps begun the handshake, so the
            // final one cannot turn it round.
            if (role && net->dtlsRole && *net->dtlsRole != *role) {
                failure = "a=setup differs from the provisional answer";
                return;
            }
            // The credentials are those in the description as set, not the stored ones, so text
            // edited by the application is what the agent accepts or refuses.
            if (!net->ice || !net->ice->setLocalCredentials(ufrag, pwd)) {
                failure = "local ICE credentials refused";
                return;
            }
            // The side that offers is the controlling one. Once gathering has begun the role is
            // left alone.
            if (!net->gathering) net->ice->setControlling(offer);
            // Stored before startGathering below, because each candidate is signalled with the mid
            // and index found here.
            net->candidateMid = candidateAt.first;
            net->candidateIndex = candidateAt.second;
            // An offer has no role yet; the offering side starts DTLS in applyRemote, when the
            // answer comes.
            if (role) startDtlsOnNetwork(*net, *role);
        });
        if (!failure.empty()) return failure;
        local_ = d;
        localModel_ = std::move(model);
        // Not cleared again: from here on each further offer is refused.
        if (next == SignalingState::Stable) negotiated_ = true;
        setSignaling(next);
        startGathering();
        return "";
    }

    // Returns an empty string on success, else the reason. As in applyLocal, the stored
    // description and the state change only once the network thread has accepted everything.
    std::string applyRemote(const SessionDescription& d) {
        sdp::Description model;
        std::string error;
        if (!sdp::parse(d.sdp, model, &error)) return "invalid remote description: " + error;
        if (model.media.empty()) return "remote description without media";
        sdp::acceptBundleOnlySections(model);
        const sdp::MediaSection& first = model.media[0];
        if (first.fingerprint.empty() || first.fingerprintAlgorithm.empty())
            return "remote description without a=fingerprint (DTLS-SRTP is required)";
        if (first.iceUfrag.empty() || first.icePwd.empty()) return "remote description without ICE credentials";
        for (const auto& m : model.media) {
            // A rejected section has no transport of its own, so what it says about one is not
            // compared.
            if (m.port == 0) continue;
            // There is a single ICE agent and a single DTLS transport, so live sections that name
            // different ones could not all be served.
            if (m.fingerprint != first.fingerprint || m.iceUfrag != first.iceUfrag)
                return "bundled sections must share one transport";
        }
        std::lock_guard<std::mutex> lock(mutex_);
        SignalingState next;
        std::optional<DtlsRole> role;
        if (d.type == "offer") {
            if (signaling_ != SignalingState::Stable || negotiated_) return "renegotiation is not supported";
            next = SignalingState::HaveRemoteOffer;
        } else if (d.type == "pranswer" || d.type == "answer") {
            if (signaling_ != SignalingState::HaveLocalOffer && signaling_ != SignalingState::HaveRemotePrAnswer)
                return "no local offer for this answer";
            next = d.type == "answer" ? SignalingState::Stable : SignalingState::HaveRemotePrAnswer;
            // The words describe the peer: if it is active, it is the client and this side the
            // server.
            if (first.setup == "active") role = DtlsRole::Server;
            else if (first.setup == "passive") role = DtlsRole::Client;
            else return "an answer must take a=setup:active or passive";
        } else {
            return "unknown description type";
        }
        if (remoteModel_ && !remoteModel_->media.empty()) {
            // Matters when an answer follows a provisional one: the agent and the DTLS transport
            // already work with the earlier values.
            const auto& before = remoteModel_->media[0];
            if (before.iceUfrag != first.iceUfrag || before.fingerprint != first.fingerprint)
                return "ICE restart and a new certificate are not supported";
        }
        std::vector<std::string> candidates;
        std::vector<uint32_t> remoteSsrcs;  // their SRTP streams are kept whatever else the peer sends
        for (const auto& m : model.media) {
            for (const auto& c : m.candidates) candidates.emplace_back(c);
            for (const auto& s : m.ssrcs) remoteSsrcs.push_back(s.ssrc);
        }
        bool ok = true;
        std::string failure;
        auto net = net_;
        bool offer = d.type == "offer";
        std::string algorithm(first.fingerprintAlgorithm);
        std::string fingerprint(first.fingerprint);
        std::string ufrag(first.iceUfrag);
        std::string pwd(first.icePwd);
        shared_->network->invoke([&] {
            // A close may have reset the transports after the queue's own check.
            if (!net->ice || !net->dtls) {
                ok = false;
                failure = "closed";
                return;
            }
            if (role && net->dtlsRole && *net->dtlsRole != *role) {
                ok = false;
                failure = "a=setup differs from the provisional answer";
                return;
            }
            // Given before DTLS can start below, so the handshake has a fingerprint to hold the
            // peer's certificate against.
            if (!net->dtls->setRemoteFingerprint(algorithm, fingerprint)) {
                ok = false;
                failure = "remote fingerprint is not a sha-256 fingerprint";
                return;
            }
            // Done for the first description only; a later one has passed the check above and
            // names the same ufrag.
            if (!net->remoteCredentials) {
                // The peer offered, so it controls and this side is controlled.
                if (offer) net->ice->setControlling(false);
                if (!net->ice->setRemoteCredentials(ufrag, pwd)) {
                    ok = false;
                    failure = "remote ICE credentials refused";
                    return;
                }
                net->remoteCredentials = true;
            }
            // Comes after the credentials are marked as set; otherwise the candidates would only
            // be put into the waiting list.
            for (const auto& c : candidates) addRemoteCandidateOnNetwork(*net, c);
            // The list is moved out and cleared before the walk. Candidates that came ahead of the
            // description follow its own and count towards the same limit.
            auto pending = std::move(net->pendingCandidates);
            net->pendingCandidates.clear();
            for (const auto& c : pending) addRemoteCandidateOnNetwork(*net, c);
            // Last of the handshake steps: the fingerprint and the credentials are in place by
            // now.
            if (role) startDtlsOnNetwork(*net, *role);
            net->srtp.setPinnedInboundSsrcs(remoteSsrcs);
        });
        if (!ok) return failure;
        remote_ = d;
        remoteModel_ = model;
        if (next == SignalingState::Stable) negotiated_ = true;
        setSignaling(next);
        // A provisional answer may come without tracks and the final one with them: streams are
        // announced as they first appear.
        announceRemoteStreams(model);
        return "";
    }

    // The caller holds mutex_. The streams are built locally first, with their tracks, so the
    // observer is handed complete ones.
    void announceRemoteStreams(const sdp::Description& model) {
        std::vector<std::shared_ptr<MediaStream>> streams;
        for (const auto& m : model.media) {
            // Sections on which the peer sends nothing bring no stream.
            if (m.direction == sdp::Direction::RecvOnly || m.direction == sdp::Direction::Inactive || m.port == 0) continue;
            for (const auto& s : m.ssrcs) {
                const std::string streamId(s.streamId());
                const std::string trackId(s.trackId());
                // Both ids are needed: a source that lacks one cannot be placed in a stream or
                // matched to a track.
                if (streamId.empty() || trackId.empty()) continue;
                auto it = std::find_if(streams.begin(), streams.end(), [&](const auto& x) { return x->label() == streamId; });
                std::shared_ptr<MediaStream> stream;
                if (it == streams.end()) {
                    // At most four streams are taken from one description. Sources of a fifth are
                    // skipped, while later sources of the first four are still taken.
                    if (streams.size() >= 4) continue;
                    stream = MediaStream::create(streamId);
                    streams.push_back(stream);
                } else {
                    stream = *it;
                }
                // Several sources can carry the same track id, as a video source and its
                // retransmission do; they make one track.
                bool have = false;
                for (const auto& t : stream->audioTracks()) have = have || t->trackId() == trackId;
                for (const auto& t : stream->videoTracks()) have = have || t->trackId() == trackId;
                if (have) continue;
                if (m.kind == "audio") stream->addAudioTrack(AudioTrack::create(trackId));
                if (m.kind == "video") {
                    // The source is also kept under its track id, where startMediaIfNegotiated
                    // looks it up to connect the received video to this track.
                    auto source = std::make_shared<VideoSource>();
                    stream->addVideoTrack(VideoTrack::create(source, trackId));
                    if (remoteVideoSources_.size() < 4) remoteVideoSources_[trackId] = source;
                }
            }
        }
        for (const auto& s : streams) {
            // A label is announced once, however many descriptions repeat it, and at most four are
            // announced over the connection's life.
            if (announced_.count(s->label()) || announced_.size() >= 4) continue;
            announced_.insert(s->label());
            remoteStreams_.push_back(s);
            notify([s](PeerConnectionObserver& o) { o.onAddedStream(s); });
        }
    }

    // ---- Media start (video; audio joins here) ---------------------------------------------
    // Once both descriptions are final, the streams are made from them. Runs on the signalling
    // queue after a description was applied; a second call does nothing.
    // Tells the media tap which kinds a just-applied description sends.
    void tapAnnounce(bool local) {
        bool video, audio;
        {
            // The two answers are worked out under the lock and the tap is called after it.
            std::lock_guard<std::mutex> lock(mutex_);
            const auto& model = local ? localModel_ : remoteModel_;
            video = tapSends(model, "video", local);
            audio = tapSends(model, "audio", local);
        }
        if (local) tap::localStart(this, video, audio);
        else tap::remoteStart(this, video, audio);
    }

    void startMediaIfNegotiated() {
        std::optional<sdp::Description> local, remote;
        bool answerIsLocal = false;
        std::shared_ptr<VideoTrack> localVideo;
        std::shared_ptr<VideoSource> remoteVideo;
        VideoMediaPlan plan;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // The check and the flag sit under one lock, so one caller passes, and only after both
            // sides are final.
            if (!negotiated_ || mediaStarted_ || !localModel_ || !remoteModel_ || !local_) return;
            mediaStarted_ = true;
            answerIsLocal = local_->type == "answer";
            for (const auto& s : streams_) {
                auto v = s->videoTracks();
                // Same choice as in localParameters: the first video track, the one whose SSRCs
                // the description names.
                if (!localVideo && !v.empty()) localVideo = v[0];
            }
            plan = planVideo(*localModel_, *remoteModel_, answerIsLocal, localVideo != nullptr);
            if (plan.send) plan.send->rateRule = shared_->options.videoRateRule;
            if (plan.send && plan.send->codec == VideoCodecType::VP8 && localVideo) {
                // The keeper learns the negotiated settings before a spare is ordered, so the
                // warm-up thread makes one that fits this connection.
                shared_->vp8Spares->want(VideoSendStream::encoderSettings(*plan.send));
                makeVp8Spare();
            }
            // Without a match remoteVideo stays null.
            auto it = remoteVideoSources_.find(plan.receiveTrackId);
            if (it != remoteVideoSources_.end()) remoteVideo = it->second;
        }
        // The connection owns video_, which therefore gets the way back as a weak pointer.
        std::weak_ptr<MediaTransport> transport = std::static_pointer_cast<MediaTransport>(shared_from_this());
        video_->start(plan, transport, demux_, localVideo, remoteVideo);
        // A maximum may have been set before the media started; it is applied now.
        applyVideoBandwidth();
        IceConnectionState ice = iceState_.load();
        // ICE can connect before the final answer, after a provisional one. The call that
        // setIceState queued then came before there was a plan, so it is made again here.
        if (ice == IceConnectionState::Connected || ice == IceConnectionState::Completed) video_->makeSendStream();
    }
    // The video send stream runs under the maximum set for video (none: its own maximum). The
    // encoder gets 90 % of it: RTP and SRTP headers and the rate control's overshoot take the rest.
    void applyVideoBandwidth() {
        auto max = ext_->maxSendBandwidth(true);
        int kbps = 0;
        // Takes 90 % and turns bits into kilobits in one step: 500000 gives 500000 * 9 / 10000 =
        // 450. A small maximum such as 1000 would come out as 0, which stands for "no maximum",
        // hence the floor of 1; the top is 1000000.
        if (max && *max > 0) kbps = static_cast<int>(std::max<int64_t>(1, std::min<int64_t>(*max * 9 / 10000, 1000000)));
        video_->setMaxSendBitrateKbps(kbps);
    }
    // ---- end of media start -----------------------------------------------------------------

    // A VP8 encoder context for the settings the factory's keeper wants, made on its warm-up
    // thread (the keeper outlives that thread).
    void makeVp8Spare() {
        // Captured raw instead of through shared_: a task owning that reference might be the last
        // to let go, and would then end the warm-up threads from one of them.
        Vp8SpareKeeper* keeper = shared_->vp8Spares.get();
        shared_->encoderWarmup->post([keeper] { keeper->makeSpare(); });
    }

    void startGathering() {
        auto net = net_;
        bool start = false;
        shared_->network->invoke([&] {
            // The flag is tested and set on the network thread, so repeated local descriptions, as
            // with a provisional answer, start gathering once.
            if (net->gathering || !net->ice) return;
            net->gathering = true;
            start = true;
        });
        if (!start) return;
        // Posted before the gathering itself, so that on the serial queue the observer hears of
        // gathering before its first candidate.
        notify([](PeerConnectionObserver& o) { o.onIceGatheringChanged(IceGatheringState::Gathering); });
        shared_->network->post([net] {
            if (net->serversPending) {
                net->gatherWanted = true;  // starts once the servers' addresses are known
                return;
            }
            gatherOnNetwork(*net);
        });
    }

    static void gatherOnNetwork(NetState& net) {
        // Runs from posted tasks, so the connection may have closed since.
        if (net.closed || !net.ice) return;
        if (!net.ice->gather()) LogMessage::log(LogSeverity::Error, "<ice>[E] gathering could not start");
    }

    // Resolves the host names of `servers` on a worker of the global queue, then hands the
    // addresses to the ICE transport on the network thread (and starts a gathering that waited).
    void resolveServers(std::vector<IceServerAddress> servers) {
        HostResolver resolve;
        {
            std::lock_guard<std::mutex> lock(shared_->resolveMutex);
            // The resolver is copied under the lock and called without it, so a lookup that takes
            // seconds does not hold up setHostResolver.
            resolve = shared_->resolveHost ? shared_->resolveHost : HostResolver(resolveHostBlocking);
        }
        std::weak_ptr<EnginePeerConnectionFactory::Shared> weakShared = shared_;
        std::weak_ptr<NetState> weakNet = net_;
        // The worker holds factory state and network state weakly, so a slow lookup keeps neither
        // alive.
        platform::DispatchQueue::global()->async([servers = std::move(servers), resolve, weakShared, weakNet]() mutable {
            {
                platform::BlockingScope blocking;
                resolveIceServerHosts(servers, resolve);
            }
            auto shared = weakShared.lock();
            // Taken again after the lookup, because everything may have ended meanwhile.
            if (!shared || !shared->network || weakNet.expired()) return;
            shared->network->post([weakNet, servers = std::move(servers)] {
                auto net = weakNet.lock();
                if (!net || net->closed || !net->ice) return;
                // The servers go in before gathering is let loose; otherwise the agent would
                // gather without them.
                net->ice->addServers(servers);
                net->serversPending = false;
                // False when no local description has been set yet: startGathering then finds
                // serversPending cleared and gathers at once.
                if (net->gatherWanted) {
                    net->gatherWanted = false;
                    gatherOnNetwork(*net);
                }
            });
        });
    }

    // Audio ------------------------------------------------------------------------------------

    // Once both descriptions are set (stable), the audio section as negotiated starts: our SSRC
    // from the local description, the payload types each side named for Opus, the remote source's
    // SSRC from its description (or, when it names none, whatever the remote sends unannounced).
    void startAudioWhenNegotiated() {
        if (!audio_ || closed_) return;
        AudioChannelParameters p;
        RtpDemuxer::DefaultRoute route;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Stable is also the state before any negotiation, hence the test for both models
            // beside it.
            if (signaling_ != SignalingState::Stable || !localModel_ || !remoteModel_) return;
            const sdp::MediaSection* la = localModel_->section("audio");
            const sdp::MediaSection* ra = remoteModel_->section("audio");
            // Audio rejected by either side, shown by port 0, starts nothing.
            if (!la || !ra || la->port == 0 || ra->port == 0) return;
            // The local section lists the payload types the peer may use towards us, so the route
            // for received packets comes from it.
            route.payloadTypes = la->payloadTypes;
            route.mid = std::string(la->mid);
            // Only ids 1 to 14 are taken, the range of the one-byte RTP header extension; any
            // other leaves midExtensionId at its default.
            for (const auto& e : la->extmaps)
                if (e.uri == sdp::kMidExtensionUri && e.id >= 1 && e.id <= 14) route.midExtensionId = static_cast<uint8_t>(e.id);
            auto opusOf = [](const sdp::MediaSection& m) -> const sdp::Codec* {
                for (const auto& c : m.codecs)
                    if (c.name == "opus" || c.name == "OPUS") return &c;
                return nullptr;
            };
            using sdp::Direction;
            auto sends = [](Direction d) { return d == Direction::SendRecv || d == Direction::SendOnly; };
            auto receives = [](Direction d) { return d == Direction::SendRecv || d == Direction::RecvOnly; };
            // Both sides must agree to the direction: local sendrecv with remote recvonly sends,
            // local sendrecv with remote sendonly does not.
            p.send = !la->ssrcs.empty() && sends(la->direction) && receives(ra->direction);
            if (p.send) p.sendSsrc = la->ssrcs[0].ssrc;
            // Each side names the payload number it wants to receive: we send with the one from
            // the remote section and, below, receive with the one from our own.
            if (const sdp::Codec* c = opusOf(*ra)) {
                p.sendPayloadType = c->payloadType;
                p.sendFormat = parseOpusFmtp(c->fmtpLine());
            }
            // The mirror of p.send, but no SSRC is asked for, since the peer need not announce
            // one.
            p.receive = sends(ra->direction) && receives(la->direction);
            if (!la->ssrcs.empty()) p.cname = la->ssrcs[0].cname;
            p.defaultReceive = ext_->defaultAudioReceive();
            if (!ra->ssrcs.empty()) p.receiveSsrc = ra->ssrcs[0].ssrc;
            if (const sdp::Codec* c = opusOf(*la)) p.receivePayloadType = c->payloadType;
            // Disabling a track mutes it: the local one sends silence, the remote one plays none.
            auto enabledOf = [](std::weak_ptr<AudioTrack> weak) -> std::function<bool()> {
                // The track is held weakly; one that is gone counts as enabled, so losing the
                // object does not mute the audio.
                return [weak] {
                    auto t = weak.lock();
                    return !t || t->isEnabled();
                };
            };
            // The first stream with an audio track, as in localParameters, so the switch belongs
            // to the track that was negotiated.
            for (const auto& s : streams_) {
                auto tracks = s->audioTracks();
                if (!tracks.empty()) {
                    p.sendEnabled = enabledOf(tracks[0]);
                    break;
                }
            }
            // If the description names no source, the first remote audio track is taken; otherwise
            // the track id has to match.
            std::string remoteLabel = ra->ssrcs.empty() ? std::string() : std::string(ra->ssrcs[0].trackId());
            for (const auto& s : remoteStreams_) {
                for (const auto& t : s->audioTracks()) {
                    bool match = remoteLabel.empty() || t->trackId() == remoteLabel;
                    if (!p.playEnabled && match) p.playEnabled = enabledOf(t);
                }
            }
        }
        // The audio thread sends through the factory's network thread without holding the
        // connection, so the connection never ends on the audio thread.
        std::weak_ptr<EnginePeerConnectionFactory::Shared> weakShared = shared_;
        std::weak_ptr<NetState> weakNet = net_;
        auto channel = AudioChannel::create(audio_, [weakShared, weakNet](std::vector<uint8_t> packet) {
            auto shared = weakShared.lock();
            if (!shared || !shared->network) return;
            // The packet is moved, not copied, from the audio thread to the network thread, where
            // SRTP rewrites it in place.
            shared->network->post([weakNet, packet = std::move(packet)]() mutable {
                if (auto net = weakNet.lock()) protectAndSendOnNetwork(*net, packet);
            });
        });
        // Started under the audio lock, so that a close coming meanwhile stops it after the start.
        std::lock_guard<std::mutex> lock(audioMutex_);
        // A second call after audio has started, or a close since the first check, ends here, and
        // the new channel is dropped without being started.
        if (audioChannel_ || closed_) return;
        audioChannel_ = channel;
        // Given before start, so the channel runs under the maximum from its first packet.
        ext_->audioChannelStarted(*channel);
        std::weak_ptr<AudioChannel> weakChannel = channel;
        // The demultiplexer may keep its sinks longer than the channel lives, so they hold it
        // weakly and packets after the stop go nowhere.
        RtpSink sink = [weakChannel](const RtpPacket& packet) {
            if (auto c = weakChannel.lock()) c->onRtp(packet);
        };
        // Remote audio is one default receive stream: the first SSRC no other stream takes,
        // whether the description named it or not, of a packet that belongs to the audio section
        // (its mid, else an audio payload type).
        if (p.receive) demux_->setDefaultSink(sink, std::move(route));
        // Registered even when nothing is received, because the peer's reports about our own
        // stream come in as RTCP.
        demux_->addRtcpSink([weakChannel](const uint8_t* data, size_t size) {
            if (auto c = weakChannel.lock()) c->onRtcp(data, size);
        });
        // A failure is logged only: the descriptions stay applied and video goes on.
        if (!channel->start(p))
            LogMessage::logf(LogSeverity::Warning, "<audio>[W]|%p| no audio on this connection", static_cast<void*>(this));
    }

    // Taken out under the lock and stopped outside it, so callers of audioChannel do not wait for
    // the stop. A second call finds nothing.
    void stopAudio() {
        std::shared_ptr<AudioChannel> channel;
        {
            std::lock_guard<std::mutex> lock(audioMutex_);
            channel = std::move(audioChannel_);
            audioChannel_.reset();
        }
        if (channel) channel->stop();
    }

    // Network thread ---------------------------------------------------------------------------

    // The mid and m-line index our candidates are signalled with: the first section of the BUNDLE
    // group (whose transport every bundled section shares), else the first live section.
    static std::pair<std::string, int> candidateSection(const sdp::Description& model) {
        // The group's order decides, not that of the sections. With a group of "0 1" whose section
        // 0 has port 0, the result is mid "1" with the index of that section.
        for (const auto& mid : model.bundleMids) {
            for (size_t i = 0; i < model.media.size(); ++i)
                if (model.media[i].mid == mid && model.media[i].port != 0)
                    return {std::string(mid), static_cast<int>(i)};
        }
        for (size_t i = 0; i < model.media.size(); ++i)
            if (model.media[i].port != 0) return {std::string(model.media[i].mid), static_cast<int>(i)};
        // Reached when all sections are rejected. It relies on the caller having checked that
        // there is at least one.
        return {std::string(model.media[0].mid), 0};
    }

    // Takes candidates from addIceCandidate and from remote descriptions alike. Those without
    // remote credentials to go with are kept back and come through here again from applyRemote.
    static void addRemoteCandidateOnNetwork(NetState& net, const std::string& line) {
        if (!net.ice) return;
        if (!net.remoteCredentials) {
            // Beyond the limit the line is dropped, so a peer cannot make the list grow without
            // end.
            if (net.pendingCandidates.size() < kMaxRemoteCandidates) net.pendingCandidates.push_back(line);
            return;
        }
        if (net.remoteCandidates >= kMaxRemoteCandidates) {
            LogMessage::log(LogSeverity::Warning, "<ice>[W] remote candidate over the limit dropped");
            return;
        }
        // Candidates inside a description have not passed addIceCandidate, so they are tested
        // here.
        if (endsWith(candidateAddress(line), ".local")) {
            LogMessage::log(LogSeverity::Info, "<ice>[I] mDNS (.local) candidate dropped");
            return;
        }
        // Counted before the agent reads the line, so lines it cannot parse use up the limit as
        // well.
        ++net.remoteCandidates;
        // A candidate line is public (addresses, ports, the peer's ufrag); the log escapes control
        // characters, so the peer's text cannot forge lines.
        if (!net.ice->addRemoteCandidate(line))
            LogMessage::logf(LogSeverity::Warning, "<ice>[W] remote candidate not understood: %.*s%s",
                             static_cast<int>(std::min(line.size(), kLogCandidateMaxChars)), line.data(),
                             line.size() > kLogCandidateMaxChars ? "..." : "");
    }

    void startDtlsOnNetwork(NetState& net, DtlsRole role) {
        // A final answer after a provisional one comes here again with the same role and changes
        // nothing.
        if (!net.dtls || net.dtlsRole) return;
        net.dtlsRole = role;
        // A server may start at once, since it waits for the client's first message. A client
        // speaks first and needs a working pair, so it waits for one.
        if (role == DtlsRole::Server || net.everConnected)
            net.dtls->start(role);
        else
            net.dtlsStartOnConnected = true;
    }

    void onLocalCandidate(const std::string& line) {
        if (endsWith(candidateAddress(line), ".local")) {
            LogMessage::log(LogSeverity::Info, "<ice>[I] mDNS (.local) local candidate dropped");
            return;
        }
        // With relay only, host and reflexive candidates are not told to the application.
        if (relayOnly_ && line.find(" typ relay") == std::string::npos) return;
        // Runs on the network thread, where the section is kept.
        IceCandidate c{net_->candidateMid, net_->candidateIndex, line};
        notify([c](PeerConnectionObserver& o) { o.onIceCandidate(c); });
    }

    // Every change of the ICE state except the close goes through here. A repeated state makes no
    // event, and nothing leaves Closed.
    void setIceState(IceConnectionState s) {
        if (closed_) return;
        IceConnectionState old = iceState_.load();
        if (old == s || old == IceConnectionState::Closed) return;
        if (old == IceConnectionState::Failed) return;  // failure is final
        iceState_ = s;
        LogMessage::logf(LogSeverity::Info, "<ice>[I] |%p| ice connection state %d -> %d", static_cast<void*>(this),
                         static_cast<int>(old), static_cast<int>(s));
        notify([s](PeerConnectionObserver& o) { o.onIceConnectionChanged(s); });
        // The video send stream is made once connected, after that notice: its encoder's set-up
        // never holds up the connection's events, and frames wait for SRTP in any case.
        if (s == IceConnectionState::Connected || s == IceConnectionState::Completed) {
            std::weak_ptr<EnginePeerConnection> weak = weak_from_this();
            shared_->signaling->async([weak] {
                auto self = weak.lock();
                if (self && !self->closed_) self->video_->makeSendStream();
            });
        }
    }

    void onComponentState(NiceComponentState s) {
        auto& net = *net_;
        switch (s) {
            case NICE_COMPONENT_STATE_CONNECTING:
                // Only from New: checks that go on or start again later must not take a connected
                // state back to Checking.
                if (iceState_.load() == IceConnectionState::New) setIceState(IceConnectionState::Checking);
                break;
            case NICE_COMPONENT_STATE_CONNECTED:
            case NICE_COMPONENT_STATE_READY:
                // A working pair is enough to connect and to start DTLS; libnice may go on
                // checking higher-priority pairs for seconds before READY, which only ends the
                // checking (completed).
                if (!net.everConnected) {
                    net.everConnected = true;
                    // Silence is counted from now. Without this, the time since the NetState was
                    // made would count, and the next tick could report Disconnected straight away.
                    net.lastReceive = Clock::now();
                    setIceState(IceConnectionState::Connected);
                    if (net.dtlsStartOnConnected && net.dtls && net.dtlsRole) {
                        // Cleared first, so the held-back start happens once.
                        net.dtlsStartOnConnected = false;
                        net.dtls->start(*net.dtlsRole);
                    }
                }
                if (s == NICE_COMPONENT_STATE_READY && !net.everReady) {
                    // If READY is the first state to come, the block above has just reported
                    // Connected, so the observer still sees Connected and then Completed. A
                    // connection that is Disconnected at this moment does not become Completed.
                    net.everReady = true;
                    if (iceState_.load() == IceConnectionState::Connected) setIceState(IceConnectionState::Completed);
                }
                break;
            case NICE_COMPONENT_STATE_FAILED: setIceState(IceConnectionState::Failed); break;
            default: break;
        }
    }

    void onSelectedPair() { net_->selected = true; }

    void onDtlsState(DtlsState s) {
        // Called on the network thread by the DTLS transport. The keys are asked for only once the
        // handshake is done.
        auto& net = *net_;
        if (s == DtlsState::Connected) {
            auto keys = net.dtls->srtpKeys();
            // Without keys no media can flow, so the connection is reported as failed although ICE
            // works.
            if (!keys || !net.srtp.start(keys->profile, keys->sendKeySalt, keys->receiveKeySalt)) {
                LogMessage::log(LogSeverity::Error, "<dtls>[E] SRTP could not be keyed");
                setIceState(IceConnectionState::Failed);
                return;
            }
            // Set after SRTP has started, so whoever reads true can send at once.
            srtpReady_ = true;
        } else if (s == DtlsState::Failed) {
            LogMessage::logf(LogSeverity::Error, "<dtls>[E] |%p| DTLS failed: %s; no media", static_cast<void*>(this),
                             net.dtls->failureReason().c_str());
            setIceState(IceConnectionState::Failed);
        }
    }

    // A datagram from the socket: through the impairment shim when a test installed one.
    void onDatagram(const uint8_t* data, size_t size) {
        auto& net = *net_;
        if (net.closed) return;
        // Oversized datagrams are counted and dropped before anything copies them.
        if (size > kMaxDatagramBytes) {
            ++dropped_;
            return;
        }
        if (net.impairment) {
            net.impairment->submit(ImpairmentDirection::Incoming, std::vector<uint8_t>(data, data + size));
            return;
        }
        receiveDatagram(data, size);
    }

    // Both datagrams from the socket and those the shim lets through arrive here, so silence is
    // measured after the shim: what it drops does not count as received.
    void receiveDatagram(const uint8_t* data, size_t size) {
        auto& net = *net_;
        if (net.closed) return;
        if (net.tap) net.tap(false, std::vector<uint8_t>(data, data + size));
        // Any datagram shows that the peer is alive, even one that is dropped below.
        net.lastReceive = Clock::now();
        // Goes back to Connected even if the state was Completed before the silence.
        if (iceState_.load() == IceConnectionState::Disconnected) setIceState(IceConnectionState::Connected);
        switch (classifyDatagram(data, size)) {
            case DatagramKind::Dtls:
                if (net.dtls) net.dtls->receive(data, size);
                break;
            case DatagramKind::Rtp:
            case DatagramKind::Rtcp: {
                if (!net.srtp.started()) {
                    // Media that overtakes the end of the handshake cannot be opened yet and is
                    // counted as dropped.
                    ++dropped_;
                    break;
                }
                // SRTP opens packets in place, and the input is const, so it works on a copy.
                std::vector<uint8_t> p(data, data + size);
                // The first two bytes are not encrypted by SRTP or SRTCP, so the kind can be told
                // before the packet is opened.
                bool rtcp = classifyDatagram(data, size) == DatagramKind::Rtcp;
                SrtpResult r = rtcp ? net.srtp.unprotectRtcp(p) : net.srtp.unprotectRtp(p);
                if (r != SrtpResult::Ok) {
                    // Counted apart from dropped_: this packet had the right form but SRTP refused
                    // it.
                    ++srtpRefused_;
                    break;
                }
                if (net.rtpReceiver) net.rtpReceiver(p);
                demux_->deliver(p);
                break;
            }
            default: ++dropped_; break;  // STUN is libnice's; nothing else belongs here
        }
    }

    // Runs on the network thread every kTransportTickMs and does what no incoming datagram
    // triggers: DTLS timeouts, RTCP reports and the watch for silence.
    void tick() {
        auto& net = *net_;
        // DTLS runs over datagrams that can be lost, so a handshake needs its timer driven to send
        // a flight again.
        if (net.dtls && net.dtls->state() == DtlsState::Connecting) net.dtls->handleTimeout();
        if (net.srtp.started()) {
            // The network thread never waits for an audio start in progress (it may run the host's
            // audio-session observers): that tick's report is simply skipped.
            std::shared_ptr<AudioChannel> channel;
            {
                std::unique_lock<std::mutex> lock(audioMutex_, std::try_to_lock);
                if (lock.owns_lock()) channel = audioChannel_;
            }
            if (channel) {
                std::vector<uint8_t> rtcp = channel->rtcpDue(Clock::nowMs(), MediaClock::wallMs());
                // Sent as any other packet, so the drop filter and the shim apply to it too.
                if (!rtcp.empty()) protectAndSendOnNetwork(net, rtcp);
            }
        }
        IceConnectionState s = iceState_.load();
        // Only an established connection can become Disconnected. The transports stay up, and the
        // next datagram brings it back.
        if ((s == IceConnectionState::Connected || s == IceConnectionState::Completed) &&
            Clock::elapsedMs(net.lastReceive) >= kIceDisconnectedTimeoutMs)
            setIceState(IceConnectionState::Disconnected);
    }

    std::shared_ptr<EnginePeerConnectionFactory::Shared> shared_;
    RtcConfiguration config_;
    // Weak: the application owns its observer and may let it go before the connection.
    std::weak_ptr<PeerConnectionObserver> observer_;
    // Queued tasks take a copy of this pointer, so they can finish after the connection has gone.
    std::shared_ptr<NetState> net_;
    // Atomic because callers, the signalling queue and the network thread all test it, mostly
    // without a lock.
    std::atomic<bool> closed_{false};
    std::atomic<IceConnectionState> iceState_{IceConnectionState::New};
    std::atomic<bool> srtpReady_{false};
    std::atomic<uint64_t> srtpRefused_{0};
    std::atomic<uint64_t> dropped_{0};
    bool relayOnly_ = false;
    std::shared_ptr<AudioState> audio_;
    // Guards audioChannel_. It is taken apart from mutex_, not inside it, and the network thread's
    // tick only tries it.
    mutable std::mutex audioMutex_;
    std::shared_ptr<AudioChannel> audioChannel_;
    std::shared_ptr<EngineConnectionExtensions> ext_;

    // Guards the signalling state, both descriptions and their models, the stream lists, the
    // remote video sources and mediaStarted_. It is held while waiting for the network thread,
    // which must therefore not wait for it.
    mutable std::mutex mutex_;
    SignalingState signaling_ = SignalingState::Stable;
    // Set by the first final answer, from either side.
    bool negotiated_ = false;
    std::optional<SessionDescription> local_;
    std::optional<SessionDescription> remote_;
    std::optional<sdp::Description> localModel_;
    std::optional<sdp::Description> remoteModel_;
    std::vector<std::shared_ptr<MediaStream>> streams_;
    std::set<std::string> announced_;  // labels of remote streams reported to the observer
    std::vector<std::shared_ptr<MediaStream>> remoteStreams_;  // the streams announced
    // Media: the SSRC demultiplexer of the bundled transport (fed on the network thread) and the
    // video streams.
    std::shared_ptr<RtpDemuxer> demux_ = std::make_shared<RtpDemuxer>();
    bool mediaStarted_ = false;
    std::map<std::string, std::shared_ptr<VideoSource>> remoteVideoSources_;  // by remote track id
    std::shared_ptr<VideoMedia> video_ = std::make_shared<VideoMedia>();
    // The ICE credentials are written in init, before anyone else has the connection, and only
    // read afterwards, so they need no lock.
    std::string localUfrag_;
    std::string localPwd_;
    std::string cname_;
    uint32_t audioSsrc_ = 0;
    uint32_t videoSsrc_ = 0;
    uint32_t rtxSsrc_ = 0;
    uint64_t sessionId_ = 0;
};

// Returns null when no identity can be made, as no connection could then do DTLS.
std::shared_ptr<EnginePeerConnectionFactory> EnginePeerConnectionFactory::create(EngineFactoryOptions options) {
    PeerConnectionFactory::initializeSSL();
    auto identity = DtlsIdentity::generate();
    if (!identity) return nullptr;
    std::shared_ptr<EnginePeerConnectionFactory> f(new EnginePeerConnectionFactory());
    f->shared_ = std::make_shared<Shared>();
    f->shared_->identity = std::move(identity);
    f->shared_->options = std::move(options);
    f->shared_->network = std::make_unique<NetworkThread>("lm.network");
    // Serial, which the connections rely on for the order of their events and for applying one
    // description at a time.
    f->shared_->signaling = platform::DispatchQueue::createSerial("lm.signaling");
    // Until a connection of the factory negotiates video, spares are made for a default stream.
    f->shared_->vp8Spares = std::make_unique<Vp8SpareKeeper>(VideoSendStream::encoderSettings(VideoSendConfig{}));
    f->shared_->encoderWarmup = std::make_unique<WarmupThread>("lm.warmvideo");
    f->shared_->libraryWarmup = std::make_unique<WarmupThread>("lm.warmsrtp");
    // Posted as soon as the thread exists, so the set-up runs while the application is still
    // preparing its first connection.
    f->shared_->libraryWarmup->post([] { SrtpSession::initLibrary(); });
    // Without the audio option audio_ stays null, and its connections negotiate but never start an
    // audio channel.
    if (f->shared_->options.audio) f->audio_ = std::make_shared<AudioState>(f->shared_->options.audioDevice);
    return f;
}

// Lets go of the factory's reference only. Connections still open keep the threads and the
// identity until the last of them ends.
EnginePeerConnectionFactory::~EnginePeerConnectionFactory() = default;

const std::string& EnginePeerConnectionFactory::fingerprint() const { return shared_->identity->fingerprint(); }

std::shared_ptr<AudioState> EnginePeerConnectionFactory::audioState() const { return audio_; }

// Applies to connections created afterwards, since a lookup in progress works with its own copy.
// An empty function brings the system resolver back.
void EnginePeerConnectionFactory::setHostResolver(std::function<std::string(const std::string& host)> resolve) {
    std::lock_guard<std::mutex> lock(shared_->resolveMutex);
    shared_->resolveHost = std::move(resolve);
}

// False without audio; likewise stopRecordPlayout then returns an empty string.
bool EnginePeerConnectionFactory::startRecordPlayout() { return audio_ && audio_->startRecordPlayout(); }

std::string EnginePeerConnectionFactory::stopRecordPlayout() { return audio_ ? audio_->stopRecordPlayout() : std::string(); }

std::shared_ptr<PeerConnection> EnginePeerConnectionFactory::createPeerConnection(
    const RtcConfiguration& configuration, const MediaConstraints& constraints,
    const std::shared_ptr<PeerConnectionObserver>& observer) {
    auto pc = std::make_shared<EnginePeerConnection>(shared_, configuration, constraints, observer, audio_);
    // When this fails the connection is dropped here, and its destructor has the network thread
    // free what was built.
    if (!pc->init()) return nullptr;
    return pc;
}

namespace impairment_testing {

bool setImpairment(const std::shared_ptr<PeerConnection>& pc, ImpairmentDirection direction,
                   std::optional<ImpairmentConfig> config) {
    // A null pointer or a connection of another implementation gives null here and so false.
    auto* engine = dynamic_cast<EnginePeerConnection*>(pc.get());
    return engine && engine->setImpairment(direction, config);
}

bool hasImpairment(const std::shared_ptr<PeerConnection>& pc) {
    auto* engine = dynamic_cast<EnginePeerConnection*>(pc.get());
    // One shim serves both directions, so asking for either tells whether it exists.
    return engine && engine->impairmentCounters(ImpairmentDirection::Outgoing).has_value();
}

ImpairmentCounters impairmentCounters(const std::shared_ptr<PeerConnection>& pc, ImpairmentDirection direction) {
    auto* engine = dynamic_cast<EnginePeerConnection*>(pc.get());
    if (!engine) return {};
    // Zeros may mean no shim or no traffic; hasImpairment tells the two apart.
    return engine->impairmentCounters(direction).value_or(ImpairmentCounters{});
}

}  // namespace impairment_testing

}  // namespace quorvel::engine
