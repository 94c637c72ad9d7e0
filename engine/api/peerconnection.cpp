/*
 * Implements the engine-independent parts of the interface: constraint look-up, the fan-out of
 * video frames, and the track and stream containers. A frame passes from a source's broadcaster to
 * a track's forwarder, which drops it while the track is disabled, and on through the track's own
 * broadcaster to the renderers. The track holds its source and the source holds the forwarder, so
 * the forwarder's weak link back to the track is what prevents an ownership cycle. Each
 * broadcaster, track and stream guards its state with its own mutex.
 */
#include "engine/api/peerconnection.h"

#include <algorithm>

namespace quorvel::engine {

const char* iceConnectionStateName(IceConnectionState state) {
    switch (state) {
        case IceConnectionState::New: return "new";
        case IceConnectionState::Checking: return "checking";
        case IceConnectionState::Connected: return "connected";
        case IceConnectionState::Completed: return "completed";
        case IceConnectionState::Failed: return "failed";
        case IceConnectionState::Disconnected: return "disconnected";
        case IceConnectionState::Closed: return "closed";
    }
    // Reached only for a number cast to the enum that matches no enumerator.
    return "unknown";
}

// When a key occurs twice in one list, the earlier pair wins.
std::optional<std::string> MediaConstraints::find(const std::string& key) const {
    for (const auto& p : mandatory)
        if (p.key == key) return p.value;
    for (const auto& p : optional)
        if (p.key == key) return p.value;
    return std::nullopt;
}

void VideoBroadcaster::addSink(const std::shared_ptr<VideoRenderer>& sink) {
    if (!sink) return;
    std::lock_guard<std::mutex> lock(mutex_);
    // A sink added twice is kept once, so it gets each frame once and a single removal is enough.
    if (std::find(sinks_.begin(), sinks_.end(), sink) == sinks_.end()) sinks_.push_back(sink);
}

void VideoBroadcaster::removeSink(const std::shared_ptr<VideoRenderer>& sink) {
    std::lock_guard<std::mutex> lock(mutex_);
    sinks_.erase(std::remove(sinks_.begin(), sinks_.end(), sink), sinks_.end());
}

size_t VideoBroadcaster::sinkCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sinks_.size();
}

// Works on a copy of the list, so a sink may add or remove sinks from its own callback without
// deadlocking on the mutex. In return, a sink removed during a delivery can still get that one
// frame.
void VideoBroadcaster::deliver(const VideoFrame& frame) {
    std::vector<std::shared_ptr<VideoRenderer>> sinks;
    bool sizeChanged = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Leaves before the size is recorded, so a size first seen without sinks still counts as a
        // change once there is one.
        if (sinks_.empty()) return;
        sinks = sinks_;
        if (frame.width() != lastWidth_ || frame.height() != lastHeight_) {
            lastWidth_ = frame.width();
            lastHeight_ = frame.height();
            sizeChanged = true;
        }
    }
    for (const auto& s : sinks) {
        if (sizeChanged) s->setSize(frame.width(), frame.height());
        s->renderFrame(frame);
    }
}

bool MediaStreamTrack::isEnabled() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return enabled_;
}

void MediaStreamTrack::setEnabled(bool enabled) {
    std::lock_guard<std::mutex> lock(mutex_);
    enabled_ = enabled;
}

std::shared_ptr<AudioTrack> AudioTrack::create(const std::string& id) {
    return std::shared_ptr<AudioTrack>(new AudioTrack(id));
}

// Passes the source's frames to the track's renderers while the track is enabled; it holds the
// track weakly, so the source never keeps a track alive.
class VideoTrack::Forwarder : public VideoRenderer {
public:
    explicit Forwarder(std::weak_ptr<VideoTrack> track) : track_(std::move(track)) {}
    void renderFrame(const VideoFrame& frame) override {
        // The locked pointer keeps the track alive for the whole delivery. If it turns out to be
        // the last one, the track's destructor runs here and calls `removeSink` on the source,
        // which works because `deliver` has released its mutex.
        auto track = track_.lock();
        if (track && track->isEnabled()) track->renderers_.deliver(frame);
    }

private:
    std::weak_ptr<VideoTrack> track_;
};

VideoTrack::VideoTrack(std::shared_ptr<VideoSource> source, std::string id)
    : MediaStreamTrack(std::move(id)), source_(std::move(source)) {}

std::shared_ptr<VideoTrack> VideoTrack::create(const std::shared_ptr<VideoSource>& source, const std::string& id) {
    std::shared_ptr<VideoTrack> track(new VideoTrack(source, id));
    // Has to follow the construction of the shared pointer, since the forwarder's weak pointer is
    // made from it.
    track->forwarder_ = std::make_shared<Forwarder>(track);
    if (source) source->addSink(track->forwarder_);
    return track;
}

VideoTrack::~VideoTrack() {
    if (source_) source_->removeSink(forwarder_);
}

std::shared_ptr<MediaStream> MediaStream::create(const std::string& label) {
    return std::shared_ptr<MediaStream>(new MediaStream(label));
}

template <class T>
static bool addOnce(std::vector<std::shared_ptr<T>>& list, const std::shared_ptr<T>& item) {
    // Null items are refused here, so the lists never hold one and removing null just returns
    // false.
    if (!item || std::find(list.begin(), list.end(), item) != list.end()) return false;
    list.push_back(item);
    return true;
}

template <class T>
static bool removeOne(std::vector<std::shared_ptr<T>>& list, const std::shared_ptr<T>& item) {
    auto it = std::find(list.begin(), list.end(), item);
    if (it == list.end()) return false;
    list.erase(it);
    return true;
}

bool MediaStream::addAudioTrack(const std::shared_ptr<AudioTrack>& track) {
    std::lock_guard<std::mutex> lock(mutex_);
    return addOnce(audio_, track);
}
bool MediaStream::addVideoTrack(const std::shared_ptr<VideoTrack>& track) {
    std::lock_guard<std::mutex> lock(mutex_);
    return addOnce(video_, track);
}
bool MediaStream::removeAudioTrack(const std::shared_ptr<AudioTrack>& track) {
    std::lock_guard<std::mutex> lock(mutex_);
    return removeOne(audio_, track);
}
bool MediaStream::removeVideoTrack(const std::shared_ptr<VideoTrack>& track) {
    std::lock_guard<std::mutex> lock(mutex_);
    return removeOne(video_, track);
}
std::vector<std::shared_ptr<AudioTrack>> MediaStream::audioTracks() const {
    // The caller gets a copy taken under the lock, which later changes to the stream do not touch.
    std::lock_guard<std::mutex> lock(mutex_);
    return audio_;
}
std::vector<std::shared_ptr<VideoTrack>> MediaStream::videoTracks() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return video_;
}

// OpenSSL 3 initialises itself on first use and cleans up at exit; nothing to do here, but the
// calls stay so an engine that needs them has its place.
bool PeerConnectionFactory::initializeSSL() { return true; }
bool PeerConnectionFactory::deinitializeSSL() { return true; }

}  // namespace quorvel::engine
