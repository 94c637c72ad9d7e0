/*
 * Plays the far end of conference calls: it answers a client's offer with a real engine
 * connection, counts the pictures a publisher sends and passes them on to subscribers. A published
 * picture goes from the receiving connection through the frame counter into the forwarder, whose
 * bridge source feeds the sending connections; a virtual member feeds them from its own thread
 * instead. The connection and virtual member maps share one mutex, and each connection has another
 * for what its observer reports. Observer and frame events wake the waiting calls through one
 * condition variable. After shutdown no new connection or virtual member is accepted.
 */
#include "tools/localserver/media/confenginemedia.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "engine/audio/fakeaudiodevice.h"
#include "engine/base/enginethread.h"
#include "engine/pc/enginepeerconnection.h"
#include "engine/rtcp/rtcppacket.h"
#include "engine/sdp/sdp.h"
#include "engine/video/vcapture.h"
#include "platform/clock.h"
#include "tools/localserver/serverconstants.h"

namespace quorvel::localserver {

using platform::Clock;

// ---- The synthetic pattern ----------------------------------------------------------------------

std::shared_ptr<engine::I420Buffer> makePatternFrame(int width, int height, int index) {
    auto b = engine::I420Buffer::create(width, height);
    if (!b) return nullptr;
    // The frame number is drawn as a row of square blocks along the top edge, each a sixteenth of
    // the width: 40 pixels at a width of 640. Below a width of 16 the block would be 0, hence the
    // minimum of 1.
    const int block = std::max(1, width / 16);
    for (int y = 0; y < height; ++y) {
        uint8_t* row = b->dataY() + static_cast<size_t>(y) * static_cast<size_t>(b->strideY());
        for (int x = 0; x < width; ++x) {
            int v = 96 + ((x + y) / 8 % 2) * 32;  // a checked grey body
            // Block n from the left shows bit n of the index, lowest bit first, in the
            // limited-range luma extremes. Index 5 gives white, black, white, then black blocks.
            // The wide contrast lets readFrameCounter recover the bits after lossy coding.
            if (y < block && x < block * kConfFrameCounterBits) v = ((index >> (x / block)) & 1) ? 235 : 16;
            row[x] = static_cast<uint8_t>(v);
        }
    }
    // 128 is the neutral chroma value, so the picture is pure grey and the counter depends on luma
    // alone.
    for (int y = 0; y < b->chromaHeight(); ++y) {
        std::fill_n(b->dataU() + static_cast<size_t>(y) * static_cast<size_t>(b->strideU()), b->chromaWidth(), 128);
        std::fill_n(b->dataV() + static_cast<size_t>(y) * static_cast<size_t>(b->strideV()), b->chromaWidth(), 128);
    }
    return b;
}

// Undoes the block row of makePatternFrame. The block size is worked out from the width received,
// so a picture the encoder scaled down still reads: at a width of 320 a block is 20 pixels and bit
// 2 is sampled around x 50, y 10. A result of -1 means only that the picture is too small; a big
// enough picture without the pattern still gives some number.
int readFrameCounter(const engine::I420Buffer& picture) {
    const double block = picture.width() / 16.0;
    // With blocks of at least 3 pixels the 3x3 samples below stay inside the picture: at a width
    // of 48 the first centre is at 1, so they cover 0 to 2.
    if (block < 3 || picture.height() < block) return -1;
    int value = 0;
    for (int bit = 0; bit < kConfFrameCounterBits; ++bit) {
        const int cx = static_cast<int>((bit + 0.5) * block);
        const int cy = static_cast<int>(0.5 * block);
        int sum = 0;
        for (int dy = -1; dy <= 1; ++dy) {
            for (int dx = -1; dx <= 1; ++dx) {
                sum += picture.dataY()[static_cast<size_t>(cy + dy) * static_cast<size_t>(picture.strideY()) +
                                       static_cast<size_t>(cx + dx)];
            }
        }
        // The mean of nine pixels evens out coding noise; the threshold lies near the middle of 16
        // and 235.
        if (sum / 9 > 128) value |= 1 << bit;
    }
    return value;
}

// ---- Records ------------------------------------------------------------------------------------

namespace {

using JsonWriter = rapidjson::Writer<rapidjson::StringBuffer>;

// A missing member and one that is no string both give an empty string, so the callers need only
// one check. The explicit length keeps zero bytes inside the text.
std::string member(const rapidjson::Value& object, const char* key) {
    auto it = object.FindMember(key);
    if (it == object.MemberEnd() || !it->value.IsString()) return std::string();
    return std::string(it->value.GetString(), it->value.GetStringLength());
}

// A description record {"type", "sdp", "seq"}; nullopt when it cannot be read.
std::optional<engine::SessionDescription> readDescription(const std::string& record) {
    rapidjson::Document d;
    // Iterative parsing keeps deeply nested input from using up the call stack.
    d.Parse<rapidjson::kParseIterativeFlag>(record.data(), record.size());
    if (d.HasParseError() || !d.IsObject()) return std::nullopt;
    engine::SessionDescription out;
    out.type = member(d, "type");
    // The type is compared without regard to case, so "Offer" passes the check below. The unsigned
    // char parameter matters: tolower is undefined for negative values.
    std::transform(out.type.begin(), out.type.end(), out.type.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    out.sdp = member(d, "sdp");
    if (out.type != "offer" || out.sdp.empty()) return std::nullopt;
    return out;
}

// A candidate record {"type": "candidate", "mlineindex", "candidate", "mid"}.
std::optional<engine::IceCandidate> readCandidate(const std::string& record) {
    rapidjson::Document d;
    d.Parse<rapidjson::kParseIterativeFlag>(record.data(), record.size());
    if (d.HasParseError() || !d.IsObject()) return std::nullopt;
    engine::IceCandidate out;
    out.sdp = member(d, "candidate");
    out.sdpMid = member(d, "mid");
    const rapidjson::Value& object = d;
    auto index = object.FindMember("mlineindex");
    // The candidate text and the line index are required; "mid" may be absent and is then empty.
    if (out.sdp.empty() || index == object.MemberEnd()) return std::nullopt;
    // The index is accepted as a number or as text, so 1 and "1" mean the same line.
    if (index->value.IsInt()) {
        out.sdpMLineIndex = index->value.GetInt();
    } else if (index->value.IsString()) {
        out.sdpMLineIndex = std::atoi(index->value.GetString());
    } else {
        return std::nullopt;
    }
    // Bounds the index before it reaches the engine: 0 to 16 pass, both ends included.
    if (out.sdpMLineIndex < 0 || out.sdpMLineIndex > 16) return std::nullopt;
    return out;
}

// Writes the same shape that readDescription reads. The sequence number is a constant 0, and the
// readers here ignore it.
std::string descriptionRecord(const engine::SessionDescription& description) {
    rapidjson::StringBuffer buffer;
    JsonWriter w(buffer);
    w.StartObject();
    w.Key("type");
    w.String(description.type.data(), static_cast<rapidjson::SizeType>(description.type.size()));
    w.Key("sdp");
    w.String(description.sdp.data(), static_cast<rapidjson::SizeType>(description.sdp.size()));
    w.Key("seq");
    w.Int(0);
    w.EndObject();
    return std::string(buffer.GetString(), buffer.GetSize());
}

// The counterpart of readCandidate; the index is written as a number here.
std::string candidateRecord(const engine::IceCandidate& candidate) {
    rapidjson::StringBuffer buffer;
    JsonWriter w(buffer);
    w.StartObject();
    w.Key("type");
    w.String("candidate");
    w.Key("mlineindex");
    w.Int(candidate.sdpMLineIndex);
    w.Key("candidate");
    w.String(candidate.sdp.data(), static_cast<rapidjson::SizeType>(candidate.sdp.size()));
    w.Key("mid");
    w.String(candidate.sdpMid.data(), static_cast<rapidjson::SizeType>(candidate.sdpMid.size()));
    w.Key("seq");
    w.Int(0);
    w.EndObject();
    return std::string(buffer.GetString(), buffer.GetSize());
}

// Waits for one engine completion (real milliseconds at most).
class Completion {
public:
    // Stores the result before raising the flag, all under the lock, so a waiter that sees the
    // flag also sees the result. An empty error means success.
    void done(std::optional<engine::SessionDescription> description, std::string error) {
        std::lock_guard<std::mutex> lock(mMutex);
        mDescription = std::move(description);
        mError = std::move(error);
        mDone = true;
        mCv.notify_all();
    }
    // False on time-out; then `error` says so.
    bool wait(int64_t timeoutMs) {
        std::unique_lock<std::mutex> lock(mMutex);
        // The predicate covers a completion that arrives before the wait begins, and spurious
        // wake-ups.
        if (!mCv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return mDone; })) {
            mError = "the engine did not complete in time";
            return false;
        }
        return true;
    }
    std::optional<engine::SessionDescription> description() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mDescription;
    }
    std::string error() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mError;
    }

private:
    std::mutex mMutex;
    std::condition_variable mCv;
    bool mDone = false;
    std::optional<engine::SessionDescription> mDescription;
    std::string mError;
};

}  // namespace

// ---- Connections ----------------------------------------------------------------------------------

// The pictures a publisher's receiving connection decodes, captured again: each goes into a
// capture object of the external-frame capture as a tight I420 block, and the capture's bridge
// source serves the subscribers' sending connections (which encode it again).
class ConfForwarder {
public:
    // The format is announced before the start. If the start fails, mStarted stays false: input()
    // then drops every picture and the destructor has nothing to stop.
    ConfForwarder(int width, int height, int fps) : mThread("conf.forward") {
        mSource = engine::BridgeVideoSource::create(nullptr);
        rtc_vcapture_add_format(mSource->getCapturerObj(), width, height, fps, engine::kFourccI420);
        mStarted = mSource->start(mThread, width, height);
    }
    ~ConfForwarder() {
        if (mStarted) mSource->stop(mThread);
    }
    const std::shared_ptr<engine::BridgeVideoSource>& source() const { return mSource; }
    // On the decoding thread; returns once the capture took the picture.
    void input(const engine::VideoFrame& frame) {
        // Without a sink on the source nobody would get the picture, so the copy is skipped.
        if (!mStarted || !frame.buffer || mSource->sinkCount() == 0) return;
        const auto& b = *frame.buffer;
        const size_t cw = static_cast<size_t>(b.chromaWidth()), ch = static_cast<size_t>(b.chromaHeight());
        const size_t w = static_cast<size_t>(b.width()), h = static_cast<size_t>(b.height());
        // Held until the capture call returns, because that call reads mBlock, which the next
        // picture overwrites.
        std::lock_guard<std::mutex> lock(mMutex);
        // Three planes without padding: a 640x360 picture with 320x180 chroma takes 230400 + 2 *
        // 57600 = 345600 bytes. The block keeps its memory between pictures of equal size.
        mBlock.resize(w * h + 2 * cw * ch);
        uint8_t* out = mBlock.data();
        // Copied row by row, since the decoder's stride may be wider than the row; the pointer
        // moves on by the width alone, which closes the gaps.
        for (size_t y = 0; y < h; ++y, out += w) std::copy_n(b.dataY() + y * static_cast<size_t>(b.strideY()), w, out);
        for (size_t y = 0; y < ch; ++y, out += cw) std::copy_n(b.dataU() + y * static_cast<size_t>(b.strideU()), cw, out);
        for (size_t y = 0; y < ch; ++y, out += cw) std::copy_n(b.dataV() + y * static_cast<size_t>(b.strideV()), cw, out);
        rtc_vcapture_input_frame(mSource->getCapturerObj(), w, h, engine::kFourccI420, mBlock.data(), mBlock.size(),
                                 frame.rotation);
    }

private:
    // Declared first, so it is destroyed last: the source is stopped on this thread in the
    // destructor and released before the thread goes.
    engine::EngineThread mThread;
    std::shared_ptr<engine::BridgeVideoSource> mSource;
    bool mStarted = false;
    std::mutex mMutex;
    std::vector<uint8_t> mBlock;
};

// Counts what a receiving connection decodes and hands the pictures on to the forwarder.
class ConfFrameCounter : public engine::VideoRenderer {
public:
    ConfFrameCounter(std::shared_ptr<ConfForwarder> forward, std::function<void()> changed)
        : mForward(std::move(forward)), mChanged(std::move(changed)) {}
    // Reads the counter before taking the lock, and forwards the picture and reports the change
    // after letting it go, so neither a slow copy nor a woken waiter that calls fill() is caught
    // behind mMutex.
    void renderFrame(const engine::VideoFrame& frame) override {
        if (!frame.buffer) return;
        const int counter = readFrameCounter(*frame.buffer);
        {
            std::lock_guard<std::mutex> lock(mMutex);
            ++mFrames;
            mLastCounter = counter;
            // A picture whose counter could not be read counts as a frame and sets the last
            // counter to -1, but adds nothing to the distinct values. The size check caps the set
            // at the number of values the bits can express.
            if (counter >= 0 && mCounters.size() < (1u << kConfFrameCounterBits)) mCounters.insert(counter);
            mWidth = frame.width();
            mHeight = frame.height();
        }
        if (mForward) mForward->input(frame);
        if (mChanged) mChanged();
    }
    // Copies the figures under one lock so that they belong together. The fields for known,
    // connected and audio level are left to ConfEngineMedia::received().
    void fill(ConfReceived& out) const {
        std::lock_guard<std::mutex> lock(mMutex);
        out.frames = mFrames;
        out.lastCounter = mLastCounter;
        out.distinctCounters = mCounters.size();
        out.width = mWidth;
        out.height = mHeight;
    }

private:
    std::shared_ptr<ConfForwarder> mForward;
    std::function<void()> mChanged;
    mutable std::mutex mMutex;
    uint64_t mFrames = 0;
    int mLastCounter = -1;
    std::set<int> mCounters;
    int mWidth = 0;
    int mHeight = 0;
};

// One client connection. The fields above the mutex are set by answer() before the entry goes into
// mRtcs and stay as they are afterwards; the mutex guards the fields below it, which the observer
// changes from engine callbacks.
struct ConfEngineMedia::Rtc {
    std::string key;
    bool publish = false;
    std::shared_ptr<engine::PeerConnection> pc;
    std::shared_ptr<engine::PeerConnectionObserver> observer;
    std::shared_ptr<ConfForwarder> forward;  // publishing rtcs only
    std::shared_ptr<ConfFrameCounter> counter;
    // Stays 0 when the offer names no video SSRC; the feedback messages address this value.
    uint32_t remoteVideoSsrc = 0;

    std::mutex mutex;
    std::condition_variable cv;
    std::vector<engine::IceCandidate> candidates;
    bool gathered = false;
    bool connected = false;
};

// One virtual member with its frame thread. That thread works on a plain pointer to this struct,
// so it must be joined before the last reference goes, as shutdown() does. The mutex guards only
// the stopping flag; the frame count is atomic and read without it.
struct ConfEngineMedia::Virtual {
    std::string key;
    std::shared_ptr<engine::FakeAudioDevice> device;
    std::shared_ptr<engine::EnginePeerConnectionFactory> factory;
    std::shared_ptr<engine::VideoSource> source = std::make_shared<engine::VideoSource>();
    std::thread thread;
    std::mutex mutex;
    std::condition_variable cv;
    bool stopping = false;
    std::atomic<uint64_t> sent{0};
};

// Carries engine events into the Rtc. It holds the Rtc weakly because the Rtc owns the observer: a
// strong pointer would form a cycle and neither would be freed. An event that comes after the Rtc
// is gone is ignored.
class ConfRtcObserver : public engine::PeerConnectionObserver {
public:
    ConfRtcObserver(std::weak_ptr<ConfEngineMedia::Rtc> rtc, std::function<void()> changed)
        : mRtc(std::move(rtc)), mChanged(std::move(changed)) {}
    void onIceCandidate(const engine::IceCandidate& candidate) override {
        auto rtc = mRtc.lock();
        if (!rtc) return;
        std::lock_guard<std::mutex> lock(rtc->mutex);
        // Candidates beyond the limit are dropped, which bounds the memory and the size of the
        // answer.
        if (rtc->candidates.size() < kMaxMediaCandidates) rtc->candidates.push_back(candidate);
        rtc->cv.notify_all();
    }
    void onIceGatheringChanged(engine::IceGatheringState state) override {
        auto rtc = mRtc.lock();
        if (!rtc || state != engine::IceGatheringState::Complete) return;
        std::lock_guard<std::mutex> lock(rtc->mutex);
        rtc->gathered = true;
        rtc->cv.notify_all();
    }
    void onIceConnectionChanged(engine::IceConnectionState state) override {
        auto rtc = mRtc.lock();
        if (!rtc) return;
        {
            std::lock_guard<std::mutex> lock(rtc->mutex);
            // Worked out anew on each change, so the flag falls back to false when the connection
            // leaves these two states.
            rtc->connected =
                state == engine::IceConnectionState::Connected || state == engine::IceConnectionState::Completed;
        }
        // Called after the lock is released, because a woken waiter takes the same mutex in
        // received().
        if (mChanged) mChanged();
    }
    void onAddedStream(std::shared_ptr<engine::MediaStream> stream) override {
        auto rtc = mRtc.lock();
        // Only publishing connections have a counter, so a stream on a subscriber's connection is
        // not rendered.
        if (!rtc || !stream || !rtc->counter) return;
        for (const auto& track : stream->videoTracks()) track->addRenderer(rtc->counter);
    }

private:
    std::weak_ptr<ConfEngineMedia::Rtc> mRtc;
    std::function<void()> mChanged;
};

// ---- The media side -----------------------------------------------------------------------------

std::shared_ptr<ConfEngineMedia> ConfEngineMedia::create(ConfEngineMediaOptions options, std::string* error) {
    // The object must be owned by a shared_ptr from the start: answer() calls weak_from_this().
    std::shared_ptr<ConfEngineMedia> media(new ConfEngineMedia(std::move(options)));
    engine::EngineFactoryOptions fo;
    fo.localAddresses = media->mOptions.localAddresses;
    // Reports H.264 as unavailable to the engine; startVirtual() does the same for its own
    // factories.
    fo.h264Available = [] { return false; };
    media->mFactory = engine::EnginePeerConnectionFactory::create(fo);
    if (!media->mFactory) {
        if (error) *error = "the engine's factory cannot be made";
        return nullptr;
    }
    return media;
}

ConfEngineMedia::~ConfEngineMedia() { shutdown(); }

// Takes both maps out under the lock and does the slow closing and joining without it. The flag
// makes a later or still running answer() fail instead of registering a connection nobody would
// close. A second call, such as the destructor's, finds empty maps and does nothing.
void ConfEngineMedia::shutdown() {
    std::map<std::string, std::shared_ptr<Rtc>> rtcs;
    std::map<std::string, std::shared_ptr<Virtual>> virtuals;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mShutdown = true;
        rtcs.swap(mRtcs);
        virtuals.swap(mVirtuals);
    }
    for (auto& [key, rtc] : rtcs) {
        if (rtc->pc) rtc->pc->close();
    }
    for (auto& [key, v] : virtuals) {
        {
            std::lock_guard<std::mutex> lock(v->mutex);
            // Set under the mutex so that the frame thread cannot miss it between testing the flag
            // and going to sleep.
            v->stopping = true;
        }
        v->cv.notify_all();
        if (v->thread.joinable()) v->thread.join();
    }
}

// Returns a shared owner, so the entry stays valid for the caller even when close() or shutdown()
// removes it meanwhile.
std::shared_ptr<ConfEngineMedia::Rtc> ConfEngineMedia::find(const std::string& key) const {
    std::lock_guard<std::mutex> lock(mMutex);
    auto it = mRtcs.find(key);
    return it == mRtcs.end() ? nullptr : it->second;
}

std::shared_ptr<ConfEngineMedia::Virtual> ConfEngineMedia::findVirtual(const std::string& key) const {
    std::lock_guard<std::mutex> lock(mMutex);
    auto it = mVirtuals.find(key);
    return it == mVirtuals.end() ? nullptr : it->second;
}

// Gives each virtual member its own factory with its own fake audio device, so that its tone can
// be set apart from other members. Returns false when the factory cannot be made, after shutdown,
// or for a key already in use.
bool ConfEngineMedia::startVirtual(const std::string& key) {
    auto v = std::make_shared<Virtual>();
    v->key = key;
    engine::FakeAudioDeviceSettings settings;
    settings.toneHz = mOptions.toneHz;
    settings.toneAmplitude = mOptions.toneAmplitude;
    settings.activateSession = false;
    v->device = std::make_shared<engine::FakeAudioDevice>(settings);
    engine::EngineFactoryOptions fo;
    fo.localAddresses = mOptions.localAddresses;
    fo.h264Available = [] { return false; };
    fo.audioDevice = v->device;
    v->factory = engine::EnginePeerConnectionFactory::create(fo);
    if (!v->factory) return false;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // Test and insertion share one lock, so of two calls with the same key only one gets in;
        // the other drops the objects it built.
        if (mShutdown || mVirtuals.count(key)) return false;
        mVirtuals[key] = v;
    }
    const int width = mOptions.width, height = mOptions.height;
    // At 30 frames a second this is 33333333 ns. A rate of 0 or less counts as 1, which avoids a
    // division by zero.
    const int64_t intervalNs = 1000000000LL / std::max(1, mOptions.fps);
    // The thread gets a plain pointer: as an owner it could be the last one, and would then
    // destroy its own std::thread while still running.
    Virtual* raw = v.get();
    v->thread = std::thread([raw, width, height, intervalNs] {
        const auto start = Clock::now();
        for (int64_t index = 0;; ++index) {
            // Frames keep their slots in real time: a late frame is not made up for later.
            const auto due = start + std::chrono::nanoseconds(index * intervalNs);
            {
                std::unique_lock<std::mutex> lock(raw->mutex);
                // Returns true only when stopping is set, which ends the thread without waiting
                // for the next frame. At the due time it returns false and the frame goes out.
                if (raw->cv.wait_until(lock, due, [raw] { return raw->stopping; })) return;
            }
            engine::VideoFrame frame;
            // The drawn number wraps at the range of the counter bits, while the timestamp goes on
            // rising.
            frame.buffer = makePatternFrame(width, height, static_cast<int>(index % (1 << kConfFrameCounterBits)));
            frame.timestampNs = index * intervalNs;
            raw->source->deliverFrame(frame);
            ++raw->sent;
        }
    });
    return true;
}

// Handles one offer from start to end and blocks the caller while the engine works. The source is
// chosen first, then the connection is built, the descriptions are exchanged in the order the
// protocol demands, candidates are collected, and only a finished connection is registered. Each
// failure returns with ok unset and the failed step in the error.
ConfMedia::Answer ConfEngineMedia::answer(const Offer& offer) {
    Answer result;
    auto description = readDescription(offer.description);
    if (!description) {
        result.error = "the offer record cannot be read";
        return result;
    }
    std::shared_ptr<engine::PeerConnectionFactory> factory = mFactory;
    std::shared_ptr<engine::VideoSource> videoSource;
    bool withAudio = false;
    if (!offer.publish) {
        // A virtual member is looked up before a client publisher. Its subscribers use its own
        // factory, since the tone comes from that factory's audio device; a client publisher's
        // subscribers get the video only.
        if (auto v = findVirtual(offer.sourceRtcId)) {
            factory = v->factory;
            videoSource = v->source;
            withAudio = true;
        } else if (auto publisher = find(offer.sourceRtcId); publisher && publisher->forward) {
            videoSource = publisher->forward->source();
        } else {
            result.error = "the stream has no publisher";
            return result;
        }
    }
    // Placed after the checks above, so an unreadable offer or an unknown stream leaves a running
    // connection alone. A failure further down does not bring the old one back.
    close(offer.rtcId);  // a new offer on a known rtc starts it again
    auto rtc = std::make_shared<Rtc>();
    rtc->key = offer.rtcId;
    rtc->publish = offer.publish;
    // The callback may fire late and sits in objects this one owns, so it holds only a weak
    // reference.
    std::weak_ptr<ConfEngineMedia> weakSelf = weak_from_this();
    auto changed = [weakSelf] {
        if (auto self = weakSelf.lock()) self->mChanged.notify_all();
    };
    if (offer.publish) {
        rtc->forward = std::make_shared<ConfForwarder>(mOptions.width, mOptions.height, mOptions.fps);
        // Made before the observer and the connection, because onAddedStream() looks for the
        // counter as soon as the offer is applied.
        rtc->counter = std::make_shared<ConfFrameCounter>(rtc->forward, changed);
    }
    rtc->observer = std::make_shared<ConfRtcObserver>(rtc, changed);
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // Refuses before the engine builds anything. A restarted rtc does not count twice, as
        // close() has already removed its old entry.
        if (mShutdown || mRtcs.size() >= kMaxConfMediaConnections) {
            result.error = "no more connections";
            return result;
        }
    }
    rtc->pc = factory->createPeerConnection({}, {}, rtc->observer);
    if (!rtc->pc) {
        result.error = "the engine made no connection";
        return result;
    }
    if (videoSource) {
        // Takes the part after the first bar: "a|7" gives "xms-7". Without a bar, find returns
        // npos, adding 1 wraps it to 0, and the whole id is used.
        auto stream = engine::MediaStream::create("xms-" + offer.rtcId.substr(offer.rtcId.find('|') + 1));
        if (withAudio) stream->addAudioTrack(engine::AudioTrack::create("xma0"));
        stream->addVideoTrack(engine::VideoTrack::create(videoSource, "xmv0"));
        // Added before the descriptions are exchanged, so that the answer can announce the tracks.
        rtc->pc->addStream(stream);
    }
    {
        engine::sdp::Description model;
        // Parsed here only to learn the publisher's first video SSRC for later feedback. A failure
        // is not fatal at this point; the engine judges the offer itself below.
        if (engine::sdp::parse(description->sdp, model)) {
            if (const auto* video = model.section("video"); video && !video->ssrcs.empty()) {
                rtc->remoteVideoSsrc = video->ssrcs.front().ssrc;
            }
        }
    }
    // Closes the connection directly, because until it is in mRtcs neither close() nor shutdown()
    // can reach it.
    auto fail = [&](const std::string& step, const std::string& error) {
        rtc->pc->close();
        result.error = step + ": " + error;
        return result;
    };
    {
        // Shared with the callback, which may still run after the wait timed out and this block
        // was left.
        auto c = std::make_shared<Completion>();
        rtc->pc->setRemoteDescription(*description, [c](std::string e) { c->done(std::nullopt, std::move(e)); });
        // The wait comes first: after a time-out, error() holds the text that wait() put there.
        if (!c->wait(kConfMediaAnswerWaitMs) || !c->error().empty()) return fail("remote description", c->error());
    }
    std::optional<engine::SessionDescription> local;
    {
        auto c = std::make_shared<Completion>();
        rtc->pc->createAnswer({}, [c](std::optional<engine::SessionDescription> d, std::string e) {
            c->done(std::move(d), std::move(e));
        });
        // Success is judged by the presence of a description here, since the next step needs one.
        if (!c->wait(kConfMediaAnswerWaitMs) || !c->description()) return fail("answer", c->error());
        local = c->description();
    }
    {
        auto c = std::make_shared<Completion>();
        rtc->pc->setLocalDescription(*local, [c](std::string e) { c->done(std::nullopt, std::move(e)); });
        if (!c->wait(kConfMediaAnswerWaitMs) || !c->error().empty()) return fail("local description", c->error());
    }
    // The client's candidates go in once both descriptions are set, so the lines they refer to
    // exist. An unreadable record is skipped and does not fail the answer.
    for (const auto& record : offer.candidates) {
        if (auto candidate = readCandidate(record)) rtc->pc->addIceCandidate(*candidate);
    }
    {
        std::unique_lock<std::mutex> lock(rtc->mutex);
        // The result is ignored on purpose: if gathering takes too long, the answer goes out with
        // the candidates found so far.
        rtc->cv.wait_for(lock, std::chrono::milliseconds(kConfMediaGatherWaitMs), [&] { return rtc->gathered; });
        for (const auto& candidate : rtc->candidates) result.candidates.push_back(candidateRecord(candidate));
    }
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // Checked again because shutdown() may have run during the waits above; an entry added now
        // would miss its closing pass.
        if (mShutdown) return fail("media", "shut down");
        mRtcs[offer.rtcId] = rtc;
    }
    result.description = descriptionRecord(*local);
    result.ok = true;
    return result;
}

// Adds candidates that arrive after the offer. They are dropped without notice when the rtc is
// unknown, which includes one whose answer() has not finished.
void ConfEngineMedia::addCandidates(const std::string& rtcId, const std::vector<std::string>& candidates) {
    auto rtc = find(rtcId);
    if (!rtc) return;
    for (const auto& record : candidates) {
        if (auto candidate = readCandidate(record)) rtc->pc->addIceCandidate(*candidate);
    }
}

// Removes the entry under the lock but closes the connection outside it, so other calls are not
// held up. An unknown id does nothing, which lets answer() call this for every offer.
void ConfEngineMedia::close(const std::string& rtcId) {
    std::shared_ptr<Rtc> rtc;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        auto it = mRtcs.find(rtcId);
        if (it == mRtcs.end()) return;
        rtc = it->second;
        mRtcs.erase(it);
    }
    rtc->pc->close();
    mChanged.notify_all();
}

// Waits for exactly this count, not at least this many. The count is tested at once, on each
// wake-up and one last time when the time runs out.
bool ConfEngineMedia::waitConnectionCount(size_t count, int64_t timeoutMs) const {
    std::unique_lock<std::mutex> lock(mMutex);
    return mChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return mRtcs.size() == count; });
}

// Reports on publishing connections only; for an unknown key or a subscriber the result stays at
// its defaults with known false.
ConfReceived ConfEngineMedia::received(const std::string& key) const {
    ConfReceived out;
    auto rtc = find(key);
    if (!rtc || !rtc->publish) return out;
    out.known = true;
    {
        std::lock_guard<std::mutex> lock(rtc->mutex);
        out.connected = rtc->connected;
    }
    rtc->counter->fill(out);
    int32_t level = -1, outgoing = -1;
    // The level is taken over only when the call succeeds; otherwise the default in the result
    // stands.
    if (rtc->pc->getIncomingCSRCs(nullptr, &level, &outgoing)) out.audioLevel = level;
    return out;
}

bool ConfEngineMedia::waitReceived(const std::string& key, const std::function<bool(const ConfReceived&)>& condition,
                                   int64_t timeoutMs) const {
    // Frames and connection changes wake the wait; the speech level has no event of its own, so
    // the condition is also checked every 20 ms.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // Called without mMutex, because received() locks it through find() and the mutex is not
        // recursive.
        if (condition(received(key))) return true;
        std::unique_lock<std::mutex> lock(mMutex);
        // Sleeps 20 ms at most and never past the deadline: without events a wait of 50 ms checks
        // at about 0, 20, 40 and 50 ms.
        const auto next = std::min(deadline, Clock::now() + std::chrono::milliseconds(20));
        mChanged.wait_until(lock, next);
        if (Clock::now() >= deadline) {
            // Released for the same reason before the last check, which catches a change that came
            // right at the deadline.
            lock.unlock();
            return condition(received(key));
        }
    }
}

uint64_t ConfEngineMedia::virtualFramesSent(const std::string& key) const {
    auto v = findVirtual(key);
    return v ? v->sent.load() : 0;
}

// False both for an unknown key and for a connection that is not up.
bool ConfEngineMedia::connected(const std::string& key) const {
    auto rtc = find(key);
    if (!rtc) return false;
    std::lock_guard<std::mutex> lock(rtc->mutex);
    return rtc->connected;
}

size_t ConfEngineMedia::connectionCount() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mRtcs.size();
}

// Switches the tone off by setting its frequency to 0. Video goes on unchanged, and the member
// keeps its connections.
bool ConfEngineMedia::setVirtualTone(const std::string& key, bool on) {
    auto v = findVirtual(key);
    if (!v) return false;
    v->device->setTone(on ? mOptions.toneHz : 0, mOptions.toneAmplitude);
    return true;
}

// The caller shares ownership, so the object outlives close(), though the connection is then
// closed.
std::shared_ptr<engine::PeerConnection> ConfEngineMedia::connection(const std::string& key) const {
    auto rtc = find(key);
    return rtc ? rtc->pc : nullptr;
}

// Sends a finished RTCP compound over the connection's secured transport and waits for the
// outcome. False for an unknown key, empty data, a transport whose SRTP keys are not ready, a
// failed send or a time-out; the senders below rely on these checks and do not look the key up
// themselves.
bool ConfEngineMedia::sendRtcp(const std::string& key, std::vector<uint8_t> compound) {
    auto rtc = find(key);
    if (!rtc || compound.empty()) return false;
    auto* transport = dynamic_cast<engine::MediaTransport*>(rtc->pc.get());
    if (!transport || !transport->srtpReady()) return false;
    auto sent = std::make_shared<Completion>();
    // Turns the bool into the Completion convention: an empty error is success.
    transport->sendRtp(std::move(compound), [sent](bool ok) { sent->done(std::nullopt, ok ? "" : "not sent"); });
    return sent->wait(kConfMediaAnswerWaitMs) && sent->error().empty();
}

uint32_t ConfEngineMedia::remoteVideoSsrc(const std::string& key) const {
    auto rtc = find(key);
    return rtc ? rtc->remoteVideoSsrc : 0;
}

namespace {

// The sender SSRC of the server's feedback: any value the client does not use.
constexpr uint32_t kFeedbackSenderSsrc = 0x5e7fee0d;

}  // namespace

bool ConfEngineMedia::sendRemb(const std::string& key, uint64_t bitrateBps) {
    engine::RtcpBuilder b;
    engine::RtcpRemb remb;
    remb.senderSsrc = kFeedbackSenderSsrc;
    remb.bitrateBps = bitrateBps;
    remb.ssrcs = {remoteVideoSsrc(key)};
    // A message the builder refuses is never sent, as the second call is then skipped. With an
    // unknown key the SSRC is 0 and sendRtcp() returns false.
    return b.addRemb(remb) && sendRtcp(key, b.take());
}

// Builds the packet from a 4 byte header, two SSRCs, the name and itemBytes of item data. With 8
// item bytes that is 4 + 8 + 4 + 8 = 24 bytes and no padding. More than 64 item bytes are refused.
bool ConfEngineMedia::sendEsmb(const std::string& key, uint32_t bitrateBps, size_t itemBytes) {
    if (itemBytes > 64) return false;
    // Payload-specific feedback, application layer (FMT 15), written by hand so that the item may
    // be cut short; a length that is no whole word is padded (P bit, the count in the last byte).
    std::vector<uint8_t> b = {0x8F, 206, 0, 0};
    auto put32 = [&b](uint32_t v) {
        for (int i = 3; i >= 0; --i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    put32(kFeedbackSenderSsrc);
    put32(remoteVideoSsrc(key));
    b.insert(b.end(), {'E', 'S', 'M', 'B'});
    for (size_t i = 0; i < itemBytes; ++i) {
        uint8_t v = 0;
        // Bytes 4 to 7 of the item carry the bitrate, highest byte first; the others are 0. For
        // 1000000 they are 00 0F 42 40, and an item cut to 6 bytes keeps only 00 0F.
        if (i >= 4 && i < 8) v = static_cast<uint8_t>(bitrateBps >> (8 * (7 - i)));
        b.push_back(v);
    }
    // The outer modulo turns 4 into 0 for whole words. With 6 item bytes the packet has 22 bytes,
    // so pad is 2 and the bytes 0 and 2 follow.
    const size_t pad = (4 - b.size() % 4) % 4;
    if (pad) {
        b[0] |= 0x20;
        for (size_t i = 1; i < pad; ++i) b.push_back(0);
        b.push_back(static_cast<uint8_t>(pad));
    }
    // RTCP counts the length in 32-bit words minus one, padding included: 24 bytes give 5. It can
    // be filled in only now that the size is final.
    const auto words = static_cast<uint16_t>(b.size() / 4 - 1);
    b[2] = static_cast<uint8_t>(words >> 8);
    b[3] = static_cast<uint8_t>(words);
    return sendRtcp(key, std::move(b));
}

// Asks the publisher for a fresh key picture, addressed to the video SSRC taken from its offer.
bool ConfEngineMedia::sendPli(const std::string& key) {
    engine::RtcpBuilder b;
    engine::RtcpPli pli;
    pli.senderSsrc = kFeedbackSenderSsrc;
    pli.mediaSsrc = remoteVideoSsrc(key);
    return b.addPli(pli) && sendRtcp(key, b.take());
}

// Reports the given RTP sequence numbers as lost, which asks the publisher to send them again.
bool ConfEngineMedia::sendNack(const std::string& key, const std::vector<uint16_t>& sequenceNumbers) {
    engine::RtcpBuilder b;
    engine::RtcpNack nack;
    nack.senderSsrc = kFeedbackSenderSsrc;
    nack.mediaSsrc = remoteVideoSsrc(key);
    nack.sequenceNumbers = sequenceNumbers;
    return b.addNack(nack) && sendRtcp(key, b.take());
}

std::vector<std::string> confMediaAddressesFor(const std::string& host) {
    in_addr v4{};
    in6_addr v6{};
    const bool loopback = host == "localhost" ||
                          (::inet_pton(AF_INET, host.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127) ||
                          (::inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6));
    if (!loopback) return {host};
    std::vector<std::string> addresses{host == "localhost" ? std::string("127.0.0.1") : host};
    struct ifaddrs* list = nullptr;
    // Without the interface list the loopback address alone still serves clients that gather on
    // it.
    if (::getifaddrs(&list) != 0) return addresses;
    for (const struct ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
        // An entry may come without an address, so that test must stand before the family is read.
        if (it->ifa_addr == nullptr || (it->ifa_flags & IFF_UP) == 0 || (it->ifa_flags & IFF_LOOPBACK) != 0) continue;
        char text[INET6_ADDRSTRLEN] = {};
        if (it->ifa_addr->sa_family == AF_INET) {
            const auto* a = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
            if (::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text) == nullptr) continue;
        } else if (it->ifa_addr->sa_family == AF_INET6) {
            const auto* a = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
            // Link-local addresses work only with a scope id, which the text form made here does
            // not carry.
            if (IN6_IS_ADDR_LINKLOCAL(&a->sin6_addr) || IN6_IS_ADDR_LOOPBACK(&a->sin6_addr)) continue;
            if (::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text) == nullptr) continue;
        } else {
            continue;
        }
        // The same address may be listed on more than one interface; it is kept once.
        if (std::find(addresses.begin(), addresses.end(), text) == addresses.end()) addresses.emplace_back(text);
    }
    ::freeifaddrs(list);
    return addresses;
}

}  // namespace quorvel::localserver
