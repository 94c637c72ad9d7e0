/*
 * Encodes and decodes VP8 with libvpx, with one mutex per object guarding its context and state.
 * On the encoding side config_ is kept across calls: set-up fills it, and rate and size changes
 * edit it and hand it to the running context again. A picture goes through the quality scaler
 * (when on) and libvpx into a reused buffer and on to the callback, and its quantiser goes back to
 * the scaler. On the decoding side keyFrameRequired_ makes images marked as delta fail until a key
 * frame has decoded. Encoding, rate changes and decoding fail before Init and after Release.
 */
#include "engine/codec/vp8codec.h"

#include <libyuv/planar_functions.h>
#include <vpx/vp8cx.h>
#include <vpx/vp8dx.h>

#include <algorithm>
#include <cstring>

#include "engine/base/engineconstants.h"
#include "engine/base/rtclog.h"
#include "engine/codec/videosettings.h"
#include "engine/codec/vp8spares.h"

namespace quorvel::engine {

namespace {
// Ticks per second of the encoder's timebase, so pts and durations count in 90 kHz units.
constexpr int kRtpClockHz = 90000;
}

// vpx_codec_destroy frees what libvpx allocated inside the context, delete the struct itself.
// unique_ptr does not call this for null.
void Vp8ContextFree::operator()(vpx_codec_ctx_t* context) const {
    vpx_codec_destroy(context);
    delete context;
}

bool vp8EncoderConfig(const VideoCodecSettings& settings, vpx_codec_enc_cfg_t* config) {
    // Zeroed first: the padding between the fields is then the same in every configuration.
    std::memset(config, 0, sizeof(*config));
    if (vpx_codec_enc_config_default(vpx_codec_vp8_cx(), config, 0) != VPX_CODEC_OK) return false;
    config->g_w = static_cast<unsigned int>(settings.width);
    config->g_h = static_cast<unsigned int>(settings.height);
    config->g_threads = 1;
    config->g_timebase.num = 1;
    config->g_timebase.den = kRtpClockHz;
    // No lookahead: the packet of a frame is ready in the same Encode call that submitted it.
    config->g_lag_in_frames = 0;
    config->g_pass = VPX_RC_ONE_PASS;
    config->g_error_resilient = settings.vp8.errorResilient ? VPX_ERROR_RESILIENT_DEFAULT : 0;
    config->rc_end_usage = VPX_CBR;
    // The start bitrate stands in for a target of 0, then the cap and a floor of 1 kbps apply:
    // target 0, start 800 and maximum 500 give 500.
    int target = settings.targetBitrate != 0 ? settings.targetBitrate : settings.startBitrate;
    if (settings.maxBitrate > 0) target = std::min(target, settings.maxBitrate);
    config->rc_target_bitrate = static_cast<unsigned int>(std::max(target, 1));
    config->rc_min_quantizer = kVp8MinQuantizer;
    // libvpx quantisers end at 63; the clamp also keeps the maximum from falling below the
    // minimum.
    config->rc_max_quantizer = static_cast<unsigned int>(std::clamp(settings.qpMax, kVp8MinQuantizer, 63));
    config->rc_dropframe_thresh = settings.vp8.frameDroppingOn ? kVp8DropFrameThreshold : 0;
    // libvpx must not change the picture size by itself; size changes go through
    // reconfigureLocked.
    config->rc_resize_allowed = 0;
    config->rc_undershoot_pct = kVp8UndershootPercent;
    config->rc_overshoot_pct = kVp8OvershootPercent;
    config->rc_buf_sz = kVp8BufferMs;
    config->rc_buf_initial_sz = kVp8BufferInitialMs;
    config->rc_buf_optimal_sz = kVp8BufferOptimalMs;
    // With an interval libvpx places key frames itself, at most that many frames apart. Without
    // one, Encode asks for them with VPX_EFLAG_FORCE_KF.
    if (settings.vp8.keyFrameInterval > 0) {
        config->kf_mode = VPX_KF_AUTO;
        config->kf_min_dist = 0;
        config->kf_max_dist = static_cast<unsigned int>(settings.vp8.keyFrameInterval);
    } else {
        config->kf_mode = VPX_KF_DISABLED;
    }
    return true;
}

Vp8EncoderContext makeVp8EncoderContext(const vpx_codec_enc_cfg_t& config) {
    Vp8EncoderContext context(new vpx_codec_ctx_t{});
    if (vpx_codec_enc_init(context.get(), vpx_codec_vp8_cx(), &config, 0) != VPX_CODEC_OK) {
        // The reason is read out of the context, so it is logged before the delete. release() then
        // keeps Vp8ContextFree from running on a context that was never set up.
        RTC_LOGI("<vp8>[E] encoder init failed: %s", vpx_codec_error(context.get()));
        // Nothing to destroy: a failed init leaves no encoder behind.
        delete context.release();
        return nullptr;
    }
    return context;
}

Vp8Encoder::~Vp8Encoder() { Release(); }

// Replaces an earlier encoder. Settings out of range are refused before the lock and leave a
// running encoder as it was; a later failure leaves inited_ false, so Encode and SetRates fail
// until another call succeeds.
int32_t Vp8Encoder::InitEncode(const VideoCodecSettings& settings, int32_t numberOfCores, size_t) {
    (void)numberOfCores;
    if (settings.width < 2 || settings.height < 2 || settings.width > kMaxFrameSide ||
        settings.height > kMaxFrameSide || settings.maxFramerate < 1) {
        RTC_LOGI("<vp8>[E] encoder settings refused: %dx%d at %d fps", settings.width, settings.height,
                 settings.maxFramerate);
        return kCodecError;
    }
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (inited_) {
        encoder_.reset();
        inited_ = false;
    }
    settings_ = settings;
    if (!vp8EncoderConfig(settings, &config_)) return kCodecError;
    // A spare set up with this very configuration is what vpx_codec_enc_init would make now.
    encoder_ = takeVp8Spare(config_);
    // No matching spare, or the wait for one ran out. The mutex is held through the wait and the
    // set-up, so other calls on this encoder block meanwhile.
    if (!encoder_) encoder_ = makeVp8EncoderContext(config_);
    if (!encoder_) return kCodecError;
    // These controls are not part of the configuration, so a spare has not had them either; they
    // are set on both kinds of context.
    vpx_codec_control(encoder_.get(), VP8E_SET_CPUUSED, kVp8CpuUsed);
    vpx_codec_control(encoder_.get(), VP8E_SET_NOISE_SENSITIVITY, 0u);
    vpx_codec_control(encoder_.get(), VP8E_SET_STATIC_THRESHOLD, 1u);
    vpx_codec_control(encoder_.get(), VP8E_SET_TOKEN_PARTITIONS, static_cast<int>(VP8_ONE_TOKENPARTITION));
    inited_ = true;
    framerate_ = static_cast<uint32_t>(settings.maxFramerate);
    pts_ = 0;
    // A new context has no reference frames, so the first frame must be a key frame.
    forceKey_ = true;
    // Kept apart from scalingOn_, which Encode works out again for each frame from this value and
    // the overrides.
    setupScaling_ = vp8QualityScalingAtSetup(settings);
    scalingOn_ = setupScaling_;
    // Set up even with scaling off, because an override can switch it on for a later frame.
    scaler_.Init(kVp8QpLow, kVp8QpHigh, settings.maxFramerate);
    scaler_.SetMinResolution(kQualityScalerMinWidth, kQualityScalerMinHeight);
    // Room for one raw I420 picture, 460,800 bytes at 640x480. Encode enlarges it when the packets
    // need more.
    buffer_.assign(static_cast<size_t>(settings.width) * static_cast<size_t>(settings.height) * 3 / 2, 0);
    return kCodecOk;
}

int32_t Vp8Encoder::RegisterEncodeCompleteCallback(EncodedImageCallback* callback) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    callback_ = callback;
    return kCodecOk;
}

// Does nothing when no encoder is set up, so the destructor may follow an explicit call. The
// callback stays registered for a later InitEncode.
int32_t Vp8Encoder::Release() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!inited_) return kCodecOk;
    encoder_.reset();
    inited_ = false;
    return kCodecOk;
}

// The caller holds mutex_. The context is kept and only its size changes; the bitrate last set
// stays in force, because SetRates stores it in the same config_.
int32_t Vp8Encoder::reconfigureLocked(int width, int height) {
    config_.g_w = static_cast<unsigned int>(width);
    config_.g_h = static_cast<unsigned int>(height);
    if (vpx_codec_enc_config_set(encoder_.get(), &config_) != VPX_CODEC_OK) {
        RTC_LOGI("<vp8>[E] encoder resize to %dx%d failed: %s", width, height, vpx_codec_error(encoder_.get()));
        return kCodecError;
    }
    // VP8 carries the picture size in key frames only, so the first frame of a new size has to be
    // one.
    forceKey_ = true;
    return kCodecOk;
}

// Encodes one picture and hands the result to the callback before returning. A skipped or dropped
// frame returns kCodecOk without a callback, so success does not mean that output was delivered.
int32_t Vp8Encoder::Encode(const CodecVideoFrame& input, const CodecSpecificInfo*,
                           const std::vector<VideoFrameType>* frameTypes) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!inited_ || !input.buffer) return kCodecError;
    // Only the first entry is looked at here: Empty there means that nothing is to be sent for
    // this picture.
    if (frameTypes && !frameTypes->empty() && frameTypes->front() == VideoFrameType::Empty) return kCodecOk;
    // Asked for every frame, so an override changed during a call takes effect without a new
    // InitEncode.
    scalingOn_ = vp8QualityScalingForFrame(setupScaling_);
    CodecVideoFrame frame = scalingOn_ ? scaler_.GetScaledFrame(input) : input;
    // Catches a new input size as well as a step of the scaler: with 640x480 configured, a 320x240
    // frame reconfigures the encoder and becomes a key frame.
    if (frame.width() != static_cast<int>(config_.g_w) || frame.height() != static_cast<int>(config_.g_h)) {
        if (reconfigureLocked(frame.width(), frame.height()) != kCodecOk) return kCodecError;
    }
    const I420Buffer& b = *frame.buffer;
    vpx_image_t image;
    std::memset(&image, 0, sizeof(image));
    // Wrap without copying: the planes are set by hand below.
    vpx_img_wrap(&image, VPX_IMG_FMT_I420, static_cast<unsigned int>(b.width()), static_cast<unsigned int>(b.height()),
                 1, const_cast<uint8_t*>(b.dataY()));
    // vpx_img_wrap assumes tightly packed planes in one block. The buffer has its own plane
    // addresses and strides, so they replace the computed ones.
    image.planes[VPX_PLANE_Y] = const_cast<uint8_t*>(b.dataY());
    image.planes[VPX_PLANE_U] = const_cast<uint8_t*>(b.dataU());
    image.planes[VPX_PLANE_V] = const_cast<uint8_t*>(b.dataV());
    image.stride[VPX_PLANE_Y] = b.strideY();
    image.stride[VPX_PLANE_U] = b.strideU();
    image.stride[VPX_PLANE_V] = b.strideV();
    vpx_enc_frame_flags_t flags = 0;
    // There is one layer, so a Key entry at any position asks for a key frame.
    bool keyRequested = frameTypes && std::find(frameTypes->begin(), frameTypes->end(), VideoFrameType::Key) !=
                                          frameTypes->end();
    if (keyRequested || forceKey_) flags |= VPX_EFLAG_FORCE_KF;
    forceKey_ = false;
    // The nominal length of a frame in ticks: 90,000 / 30 = 3,000. The lower bound of 1 avoids a
    // division by zero.
    unsigned long duration = kRtpClockHz / std::max<uint32_t>(framerate_, 1);
    if (vpx_codec_encode(encoder_.get(), &image, pts_, duration, flags, VPX_DL_REALTIME) != VPX_CODEC_OK) {
        RTC_LOGI("<vp8>[E] encode failed: %s", vpx_codec_error(encoder_.get()));
        return kCodecError;
    }
    // libvpx needs rising timestamps, so this counter advances by nominal durations, also for a
    // frame the rate control drops. The capture and RTP times bypass it and are copied to the
    // output below.
    pts_ += static_cast<int64_t>(duration);
    size_t length = 0;
    bool key = false;
    vpx_codec_iter_t iter = nullptr;
    const vpx_codec_cx_pkt_t* pkt;
    while ((pkt = vpx_codec_get_cx_data(encoder_.get(), &iter)) != nullptr) {
        // libvpx can return packets of other kinds, such as statistics; they are not part of the
        // bitstream.
        if (pkt->kind != VPX_CODEC_CX_FRAME_PKT) continue;
        // resize keeps the bytes already gathered from earlier packets of this frame.
        if (length + pkt->data.frame.sz > buffer_.size()) buffer_.resize(length + pkt->data.frame.sz);
        std::memcpy(buffer_.data() + length, pkt->data.frame.buf, pkt->data.frame.sz);
        length += pkt->data.frame.sz;
        key = key || (pkt->data.frame.flags & VPX_FRAME_IS_KEY) != 0;
    }
    if (length == 0) {
        // The rate control dropped the frame.
        if (scalingOn_) scaler_.ReportDroppedFrame();
        return kCodecOk;
    }
    // -1 means not known. The control reports on the 0 to 63 scale that the configured quantiser
    // limits use.
    int qp = -1;
    if (scalingOn_ && vpx_codec_control(encoder_.get(), VP8E_GET_LAST_QUANTIZER_64, &qp) == VPX_CODEC_OK && qp >= 0) {
        scaler_.ReportQP(qp);
    }
    if (!callback_) return kCodecOk;
    EncodedImage out;
    out.encodedWidth = frame.width();
    out.encodedHeight = frame.height();
    out.rtpTimestamp = frame.rtpTimestamp;
    out.ntpTimeMs = frame.ntpTimeMs;
    out.captureTimeMs = frame.renderTimeMs;
    out.frameType = key ? VideoFrameType::Key : VideoFrameType::Delta;
    // Points into buffer_, which the next encoded frame overwrites, so a callback that needs the
    // bytes later must copy them.
    out.buffer = buffer_.data();
    out.length = length;
    out.size = buffer_.size();
    out.completeFrame = true;
    // -1 says that scaling is off, as distinct from a shift of 0 with scaling on.
    out.qualityDownscales = scalingOn_ ? scaler_.downscaleShift() : -1;
    CodecSpecificInfo info;
    info.codecType = VideoCodecType::VP8;
    // The whole frame is one fragment, from offset 0 to its full length.
    FragmentationHeader fragmentation;
    fragmentation.offsets.push_back(0);
    fragmentation.lengths.push_back(length);
    // Runs with mutex_ held; the mutex is recursive, so the callback may call SetRates on this
    // encoder from the same thread.
    callback_->OnEncodedImage(out, &info, &fragmentation);
    return kCodecOk;
}

int32_t Vp8Encoder::SetChannelParameters(uint32_t, int64_t) { return kCodecOk; }

// Applies a new rate to the running context. With a maximum of 500, a request for 800 gives 500
// and one for 0 gives 1; a frame rate of 0 keeps the previous one.
int32_t Vp8Encoder::SetRates(uint32_t bitrateKbps, uint32_t framerate) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!inited_) return kCodecError;
    if (settings_.maxBitrate > 0 && bitrateKbps > static_cast<uint32_t>(settings_.maxBitrate)) {
        bitrateKbps = static_cast<uint32_t>(settings_.maxBitrate);
    }
    config_.rc_target_bitrate = std::max<uint32_t>(bitrateKbps, 1);
    if (framerate > 0) framerate_ = framerate;
    scaler_.ReportFramerate(static_cast<int>(framerate_));
    if (vpx_codec_enc_config_set(encoder_.get(), &config_) != VPX_CODEC_OK) {
        RTC_LOGI("<vp8>[E] rate change failed: %s", vpx_codec_error(encoder_.get()));
        return kCodecError;
    }
    return kCodecOk;
}

// Ignored: the key-frame interval is fixed by the settings given to InitEncode.
int32_t Vp8Encoder::SetPeriodicKeyFrames(bool) { return kCodecOk; }

// Counts a drop reported by the caller just as Encode counts one made by the rate control.
void Vp8Encoder::OnDroppedFrame() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (scalingOn_) scaler_.ReportDroppedFrame();
}

bool Vp8Encoder::qualityScalingOn() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return scalingOn_;
}

// The value after the cap and the floor; 0 until an InitEncode has filled the configuration.
unsigned int Vp8Encoder::targetBitrateKbps() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return config_.rc_target_bitrate;
}

// ---- decoder ----

Vp8Decoder::~Vp8Decoder() { Release(); }

// May be called again: the limits are replaced and a running decoder is destroyed before the new
// one is set up.
int32_t Vp8Decoder::InitDecode(const VideoCodecSettings* settings, int32_t) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // A size in the settings is the largest picture this decoder takes; none, or one beyond the
    // engine's side limit, leaves that limit.
    maxWidth_ = settings && settings->width > 0 ? std::min(settings->width, kMaxFrameSide) : kMaxFrameSide;
    maxHeight_ = settings && settings->height > 0 ? std::min(settings->height, kMaxFrameSide) : kMaxFrameSide;
    // 0 switches the area check off and leaves only the two side limits.
    maxPixels_ = settings && settings->maxPixels > 0 ? settings->maxPixels : 0;
    if (inited_) {
        vpx_codec_destroy(&decoder_);
        inited_ = false;
    }
    vpx_codec_dec_cfg_t cfg;
    std::memset(&cfg, 0, sizeof(cfg));
    cfg.threads = 1;
    if (vpx_codec_dec_init(&decoder_, vpx_codec_vp8_dx(), &cfg, 0) != VPX_CODEC_OK) {
        RTC_LOGI("<vp8>[E] decoder init failed");
        return kCodecError;
    }
    inited_ = true;
    // A new decoder has no references, so it cannot start on a delta frame.
    keyFrameRequired_ = true;
    return kCodecOk;
}

// Checks the declared size first, then whether the references are usable, and only then lets
// libvpx decode. Pictures reach the callback before this returns.
int32_t Vp8Decoder::Decode(const EncodedImage& image, bool missingFrames, const FragmentationHeader*,
                           const CodecSpecificInfo*, int64_t renderTimeMs) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!inited_) return kCodecError;
    // libvpx takes the length as an unsigned int, and a non-empty image is needed for the read of
    // its first byte below.
    if (!image.buffer || image.length == 0 || image.length > UINT32_MAX) return kCodecError;
    // The picture size a key frame declares is read before libvpx allocates for it: a few bytes
    // may declare 16383 x 16383. The bitstream decides what is a key frame, whatever the packet
    // said.
    vpx_codec_stream_info_t declared;
    std::memset(&declared, 0, sizeof(declared));
    declared.sz = sizeof(declared);
    vpx_codec_err_t peek = vpx_codec_peek_stream_info(vpx_codec_vp8_dx(), image.buffer,
                                                      static_cast<unsigned int>(image.length), &declared);
    // The lowest bit of a VP8 frame's first byte is 0 for a key frame: 0x10 is one, 0x11 is not.
    bool bitstreamKey = (image.buffer[0] & 0x01) == 0;
    // Delta frames declare no size, so the peek result counts for key frames only. With sides up
    // to 1280 and maxPixels_ 921,600, 1280x720 just passes and 1280x1280 (1,638,400) is refused.
    if (bitstreamKey && (peek != VPX_CODEC_OK || !declared.is_kf || declared.w < 1 || declared.h < 1 ||
                         declared.w > static_cast<unsigned int>(maxWidth_) ||
                         declared.h > static_cast<unsigned int>(maxHeight_) ||
                         (maxPixels_ > 0 && static_cast<int64_t>(declared.w) * declared.h > maxPixels_))) {
        RTC_LOGI("<vp8>[W] key frame refused: declares %ux%u (at most %dx%d, %lld pixels)", declared.w, declared.h,
                 maxWidth_, maxHeight_, static_cast<long long>(maxPixels_));
        ++keyFramesRefused_;
        // The delta frames that follow would build on the refused picture, so they have to wait
        // for another key frame.
        keyFrameRequired_ = true;
        return kCodecError;
    }
    bool key = image.frameType == VideoFrameType::Key;
    if (keyFrameRequired_ && !key) return kCodecError;
    // A key frame uses no earlier pictures, so a gap before it does not matter.
    if (missingFrames && !key) {
        // A gap before a delta frame: its references are gone; wait for the next key frame.
        keyFrameRequired_ = true;
        return kCodecError;
    }
    if (vpx_codec_decode(&decoder_, image.buffer, static_cast<unsigned int>(image.length), nullptr, 0) !=
        VPX_CODEC_OK) {
        RTC_LOGI("<vp8>[W] decode failed: %s", vpx_codec_error(&decoder_));
        keyFrameRequired_ = true;
        return kCodecError;
    }
    int corrupted = 0;
    // libvpx can report success for a picture it marks as corrupted. It is not delivered, and
    // later delta frames would inherit the damage.
    if (vpx_codec_control(&decoder_, VP8D_GET_FRAME_CORRUPTED, &corrupted) == VPX_CODEC_OK && corrupted) {
        keyFrameRequired_ = true;
        return kCodecError;
    }
    // Cleared only after the decode and the corruption check, so a key frame that fails either
    // leaves the requirement in place.
    if (key) keyFrameRequired_ = false;
    vpx_codec_iter_t iter = nullptr;
    vpx_image_t* img;
    int32_t result = kCodecOk;
    while ((img = vpx_codec_get_frame(&decoder_, &iter)) != nullptr) {
        if (img->fmt != VPX_IMG_FMT_I420 || img->d_w < 1 || img->d_h < 1 ||
            img->d_w > static_cast<unsigned int>(kMaxFrameSide) || img->d_h > static_cast<unsigned int>(kMaxFrameSide)) {
            // The error is remembered while the loop goes on to the remaining pictures.
            result = kCodecError;
            continue;
        }
        auto buffer = pool_.create(static_cast<int>(img->d_w), static_cast<int>(img->d_h));
        if (!buffer) {
            result = kCodecError;
            continue;
        }
        // The decoded planes belong to libvpx and may be reused by the next decode, so the
        // callback gets a copy in a pooled buffer.
        libyuv::I420Copy(img->planes[VPX_PLANE_Y], img->stride[VPX_PLANE_Y], img->planes[VPX_PLANE_U],
                         img->stride[VPX_PLANE_U], img->planes[VPX_PLANE_V], img->stride[VPX_PLANE_V], buffer->dataY(),
                         buffer->strideY(), buffer->dataU(), buffer->strideU(), buffer->dataV(), buffer->strideV(),
                         buffer->width(), buffer->height());
        // Without a callback the picture is discarded, but the decoder's references have still
        // moved on.
        if (!callback_) continue;
        CodecVideoFrame frame;
        frame.buffer = buffer;
        frame.rtpTimestamp = image.rtpTimestamp;
        frame.ntpTimeMs = image.ntpTimeMs;
        frame.renderTimeMs = renderTimeMs;
        callback_->Decoded(frame);
    }
    return result;
}

uint64_t Vp8Decoder::keyFramesRefused() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return keyFramesRefused_;
}

int32_t Vp8Decoder::RegisterDecodeCompleteCallback(DecodedImageCallback* callback) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    callback_ = callback;
    return kCodecOk;
}

int32_t Vp8Decoder::Release() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!inited_) return kCodecOk;
    // decoder_ is a plain struct that nothing frees by itself; inited_ makes sure it is destroyed
    // once per set-up.
    vpx_codec_destroy(&decoder_);
    inited_ = false;
    return kCodecOk;
}

}  // namespace quorvel::engine
