// A whole remote description applied to a live engine peer connection: parsed, checked, handed to
// ICE and DTLS on the network thread, its streams announced, and, once negotiated, answered and
// its media started. Nothing may crash or hang; a description that is refused leaves the
// connection where it was, and one that is taken moves it on.
//
// Input: the first byte chooses the exchange, the rest is the description's text:
//   'o'  the text is a remote offer; it is answered (createAnswer, setLocalDescription)
//   'p'  our offer, then the text as a provisional answer and again as the answer
//   else our offer, then the text as the answer

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "engine/ice/networkthread.h"
#include "engine/pc/enginepeerconnection.h"
#include "fuzz/fuzz_support.h"

using quorvel::fuzz::Input;
using quorvel::fuzz::require;
using namespace quorvel::engine;

namespace {

class QuietObserver : public PeerConnectionObserver {};

// Waits for one completion of the connection (they all come on its signalling queue).
class Completion {
public:
    void fire(std::optional<SessionDescription> d, std::string e) {
        std::lock_guard<std::mutex> lock(mutex_);
        description_ = std::move(d);
        error_ = std::move(e);
        done_ = true;
        cv_.notify_all();
    }
    void wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [&] { return done_; });
    }
    std::optional<SessionDescription> description_;
    std::string error_;

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
};

std::optional<SessionDescription> create(PeerConnection& pc, bool offer, std::string* error = nullptr) {
    Completion c;
    auto cb = [&c](std::optional<SessionDescription> d, std::string e) { c.fire(std::move(d), std::move(e)); };
    if (offer) pc.createOffer({}, cb);
    else pc.createAnswer({}, cb);
    c.wait();
    if (error) *error = c.error_;
    return c.description_;
}

std::string set(PeerConnection& pc, bool local, const SessionDescription& d) {
    Completion c;
    auto cb = [&c](std::string e) { c.fire(std::nullopt, std::move(e)); };
    if (local) pc.setLocalDescription(d, cb);
    else pc.setRemoteDescription(d, cb);
    c.wait();
    return c.error_;
}

// Applies the remote `text` as `type`; a refusal must leave the signalling state unchanged.
bool applyRemote(PeerConnection& pc, const std::string& type, const std::string& text) {
    SignalingState before = pc.signalingState();
    std::string error = set(pc, false, {type, text});
    if (!error.empty()) require(pc.signalingState() == before, "a refused description changed the state");
    return error.empty();
}

// Made once: the factory of every connection (no audio device; H.264 not offered).
EnginePeerConnectionFactory& factory() {
    static auto* f = new std::shared_ptr<EnginePeerConnectionFactory>(
        EnginePeerConnectionFactory::create({{"127.0.0.1"}, [] { return false; }, nullptr, false}));
    require(*f != nullptr, "no factory");
    return **f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    Input in(data, size);
    const char mode = static_cast<char>(in.byte());
    const std::string text = in.rest();
    auto observer = std::make_shared<QuietObserver>();
    auto pc = factory().createPeerConnection({}, {}, observer);
    require(pc != nullptr, "no connection");
    // A track of each kind, so that answers and media carry them.
    auto stream = MediaStream::create("ARDAMS");
    stream->addAudioTrack(AudioTrack::create("ARDAMSa0"));
    stream->addVideoTrack(VideoTrack::create(std::make_shared<VideoSource>(), "ARDAMSv0"));
    pc->addStream(stream);
    if (mode == 'o') {
        if (applyRemote(*pc, "offer", text)) {
            require(pc->signalingState() == SignalingState::HaveRemoteOffer, "offer taken without its state");
            std::string error;
            if (auto answer = create(*pc, false, &error)) {
                std::string setError = set(*pc, true, *answer);
                require(setError.empty(), "our own answer was refused");
                require(pc->signalingState() == SignalingState::Stable, "answered without being stable");
            }
        }
    } else {
        auto offer = create(*pc, true);
        require(offer.has_value(), "no offer");
        require(set(*pc, true, *offer).empty(), "our own offer was refused");
        if (mode == 'p' && applyRemote(*pc, "pranswer", text))
            require(pc->signalingState() == SignalingState::HaveRemotePrAnswer, "provisional answer without its state");
        if (applyRemote(*pc, "answer", text))
            require(pc->signalingState() == SignalingState::Stable, "answer taken without being stable");
    }
    pc->close();
    return 0;
}
