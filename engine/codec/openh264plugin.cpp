/*
 * Implements the seven H.264 callbacks on top of OpenH264 and registers them with the hook. Start
 * allocates a context whose address becomes the handle; the data, rate and stop callbacks cast it
 * back, and stop frees it. A data call feeds one input record to the codec and passes the output
 * to `vencoder_complete_encoded` or `vdecoder_complete_decoded` before it returns. The contexts
 * have no lock of their own and rely on the hook's table lock; the dump folder has a separate
 * mutex because it is set outside those callbacks. A new folder affects only codecs started
 * afterwards.
 */
#include "engine/codec/openh264plugin.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wels/codec_api.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>

#include "engine/base/rtclog.h"
#include "engine/codec/codecconstants.h"
#include "engine/codec/h264hook.h"

namespace {

using quorvel::engine::kH264DumpMaxCollisionSuffix;
using quorvel::engine::kH264DumpPathBytes;
using quorvel::engine::kH264MaxLayers;
using quorvel::engine::kH264MaxNals;

// Values copied out of the hook's config record at start. They are kept because a resize runs
// `buildEncoderParams` again, and the rate callback brings only size, bitrate and frame rate.
struct EncoderConfig {
    int qualityScaler = 0;
    int maxBitrateKbps = 0;
    int frameDropping = 0;
    int keyFrameInterval = 0;
    int cores = 1;
    int width = 0;
    int height = 0;
    int targetBitrateKbps = 0;
    float maxFramerate = 30.0f;
};

// One encoder's state, owned by the handle: created in `h264_encoder_start`, freed only through
// `releaseEncoder`.
struct openh264_enc_impl_st {
    vencoder_inst_st* instance = nullptr;
    FILE* streamDump = nullptr;
    FILE* rawDump = nullptr;
    ISVCEncoder* encoder = nullptr;
    // The layer and NAL pointers refer to OpenH264's own output buffers, not to copies, so they
    // hold only until the next encode call. The tables are refilled for each frame that is passed
    // on.
    const uint8_t* layerBuffers[kH264MaxLayers] = {};
    int32_t layerSizes[kH264MaxLayers] = {};
    int32_t layerNalCounts[kH264MaxLayers] = {};
    const uint8_t* nalPointers[kH264MaxNals] = {};
    int32_t nalLengths[kH264MaxNals] = {};
    EncoderConfig config;
    // The parameters last given to OpenH264 (it may adjust some of them).
    SEncParamExt applied;
    // Set when a frame was dropped for not fitting the tables: the next frame is a key frame.
    bool forceKeyNext = false;
    // The source timestamps: milliseconds since this encoder's first frame, followed through the
    // 32-bit NTP times the hook hands over (they wrap, and turn negative as signed values).
    bool haveTimestamp = false;
    uint32_t lastNtp32 = 0;
    int64_t timestampMs = 0;
};

// One decoder's state, owned by the handle and freed only through `releaseDecoder`.
struct openh264_dec_impl_st {
    vdecoder_inst_st* instance = nullptr;
    FILE* streamDump = nullptr;
    ISVCDecoder* decoder = nullptr;
    SDecodingParam params{};
    uint64_t frameCounter = 0;
};

// The dump folder: set by the application, read when a codec starts.
std::mutex& dumpDirMutex() {
    static std::mutex m;
    return m;
}
// Never destroyed: a codec started on an engine thread while the process exits copies it (a
// write to its count) after the statics went.
std::shared_ptr<const std::string>& dumpDir() {
    static auto* dir = new std::shared_ptr<const std::string>();
    return *dir;
}
// Returns a counted copy, so the string outlives the lock and stays valid in `openDump` even if
// the application sets another folder meanwhile.
std::shared_ptr<const std::string> currentDumpDir() {
    std::lock_guard<std::mutex> lock(dumpDirMutex());
    return dumpDir();
}

// Opens a new dump file: "<dir>/rtc_<kind>_<date>_<time>_<folder address>_<w>x<h>.<ext>", and
// "-1", "-2", … before the extension while that name exists. Null when the path does not fit or
// the file cannot be created.
FILE* openDump(const std::shared_ptr<const std::string>& dir, const char* kind, int width, int height,
               const char* extension) {
    if (!dir) return nullptr;
    time_t now = time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    char base[kH264DumpPathBytes];
    int n = snprintf(base, sizeof(base), "%s/rtc_%s_%04d%02d%02d_%02d%02d%02d_%p_%dx%d", dir->c_str(), kind,
                     local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                     static_cast<const void*>(dir->c_str()), width, height);
    // `snprintf` returns the length it needed, not what it wrote, so a result equal to the buffer
    // size already means a cut name.
    if (n < 0 || static_cast<size_t>(n) >= sizeof(base)) {
        rprintlogf("<h264>[E] dump path too long (%d bytes), no %s dump", n, kind);
        return nullptr;
    }
    char path[kH264DumpPathBytes];
    for (int suffix = 0; suffix <= kH264DumpMaxCollisionSuffix; ++suffix) {
        int m = suffix == 0 ? snprintf(path, sizeof(path), "%s.%s", base, extension)
                            : snprintf(path, sizeof(path), "%s-%d.%s", base, suffix, extension);
        if (m < 0 || static_cast<size_t>(m) >= sizeof(path)) {
            rprintlogf("<h264>[E] dump path too long (%d bytes), no %s dump", m, kind);
            return nullptr;
        }
        // O_EXCL makes the existence check and the creation one step, so two codecs started in the
        // same second cannot share a file. O_NOFOLLOW refuses a symbolic link, and mode 0600 keeps
        // the recorded media readable by its owner only.
        int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            FILE* f = fdopen(fd, "wb");
            // `fdopen` takes over the descriptor only when it succeeds; on failure it must be
            // closed here or it leaks.
            if (!f) {
                close(fd);
                break;
            }
            rprintlogf("<h264>[I] opened %s", path);
            return f;
        }
        // Only a taken name is worth another suffix; with any other error, such as a missing
        // folder, the next name would fare no better.
        if (errno != EEXIST) break;
    }
    rprintlogf("<h264>[E] fail to open: %s", path);
    return nullptr;
}

// Takes the pointer by reference and clears it, so a second call does nothing and the line is
// logged only for a file that was open.
void closeDump(FILE*& f, const char* line) {
    if (!f) return;
    fclose(f);
    f = nullptr;
    rprintlogf("%s", line);
}

// Fills the whole parameter set from the defaults plus `c`, at start and again on a resize.
// Whatever `p` held before is overwritten, so a setting that must survive a resize has to be in
// `EncoderConfig` or be set here.
void buildEncoderParams(ISVCEncoder* encoder, const EncoderConfig& c, SEncParamExt* p) {
    encoder->GetDefaultParams(p);
    p->iUsageType = CAMERA_VIDEO_REAL_TIME;
    p->iPicWidth = c.width;
    p->iPicHeight = c.height;
    // OpenH264 counts in bits per second: 500 kbps becomes 500000.
    p->iTargetBitrate = c.targetBitrateKbps * 1000;
    p->iMaxBitrate = c.maxBitrateKbps * 1000;
    p->iRCMode = RC_BITRATE_MODE;
    p->fMaxFrameRate = c.maxFramerate;
    p->bEnableFrameSkip = c.frameDropping != 0;
    p->uiIntraPeriod = static_cast<unsigned int>(c.keyFrameInterval);
    // Slices are split by count below, not by size, so no NAL size limit is given.
    p->uiMaxNalSize = 0;
    p->iMaxQp = quorvel::engine::kH264EncoderMaxQp;
    p->bEnableDenoise = false;
    // Key frames come from the start-up rule, the peer's requests and the key-request policy
    // only: OpenH264's scene-change detection made one about every 17 frames of moving video.
    p->bEnableSceneChangeDetect = false;
    p->iMultipleThreadIdc = static_cast<unsigned short>(quorvel::engine::openh264ThreadCount(c.width, c.height, c.cores));
    // The single spatial layer is the whole picture, so it repeats the overall size, frame rate
    // and bitrates. The two sets must be changed together, as `h264_encoder_rate` also does.
    p->sSpatialLayers[0].iVideoWidth = c.width;
    p->sSpatialLayers[0].iVideoHeight = c.height;
    p->sSpatialLayers[0].fFrameRate = c.maxFramerate;
    p->sSpatialLayers[0].iSpatialBitrate = p->iTargetBitrate;
    p->sSpatialLayers[0].iMaxSpatialBitrate = p->iMaxBitrate;
    // Automatic slicing: OpenH264 chooses the slice count (fixed-count mode with count 0).
    p->sSpatialLayers[0].sSliceArgument.uiSliceMode = SM_FIXEDSLCNUM_SLICE;
    p->sSpatialLayers[0].sSliceArgument.uiSliceNum = 0;
    rprintlogf("<h264>[I] init encoder: pic size=%dx%d", c.width, c.height);
    rprintlogf("<h264>[I] init encoder: target-bitrate=%d", p->iTargetBitrate);
    rprintlogf("<h264>[I] init encoder: max-bitrate=%d", p->iMaxBitrate);
}

// Also serves the failure paths of `h264_encoder_start`, so it accepts a context whose dumps or
// encoder were never created. The encoder is uninitialised before it is destroyed, and the context
// goes last because it holds the pointers.
void releaseEncoder(openh264_enc_impl_st* s) {
    closeDump(s->streamDump, "<h264>[I] closed enc h264 file");
    closeDump(s->rawDump, "<h264>[I] closed enc yuv file");
    if (s->encoder) {
        int rc = s->encoder->Uninitialize();
        if (rc != 0) rprintlogf("<h264>[E] OpenH264 encoder's Uninitialize() returned %d", rc);
        WelsDestroySVCEncoder(s->encoder);
    }
    delete s;
}

// Decoder counterpart of `releaseEncoder`; it likewise accepts a half-built context from a failed
// start.
void releaseDecoder(openh264_dec_impl_st* s) {
    closeDump(s->streamDump, "<h264>[I] closed dec h264 file");
    if (s->decoder) {
        s->decoder->Uninitialize();
        WelsDestroyDecoder(s->decoder);
    }
    delete s;
}

// Creates the encoder, builds its parameters, opens the dumps and initialises it, in that order.
// `*handle` is written only after all of that succeeded; each failure frees the context and
// returns a non-zero code, so the caller has nothing to stop.
int32_t h264_encoder_start(vencoder_inst_st* instance, const vencoder_config_st* config, void** handle) {
    rprintlogf("<h264>[I] h264_encoder_start: inst=%p", static_cast<void*>(instance));
    if (!handle) return -1;
    auto* s = new openh264_enc_impl_st();
    s->instance = instance;
    s->config.qualityScaler = vencoder_config_quality_scaler(config);
    s->config.maxBitrateKbps = vencoder_config_max_br_kb(config);
    s->config.frameDropping = vencoder_config_is_dropping_on(config);
    s->config.keyFrameInterval = vencoder_config_keyframe_interval(config);
    s->config.cores = vencoder_config_cores(config);
    s->config.width = vencoder_config_width(config);
    s->config.height = vencoder_config_height(config);
    s->config.targetBitrateKbps = vencoder_config_target_br_kb(config);
    s->config.maxFramerate = vencoder_config_max_fps(config);
    int rc = WelsCreateSVCEncoder(&s->encoder);
    if (rc != 0 || !s->encoder) {
        rprintlogf("<h264>[E] create encoder , ret=%d", rc);
        s->encoder = nullptr;
        releaseEncoder(s);
        // A null encoder with result 0 must not pass for success, hence the -1.
        return rc != 0 ? rc : -1;
    }
    SEncParamExt& params = s->applied;
    buildEncoderParams(s->encoder, s->config, &params);
    // Opened after the parameters are built because the file name carries the picture size. Either
    // dump may stay null, and encoding goes on without it.
    if (auto dir = currentDumpDir()) {
        s->streamDump = openDump(dir, "enc", params.iPicWidth, params.iPicHeight, "h264");
        s->rawDump = openDump(dir, "enc", params.iPicWidth, params.iPicHeight, "yuv");
    }
    rc = s->encoder->InitializeExt(&params);
    if (rc != 0) {
        rprintlogf("<h264>[E] initialize encoder fail, ret=%d", rc);
        releaseEncoder(s);
        return rc;
    }
    int format = videoFormatI420;
    s->encoder->SetOption(ENCODER_OPTION_DATAFORMAT, &format);
    *handle = s;
    return 0;
}

// A null handle is accepted and counts as stopped.
int32_t h264_encoder_stop(void* handle) {
    rprintlogf("<h264>[I] h264_encoder_stop: context=%p", handle);
    if (handle) releaseEncoder(static_cast<openh264_enc_impl_st*>(handle));
    return 0;
}

// Writes the rows without their stride padding, so the file is plain packed I420. A 640x360
// picture gives 230400 bytes of Y and 57600 each of U and V, 345600 in all, whatever the strides
// are.
void writeRawDump(FILE* f, const SSourcePicture& pic) {
    if (pic.iPicHeight < 1) return;
    for (int y = 0; y < pic.iPicHeight; ++y) {
        fwrite(pic.pData[0] + static_cast<size_t>(y) * static_cast<size_t>(pic.iStride[0]), 1,
               static_cast<size_t>(pic.iPicWidth), f);
    }
    if (pic.iPicHeight < 2) return;
    for (int plane = 1; plane <= 2; ++plane) {
        for (int y = 0; y < pic.iPicHeight / 2; ++y) {
            fwrite(pic.pData[plane] + static_cast<size_t>(y) * static_cast<size_t>(pic.iStride[1]), 1,
                   static_cast<size_t>(pic.iPicWidth / 2), f);
        }
    }
}

// The encoder's timeline in ms from its first frame: each frame moves it on by the signed 32-bit
// difference to the previous frame's time (never back), so the wrap of the low 32 bits and their
// sign change (every 24.8 days of wall time) do not reach the rate control.
int64_t nextTimestamp(openh264_enc_impl_st* s, uint32_t ntp32) {
    if (s->haveTimestamp) {
        // The unsigned subtraction wraps and the cast makes it a signed step: from 0xFFFFFFF0 to
        // 0x00000011 it yields 33 ms.
        int64_t step = static_cast<int32_t>(ntp32 - s->lastNtp32);
        if (step > 0) s->timestampMs += step;
    } else {
        s->haveTimestamp = true;
        s->timestampMs = 0;
    }
    // Updated even when time went back, so the next step counts from the older value: inputs 100,
    // 90, 120 give 0, 0, 30.
    s->lastNtp32 = ntp32;
    return s->timestampMs;
}

// Encodes one picture and delivers it through `vencoder_complete_encoded` before returning. Only a
// null handle or a missing plane gives -1; an empty frame, a failed encode, a dropped frame or a
// refused delivery is logged and answered with 0.
int32_t h264_encoder_data(void* handle, const vencoder_in_data_st* input) {
    auto* s = static_cast<openh264_enc_impl_st*>(handle);
    if (!s) return -1;
    if (vencoder_in_data_is_emptyframe(input)) {
        rprintlogf("<h264>[I] h264_encoder_data: empty frame");
        return 0;
    }
    SSourcePicture pic;
    std::memset(&pic, 0, sizeof(pic));
    pic.iColorFormat = videoFormatI420;
    pic.iPicWidth = vencoder_in_data_width(input);
    pic.iPicHeight = vencoder_in_data_height(input);
    for (int i = 0; i < 3; ++i) {
        // OpenH264's picture struct takes non-const pointers, hence the cast. The planes are not
        // copied here.
        pic.pData[i] = const_cast<unsigned char*>(vencoder_in_data_buffer(input, i));
        pic.iStride[i] = vencoder_in_data_stride(input, i);
    }
    if (!pic.pData[0] || !pic.pData[1] || !pic.pData[2]) return -1;
    // Taken before encoding, so a frame that fails to encode still moves the timeline; an empty
    // frame has returned above and does not.
    pic.uiTimeStamp = nextTimestamp(s, static_cast<uint32_t>(vencoder_in_data_ntp_timems(input)));
    if (s->rawDump) writeRawDump(s->rawDump, pic);
    if (vencoder_in_data_is_keyframe(input) || s->forceKeyNext) {
        rprintlogf("<h264>[I] h264_encoder_data: fore key frame");
        s->encoder->ForceIntraFrame(true);
        s->forceKeyNext = false;
    }
    SFrameBSInfo info;
    std::memset(&info, 0, sizeof(info));
    int rc = s->encoder->EncodeFrame(&pic, &info);
    if (rc != 0) {
        rprintlogf("<h264>[I] h264_encoder_data: EncodeFrame fail with %d", rc);
        return 0;
    }
    if (info.eFrameType == videoFrameTypeIDR || info.eFrameType == videoFrameTypeI) {
        rprintlogf("<h264>[I] h264_encoder_data: output keyframe, type=%s",
                   info.eFrameType == videoFrameTypeIDR ? "IDR" : "I");
    }
    // The tables hold kH264MaxLayers layers and kH264MaxNals NALs; a frame beyond is dropped and
    // the next one made a key frame, so the receiver is not left with a gap it cannot decode.
    if (!quorvel::engine::openh264OutputFits(info)) {
        rprintlogf("<h264>[E] h264_encoder_data: frame of %d layers dropped (over %d layers or %d NALs), next frame is "
                   "a key frame",
                   info.iLayerNum, kH264MaxLayers, kH264MaxNals);
        s->forceKeyNext = true;
        return 0;
    }
    // `nal` runs on across the layers, while `size` restarts in each because every layer has its
    // own buffer. With NALs of 15 and 8 bytes in layer 0 and one of 1000 in layer 1, the lengths
    // are 15, 8, 1000, the layer sizes 23 and 1000, and the total 1023.
    int nal = 0;
    int32_t total = 0;
    for (int l = 0; l < info.iLayerNum; ++l) {
        const SLayerBSInfo& layer = info.sLayerInfo[l];
        s->layerBuffers[l] = layer.pBsBuf;
        s->layerNalCounts[l] = layer.iNalCount;
        int32_t size = 0;
        for (int i = 0; i < layer.iNalCount; ++i) {
            s->nalPointers[nal] = layer.pBsBuf + size;
            s->nalLengths[nal] = layer.pNalLengthInByte[i];
            size += layer.pNalLengthInByte[i];
            ++nal;
        }
        s->layerSizes[l] = size;
        if (s->streamDump && size > 0) fwrite(layer.pBsBuf, 1, static_cast<size_t>(size), s->streamDump);
        total += size;
    }
    int frameType;
    switch (info.eFrameType) {
        case videoFrameTypeInvalid:
            frameType = quorvel::engine::kFrameTypeEmpty;
            break;
        case videoFrameTypeIDR:
            frameType = quorvel::engine::kFrameTypeKey;
            break;
        case videoFrameTypeI:
        case videoFrameTypeP:
        case videoFrameTypeSkip:
        case videoFrameTypeIPMixed:
            frameType = quorvel::engine::kFrameTypeDelta;
            break;
        default:
            rprintlogf("<h264>[E] Unknown EVideoFrameType: %d", static_cast<int>(info.eFrameType));
            frameType = quorvel::engine::kFrameTypeDelta;
            break;
    }
    // The last argument is the start code length: each NAL begins with 00 00 00 01, which its
    // length includes.
    rc = vencoder_complete_encoded(s->instance, s->layerBuffers, s->layerSizes, s->layerNalCounts, info.iLayerNum,
                                   s->nalPointers, s->nalLengths, nal, total, frameType, 4);
    if (rc != 0) rprintlogf("<h264>[I] h264_encoder_data: vencoder_complete_encoded fail with %d", rc);
    return 0;
}

// A non-zero width means a resize, which rebuilds all parameters, including the thread count for
// the new size. Width 0 changes only bitrate and frame rate through their own options, and the
// other settings stay.
int32_t h264_encoder_rate(void* handle, uint32_t bitrateKbps, uint32_t framerate, int32_t width, int32_t height) {
    auto* s = static_cast<openh264_enc_impl_st*>(handle);
    if (!s) return -1;
    if (width != 0) {
        s->config.width = width;
        s->config.height = height;
        s->config.targetBitrateKbps = static_cast<int>(bitrateKbps);
        s->config.maxFramerate = static_cast<float>(framerate);
        buildEncoderParams(s->encoder, s->config, &s->applied);
        int rc = s->encoder->SetOption(ENCODER_OPTION_SVC_ENCODE_PARAM_EXT, &s->applied);
        if (rc != 0) rprintlogf("<h264>[E] h264_encoder_rate: parameters refused, ret=%d", rc);
        return rc;
    }
    SBitrateInfo bitrate;
    std::memset(&bitrate, 0, sizeof(bitrate));
    bitrate.iLayer = SPATIAL_LAYER_ALL;
    bitrate.iBitrate = static_cast<int>(bitrateKbps * 1000);
    s->encoder->SetOption(ENCODER_OPTION_BITRATE, &bitrate);
    float fps = static_cast<float>(framerate);
    s->encoder->SetOption(ENCODER_OPTION_FRAME_RATE, &fps);
    // Only `applied` follows the new rates. `config` can keep its older ones because a resize
    // brings its own bitrate and frame rate.
    s->applied.iTargetBitrate = bitrate.iBitrate;
    s->applied.sSpatialLayers[0].iSpatialBitrate = bitrate.iBitrate;
    s->applied.fMaxFrameRate = fps;
    s->applied.sSpatialLayers[0].fFrameRate = fps;
    return 0;
}

// Creates and initialises the decoder; as with the encoder, `*handle` is set only on success and a
// failure frees everything.
int32_t h264_decoder_start(vdecoder_inst_st* instance, const void*, void** handle) {
    rprintlogf("<h264>[I] h264_decoder_start: inst=%p", static_cast<void*>(instance));
    if (!handle) return -1;
    auto* s = new openh264_dec_impl_st();
    s->instance = instance;
    // The picture size is unknown until the stream has been decoded, so the file name says 0x0.
    if (auto dir = currentDumpDir()) s->streamDump = openDump(dir, "dec", 0, 0, "h264");
    long rc = WelsCreateDecoder(&s->decoder);
    if (rc != 0 || !s->decoder) {
        rprintlogf("<h264>[E] fail to create decoder , ret=%ld", rc);
        s->decoder = nullptr;
        releaseDecoder(s);
        return rc != 0 ? static_cast<int32_t>(rc) : -1;
    }
    int trace = quorvel::engine::kH264DecoderTraceLevel;
    s->decoder->SetOption(DECODER_OPTION_TRACE_LEVEL, &trace);
    std::memset(&s->params, 0, sizeof(s->params));
    s->params.uiCpuLoad = 0;
    s->params.uiTargetDqLayer = 255;
    s->params.eEcActiveIdc = ERROR_CON_SLICE_COPY;
    // Full decoding, not just parsing: `h264_decoder_data` needs the picture planes.
    s->params.bParseOnly = false;
    s->params.sVideoProperty.size = sizeof(s->params.sVideoProperty);
    s->params.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
    int concealment = ERROR_CON_SLICE_MV_COPY_CROSS_IDR_FREEZE_RES_CHANGE;
    s->decoder->SetOption(DECODER_OPTION_ERROR_CON_IDC, &concealment);
    rc = s->decoder->Initialize(&s->params);
    if (rc != 0) {
        rprintlogf("<h264>[E] initialize decoder fail, ret=%ld", rc);
        releaseDecoder(s);
        return static_cast<int32_t>(rc);
    }
    *handle = s;
    return 0;
}

int32_t h264_decoder_stop(void* handle) {
    rprintlogf("<h264>[I] h264_decoder_stop: context=%p", handle);
    if (handle) releaseDecoder(static_cast<openh264_dec_impl_st*>(handle));
    return 0;
}

// Decodes one access unit and returns a finished picture through `vdecoder_complete_decoded`
// within the same call. Empty input is ignored with 0 and is not counted.
int32_t h264_decoder_data(void* handle, const vdecoder_in_data_st* input) {
    auto* s = static_cast<openh264_dec_impl_st*>(handle);
    if (!s) return -1;
    const uint8_t* bytes = vdecoder_in_data_buffer(input);
    int32_t length = vdecoder_in_data_length(input);
    // Written before decoding, so the dump also holds the input that the decoder rejects.
    if (s->streamDump && bytes && length > 0) fwrite(bytes, 1, static_cast<size_t>(length), s->streamDump);
    if (!bytes || length <= 0) return 0;
    ++s->frameCounter;
    uint8_t* planes[3] = {nullptr, nullptr, nullptr};
    SBufferInfo info;
    std::memset(&info, 0, sizeof(info));
    // A running number, not a time: the picture's RTP and NTP times are taken directly from
    // `input` below.
    info.uiInBsTimeStamp = s->frameCounter;
    DECODING_STATE state = s->decoder->DecodeFrameNoDelay(bytes, length, planes, &info);
    int32_t rc = 0;
    // Status 1 means a picture is ready; otherwise there is nothing to return, which is not an
    // error by itself.
    if (info.iBufferStatus == 1) {
        const auto& sys = info.UsrData.sSystemBuffer;
        // OpenH264 gives one stride for both chroma planes, so it is passed twice. The planes
        // belong to the decoder and are valid only until it decodes again.
        rc = vdecoder_complete_decoded(s->instance, planes[0], sys.iStride[0], planes[1], sys.iStride[1], planes[2],
                                       sys.iStride[1], sys.iWidth, sys.iHeight, vdecoder_in_data_timestamp(input),
                                       vdecoder_in_data_ntptimems(input));
    }
    // A concealed picture can arrive together with an error state: it has been delivered by now,
    // and the call still answers -1. A non-zero result from the delivery does the same.
    if (state != 0 || rc != 0) {
        rprintlogf("<h264>[E] h264_decoder_data: state=%d, ret=%d, status=%d", static_cast<int>(state), rc,
                   info.iBufferStatus);
        return -1;
    }
    return 0;
}

}  // namespace

extern "C" {

int32_t avplugin_h264_init(void) {
    return lapi_register_h264codec(h264_encoder_start, h264_encoder_stop, h264_encoder_data, h264_encoder_rate,
                                   h264_decoder_start, h264_decoder_stop, h264_decoder_data);
}

int32_t avplugin_h264_set_dir(const char* directory) {
    rprintlogf("<h264>[I] set dir: %s", directory ? directory : "(none)");
    std::lock_guard<std::mutex> lock(dumpDirMutex());
    // The path is copied, so the caller may free its string. Null turns dumps off for codecs
    // started later; files already open stay in use.
    dumpDir() = directory ? std::make_shared<const std::string>(directory) : nullptr;
    return 0;
}
}

namespace quorvel::engine {

// Chooses by picture size and cores, falling through to the next test when cores are short.
// 1920x1080 is 2073600 pixels: 10 cores give 8 threads, 8 cores give 3, 4 cores give 2. 640x480 is
// exactly 307200, not above it, and gets 1.
int openh264ThreadCount(int width, int height, int cores) {
    int64_t pixels = static_cast<int64_t>(width) * static_cast<int64_t>(height);
    if (pixels >= 2073600 && cores > 8) return 8;
    if (pixels > 1228800 && cores > 5) return 3;
    if (pixels > 307200 && cores > 2) return 2;
    return 1;
}

// Must pass before the tables in the encoder context are filled, since that loop does no bounds
// check.
bool openh264OutputFits(const SFrameBSInfo& info) {
    if (info.iLayerNum < 0 || info.iLayerNum > kH264MaxLayers) return false;
    int nals = 0;
    for (int l = 0; l < info.iLayerNum; ++l) {
        int count = info.sLayerInfo[l].iNalCount;
        // Compared with the room left rather than by adding first, so a huge count cannot overflow
        // the sum. A frame that fills the table exactly still fits.
        if (count < 0 || count > kH264MaxNals - nals) return false;
        nals += count;
    }
    return true;
}

// Asks OpenH264 for the parameters it really uses, which can differ from the copy that
// `openh264AppliedParams` returns. The handle must come from `h264_encoder_start`, because the
// cast cannot check it.
bool openh264EncoderParams(void* handle, SEncParamExt* out) {
    auto* s = static_cast<openh264_enc_impl_st*>(handle);
    if (!s || !s->encoder || !out) return false;
    return s->encoder->GetOption(ENCODER_OPTION_SVC_ENCODE_PARAM_EXT, out) == 0;
}

// False until the first frame, so that a caller can tell "no frame yet" from the first frame's
// time of 0.
bool openh264LastTimestamp(void* handle, int64_t* out) {
    auto* s = static_cast<openh264_enc_impl_st*>(handle);
    if (!s || !out || !s->haveTimestamp) return false;
    *out = s->timestampMs;
    return true;
}

// Returns the stored copy, which includes later changes of rate, without asking the encoder.
bool openh264AppliedParams(void* handle, SEncParamExt* out) {
    auto* s = static_cast<openh264_enc_impl_st*>(handle);
    if (!s || !out) return false;
    *out = s->applied;
    return true;
}

}  // namespace quorvel::engine
