/*
 * Passes the media of a call to registered C callbacks: encoded remote video and audio, playout
 * PCM, raw pictures and local PCM. Both sides share one process-wide record, and callbacks run
 * while its recursive lock is held, so they may call the tap again on the same thread but hold up
 * other media threads. remoteStart only announces which kinds to expect; the data functions note
 * their senders, and the start callback comes once each expected kind has one. With H.264 video
 * the audio goes out as playout PCM, with other codecs as encoded packets.
 */
#include "engine/tap/mediatap.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "engine/base/mediaclock.h"
#include "engine/base/rtclog.h"
#include "engine/base/videoframe.h"
#include "engine/base/xmediaconfig.h"
#include "engine/video/videoconstants.h"

namespace quorvel::engine::tap {
namespace {

// Unwraps 32-bit RTP timestamps onto a 64-bit line starting at the first one seen; a value
// before the first gives a negative result.
class TimestampUnwrapper {
public:
    // The signed 32-bit difference decides the direction, so a wrap is a small step forward: 0x10
    // after 0xFFFFFFF0 gives delta 32 and the result 4294967312. Late values step back the same
    // way: 50 after 100 gives 50, and 0xFFFFFFFF after a first value of 5 gives -1. A step of 2^31
    // or more is taken as going backwards.
    int64_t unwrap(uint32_t ts) {
        if (!have_) {
            have_ = true;
            last_ = ts;
            return last_;
        }
        auto delta = static_cast<int32_t>(ts - static_cast<uint32_t>(last_));
        last_ += delta;
        return last_;
    }

private:
    bool have_ = false;
    int64_t last_ = 0;
};

// Kept apart from the mutex so that resetForTesting can put all of it back to its defaults by one
// assignment while holding the lock.
struct TapState {
    // Remote registration.
    void* remoteUser = nullptr;
    lapi_remote_start_func startCb = nullptr;
    lapi_stream_stop_func stopCb = nullptr;
    lapi_encoded_func videoCb = nullptr;
    lapi_encoded_func audioCb = nullptr;
    lapi_pcm_func pcmCb = nullptr;
    lapi_yuv_func remoteYuvCb = nullptr;
    // The start callback receives the address of this handle, and the data and stop callbacks get
    // its value. It stays null when no start callback is registered.
    void* stream = nullptr;

    // Remote announcement and senders.
    const void* remoteAnnouncer = nullptr;
    bool remoteStarted = false;
    bool hasVideo = false;
    bool hasAudio = false;
    bool hasPcm = false;
    const void* videoSender = nullptr;
    const void* audioSender = nullptr;
    const void* pcmSender = nullptr;
    bool streamStarted = false;

    int32_t videoId = 0;
    int32_t audioId = 0;
    int32_t width = kTapWidth;
    int32_t height = kTapHeight;
    int32_t audioRate = 0;
    int32_t audioChannels = 0;
    int32_t pcmRate = 0;
    int32_t pcmChannels = 0;
    // Set by the first frame whose codec id is not 0. PCM and encoded audio are held back until
    // then, because the video codec decides which of the two is passed on.
    bool videoKnown = false;
    bool pcmSeen = false;
    bool audioSeen = false;

    uint8_t* keyFrame = nullptr;
    uint32_t keyFrameCapacity = 0;
    uint32_t keyFrameLength = 0;

    TimestampUnwrapper unwrapper;
    int64_t firstUnwrapped = -1;
    int64_t baseElapsed = -1;
    int64_t audioWallFirst = -1;

    int64_t pcmCount = 0;
    int64_t pcmFirstElapsed = 0;
    int64_t pcmWallFirst = 0;

    // Local side.
    lapi_local_start_func localStartCb = nullptr;
    lapi_stream_stop_func localStopCb = nullptr;
    lapi_yuv_func localYuvCb = nullptr;
    lapi_pcm_func localPcmCb = nullptr;
    void* localUser = nullptr;  // nothing sets it
    void* localStream = nullptr;
    const void* localAnnouncer = nullptr;
    bool localStarted = false;
    bool localHasVideo = false;
    bool localHasAudio = false;
    const void* localVideoSender = nullptr;
    const void* localAudioSender = nullptr;
    bool localStreamStarted = false;
    int32_t localPcmRate = 0;
    int32_t localPcmChannels = 0;
    int64_t localPcmCount = 0;
};

struct TapRecord : TapState {
    std::recursive_mutex lock;
};

TapRecord& record() {
    // Made once, safely when several threads come first at once; never released.
    static TapRecord* r = new TapRecord;
    return *r;
}

using Guard = std::lock_guard<std::recursive_mutex>;

void storeKeyFrame(TapRecord& m, const EncodedVideoFrame& f) {
    // Only frames the receive path itself would assemble are held: the buffer cannot grow
    // beyond the reassembly cap whatever the network sends.
    if (f.length > kVideoMaxFrameBytes) {
        rprintlogf("<lapi>[I] keyframe not stored, length=%zu > %zu", f.length, kVideoMaxFrameBytes);
        return;
    }
    auto length = static_cast<uint32_t>(f.length);
    if (!m.keyFrame || m.keyFrameCapacity < length) {
        if (m.keyFrame) {
            rprintlogf("<lapi>[I] free small keyframe buffer, %d < %d", static_cast<int>(m.keyFrameCapacity),
                       static_cast<int>(length));
            // All three fields are cleared before the new allocation, so a failed malloc leaves no
            // frame held and the next key frame tries again.
            std::free(m.keyFrame);
            m.keyFrame = nullptr;
            m.keyFrameCapacity = 0;
            m.keyFrameLength = 0;
        }
        // Rounds up to a multiple of 1024 that is always above length: 1500 gives 2048, 1024 gives
        // 2048 too, and 0 gives 1024.
        uint32_t capacity = length + 1024 - (length % 1024);
        m.keyFrame = static_cast<uint8_t*>(std::malloc(capacity));
        if (!m.keyFrame) return;
        m.keyFrameCapacity = capacity;
        rprintlogf("<lapi>[I] alloc remote keyframe buffer, size=%d", static_cast<int>(capacity));
    }
    if (length > 0) std::memcpy(m.keyFrame, f.data, length);
    m.keyFrameLength = length;
}

// True once the stream runs. With video and audio announced it waits for three senders, since
// playout PCM is expected along with audio. remoteVideo, remoteAudio and playoutPcm call it with
// the lock held, and whichever completes the set runs the start callback on its own thread.
bool streamStartCheck(TapRecord& m) {
    if (m.streamStarted) return true;
    if ((m.hasVideo && !m.videoSender) || (m.hasAudio && !m.audioSender) || (m.hasPcm && !m.pcmSender)) return false;
    // The timing of an earlier stream must not carry over: the audio and PCM clocks are anchored
    // again at the first frame handled after this point.
    m.unwrapper = TimestampUnwrapper();
    m.firstUnwrapped = -1;
    m.baseElapsed = -1;
    m.audioWallFirst = -1;
    m.pcmCount = 0;
    m.pcmFirstElapsed = 0;
    m.pcmWallFirst = 0;
    rprintlogf("<lapi>[I] stream started, video=(sender %p, id %d, %dx%d), audio=(sender %p, id %d, ar %d, ch %d), "
               "playpcm=(sender %p, id %d, ar %d, ch %d)",
               m.videoSender, m.videoId, m.width, m.height, m.audioSender, m.audioId, m.audioRate, m.audioChannels,
               m.pcmSender, kTapCodecPcm, m.pcmRate, m.pcmChannels);
    m.streamStarted = true;
    if (m.startCb)
        m.startCb(m.remoteUser, 0, m.videoId, m.width, m.height, m.audioId, m.audioRate, m.audioChannels, kTapCodecPcm,
                  m.pcmRate, m.pcmChannels, &m.stream);
    return true;
}

// Returns no result, unlike streamStartCheck: localYuv and localPcm drop the frame that completes
// the start and deliver from the next one on.
void localStartCheck(TapRecord& m) {
    if (m.localStreamStarted) return;
    if ((m.localHasVideo && !m.localVideoSender) || (m.localHasAudio && !m.localAudioSender)) return;
    if (m.localStartCb) {
        rprintlogf("<lapi>[I] stream started, video=(sender %p), audio=(sender %p, ar %d, ch %d)", m.localVideoSender,
                   m.localAudioSender, m.localPcmRate, m.localPcmChannels);
        m.localStartCb(m.localUser, 0, &m.localStream);
    }
    m.localStreamStarted = true;
}

// Two bytes a sample: 480 samples per channel in stereo make 480 * 2 * 2 = 1920 bytes.
int32_t pcmBytes(const PcmFrame& f) { return f.samplesPerChannel * f.channels * 2; }

// planes and strides live in this stack frame, so the callback has to use or copy them before it
// returns.
void callYuv(lapi_yuv_func cb, void* stream, const I420Buffer& f, int64_t ntpMs, int rotation) {
    const uint8_t* planes[3] = {f.dataY(), f.dataU(), f.dataV()};
    const int32_t strides[3] = {f.strideY(), f.strideU(), f.strideV()};
    cb(stream, 0, kTapCodecI420, ntpMs, f.width(), f.height(), rotation, planes, strides, 3);
}

}  // namespace

void remoteStart(const void* connection, bool hasVideo, bool hasAudio) {
    TapRecord& m = record();
    Guard g(m.lock);
    if (m.remoteStarted) {
        rprintlogf("<lapi>[I] remote start: already started");
        return;
    }
    if (!hasVideo && !hasAudio) {
        rprintlogf("<lapi>[I] remote start: no video and no audio");
        return;
    }
    rprintlogf("<lapi>[I] remote start: sender=%p, has_video=%d, has_audio=%d", connection, hasVideo ? 1 : 0,
               hasAudio ? 1 : 0);
    m.remoteStarted = true;
    m.hasVideo = hasVideo;
    m.hasAudio = hasAudio;
    m.hasPcm = hasAudio;
    m.remoteAnnouncer = connection;
}

void remoteStop(const void* connection) {
    TapRecord& m = record();
    Guard g(m.lock);
    if (!m.remoteStarted) {
        rprintlogf("<lapi>[I] remote stop: NOT started");
        return;
    }
    if (connection != m.remoteAnnouncer) {
        rprintlogf("<lapi>[I] remote stop: expect sender %p, but %p", m.remoteAnnouncer, connection);
        return;
    }
    rprintlogf("<lapi>[I] remote stop: yes, sender=%p", connection);
    // Clearing these makes the next session learn the video codec and the audio formats anew from
    // its own first frames.
    m.videoKnown = m.pcmSeen = m.audioSeen = false;
    m.remoteAnnouncer = nullptr;
    m.remoteStarted = m.hasVideo = m.hasAudio = m.hasPcm = false;
    m.videoSender = m.audioSender = m.pcmSender = nullptr;
    rprintlogf("<lapi>[I] stream stopped, mgr->stream_started=%d", m.streamStarted ? 1 : 0);
    // The stop callback is paired with a start that was reached. The handle is cleared last
    // because the callback still needs it.
    if (m.streamStarted) {
        m.streamStarted = false;
        if (m.stopCb) m.stopCb(m.stream, 0);
        m.stream = nullptr;
    }
}

void localStart(const void* connection, bool hasVideo, bool hasAudio) {
    TapRecord& m = record();
    Guard g(m.lock);
    if (m.localStarted) {
        rprintlogf("<lapi>[I] local start: already started");
        return;
    }
    if (!hasVideo && !hasAudio) {
        rprintlogf("<lapi>[I] local start: no video and no audio");
        return;
    }
    rprintlogf("<lapi>[I] local start: sender=%p, has_video=%d, has_audio=%d", connection, hasVideo ? 1 : 0,
               hasAudio ? 1 : 0);
    m.localStarted = true;
    m.localHasVideo = hasVideo;
    m.localHasAudio = hasAudio;
    m.localAnnouncer = connection;
}

void localStop(const void* connection) {
    TapRecord& m = record();
    Guard g(m.lock);
    if (!m.localStarted) {
        rprintlogf("<lapi>[I] local stop: NOT started");
        return;
    }
    if (connection != m.localAnnouncer) {
        rprintlogf("<lapi>[I] local stop: expect sender %p, but %p", m.localAnnouncer, connection);
        return;
    }
    rprintlogf("<lapi>[I] local stop: yes, sender=%p", connection);
    m.localAnnouncer = nullptr;
    // The PCM rate and channel count are not cleared, so their getters keep answering the last
    // format after a stop.
    m.localStarted = m.localHasVideo = m.localHasAudio = false;
    m.localVideoSender = m.localAudioSender = nullptr;
    rprintlogf("<lapi>[I] local stream stopped, mgr->localstream_started=%d", m.localStreamStarted ? 1 : 0);
    if (m.localStreamStarted) {
        m.localStreamStarted = false;
        if (m.localStopCb) m.localStopCb(m.localStream, 0);
        m.localStream = nullptr;
    }
}

void remoteVideo(const void* receiver, const EncodedVideoFrame* frame) {
    if (!frame) return;
    const EncodedVideoFrame& f = *frame;
    TapRecord& m = record();
    Guard g(m.lock);
    // Done even before remoteStart, since a decoder that joins later cannot begin without a key
    // frame.
    if (f.keyFrame && !m.videoKnown) storeKeyFrame(m, f);
    if (f.codecId == 0) return;  // codec types that are not reported
    int32_t id = f.codecId;
    if (!m.videoKnown) {
        m.videoId = id;
        m.videoKnown = true;
    } else {
        id = m.videoId;
    }
    // H.264 waits for playout PCM, which itself waits for the codec: the first frame sets
    // videoKnown, playoutPcm then sets pcmSeen, and the next video frame gets past this line.
    if (id == kTapCodecH264 && !m.pcmSeen) return;
    // Possible only when the stream was announced without video and so started with no video
    // sender.
    if (m.streamStarted && !m.videoSender) {
        rprintlogf("<lapi>[I] stream already started , video sender NULL -> %p", receiver);
        m.videoSender = receiver;
    }
    if (!m.remoteStarted) return;
    if (!m.streamStarted) {
        if (!m.videoSender) {
            rprintlogf("<lapi>[I] video(%p): set sender", receiver);
            m.videoSender = receiver;
            m.videoId = f.codecId;
        }
        if (!streamStartCheck(m)) {
            // This frame is not delivered now, so a key frame is stored, replacing one held
            // before, until the stream runs.
            if (f.keyFrame) storeKeyFrame(m, f);
            return;
        }
    }
    if (!m.videoCb) return;
    // Sent once, ahead of the current frame and with that frame's render time, to give the
    // receiver a point to start decoding. Only the length is cleared; the buffer stays for reuse.
    if (m.keyFrame && m.keyFrameLength >= 1) {
        rprintlogf("<lapi>[I] send stored keyframe, length=%d", static_cast<int>(m.keyFrameLength));
        int32_t length = static_cast<int32_t>(m.keyFrameLength);
        m.keyFrameLength = 0;
        m.videoCb(m.stream, 0, m.videoId, f.renderTimeMs, m.keyFrame, length);
    }
    m.videoCb(m.stream, 0, m.videoId, f.renderTimeMs, f.data, static_cast<int32_t>(f.length));
}

void remoteAudio(const void* jitterBuffer, const EncodedAudioPacket* packet) {
    if (!packet) return;
    const EncodedAudioPacket& p = *packet;
    TapRecord& m = record();
    Guard g(m.lock);
    if (p.codecId == 0) {
        rprintlogf("<lapi>[E] audio decoderInfo NULL");
        return;
    }
    if (p.rtpTimestamp == 0) {
        rprintlogf("<lapi>[E] audio timestamp 0");
        return;
    }
    // Noted even before remoteStart and with H.264 video, because streamStartCheck needs the audio
    // sender in either case.
    if (!m.audioSeen) {
        m.audioSeen = true;
        m.audioSender = jitterBuffer;
        m.audioId = p.codecId;
        m.audioRate = p.sampleRate;
        m.audioChannels = p.channels;
    }
    // With H.264 video the encoded packets stop here, and the sound goes out through playoutPcm
    // instead.
    if (!m.videoKnown || m.videoId == kTapCodecH264 || !m.remoteStarted) return;
    if (!m.streamStarted) {
        if (!m.audioSender) {
            rprintlogf("<lapi>[I] audio(%p): set sender", jitterBuffer);
            m.audioSender = jitterBuffer;
            m.audioId = p.codecId;
            m.audioRate = p.sampleRate;
            m.audioChannels = p.channels;
        }
        if (!streamStartCheck(m)) return;
    }
    int64_t unwrapped = m.unwrapper.unwrap(p.rtpTimestamp);
    // A late packet that falls before zero would clash with the -1 marks for values not taken yet,
    // so it is dropped.
    if (unwrapped < 0) return;
    if (m.firstUnwrapped < 0) m.firstUnwrapped = unwrapped;
    int32_t perMs = m.audioRate / 1000;
    // At 48000 Hz perMs is 48: a packet 960 ticks after the first gives media 20, and so a time 20
    // ms after the first packet's wall time. A rate below 1000 gives perMs 0, which must not be
    // divided by.
    int64_t media = perMs == 0 ? 0 : (unwrapped - m.firstUnwrapped) / perMs;
    if (m.baseElapsed < 0) {
        m.baseElapsed = media;
        m.audioWallFirst = MediaClock::wallMs();
    }
    int64_t ts = m.audioWallFirst + media - m.baseElapsed;
    if (m.audioCb) m.audioCb(m.stream, 0, m.audioId, ts, p.payload, static_cast<int32_t>(p.length));
}

void playoutPcm(const void* mixer, const PcmFrame* frame) {
    if (!frame) return;
    const PcmFrame& f = *frame;
    TapRecord& m = record();
    Guard g(m.lock);
    // Nothing is noted before the video codec is known, so pcmSeen implies videoKnown.
    if (!m.videoKnown) return;
    if (!m.pcmSeen) {
        m.pcmSeen = true;
        m.pcmSender = mixer;
        m.pcmRate = f.sampleRate;
        m.pcmChannels = f.channels;
    }
    // For other codecs the mixer and format noted above are all that streamStartCheck needs from
    // here. Frames with an elapsed time below 1 ms and those of a second mixer are dropped as
    // well.
    if (m.videoId != kTapCodecH264 || f.elapsedMs < 1 || (m.pcmSender && m.pcmSender != mixer) || !m.remoteStarted)
        return;
    if (!m.streamStarted) {
        if (!m.pcmSender) {
            rprintlogf("<lapi>[I] playout_pcm(%p): set sender", mixer);
            m.pcmSender = mixer;
        }
        // The frame that completes the start is not delivered, unlike in remoteAudio; the next one
        // sets the time base.
        streamStartCheck(m);
        return;
    }
    if (m.pcmCount == 0) {
        rprintlogf("<lapi>[I] playout_pcm(%p): elp=%lld, ntp=%lld, rate=%d, ch=%d, sampes/ch=%d, type=%d", mixer,
                   static_cast<long long>(f.elapsedMs), static_cast<long long>(f.ntpMs), f.sampleRate, f.channels,
                   f.samplesPerChannel, kTapCodecPcm);
        std::fflush(stdout);
        m.pcmFirstElapsed = f.elapsedMs;
        m.pcmWallFirst = MediaClock::wallMs();
    }
    ++m.pcmCount;
    // Wall time of the first delivered frame plus the media time since: with a first elapsed value
    // of 500, a frame at 540 is stamped 40 ms later.
    int64_t ts = m.pcmWallFirst + f.elapsedMs - m.pcmFirstElapsed;
    if (m.pcmCb) m.pcmCb(m.stream, 0, kTapCodecPcm, ts, f.samples, pcmBytes(f));
}

void remoteYuv(const void* /*stream*/, const I420Buffer* frame, int64_t ntpMs, int rotation) {
    if (!frame) return;
    TapRecord& m = record();
    Guard g(m.lock);
    // There is no check for a started stream here, so the callback can get a null stream handle.
    if (m.remoteYuvCb) callYuv(m.remoteYuvCb, m.stream, *frame, ntpMs, rotation);
}

void localYuv(const void* stream, const I420Buffer* frame, int rotation) {
    if (!frame) return;
    TapRecord& m = record();
    Guard g(m.lock);
    // Once a sender is bound, pictures from other sources are ignored until localStop.
    if ((m.localVideoSender && m.localVideoSender != stream) || !m.localStarted) return;
    if (!m.localStreamStarted) {
        if (!m.localVideoSender) {
            rprintlogf("<lapi>[I] lapi_impl_on_local_yuv420(%p): set sender", stream);
            m.localVideoSender = stream;
        }
        localStartCheck(m);
        return;
    }
    if (m.localYuvCb) callYuv(m.localYuvCb, m.localStream, *frame, 0, rotation);
}

void localPcm(const void* mixer, const PcmFrame* frame) {
    if (!frame) return;
    const PcmFrame& f = *frame;
    TapRecord& m = record();
    Guard g(m.lock);
    if ((m.localAudioSender && m.localAudioSender != mixer) || !m.localStarted) return;
    if (!m.localStreamStarted) {
        if (!m.localAudioSender) {
            rprintlogf("<lapi>[I] lapi_impl_local_pcm(%p): set sender", mixer);
            m.localAudioSender = mixer;
            // The format is taken when the sender is bound, not from each frame, and it is what
            // the two lapi_local_audioraw getters answer.
            m.localPcmRate = f.sampleRate;
            m.localPcmChannels = f.channels;
        }
        localStartCheck(m);
        return;
    }
    if (m.localPcmCount == 0)
        rprintlogf("<lapi>[I] lapi_impl_local_pcm(%p): elp=%lld, ntp=%lld, rate=%d, ch=%d, sampes/ch=%d, type=%d", mixer,
                   static_cast<long long>(f.elapsedMs), static_cast<long long>(f.ntpMs), f.sampleRate, f.channels,
                   f.samplesPerChannel, kTapCodecPcm);
    ++m.localPcmCount;
    if (m.localPcmCb) m.localPcmCb(m.localStream, 0, kTapCodecPcm, f.ntpMs, f.samples, pcmBytes(f));
}

uint32_t storedKeyFrameCapacity() {
    TapRecord& m = record();
    Guard g(m.lock);
    return m.keyFrameCapacity;
}

uint32_t storedKeyFrameLength() {
    TapRecord& m = record();
    Guard g(m.lock);
    return m.keyFrameLength;
}

void resetForTesting() {
    TapRecord& m = record();
    Guard g(m.lock);
    // Has to come before the assignment, which overwrites the only pointer to the buffer; free
    // accepts null.
    std::free(m.keyFrame);
    static_cast<TapState&>(m) = TapState();
}

}  // namespace quorvel::engine::tap

using namespace quorvel::engine;

extern "C" {

// Replaces the user pointer and all callbacks together under the lock, so no frame meets a mixed
// set. A null callback switches that kind off. The user pointer is passed to the start callback
// only. Registering while a stream is started does not call start; that comes with the next
// stream.
int32_t lapi_register_remote(void* user, lapi_remote_start_func start, lapi_stream_stop_func stop,
                             lapi_encoded_func encoded_video, lapi_encoded_func encoded_audio, lapi_pcm_func playout_pcm,
                             lapi_yuv_func remote_yuv) {
    tap::TapRecord& m = tap::record();
    tap::Guard g(m.lock);
    m.remoteUser = user;
    m.startCb = start;
    m.stopCb = stop;
    m.videoCb = encoded_video;
    m.audioCb = encoded_audio;
    m.pcmCb = playout_pcm;
    m.remoteYuvCb = remote_yuv;
    return 0;
}

int32_t lapi_register_local_startstop(lapi_local_start_func start, lapi_stream_stop_func stop) {
    tap::TapRecord& m = tap::record();
    tap::Guard g(m.lock);
    m.localStartCb = start;
    m.localStopCb = stop;
    return 0;
}

int32_t lapi_register_local_videoraw(lapi_yuv_func local_yuv) {
    tap::TapRecord& m = tap::record();
    tap::Guard g(m.lock);
    m.localYuvCb = local_yuv;
    return 0;
}

int32_t lapi_register_local_audioraw(lapi_pcm_func local_pcm) {
    tap::TapRecord& m = tap::record();
    tap::Guard g(m.lock);
    m.localPcmCb = local_pcm;
    return 0;
}

// Answers 0 until localPcm has bound its first sender.
int32_t lapi_local_audioraw_sample_rate(void) {
    tap::TapRecord& m = tap::record();
    tap::Guard g(m.lock);
    return m.localPcmRate;
}

int32_t lapi_local_audioraw_channels(void) {
    tap::TapRecord& m = tap::record();
    tap::Guard g(m.lock);
    return m.localPcmChannels;
}

// Works through setrecordreqkeyframe alone and does not take the tap's lock.
void RequestKeyFrame(void) { setrecordreqkeyframe(true); }

int32_t RegisterLocalVideoCallback(void* /*callback*/) { return 0; }
int32_t RegisterLocalAudioCallback(void* /*callback*/) { return 0; }
int32_t RegisterRemoteVideoCallback(void* /*callback*/) { return 0; }
int32_t RegisterRemoteAudioCallback(void* /*callback*/) { return 0; }
int32_t RegisterRemoteEncodedVideoCallback(void* /*callback*/) { return 0; }
int32_t RegisterRemoteEncodedAudioCallback(void* /*callback*/) { return 0; }

}  // extern "C"
