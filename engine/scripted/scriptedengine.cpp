/*
 * Plays a peer connection in memory: it writes SDP text, walks the signalling states, replays
 * scripted ICE states and statistics, and passes video frames straight to a paired connection.
 * Descriptions are applied, and observers called, on the factory's serial queue, while mutex_
 * guards each connection's state. Callbacks and observers run after that mutex is released, so
 * they may call back into the connection. ICE starts once both descriptions are set, and frames
 * flow only while both paired sides are connected. Unfinished description requests stay registered
 * so that close or the destructor can complete them.
 */
#include "engine/scripted/scriptedengine.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <future>
#include <map>
#include <sstream>

#include "platform/dispatch.h"

namespace quorvel::engine::scripted {
namespace {

// Shared by all connections of the process and atomic, so connections created on different threads
// still get distinct numbers.
std::atomic<uint32_t> gNextSsrc{100000};
std::atomic<uint64_t> gNextSession{4611731400430051336ULL};

const char* directionOf(bool send, bool receive) {
    if (send && receive) return "sendrecv";
    if (send) return "sendonly";
    if (receive) return "recvonly";
    return "inactive";
}

// A missing constraint means receive; only the exact text "false" turns it off.
bool wantsReceive(const MediaConstraints& c, const char* key) {
    auto v = c.find(key);
    return !v || *v != "false";
}

// One m= section of an SDP text. The direction starts as sendrecv because that is what SDP means
// when no direction line is present.
struct RemoteSection {
    std::string kind;
    std::string mid;
    std::string direction = "sendrecv";
    // "b=AS:" of the section, kilobits per second.
    std::optional<int64_t> bandwidthKbps;
    // ssrc -> (stream label, track id)
    std::map<std::string, std::pair<std::string, std::string>> tracks;
};

// Reads only the lines the engine acts on and ignores the rest. Lines ahead of the first m= belong
// to no section and are skipped, so a direction or bandwidth given there has no effect.
std::vector<RemoteSection> parseSections(const std::string& sdp) {
    std::vector<RemoteSection> out;
    std::istringstream in(sdp);
    std::string line;
    while (std::getline(in, line)) {
        // getline cuts at the newline only. With the carriage return left on, the whole-line
        // direction comparisons below would fail.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.rfind("m=", 0) == 0) {
            RemoteSection s;
            // For "m=audio 9 UDP" the space is at index 7, so 7 - 2 = 5 characters give "audio".
            // Without a space the rest of the line is taken.
            s.kind = line.substr(2, line.find(' ') == std::string::npos ? std::string::npos : line.find(' ') - 2);
            out.push_back(s);
            continue;
        }
        if (out.empty()) continue;
        RemoteSection& s = out.back();
        if (line.rfind("a=mid:", 0) == 0) {
            s.mid = line.substr(6);
        } else if (line.rfind("b=AS:", 0) == 0) {
            char* end = nullptr;
            long long kbps = std::strtoll(line.c_str() + 5, &end, 10);
            // The end check rejects a line with no number. The upper bound keeps the later
            // conversion to bits per second, a factor of 1000, far from overflowing. A rejected
            // value leaves the bandwidth unset, as if the line were absent.
            if (end != line.c_str() + 5 && kbps >= 0 && kbps <= 100000000) s.bandwidthKbps = kbps;
        } else if (line == "a=sendrecv" || line == "a=sendonly" || line == "a=recvonly" || line == "a=inactive") {
            s.direction = line.substr(2);
        } else if (line.rfind("a=ssrc:", 0) == 0) {
            size_t space = line.find(' ');
            if (space == std::string::npos) continue;
            // "a=ssrc:" is 7 characters long, so the number runs from there up to the space.
            std::string ssrc = line.substr(7, space - 7);
            std::string attr = line.substr(space + 1);
            if (attr.rfind("msid:", 0) == 0) {
                std::string rest = attr.substr(5);
                size_t sp = rest.find(' ');
                // An msid needs both a stream label and a track id; with only one word no track is
                // recorded.
                if (sp != std::string::npos) s.tracks[ssrc] = {rest.substr(0, sp), rest.substr(sp + 1)};
            }
        }
    }
    return out;
}

}  // namespace

// Forwards the local video track's frames to the paired connection.
class ScriptedPeerConnection::LoopbackSink : public VideoRenderer {
public:
    // The connection keeps this sink in loopbackSink_, so a strong reference back would form a
    // cycle and neither would be freed.
    explicit LoopbackSink(std::weak_ptr<ScriptedPeerConnection> owner) : owner_(std::move(owner)) {}
    void renderFrame(const VideoFrame& frame) override {
        if (auto o = owner_.lock()) o->deliverLocalVideo(frame);
    }

private:
    std::weak_ptr<ScriptedPeerConnection> owner_;
};

// The one serial queue carries the recorder's calls and the work of each connection made here, so
// they run one at a time in the order they were queued.
ScriptedEngineFactory::ScriptedEngineFactory()
    : queue_(platform::DispatchQueue::createSerial("scripted.engine")), recorder_(this) {}

bool ScriptedEngineFactory::startRecordPlayout() {
    // Already on the queue, the call must run directly: queueing it and then waiting would block
    // the queue on itself.
    if (queue_->isCurrent()) return recorder_.start();
    std::promise<bool> result;
    // Capturing locals by reference works because the wait below keeps this frame alive until the
    // block has set the result.
    queue_->async([&] { result.set_value(recorder_.start()); });
    return result.get_future().get();
}

std::string ScriptedEngineFactory::stopRecordPlayout() {
    // The same direct path as in startRecordPlayout, for the same deadlock reason.
    if (queue_->isCurrent()) return recorder_.stop();
    std::promise<std::string> result;
    queue_->async([&] { result.set_value(recorder_.stop()); });
    return result.get_future().get();
}

std::shared_ptr<ScriptedEngineFactory> ScriptedEngineFactory::create() {
    return std::shared_ptr<ScriptedEngineFactory>(new ScriptedEngineFactory());
}

std::shared_ptr<PeerConnection> ScriptedEngineFactory::createPeerConnection(
    const RtcConfiguration& configuration, const MediaConstraints& constraints,
    const std::shared_ptr<PeerConnectionObserver>& observer) {
    auto pc = std::make_shared<ScriptedPeerConnection>(queue_, configuration, constraints, observer);
    // Applied before the connection is handed out, so no description can be set ahead of the hold.
    if (holdGathering_.load()) pc->setHoldGathering(true);
    std::lock_guard<std::mutex> lock(mutex_);
    connections_.push_back(pc);
    return pc;
}

std::vector<std::shared_ptr<ScriptedPeerConnection>> ScriptedEngineFactory::connections() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::shared_ptr<ScriptedPeerConnection>> out;
    // The factory holds its connections weakly; those already destroyed are left out.
    for (const auto& w : connections_)
        if (auto p = w.lock()) out.push_back(p);
    return out;
}

// Each connection reserves a block of 16 SSRCs: the first one gets 100000 to 100015, with audio
// from 100000 and video from 100008, and the next starts at 100016. The observer is held weakly,
// so whoever made it must keep it alive.
ScriptedPeerConnection::ScriptedPeerConnection(platform::DispatchQueuePtr queue, RtcConfiguration configuration,
                                               MediaConstraints constraints,
                                               std::weak_ptr<PeerConnectionObserver> observer)
    : queue_(std::move(queue)),
      configuration_(std::move(configuration)),
      constraints_(std::move(constraints)),
      observer_(std::move(observer)),
      sessionId_(gNextSession.fetch_add(1)),
      ssrcBase_(gNextSsrc.fetch_add(16)) {}

ScriptedPeerConnection::~ScriptedPeerConnection() {
    // Whatever is still pending completes once, as the interface promises.
    for (auto& s : pendingSets_) s->fire("closed");
    // Queued blocks hold only a weak pointer and return quietly once the connection is gone, so
    // without these two loops their callers would never get an answer.
    for (auto& c : pendingCreates_) c->fire(std::nullopt, "closed");
}

// Only queues the call, so it can be used while mutex_ is held. The observer is locked when the
// block runs, and a call for an observer that is gone by then is dropped.
void ScriptedPeerConnection::post(std::function<void(const std::shared_ptr<PeerConnectionObserver>&)> call) {
    std::weak_ptr<PeerConnectionObserver> observer = observer_;
    queue_->async([observer, call = std::move(call)] {
        if (auto o = observer.lock()) call(o);
    });
}

// The caller holds mutex_. Completed entries are pruned at each new registration, which keeps the
// list from growing over a long run of descriptions.
void ScriptedPeerConnection::registerPending(const std::shared_ptr<OnceCallback<std::string>>& set) {
    pendingSets_.erase(std::remove_if(pendingSets_.begin(), pendingSets_.end(), [](auto& p) { return p->done(); }),
                       pendingSets_.end());
    pendingSets_.push_back(set);
}

void ScriptedPeerConnection::registerPending(
    const std::shared_ptr<OnceCallback<std::optional<SessionDescription>, std::string>>& create) {
    pendingCreates_.erase(
        std::remove_if(pendingCreates_.begin(), pendingCreates_.end(), [](auto& p) { return p->done(); }),
        pendingCreates_.end());
    // Offers and answers share this list, since both complete with a description or an error.
    pendingCreates_.push_back(create);
}

// Builds the whole SDP text from the local streams and either the remote description or the
// constraints. The caller holds mutex_ and raises sdpVersion_ afterwards, as this method changes
// nothing.
std::string ScriptedPeerConnection::describeLocked(const std::string& type, const MediaConstraints& constraints) const {
    bool haveAudio = false, haveVideo = false;
    for (const auto& s : localStreams_) {
        haveAudio = haveAudio || !s->audioTracks().empty();
        haveVideo = haveVideo || !s->videoTracks().empty();
    }
    // What the other side offered decides an answer's sections and directions.
    bool remoteSendsAudio = true, remoteSendsVideo = true, audioLine = true, videoLine = true;
    if (type != "offer" && remote_) {
        // An answer has only the sections that were offered, so both start absent. If the offered
        // video is recvonly and a local video track exists, the remote side sends nothing and the
        // answer's video becomes sendonly.
        audioLine = videoLine = false;
        for (const auto& sec : parseSections(remote_->sdp)) {
            bool sends = sec.direction == "sendrecv" || sec.direction == "sendonly";
            if (sec.kind == "audio") audioLine = true, remoteSendsAudio = sends;
            if (sec.kind == "video") videoLine = true, remoteSendsVideo = sends;
        }
    } else {
        // In an offer these flags mean that this side wants to receive. A section is written when
        // there is something to send or receive, so an audio-only stream with video reception off
        // gives no video section.
        remoteSendsAudio = wantsReceive(constraints, "OfferToReceiveAudio");
        remoteSendsVideo = wantsReceive(constraints, "OfferToReceiveVideo");
        audioLine = haveAudio || remoteSendsAudio;
        videoLine = haveVideo || remoteSendsVideo;
    }

    std::ostringstream o;
    o << "v=0\r\n"
      << "o=- " << sessionId_ << " " << sdpVersion_ << " IN IP4 127.0.0.1\r\n"
      << "s=-\r\n"
      << "t=0 0\r\n";
    std::string bundle;
    // These names must match the mids passed to common below, since the bundle group refers to
    // sections by mid.
    if (audioLine) bundle += " audio";
    if (videoLine) bundle += " video";
    if (!bundle.empty()) o << "a=group:BUNDLE" << bundle << "\r\n";
    o << "a=msid-semantic: WMS";
    for (const auto& s : localStreams_) o << " " << s->label();
    o << "\r\n";
    // The offerer leaves the DTLS role open with actpass, and the answerer picks active.
    const char* setup = type == "offer" ? "actpass" : "active";
    // Lines common to both sections. The ICE credentials derive from ssrcBase_, so they are the
    // same in both sections and in later descriptions of this connection; base 100016 gives the
    // fragment "scr16".
    auto common = [&](const char* mid) {
        o << "c=IN IP4 0.0.0.0\r\n"
          << "a=rtcp:9 IN IP4 0.0.0.0\r\n"
          << "a=ice-ufrag:scr" << (ssrcBase_ % 10000) << "\r\n"
          << "a=ice-pwd:scriptedpassword" << ssrcBase_ << "\r\n"
          << "a=fingerprint:sha-256 "
          << "5A:1F:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD\r\n"
          << "a=setup:" << setup << "\r\n"
          << "a=mid:" << mid << "\r\n";
    };
    // Numbers the tracks from the connection's SSRC block. Audio tracks take one SSRC each from
    // the base, video tracks two each from base + 8, so the 16 reserved numbers hold 8 audio and 4
    // video tracks before ranges run into each other.
    auto ssrcLines = [&](bool video) {
        uint32_t ssrc = ssrcBase_ + (video ? 8 : 0);
        for (const auto& s : localStreams_) {
            if (video) {
                for (const auto& t : s->videoTracks()) {
                    // The FID group ties a media SSRC to its retransmission SSRC: with base 100000
                    // the first video track gets 100008 and 100009, the second 100010 and 100011.
                    o << "a=ssrc-group:FID " << ssrc << " " << ssrc + 1 << "\r\n";
                    // Both SSRCs carry the same stream label and track id, which is why
                    // applyRemoteStreamsLocked has to remove duplicates.
                    for (uint32_t x : {ssrc, ssrc + 1}) {
                        o << "a=ssrc:" << x << " cname:scripted" << ssrcBase_ << "\r\n"
                          << "a=ssrc:" << x << " msid:" << s->label() << " " << t->trackId() << "\r\n"
                          << "a=ssrc:" << x << " mslabel:" << s->label() << "\r\n"
                          << "a=ssrc:" << x << " label:" << t->trackId() << "\r\n";
                    }
                    ssrc += 2;
                }
            } else {
                for (const auto& t : s->audioTracks()) {
                    o << "a=ssrc:" << ssrc << " cname:scripted" << ssrcBase_ << "\r\n"
                      << "a=ssrc:" << ssrc << " msid:" << s->label() << " " << t->trackId() << "\r\n"
                      << "a=ssrc:" << ssrc << " mslabel:" << s->label() << "\r\n"
                      << "a=ssrc:" << ssrc << " label:" << t->trackId() << "\r\n";
                    ++ssrc;
                }
            }
        }
    };
    if (audioLine) {
        // Each payload type on this line has its rtpmap line below; change the two together.
        o << "m=audio 9 UDP/TLS/RTP/SAVPF 111 103 9 0 8 126\r\n";
        common("audio");
        o << "a=extmap:1 urn:ietf:params:rtp-hdrext:ssrc-audio-level\r\n"
          << "a=" << directionOf(haveAudio, remoteSendsAudio) << "\r\n"
          << "a=rtcp-mux\r\n"
          << "a=rtpmap:111 opus/48000/2\r\n"
          << "a=rtcp-fb:111 transport-cc\r\n"
          << "a=fmtp:111 minptime=10;useinbandfec=1\r\n"
          << "a=rtpmap:103 ISAC/16000\r\n"
          << "a=rtpmap:9 G722/8000\r\n"
          << "a=rtpmap:0 PCMU/8000\r\n"
          << "a=rtpmap:8 PCMA/8000\r\n"
          << "a=rtpmap:126 telephone-event/8000\r\n"
          << "a=maxptime:60\r\n";
        ssrcLines(false);
    }
    if (videoLine) {
        // The three rtx types name the codec they resend through apt: 96 resends 100, 97 resends
        // 101 and 99 resends 107. A codec's number therefore has to change here, in its own lines
        // and in the apt line.
        o << "m=video 9 UDP/TLS/RTP/SAVPF 100 101 107 116 117 96 97 99\r\n";
        common("video");
        o << "a=extmap:2 urn:ietf:params:rtp-hdrext:toffset\r\n"
          << "a=extmap:4 urn:3gpp:video-orientation\r\n"
          << "a=" << directionOf(haveVideo, remoteSendsVideo) << "\r\n"
          << "a=rtcp-mux\r\n"
          << "a=rtpmap:100 VP8/90000\r\n"
          << "a=rtcp-fb:100 ccm fir\r\n"
          << "a=rtcp-fb:100 nack\r\n"
          << "a=rtcp-fb:100 nack pli\r\n"
          << "a=rtcp-fb:100 goog-remb\r\n"
          << "a=rtpmap:101 VP9/90000\r\n"
          << "a=rtcp-fb:101 ccm fir\r\n"
          << "a=rtcp-fb:101 nack\r\n"
          << "a=rtcp-fb:101 nack pli\r\n"
          << "a=rtcp-fb:101 goog-remb\r\n"
          << "a=rtpmap:107 H264/90000\r\n"
          << "a=rtcp-fb:107 ccm fir\r\n"
          << "a=rtcp-fb:107 nack\r\n"
          << "a=rtcp-fb:107 nack pli\r\n"
          << "a=rtcp-fb:107 goog-remb\r\n"
          << "a=fmtp:107 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"
          << "a=rtpmap:116 red/90000\r\n"
          << "a=rtpmap:117 ulpfec/90000\r\n"
          << "a=rtpmap:96 rtx/90000\r\n"
          << "a=fmtp:96 apt=100\r\n"
          << "a=rtpmap:97 rtx/90000\r\n"
          << "a=fmtp:97 apt=101\r\n"
          << "a=rtpmap:99 rtx/90000\r\n"
          << "a=fmtp:99 apt=107\r\n";
        ssrcLines(true);
    }
    return o.str();
}

void ScriptedPeerConnection::createOffer(const MediaConstraints& constraints, CreateDescriptionCallback done) {
    auto once = std::make_shared<OnceCallback<std::optional<SessionDescription>, std::string>>(std::move(done));
    std::lock_guard<std::mutex> lock(mutex_);
    // Registered before the work is queued, so a close or destruction at any point after this
    // finds the request and completes it.
    registerPending(once);
    std::weak_ptr<ScriptedPeerConnection> self = weak_from_this();
    queue_->async([self, once, constraints] {
        auto pc = self.lock();
        if (!pc) return;  // the destructor completed it
        std::unique_lock<std::mutex> lock(pc->mutex_);
        if (pc->closed_) {
            lock.unlock();
            once->fire(std::nullopt, "closed");
            return;
        }
        SessionDescription d{"offer", pc->describeLocked("offer", constraints)};
        // Raised after the text is built, so each description carries its own version in the o=
        // line.
        ++pc->sdpVersion_;
        // Unlocked before the callback, which will often go on to setLocalDescription and need
        // this same mutex.
        lock.unlock();
        once->fire(d, "");
    });
}

// Follows the same steps as createOffer, with one more condition on the remote description.
void ScriptedPeerConnection::createAnswer(const MediaConstraints& constraints, CreateDescriptionCallback done) {
    auto once = std::make_shared<OnceCallback<std::optional<SessionDescription>, std::string>>(std::move(done));
    std::lock_guard<std::mutex> lock(mutex_);
    registerPending(once);
    std::weak_ptr<ScriptedPeerConnection> self = weak_from_this();
    queue_->async([self, once, constraints] {
        auto pc = self.lock();
        if (!pc) return;
        std::unique_lock<std::mutex> lock(pc->mutex_);
        if (pc->closed_) {
            lock.unlock();
            once->fire(std::nullopt, "closed");
            return;
        }
        // Looks at the stored remote description rather than at signaling_. Once a remote answer
        // has replaced the offer, there is nothing to answer and the request fails.
        if (!pc->remote_ || pc->remote_->type != "offer") {
            lock.unlock();
            once->fire(std::nullopt, "no remote offer to answer");
            return;
        }
        SessionDescription d{"answer", pc->describeLocked("answer", constraints)};
        ++pc->sdpVersion_;
        lock.unlock();
        once->fire(d, "");
    });
}

namespace {

// The next signalling state, or nullopt when the description does not fit the current one.
std::optional<SignalingState> nextState(SignalingState now, const std::string& type, bool local) {
    using S = SignalingState;
    // The same side may set its offer again without a state change. An offer from the opposite
    // side while one is outstanding is refused, so when both sides offer at once, neither can
    // apply the other's offer.
    if (type == "offer") {
        if (now == S::Stable) return local ? S::HaveLocalOffer : S::HaveRemoteOffer;
        if (local && now == S::HaveLocalOffer) return S::HaveLocalOffer;
        if (!local && now == S::HaveRemoteOffer) return S::HaveRemoteOffer;
        return std::nullopt;
    }
    // A provisional answer can only come from the side that did not offer, and may be repeated
    // until the final answer.
    if (type == "pranswer") {
        if (local && (now == S::HaveRemoteOffer || now == S::HaveLocalPrAnswer)) return S::HaveLocalPrAnswer;
        if (!local && (now == S::HaveLocalOffer || now == S::HaveRemotePrAnswer)) return S::HaveRemotePrAnswer;
        return std::nullopt;
    }
    // The final answer returns to Stable, with or without provisional ones before it.
    if (type == "answer") {
        if (local && (now == S::HaveRemoteOffer || now == S::HaveLocalPrAnswer)) return S::Stable;
        if (!local && (now == S::HaveLocalOffer || now == S::HaveRemotePrAnswer)) return S::Stable;
        return std::nullopt;
    }
    // Any other type is refused. A Closed state also ends in nullopt, as no branch above accepts
    // it.
    return std::nullopt;
}

}  // namespace

// Checks a description before anything is stored. On success the lock is still held and the caller
// goes on to change state; on refusal the lock has been released and the callback fired, so the
// caller must return at once.
std::optional<SignalingState> ScriptedPeerConnection::acceptDescriptionLocked(std::unique_lock<std::mutex>& lock,
                                                                              const SessionDescription& description,
                                                                              bool local,
                                                                              OnceCallback<std::string>& once) {
    std::string refusal;
    std::optional<SignalingState> next;
    if (closed_) {
        refusal = "closed";
    } else if (description.sdp.rfind("v=0", 0) != 0) {
        refusal = "invalid sdp";
    } else if (!(next = nextState(signaling_, description.type, local))) {
        refusal = std::string("wrong state for a ") + (local ? "local " : "remote ") + description.type;
    }
    if (refusal.empty()) return next;
    // The callback may re-enter the connection, so the caller's lock is given up first.
    lock.unlock();
    once.fire(refusal);
    return std::nullopt;
}

void ScriptedPeerConnection::setLocalDescription(const SessionDescription& description, SetDescriptionCallback done) {
    auto once = std::make_shared<OnceCallback<std::string>>(std::move(done));
    std::lock_guard<std::mutex> lock(mutex_);
    registerPending(once);
    std::weak_ptr<ScriptedPeerConnection> self = weak_from_this();
    queue_->async([self, once, description] {
        auto pc = self.lock();
        if (!pc) return;
        std::unique_lock<std::mutex> lock(pc->mutex_);
        // The checks run here on the queue and not at the time of the call, so a description
        // queued behind another is judged by the state the earlier one left.
        auto next = pc->acceptDescriptionLocked(lock, description, true, *once);
        if (!next) return;
        // Both flags compare with the old values, so they must be computed before local_ and
        // signaling_ are overwritten.
        bool changed = *next != pc->signaling_;
        bool firstLocal = !pc->local_;
        pc->local_ = description;
        pc->signaling_ = *next;
        SignalingState state = *next;
        size_t sections = parseSections(description.sdp).size();
        // This only queues ICE states. If the remote description came first, the observer sees
        // them after the callback below but ahead of the signalling change, which is queued later.
        pc->maybeStartIceLocked();
        lock.unlock();
        once->fire("");
        if (changed) pc->post([state](const auto& o) { o->onSignalingStateChanged(state); });
        // Gathering is played once, for the first local description; later ones produce no new
        // candidates.
        if (firstLocal) {
            pc->post([](const auto& o) { o->onIceGatheringChanged(IceGatheringState::Gathering); });
            auto sdps = parseSections(description.sdp);
            for (size_t i = 0; i < sections; ++i) {
                // One host candidate per section, with ports counting up from 50000: the first
                // section gets 50000, the second 50001.
                IceCandidate c{sdps[i].mid, static_cast<int32_t>(i),
                               "candidate:1 1 udp 2122260223 127.0.0.1 " + std::to_string(50000 + i) +
                                   " typ host generation 0"};
                pc->post([c](const auto& o) { o->onIceCandidate(c); });
            }
            // The mutex was free during the callback, so the hold may have changed since; it is
            // read again under the lock.
            std::lock_guard<std::mutex> relock(pc->mutex_);
            if (pc->holdGathering_) {
                pc->gatheringHeld_ = true;
            } else {
                pc->post([](const auto& o) { o->onIceGatheringChanged(IceGatheringState::Complete); });
            }
        }
    });
}

// Takes effect when the first local description is applied. Clearing it later does not report
// completion; completeGathering does that.
void ScriptedPeerConnection::setHoldGathering(bool hold) {
    std::lock_guard<std::mutex> lock(mutex_);
    holdGathering_ = hold;
}

void ScriptedPeerConnection::completeGathering() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Cleared as well, so that a first local description applied after this call completes
    // gathering by itself.
    holdGathering_ = false;
    gatheringHeld_ = false;
    post([](const auto& o) { o->onIceGatheringChanged(IceGatheringState::Complete); });
}

// Applies the other side's description on the queue: the state, streams and bandwidth limits
// change together under the lock, then the callback and the observers learn of it.
void ScriptedPeerConnection::setRemoteDescription(const SessionDescription& description, SetDescriptionCallback done) {
    auto once = std::make_shared<OnceCallback<std::string>>(std::move(done));
    std::lock_guard<std::mutex> lock(mutex_);
    registerPending(once);
    std::weak_ptr<ScriptedPeerConnection> self = weak_from_this();
    queue_->async([self, once, description] {
        auto pc = self.lock();
        if (!pc) return;
        std::unique_lock<std::mutex> lock(pc->mutex_);
        auto next = pc->acceptDescriptionLocked(lock, description, false, *once);
        if (!next) return;
        bool changed = *next != pc->signaling_;
        pc->remote_ = description;
        pc->signaling_ = *next;
        SignalingState state = *next;
        std::vector<std::shared_ptr<MediaStream>> added, removed;
        // Works out the stream changes under the lock, but collects them in two lists so that the
        // observers can be told once it is released.
        pc->applyRemoteStreamsLocked(description.sdp, added, removed);
        for (const auto& sec : parseSections(description.sdp)) {
            if (sec.kind == "video" || sec.kind == "audio") {
                // b=AS is in kilobits, so 500 is passed on as 500000 bits per second. A section
                // without the line passes nullopt, so an earlier limit is not simply left
                // unmentioned.
                pc->bandwidth_.applyRemoteBandwidth(sec.kind == "video",
                                                    sec.bandwidthKbps ? std::optional<int64_t>(*sec.bandwidthKbps * 1000)
                                                                      : std::nullopt);
            }
        }
        pc->maybeStartIceLocked();
        lock.unlock();
        once->fire("");
        if (changed) pc->post([state](const auto& o) { o->onSignalingStateChanged(state); });
        // Removals are queued ahead of additions, so the observer hears of streams that went
        // before those that replace them.
        for (auto& s : removed) pc->post([s](const auto& o) { o->onRemovedStream(s); });
        for (auto& s : added) pc->post([s](const auto& o) { o->onAddedStream(s); });
    });
}

// Compares the streams named by the SDP with those already known, by label: missing ones are
// removed and new ones created. The caller holds mutex_.
void ScriptedPeerConnection::applyRemoteStreamsLocked(const std::string& sdp,
                                                      std::vector<std::shared_ptr<MediaStream>>& added,
                                                      std::vector<std::shared_ptr<MediaStream>>& removed) {
    std::map<std::string, std::vector<std::pair<std::string, std::string>>> wanted;  // label -> (kind, id)
    for (const auto& sec : parseSections(sdp)) {
        // A section the other side does not send in adds nothing, so turning it to recvonly or
        // inactive removes its stream unless another sending section names the same label.
        if (sec.direction != "sendrecv" && sec.direction != "sendonly") continue;
        std::vector<std::string> seen;
        for (const auto& [ssrc, lt] : sec.tracks) {
            auto& list = wanted[lt.first];
            std::pair<std::string, std::string> entry{sec.kind, lt.second};
            // A video track is listed under its media and its retransmission SSRC with the same
            // msid, yet must become one track.
            if (std::find(list.begin(), list.end(), entry) == list.end()) list.push_back(entry);
        }
    }
    for (auto it = remoteStreams_.begin(); it != remoteStreams_.end();) {
        if (!wanted.count((*it)->label())) {
            removed.push_back(*it);
            it = remoteStreams_.erase(it);
        } else {
            ++it;
        }
    }
    for (const auto& entry : wanted) {
        const std::string& label = entry.first;
        const auto& tracks = entry.second;
        bool known = std::any_of(remoteStreams_.begin(), remoteStreams_.end(),
                                 [&](const auto& s) { return s->label() == label; });
        // A stream whose label is already known keeps its object and its tracks, so references
        // held by the observer stay valid across renegotiation.
        if (known) continue;
        auto stream = MediaStream::create(label);
        for (const auto& [kind, id] : tracks) {
            if (kind == "audio") {
                stream->addAudioTrack(AudioTrack::create(id));
            } else if (kind == "video") {
                auto source = std::make_shared<VideoSource>();
                // Kept apart from the track because deliverRemoteVideo feeds incoming frames into
                // these sources.
                remoteVideoSources_.push_back(source);
                stream->addVideoTrack(VideoTrack::create(source, id));
            }
        }
        remoteStreams_.push_back(stream);
        added.push_back(stream);
    }
}

// Called after either description is set; the second one to arrive starts the script, and the flag
// keeps renegotiation from replaying it. The caller holds mutex_.
void ScriptedPeerConnection::maybeStartIceLocked() {
    if (iceStarted_ || !local_ || !remote_) return;
    iceStarted_ = true;
    for (IceConnectionState s : iceScript_) setIceStateLocked(s);
}

// Queues one state change. The caller may hold mutex_, since the block takes it only when it runs.
void ScriptedPeerConnection::setIceStateLocked(IceConnectionState state) {
    std::weak_ptr<ScriptedPeerConnection> self = weak_from_this();
    std::weak_ptr<PeerConnectionObserver> observer = observer_;
    // The state changes when its observer call runs, so a reader never sees a state whose call
    // has not been made yet.
    queue_->async([self, observer, state] {
        auto pc = self.lock();
        if (!pc) return;
        {
            std::lock_guard<std::mutex> lock(pc->mutex_);
            // Scripted states still queued when the connection closes are dropped, so Closed is
            // the last state reported.
            if (pc->closed_ && state != IceConnectionState::Closed) return;
            // A repeated state makes no second observer call.
            if (pc->ice_ == state) return;
            pc->ice_ = state;
        }
        if (auto o = observer.lock()) o->onIceConnectionChanged(state);
    });
}

// Injects a state at any time, even before both descriptions are set. It passes the same filter as
// the scripted states.
void ScriptedPeerConnection::playIceState(IceConnectionState state) {
    std::lock_guard<std::mutex> lock(mutex_);
    setIceStateLocked(state);
}

// The script is read once, when ICE starts, so it must be set before the second description is
// applied.
void ScriptedPeerConnection::setIceScript(std::vector<IceConnectionState> states) {
    std::lock_guard<std::mutex> lock(mutex_);
    iceScript_ = std::move(states);
}

void ScriptedPeerConnection::setStatsScript(std::vector<std::vector<LegacyStatsReport>> passes) {
    std::lock_guard<std::mutex> lock(mutex_);
    statsScript_ = std::move(passes);
    // A new script starts from its first pass, however many the old one had used.
    statsIndex_ = 0;
}

std::optional<SessionDescription> ScriptedPeerConnection::localDescription() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return local_;
}

std::optional<SessionDescription> ScriptedPeerConnection::remoteDescription() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return remote_;
}

bool ScriptedPeerConnection::addIceCandidate(const IceCandidate& candidate) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Candidates are accepted only after a remote description has been applied on the queue, not
    // merely passed to setRemoteDescription.
    if (closed_ || !remote_) return false;
    if (candidate.sdp.rfind("candidate:", 0) != 0 && candidate.sdp.rfind("a=candidate:", 0) != 0) return false;
    // Stored for remoteCandidates and nothing more; the ICE state does not depend on them.
    remoteCandidates_.push_back(candidate);
    return true;
}

// Refuses a stream that is already added or shares a label with one, because the label identifies
// a stream in the SDP and on the remote side.
bool ScriptedPeerConnection::addStream(const std::shared_ptr<MediaStream>& stream) {
    if (!stream) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return false;
    for (const auto& s : localStreams_)
        if (s == stream || s->label() == stream->label()) return false;
    localStreams_.push_back(stream);
    // Made on first use, because weak_from_this gives nothing usable in the constructor. One sink
    // serves all local video tracks.
    if (!loopbackSink_) loopbackSink_ = std::make_shared<LoopbackSink>(weak_from_this());
    for (const auto& t : stream->videoTracks()) t->addRenderer(loopbackSink_);
    return true;
}

void ScriptedPeerConnection::removeStream(const std::shared_ptr<MediaStream>& stream) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = std::find(localStreams_.begin(), localStreams_.end(), stream);
    if (it == localStreams_.end()) return;
    // Detached before the stream is dropped, otherwise its frames would still reach the paired
    // connection.
    for (const auto& t : (*it)->videoTracks()) t->removeRenderer(loopbackSink_);
    localStreams_.erase(it);
}

IceConnectionState ScriptedPeerConnection::iceConnectionState() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return ice_;
}

SignalingState ScriptedPeerConnection::signalingState() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return signaling_;
}

// Answers with the next scripted pass, whatever track and level are asked for. It returns false,
// without calling back, once the connection is closed; an empty script answers with an empty list.
bool ScriptedPeerConnection::getStats(StatsCallback done, const std::shared_ptr<MediaStreamTrack>& track,
                                      StatsOutputLevel level) {
    (void)track, (void)level;
    std::vector<LegacyStatsReport> pass;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_) return false;
        ++statsCalls_;
        if (!statsScript_.empty()) {
            // The last pass repeats once the script runs out: with three passes, calls 1, 2 and 3
            // take indexes 0, 1 and 2, then the index stays at 3 and the minimum keeps choosing 2.
            pass = statsScript_[std::min(statsIndex_, statsScript_.size() - 1)];
            if (statsIndex_ < statsScript_.size()) ++statsIndex_;
        }
    }
    auto once = std::make_shared<OnceCallback<std::vector<LegacyStatsReport>>>(std::move(done));
    std::function<void()> answer = [once, pass = std::move(pass)]() mutable { once->fire(std::move(pass)); };
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The pass was already chosen above, so a held answer delivers the numbers of the time of
        // the call, not of its release.
        if (holdStats_) {
            heldStats_.push_back(std::move(answer));
            return true;
        }
    }
    queue_->async(std::move(answer));
    return true;
}

// Affects only later answers. Those already held wait for releaseStats even after the hold is
// turned off.
void ScriptedPeerConnection::setHoldStats(bool hold) {
    std::lock_guard<std::mutex> lock(mutex_);
    holdStats_ = hold;
}

void ScriptedPeerConnection::releaseStats() {
    std::vector<std::function<void()>> held;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Swapping empties the list under the lock, so no answer is released twice. The hold flag
        // stays as it is, and later calls are held again if it is set.
        held.swap(heldStats_);
    }
    for (auto& answer : held) queue_->async(std::move(answer));
}

// Marks the connection closed at once, then completes unfinished requests through the queue, so
// their callbacks never run on the caller's stack. A second call does nothing.
void ScriptedPeerConnection::close() {
    std::vector<std::shared_ptr<OnceCallback<std::string>>> sets;
    std::vector<std::shared_ptr<OnceCallback<std::optional<SessionDescription>, std::string>>> creates;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_) return;
        closed_ = true;
        // Taken out of the members so that the destructor does not visit them again. A request
        // still waiting on the queue will also find closed_ set and fire the same object, so these
        // paths depend on it completing once.
        sets.swap(pendingSets_);
        creates.swap(pendingCreates_);
        // The signalling state changes immediately and without an observer call, whereas the ICE
        // state follows on the queue together with its call.
        signaling_ = SignalingState::Closed;
        for (const auto& s : localStreams_)
            for (const auto& t : s->videoTracks()) t->removeRenderer(loopbackSink_);
        setIceStateLocked(IceConnectionState::Closed);
    }
    for (auto& s : sets) queue_->async([s] { s->fire("closed"); });
    for (auto& c : creates) queue_->async([c] { c->fire(std::nullopt, "closed"); });
}

// Links two connections for video in both directions. Each mutex is taken on its own, never both
// together, so pairing the same two in the opposite order elsewhere cannot deadlock. The links are
// weak, so neither side keeps the other alive.
void ScriptedPeerConnection::pair(const std::shared_ptr<ScriptedPeerConnection>& a,
                                  const std::shared_ptr<ScriptedPeerConnection>& b) {
    {
        std::lock_guard<std::mutex> lock(a->mutex_);
        a->peer_ = b;
    }
    std::lock_guard<std::mutex> lock(b->mutex_);
    b->peer_ = a;
}

static bool connectedState(IceConnectionState s) {
    return s == IceConnectionState::Connected || s == IceConnectionState::Completed;
}

// Entered from LoopbackSink for each frame of a local video track. Frames are dropped, not stored,
// until this side is connected.
void ScriptedPeerConnection::deliverLocalVideo(const VideoFrame& frame) {
    std::shared_ptr<ScriptedPeerConnection> peer;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_ || !connectedState(ice_)) return;
        peer = peer_.lock();
    }
    // Called with this side's mutex released. Holding it while the peer takes its own could
    // deadlock when both sides send at once.
    if (peer) peer->deliverRemoteVideo(frame);
}

// The receiving side must be connected too. Each frame goes to all of its remote video sources,
// whichever local track it came from.
void ScriptedPeerConnection::deliverRemoteVideo(const VideoFrame& frame) {
    std::vector<std::shared_ptr<VideoSource>> sources;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_ || !connectedState(ice_)) return;
        // A copy, so the sources can be fed without the lock and renderers may call into this
        // connection.
        sources = remoteVideoSources_;
    }
    for (const auto& s : sources) s->deliverFrame(frame);
}

// This getter and those after it return copies made under the lock, so a caller can keep and walk
// the result while the queue goes on changing the members.
std::vector<IceCandidate> ScriptedPeerConnection::remoteCandidates() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return remoteCandidates_;
}
std::vector<std::shared_ptr<MediaStream>> ScriptedPeerConnection::localStreams() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return localStreams_;
}
std::vector<std::shared_ptr<MediaStream>> ScriptedPeerConnection::remoteStreams() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return remoteStreams_;
}
size_t ScriptedPeerConnection::statsCalls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return statsCalls_;
}
bool ScriptedPeerConnection::isClosed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return closed_;
}

}  // namespace quorvel::engine::scripted

namespace quorvel::engine::scripted {

// True when either description has a section of this kind, so a local offer is enough even before
// it is answered. The caller holds mutex_.
bool ScriptedPeerConnection::hasChannelLocked(const char* kind) const {
    for (const auto* d : {&local_, &remote_}) {
        if (!*d) continue;
        for (const auto& sec : parseSections((*d)->sdp))
            if (sec.kind == kind) return true;
    }
    return false;
}

bool ScriptedPeerConnection::setMaxSendBandwidth(bool video, int64_t bps) {
    bool present;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A closed connection counts as having no channel. The result is passed on to bandwidth_,
        // which decides what the call returns.
        present = !closed_ && hasChannelLocked(video ? "video" : "audio");
    }
    return bandwidth_.set(video, bps, present);
}

std::optional<int64_t> ScriptedPeerConnection::maxSendBandwidth(bool video) const { return bandwidth_.maximum(video); }

bool ScriptedPeerConnection::configurePC(const std::map<std::string, std::string>& pairs) {
    std::weak_ptr<ScriptedPeerConnection> self = weak_from_this();
    // The notifier is built by the first call only; later calls just hand their pairs to it. Its
    // hooks hold the connection weakly, because the connection owns the notifier and strong
    // captures would keep it alive forever.
    std::call_once(notifierOnce_, [&] {
        AudioLevelNotifier::Hooks hooks;
        hooks.closed = [self] {
            auto pc = self.lock();
            // A connection that no longer exists is reported as closed.
            return !pc || pc->isClosed();
        };
        hooks.query = [self](AudioLevels* levels, int32_t* level, int32_t* outgoing) {
            auto pc = self.lock();
            return pc && pc->getIncomingCSRCs(levels, level, outgoing);
        };
        hooks.notify = [self](const AudioLevels& levels, int32_t level) {
            auto pc = self.lock();
            if (!pc) return;
            if (auto o = pc->observer_.lock()) o->onAudioLevelChange(levels, level);
        };
        hooks.schedule = [self](int64_t delayMs) {
            auto pc = self.lock();
            if (!pc) return;
            // The turn locks the connection again when it runs, as it may be gone by the time the
            // queue or the timer gets there.
            auto turn = [self] {
                if (auto p = self.lock()) p->levelNotifier_->runTurn();
            };
            // No delay means the next free place on the queue, with no timer made.
            if (delayMs <= 0) {
                pc->queue_->async(turn);
                return;
            }
            auto timer = platform::DispatchTimer::once(pc->queue_, delayMs, turn);
            std::lock_guard<std::mutex> lock(pc->mutex_);
            // Stored in the connection in place of the previous timer. The lock is taken only for
            // this assignment, after the timer exists.
            pc->levelTimer_ = std::move(timer);
        };
        levelNotifier_ = std::make_unique<AudioLevelNotifier>(std::move(hooks));
    });
    return levelNotifier_->configure(pairs);
}

// Needs an open connection with an audio section; otherwise it returns false and leaves the
// outputs untouched. Each output may be null when the caller does not want it.
bool ScriptedPeerConnection::getIncomingCSRCs(AudioLevels* levels, int32_t* level, int32_t* outgoingLevel) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_ || !hasChannelLocked("audio")) return false;
    if (levels)
        for (const auto& [csrc, l] : incomingSources_) levels->emplace(csrc, l);
    if (level) *level = incomingLevel_;
    if (outgoingLevel) *outgoingLevel = outgoingLevel_;
    return true;
}

// Replaces all three values under one lock, so getIncomingCSRCs cannot see new sources with an old
// level.
void ScriptedPeerConnection::setIncomingAudio(AudioLevels sources, int32_t level, int32_t outgoingLevel) {
    std::lock_guard<std::mutex> lock(mutex_);
    incomingSources_ = std::move(sources);
    incomingLevel_ = level;
    outgoingLevel_ = outgoingLevel;
}

uint64_t ScriptedPeerConnection::audioLevelTurns() const {
    // The notifier exists only after the first configurePC call, so until then the count is 0.
    return levelNotifier_ ? levelNotifier_->turns() : 0;
}

}  // namespace quorvel::engine::scripted
