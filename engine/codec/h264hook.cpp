/*
 * Connects the engine's H.264 encoder and decoder classes to a plug-in made of C functions.
 * lapi_register_h264codec fills one process-wide table; InitEncode and InitDecode start a plug-in
 * instance, Encode and Decode pass it data, and Release stops it. The plug-in reads its input
 * through the accessor functions and hands results back through vencoder_complete_encoded and
 * vdecoder_complete_decoded, which lead to CompleteEncoded and ReturnFrame of the object that
 * started it. The table's recursive lock is held during the calls into the plug-in, so results may
 * be delivered from inside them on the same thread.
 */
#include "engine/codec/h264hook.h"

#include <libyuv/planar_functions.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "engine/base/engineconstants.h"
#include "engine/base/mediaclock.h"
#include "engine/base/rtclog.h"
#include "engine/base/xmediaconfig.h"

using quorvel::engine::CodecSpecificInfo;
using quorvel::engine::CodecVideoFrame;
using quorvel::engine::EncodedImage;
using quorvel::engine::FragmentationHeader;
using quorvel::engine::H264HookDecoder;
using quorvel::engine::H264HookEncoder;
using quorvel::engine::VideoCodecSettings;
using quorvel::engine::VideoFrameType;

// What the vencoder_config_ accessors read. InitEncode builds it on its stack, so the plug-in must
// take what it needs before encoderStart returns.
struct vencoder_config_st {
    const VideoCodecSettings* settings;
    int32_t cores;
    uint64_t maxPayloadSize;
    bool qualityScaler;
};

// One frame on its way to the plug-in. It points to locals and arguments of Encode, so neither it
// nor the planes reached through it may be used once encoderData has returned.
struct vencoder_in_data_st {
    const CodecVideoFrame* frame;
    const CodecSpecificInfo* info;
    const std::vector<VideoFrameType>* frameTypes;
};

// The same for one encoded image: valid only during the decoderData call made by Decode.
struct vdecoder_in_data_st {
    const EncodedImage* image;
    bool missingFrames;
    const FragmentationHeader* fragmentation;
    const CodecSpecificInfo* info;
    int64_t renderTimeMs;
};

namespace {

// The plug-in's functions and the lock shared by all encoders and decoders. The lock is recursive
// because a plug-in may deliver a result while Encode or Decode still holds it; a delivery of a
// decoded picture from another thread waits until the running call has returned.
struct CodecMgr {
    std::recursive_mutex lock;
    vencoder_start_func encoderStart = nullptr;
    vencoder_stop_func encoderStop = nullptr;
    vencoder_data_func encoderData = nullptr;
    vencoder_rate_func encoderRate = nullptr;
    vdecoder_start_func decoderStart = nullptr;
    vdecoder_stop_func decoderStop = nullptr;
    vdecoder_data_func decoderData = nullptr;
    int32_t registered = 0;
};

CodecMgr& codecMgr() {
    // Created on first use and never deleted, so codec objects destroyed during process exit still
    // find the lock and the table.
    static CodecMgr* mgr = [] {
        rprintlogf("<h264hook>[I] create codec mgr");
        return new CodecMgr();
    }();
    return *mgr;
}

// Bytes of an I420 picture, one full plane and two quarter planes: 640x480 gives 307200 * 3 / 2 =
// 460800. It serves as the starting size for encoded output, which can grow past it.
constexpr size_t i420Size(int width, int height) {
    return static_cast<size_t>(width) * static_cast<size_t>(height) * 3 / 2;
}

}  // namespace

extern "C" {

// Takes one plug-in for the life of the process: a second registration changes nothing and returns
// -1. The pointers are stored as given, null included, which is why each use tests its pointer
// first.
int32_t lapi_register_h264codec(vencoder_start_func encoderStart, vencoder_stop_func encoderStop,
                                vencoder_data_func encoderData, vencoder_rate_func encoderRate,
                                vdecoder_start_func decoderStart, vdecoder_stop_func decoderStop,
                                vdecoder_data_func decoderData) {
    CodecMgr& m = codecMgr();
    std::lock_guard<std::recursive_mutex> guard(m.lock);
    if (m.registered) {
        rprintlogf("<h264hook>[E] already registered");
        return -1;
    }
    m.encoderStart = encoderStart;
    m.encoderStop = encoderStop;
    m.encoderData = encoderData;
    m.encoderRate = encoderRate;
    m.decoderStart = decoderStart;
    m.decoderStop = decoderStop;
    m.decoderData = decoderData;
    m.registered = 1;
    return 0;
}

int32_t vcodec_is_supported_h264(void) {
    CodecMgr& m = codecMgr();
    std::lock_guard<std::recursive_mutex> guard(m.lock);
    return m.registered;
}

int32_t vencoder_complete_encoded(vencoder_inst_st* instance, const uint8_t* const* layerBuffers,
                                  const int32_t* layerSizes, const int32_t* /*layerNalCounts*/, int32_t layerCount,
                                  const uint8_t* const* /*nalPointers*/, const int32_t* nalLengths, int32_t nalCount,
                                  int32_t totalSize, int32_t frameType, int32_t startCodeLength) {
    if (!instance) return -1;
    // The instance is the encoder's own address, handed out by InitEncode, so the cast only
    // restores it. The encoder must still exist when the plug-in calls.
    return reinterpret_cast<H264HookEncoder*>(instance)->CompleteEncoded(
        layerBuffers, layerSizes, layerCount, nalLengths, nalCount, totalSize, frameType, startCodeLength);
}

int32_t vdecoder_complete_decoded(vdecoder_inst_st* instance, const uint8_t* planeY, int32_t strideY,
                                  const uint8_t* planeU, int32_t strideU, const uint8_t* planeV, int32_t strideV,
                                  int32_t width, int32_t height, uint32_t rtpTimestamp, int64_t ntpTimeMs) {
    if (!instance) return -1;
    // As for the encoder: the instance is the address InitDecode passed to decoderStart.
    return reinterpret_cast<H264HookDecoder*>(instance)->ReturnFrame(planeY, strideY, planeU, strideU, planeV,
                                                                      strideV, width, height, rtpTimestamp, ntpTimeMs);
}

// Planes 0, 1 and 2 are Y, U and V. The pointer is into the frame's own buffer, not a copy.
const uint8_t* vencoder_in_data_buffer(const vencoder_in_data_st* input, int32_t plane) {
    if (!input || !input->frame || !input->frame->buffer) return nullptr;
    const auto& b = *input->frame->buffer;
    switch (plane) {
        case 0:
            return b.dataY();
        case 1:
            return b.dataU();
        case 2:
            return b.dataV();
        default:
            return nullptr;
    }
}

int32_t vencoder_in_data_stride(const vencoder_in_data_st* input, int32_t plane) {
    if (!input || !input->frame || !input->frame->buffer) return 0;
    const auto& b = *input->frame->buffer;
    switch (plane) {
        case 0:
            return b.strideY();
        case 1:
            return b.strideU();
        case 2:
            return b.strideV();
        default:
            return 0;
    }
}

int32_t vencoder_in_data_width(const vencoder_in_data_st* input) {
    return input && input->frame ? input->frame->width() : 0;
}
int32_t vencoder_in_data_height(const vencoder_in_data_st* input) {
    return input && input->frame ? input->frame->height() : 0;
}
int32_t vencoder_in_data_ntp_timems(const vencoder_in_data_st* input) {
    if (!input || !input->frame) return 0;
    // Keeps the low 32 bits only: 2^32 + 5 comes out as 5, and values with bit 31 set come out
    // negative.
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(input->frame->ntpTimeMs)));
}
int32_t vencoder_in_data_is_emptyframe(const vencoder_in_data_st* input) {
    // Only the first entry of the list decides, here and for key frames. A null or empty list
    // reads as neither empty nor key.
    return input && input->frameTypes && !input->frameTypes->empty() &&
                   input->frameTypes->front() == VideoFrameType::Empty
               ? 1
               : 0;
}
int32_t vencoder_in_data_is_keyframe(const vencoder_in_data_st* input) {
    return input && input->frameTypes && !input->frameTypes->empty() &&
                   input->frameTypes->front() == VideoFrameType::Key
               ? 1
               : 0;
}
int32_t vencoder_config_quality_scaler(const vencoder_config_st* config) {
    return config && config->qualityScaler ? 1 : 0;
}
int32_t vencoder_config_cores(const vencoder_config_st* config) { return config ? config->cores : 0; }
int32_t vencoder_config_target_br_kb(const vencoder_config_st* config) {
    if (!config || !config->settings) return 0;
    // A target of 0 means none has been set yet, so the start bitrate stands in for it. Encode
    // makes the same choice when it reports a new size.
    return config->settings->targetBitrate != 0 ? config->settings->targetBitrate : config->settings->startBitrate;
}
int32_t vencoder_config_max_br_kb(const vencoder_config_st* config) {
    return config && config->settings ? config->settings->maxBitrate : 0;
}
int32_t vencoder_config_width(const vencoder_config_st* config) {
    return config && config->settings ? config->settings->width : 0;
}
int32_t vencoder_config_height(const vencoder_config_st* config) {
    return config && config->settings ? config->settings->height : 0;
}
float vencoder_config_max_fps(const vencoder_config_st* config) {
    return config && config->settings ? static_cast<float>(config->settings->maxFramerate) : 0.0f;
}
int32_t vencoder_config_is_dropping_on(const vencoder_config_st* config) {
    return config && config->settings && config->settings->h264.frameDroppingOn ? 1 : 0;
}
int32_t vencoder_config_keyframe_interval(const vencoder_config_st* config) {
    return config && config->settings ? config->settings->h264.keyFrameInterval : 0;
}
const uint8_t* vdecoder_in_data_buffer(const vdecoder_in_data_st* input) {
    return input && input->image ? input->image->buffer : nullptr;
}
int32_t vdecoder_in_data_length(const vdecoder_in_data_st* input) {
    if (!input || !input->image || !input->image->buffer) return 0;
    // Lengths beyond what 32 bits hold never reach the plug-in whole; such an image reads as empty.
    return input->image->length <= static_cast<size_t>(INT32_MAX) ? static_cast<int32_t>(input->image->length) : 0;
}
uint32_t vdecoder_in_data_timestamp(const vdecoder_in_data_st* input) {
    return input && input->image ? input->image->rtpTimestamp : 0;
}
int64_t vdecoder_in_data_ntptimems(const vdecoder_in_data_st* input) {
    return input && input->image ? input->image->ntpTimeMs : 0;
}

}  // extern "C"

namespace quorvel::engine {

// Makes a new registration possible within one process. An instance started before the reset finds
// null functions afterwards, so its Release returns 0 without calling a stop function.
void resetH264CodecTableForTests() {
    CodecMgr& m = codecMgr();
    std::lock_guard<std::recursive_mutex> guard(m.lock);
    m.encoderStart = nullptr;
    m.encoderStop = nullptr;
    m.encoderData = nullptr;
    m.encoderRate = nullptr;
    m.decoderStart = nullptr;
    m.decoderStop = nullptr;
    m.decoderData = nullptr;
    m.registered = 0;
}

// ---- encoder ----

H264HookEncoder::H264HookEncoder() {
    // The start-up key frames are timed from construction, not from InitEncode. The steady clock
    // keeps the schedule unaffected by changes of the wall clock.
    createdMs_ = MediaClock::steadyMs();
    lastForcedKeyMs_ = createdMs_;
}

H264HookEncoder::~H264HookEncoder() {
    // The plug-in holds this object's address, so an instance still running must be stopped before
    // the object goes.
    if (started_) Release();
}

int32_t H264HookEncoder::InitEncode(const VideoCodecSettings& settings, int32_t numberOfCores,
                                    size_t maxPayloadSize) {
    rprintlogf("<h264hook>[I] Encoder Init: cores=%d, max_pl_size=%d", numberOfCores,
               static_cast<int>(maxPayloadSize));
    // Tested before the lock and before any member changes, so a refused size leaves the encoder
    // as it was.
    if (settings.width < 1 || settings.height < 1 || settings.width > kMaxFrameSide ||
        settings.height > kMaxFrameSide) {
        rprintlogf("<h264hook>[E] encoder size %dx%d refused", settings.width, settings.height);
        return kCodecError;
    }
    CodecMgr& m = codecMgr();
    std::lock_guard<std::recursive_mutex> guard(m.lock);
    if (started_) {
        rprintlogf("<h264hook>[E] encoder already started");
        return kCodecError;
    }
    // A copy, because Encode and SetRates change it later and the configuration points to it.
    settings_ = settings;
    scaler_.Init(kH264QpLow, kH264QpHigh, settings.maxFramerate);
    scaler_.SetMinResolution(kQualityScalerMinWidth, kQualityScalerMinHeight);
    scaler_.ReportFramerate(settings.maxFramerate);
    scalingOn_ = !VideoOverrides::disableResize();
    if (!m.encoderStart) return kCodecError;
    vencoder_config_st config{&settings_, numberOfCores, static_cast<uint64_t>(maxPayloadSize), scalingOn_};
    void* handle = nullptr;
    // started_ is still false here, so if the start fails the object needs no Release and
    // InitEncode may be called again.
    int32_t rc = m.encoderStart(reinterpret_cast<vencoder_inst_st*>(this), &config, &handle);
    if (rc != 0) {
        rprintlogf("<h264hook>[E] encoder start fail with %d", rc);
        return rc;
    }
    handle_ = handle;
    started_ = true;
    buffer_.assign(i420Size(settings.width, settings.height), 0);
    image_ = EncodedImage{};
    // The image borrows its memory from buffer_, so both pointer and size must be set again
    // whenever buffer_ is reallocated.
    image_.buffer = buffer_.data();
    image_.size = buffer_.size();
    image_.completeFrame = true;
    image_.encodedWidth = 0;
    image_.encodedHeight = 0;
    image_.length = 0;
    return kCodecOk;
}

int32_t H264HookEncoder::RegisterEncodeCompleteCallback(EncodedImageCallback* callback) {
    rprintlogf("<h264hook>[I] Encoder reg complete callbac %p", static_cast<void*>(callback));
    std::lock_guard<std::recursive_mutex> guard(codecMgr().lock);
    callback_ = callback;
    return kCodecOk;
}

int32_t H264HookEncoder::Release() {
    rprintlogf("<h264hook>[I] Encoder Release");
    CodecMgr& m = codecMgr();
    std::lock_guard<std::recursive_mutex> guard(m.lock);
    if (!started_) return kCodecError;
    // Cleared before the stop, so a frame or a second Release coming after finds the encoder
    // stopped and does not touch the handle.
    started_ = false;
    return m.encoderStop ? m.encoderStop(handle_) : 0;
}

int32_t H264HookEncoder::Encode(const CodecVideoFrame& input, const CodecSpecificInfo* info,
                                const std::vector<VideoFrameType>* frameTypes) {
    CodecMgr& m = codecMgr();
    std::lock_guard<std::recursive_mutex> guard(m.lock);
    // The plug-in's handle exists only between a successful start and the stop.
    if (!started_) return kCodecError;
    if (!input.buffer) return kCodecError;
    // Lets the override switch scaling on or off while the encoder runs; otherwise the choice made
    // in InitEncode holds.
    if (VideoOverrides::isNeedDisableResize()) scalingOn_ = !VideoOverrides::disableResize();
    CodecVideoFrame frame = input;
    if (scalingOn_) {
        frame = scaler_.GetScaledFrame(input);
        // The scaler has changed the size, so the plug-in must learn it before it gets the first
        // frame of that size. settings_ remembers the size, so the call is made once for each
        // change.
        if (frame.width() != settings_.width || frame.height() != settings_.height) {
            settings_.width = frame.width();
            settings_.height = frame.height();
            if (m.encoderRate) {
                int kbps = settings_.targetBitrate != 0 ? settings_.targetBitrate : settings_.startBitrate;
                m.encoderRate(handle_, static_cast<uint32_t>(kbps),
                              static_cast<uint32_t>(settings_.maxFramerate), settings_.width, settings_.height);
            }
        }
    }
    // Without a data function the frame is accepted and yields no output.
    if (!m.encoderData) return kCodecOk;
    // The plug-in returns neither size nor times with its output, so they are put into image_
    // before the call for CompleteEncoded to deliver.
    image_.encodedWidth = frame.width();
    image_.encodedHeight = frame.height();
    image_.rtpTimestamp = frame.rtpTimestamp;
    image_.ntpTimeMs = frame.ntpTimeMs;
    image_.captureTimeMs = frame.renderTimeMs;
    currentInfo_ = info;

    // Start-up: key frames are forced on the first frame more than 2 s, more than 4 s and more
    // than 6 s after the encoder's creation, the window ending with the first frame past 6 s.
    // Each is due by its place on that schedule, not by the time since the previous one, so the
    // frame interval does not push the last one out of the window.
    std::vector<VideoFrameType> forced;
    const std::vector<VideoFrameType>* types = frameTypes;
    bool startup = startup_;
    int64_t sinceCreation = 0;
    if (startup) {
        sinceCreation = MediaClock::steadyMs() - createdMs_;
        // The comparison is strict: a frame exactly at the due time waits for the next one.
        if (sinceCreation > nextStartupKeyMs_) {
            lastForcedKeyMs_ = createdMs_ + sinceCreation;
            // Moves to the next multiple of the spacing after now. With 2000 ms, a frame at 2033
            // gives (1 + 1) * 2000 = 4000. After a pause, a frame at 4500 sets 6000 directly, so
            // missed places are not made up for with a burst of key frames.
            nextStartupKeyMs_ = (sinceCreation / kH264StartupKeyFrameSpacingMs + 1) * kH264StartupKeyFrameSpacingMs;
            // The forced list is as long as the caller's, with every entry set to Key, or has one
            // entry if the caller gave none. The caller's list stays unchanged.
            forced.assign(frameTypes && !frameTypes->empty() ? frameTypes->size() : 1, VideoFrameType::Key);
            types = &forced;
        }
    }
    vencoder_in_data_st data{&frame, info, types};
    int32_t rc = m.encoderData(handle_, &data);
    // Closed after the call, so the first frame past the window still had its chance to be forced
    // above.
    if (startup && sinceCreation > kH264StartupWindowMs) startup_ = false;
    currentInfo_ = nullptr;
    return rc;
}

// Joins the layers into image_, works out where each NAL lies and passes the result to the
// callback. All sizes are checked before image_ is changed, so refused output leaves the previous
// image intact.
int32_t H264HookEncoder::CompleteEncoded(const uint8_t* const* layerBuffers, const int32_t* layerSizes,
                                         int32_t layerCount, const int32_t* nalLengths, int32_t nalCount,
                                         int32_t totalSize, int32_t frameType, int32_t startCodeLength) {
    // The bytes copied are the sum of the layers' sizes, whatever total the plug-in reports.
    if (layerCount < 0 || nalCount < 0 || startCodeLength < 0 || (layerCount > 0 && (!layerBuffers || !layerSizes)) ||
        (nalCount > 0 && !nalLengths)) {
        rprintlogf("<h264hook>[E] encoded output refused: layers=%d, nals=%d", layerCount, nalCount);
        return kCodecError;
    }
    uint64_t sum = 0;
    for (int32_t i = 0; i < layerCount; ++i) {
        // A null buffer is accepted for a layer of size 0, because the copy below skips it.
        if (layerSizes[i] < 0 || (layerSizes[i] > 0 && !layerBuffers[i])) {
            rprintlogf("<h264hook>[E] encoded output refused: layer %d size %d", i, layerSizes[i]);
            return kCodecError;
        }
        sum += static_cast<uint64_t>(layerSizes[i]);
    }
    uint64_t nalSum = 0;
    for (int32_t i = 0; i < nalCount; ++i) {
        // NAL lengths include the start code, so a shorter one would make the payload length below
        // negative.
        if (nalLengths[i] < startCodeLength) {
            rprintlogf("<h264hook>[E] encoded output refused: NAL %d length %d", i, nalLengths[i]);
            return kCodecError;
        }
        nalSum += static_cast<uint64_t>(nalLengths[i]);
    }
    // Keeps every fragment inside the bytes copied from the layers, and keeps the length within a
    // signed 32-bit value.
    if (nalSum > sum || sum > static_cast<uint64_t>(INT32_MAX)) {
        rprintlogf("<h264hook>[E] encoded output refused: NALs %llu bytes, layers %llu bytes",
                   static_cast<unsigned long long>(nalSum), static_cast<unsigned long long>(sum));
        return kCodecError;
    }
    // A wrong total is only logged, since nothing below depends on it.
    if (static_cast<uint64_t>(totalSize) != sum) {
        rprintlogf("<h264hook>[W] encoded total %d differs from the layers' %llu bytes", totalSize,
                   static_cast<unsigned long long>(sum));
    }
    image_.frameType = static_cast<VideoFrameType>(frameType);
    size_t needed = static_cast<size_t>(sum);
    // Grows to the I420 size of the current frame, or to the bytes needed if that is more, so that
    // later images of this size seldom need another allocation. The old content is not kept, as
    // the copy below rewrites it from the start.
    if (needed > image_.size) {
        size_t newSize = i420Size(image_.encodedWidth, image_.encodedHeight);
        if (newSize < needed) {
            rprintlogf("<h264hook>[E] warning: encoded data more bytes than original, %d > %d", static_cast<int>(needed),
                       static_cast<int>(newSize));
            newSize = needed;
        }
        rprintlogf("<h264hook>[I] encoder alloc bigger buffer, size=%d", static_cast<int>(newSize));
        buffer_.assign(newSize, 0);
        image_.buffer = buffer_.data();
        image_.size = newSize;
    }
    // -1 tells the receiver that scaling is off, as opposed to 0 steps of downscaling.
    image_.qualityDownscales = scalingOn_ ? scaler_.downscaleShift() : -1;
    size_t length = 0;
    for (int32_t i = 0; i < layerCount; ++i) {
        if (layerSizes[i] > 0) std::memcpy(image_.buffer + length, layerBuffers[i], static_cast<size_t>(layerSizes[i]));
        length += static_cast<size_t>(layerSizes[i]);
    }
    image_.length = length;
    FragmentationHeader fragmentation;
    fragmentation.offsets.reserve(static_cast<size_t>(nalCount));
    fragmentation.lengths.reserve(static_cast<size_t>(nalCount));
    size_t before = 0;
    for (int32_t i = 0; i < nalCount; ++i) {
        // Offsets point behind the start code while before advances by whole NALs. With a start
        // code of 4 and lengths 10 and 20, the offsets are 4 and 14 and the lengths 6 and 16.
        fragmentation.offsets.push_back(before + static_cast<size_t>(startCodeLength));
        fragmentation.lengths.push_back(static_cast<size_t>(nalLengths[i] - startCodeLength));
        before += static_cast<size_t>(nalLengths[i]);
    }
    if (callback_) {
        if (image_.length > 0) {
            if (scalingOn_) {
                // The QP is read back from the stream because the plug-in does not report it. The
                // parser keeps parameter sets between images, so an image without them can still
                // be read. An unknown QP is simply not reported to the scaler.
                parser_.ParseBitstream(image_.buffer, image_.length);
                if (auto qp = parser_.GetLastSliceQp()) scaler_.ReportQP(*qp);
            }
            CodecSpecificInfo info;
            info.codecType = VideoCodecType::H264;
            // info and fragmentation are locals, and the next output overwrites the image's bytes,
            // so a receiver that keeps them must copy.
            callback_->OnEncodedImage(image_, &info, &fragmentation);
        } else if (scalingOn_) {
            // Output of zero bytes means the plug-in dropped the frame, which the scaler counts
            // along with the QP values.
            scaler_.ReportDroppedFrame();
        }
    }
    return kCodecOk;
}

int32_t H264HookEncoder::SetChannelParameters(uint32_t, int64_t) { return kCodecOk; }

// The new rates are stored even before the start, but InitEncode replaces them with those of its
// settings.
int32_t H264HookEncoder::SetRates(uint32_t bitrateKbps, uint32_t framerate) {
    CodecMgr& m = codecMgr();
    std::lock_guard<std::recursive_mutex> guard(m.lock);
    settings_.targetBitrate = static_cast<int>(bitrateKbps);
    settings_.maxFramerate = static_cast<int>(framerate);
    if (scalingOn_) scaler_.ReportFramerate(static_cast<int>(framerate));
    // The size is passed as 0 x 0 here; Encode passes the real one when the scaler changes it.
    if (started_ && m.encoderRate) m.encoderRate(handle_, bitrateKbps, framerate, 0, 0);
    return kCodecOk;
}

// Only logs the request: the key frames the plug-in is asked for come from the caller's frame
// types and the start-up schedule.
int32_t H264HookEncoder::SetPeriodicKeyFrames(bool enable) {
    rprintlogf("<h264hook>[I] Encoder set period key enable %d", enable ? 1 : 0);
    return kCodecOk;
}

void H264HookEncoder::OnDroppedFrame() {
    if (scalingOn_) scaler_.ReportDroppedFrame();
}

// ---- decoder ----

H264HookDecoder::H264HookDecoder() = default;

H264HookDecoder::~H264HookDecoder() {
    if (started_) Release();
}

// Sets the limits that declaresTooLarge applies, then starts the plug-in. The limits stay fixed
// until the next InitDecode.
int32_t H264HookDecoder::InitDecode(const VideoCodecSettings* settings, int32_t) {
    CodecMgr& m = codecMgr();
    std::lock_guard<std::recursive_mutex> guard(m.lock);
    if (started_) {
        rprintlogf("<h264hook>[E] decoder already started");
        return kCodecError;
    }
    // A size in the settings is the largest picture this decoder takes; none, or one beyond the
    // engine's side limit, leaves that limit.
    maxWidth_ = settings && settings->width > 0 ? std::min(settings->width, kMaxFrameSide) : kMaxFrameSide;
    maxHeight_ = settings && settings->height > 0 ? std::min(settings->height, kMaxFrameSide) : kMaxFrameSide;
    // 0 means no limit on the pixel count; the side limits still hold.
    maxPixels_ = settings && settings->maxPixels > 0 ? settings->maxPixels : 0;
    if (!m.decoderStart) return kCodecError;
    void* handle = nullptr;
    // The decoder gets no configuration, so the plug-in must accept null here. As with the
    // encoder, started_ is set only after success.
    int32_t rc = m.decoderStart(reinterpret_cast<vdecoder_inst_st*>(this), nullptr, &handle);
    if (rc != 0) {
        rprintlogf("<h264hook>[E] decoder start fail with %d", rc);
        return rc;
    }
    handle_ = handle;
    started_ = true;
    return kCodecOk;
}

int32_t H264HookDecoder::Decode(const EncodedImage& image, bool missingFrames,
                                const FragmentationHeader* fragmentation, const CodecSpecificInfo* info,
                                int64_t renderTimeMs) {
    CodecMgr& m = codecMgr();
    std::lock_guard<std::recursive_mutex> guard(m.lock);
    if (!started_) return kCodecError;
    if (!m.decoderData) return kCodecOk;
    // A null buffer with length 0 is let through and reaches the plug-in as an empty image.
    if (!image.buffer && image.length > 0) return kCodecError;
    // Must come before decoderData, as the plug-in may allocate as soon as it reads the parameter
    // set.
    if (declaresTooLarge(image)) {
        ++keyFramesRefused_;
        return kCodecError;
    }
    vdecoder_in_data_st data{&image, missingFrames, fragmentation, info, renderTimeMs};
    return m.decoderData(handle_, &data);
}

// The picture a parameter set declares is read before the plug-in sees it: a few hundred bytes
// may declare 4096 x 2304, for which a decoder allocates a hundred megabytes and decodes for
// seconds. Every SPS (and subset SPS, which a scalable decoder takes too) of the image is read,
// whatever the packet said of the frame's type; one that cannot be read is refused as well. The
// coded picture may exceed the limits by the padding to whole macroblocks (15 columns, and 31 rows
// for a field pair) and no more.
bool H264HookDecoder::declaresTooLarge(const EncodedImage& image) const {
    bool refused = false;
    forEachH264Nal(image.buffer, image.length, [&](const uint8_t* nal, size_t length) {
        // nal[0] is readable even for a NAL of length 0, because the bytes of the next start code
        // follow it.
        uint32_t type = nal[0] & 0x1fu;
        if (type != kH264SpsNalType && type != kH264SubsetSpsNalType) return true;
        auto p = readH264DeclaredPicture(nal, length);
        const int64_t maxW = maxWidth_, maxH = maxHeight_;
        // With a limit of 1920x1080, a coded height of 1088 passes since 1088 <= 1080 + 31. The
        // side tests come before the products, so these are formed only from sides already bounded
        // and cannot overflow. For 2073600 pixels the coded limit becomes 2073600 + 15 * 1088 + 31
        // * 1920 = 2149440, and 1920 * 1088 = 2088960 passes.
        refused = !p || p->width > maxW || p->height > maxH || p->codedWidth > maxW + kH264PaddingColumns ||
                  p->codedHeight > maxH + kH264PaddingRows ||
                  (maxPixels_ > 0 && (p->width * p->height > maxPixels_ ||
                                      p->codedWidth * p->codedHeight > maxPixels_ + kH264PaddingColumns * p->codedHeight +
                                                                           kH264PaddingRows * p->codedWidth));
        if (refused) {
            rprintlogf("<h264hook>[W] key frame refused: declares %lldx%lld, coded %lldx%lld (at most %dx%d, %lld pixels)",
                       p ? static_cast<long long>(p->width) : -1LL, p ? static_cast<long long>(p->height) : -1LL,
                       p ? static_cast<long long>(p->codedWidth) : -1LL,
                       p ? static_cast<long long>(p->codedHeight) : -1LL, maxWidth_, maxHeight_,
                       static_cast<long long>(maxPixels_));
        }
        // Stops at the first refusal. Going on would let a later acceptable SPS overwrite refused
        // with false.
        return !refused;
    });
    return refused;
}

uint64_t H264HookDecoder::keyFramesRefused() const {
    std::lock_guard<std::recursive_mutex> guard(codecMgr().lock);
    return keyFramesRefused_;
}

// Receives a decoded picture from the plug-in and passes a copy to the callback, which runs with
// the lock held. Without a callback the picture is not even checked.
int32_t H264HookDecoder::ReturnFrame(const uint8_t* planeY, int32_t strideY, const uint8_t* planeU, int32_t strideU,
                                     const uint8_t* planeV, int32_t strideV, int32_t width, int32_t height,
                                     uint32_t rtpTimestamp, int64_t ntpTimeMs) {
    std::lock_guard<std::recursive_mutex> guard(codecMgr().lock);
    if (!callback_) return kCodecNoOutput;
    // Rounded up, so an odd width keeps its last column: 5 luma columns need 3 chroma columns.
    int32_t chromaWidth = (width + 1) / 2;
    // The copy below reads whole rows by these numbers, so a stride shorter than its row is
    // refused, and with it any negative stride.
    if (width < 1 || height < 1 || width > kMaxFrameSide || height > kMaxFrameSide || !planeY || !planeU || !planeV ||
        strideY < width || strideU < chromaWidth || strideV < chromaWidth) {
        rprintlogf("<h264hook>[E] decoded picture refused: %dx%d, strides %d/%d/%d", width, height, strideY, strideU,
                   strideV);
        return kCodecError;
    }
    // The planes belong to the plug-in, so the picture is copied into a pool buffer that the
    // receiver can hold beyond this call.
    auto buffer = pool_.create(width, height);
    if (!buffer) return kCodecError;
    libyuv::I420Copy(planeY, strideY, planeU, strideU, planeV, strideV, buffer->dataY(), buffer->strideY(),
                     buffer->dataU(), buffer->strideU(), buffer->dataV(), buffer->strideV(), width, height);
    CodecVideoFrame frame;
    frame.buffer = buffer;
    frame.rtpTimestamp = rtpTimestamp;
    frame.renderTimeMs = 0;
    frame.rotation = 0;
    frame.ntpTimeMs = ntpTimeMs;
    return callback_->Decoded(frame);
}

int32_t H264HookDecoder::RegisterDecodeCompleteCallback(DecodedImageCallback* callback) {
    rprintlogf("<h264hook>[I] Decoder reg complete callbac %p", static_cast<void*>(callback));
    std::lock_guard<std::recursive_mutex> guard(codecMgr().lock);
    callback_ = callback;
    return kCodecOk;
}

// Follows the encoder's order: the flag is cleared first, then the plug-in is stopped. A call
// without a running instance returns an error and leaves the plug-in alone.
int32_t H264HookDecoder::Release() {
    rprintlogf("<h264hook>[I] Decoder Release");
    CodecMgr& m = codecMgr();
    std::lock_guard<std::recursive_mutex> guard(m.lock);
    if (!started_) return kCodecError;
    started_ = false;
    return m.decoderStop ? m.decoderStop(handle_) : 0;
}

}  // namespace quorvel::engine
