/*
 * Takes one picture from a local video, near a fixed time, and hands it back as JPEG bytes with
 * its size. The decoding libraries are opened at run time into a table of function pointers, which
 * the code below reaches through videoLib(); videoLibraries() has to answer non-null first. grab
 * then opens the file, picks the video stream, seeks, and decodes until it holds the wanted frame.
 * That frame passes through toRgb, which converts and turns it upright, and encodeJpeg, which
 * packs it. Owning pointers with matching deleters release the library objects on each early
 * return.
 */
#include "api/ChatManager/QVVideoThumbnail.h"

#include <dlfcn.h>

#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

extern "C" {
#include <jpeglib.h>
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include "api/Helper/QVApiConstants.h"
#include "src/utils/qvlog.h"

namespace qvsdk {

namespace {

// The video libraries are loaded when the first thumbnail is made, not with the library: they
// and what they need are about a hundred shared libraries, which would otherwise be loaded and
// relocated at the start of every program that links this one. They are opened by the names of
// the versions the headers were compiled against, so the functions below have the signatures
// used here.
#define QV_VIDEO_FORMAT_FUNCTIONS(X)                                                                    \
    X(avformat_open_input) X(avformat_close_input) X(avformat_find_stream_info) X(av_find_best_stream) \
    X(av_read_frame) X(av_seek_frame) X(av_stream_get_side_data)
// A function called through videoLib() must stand in one of these lists. The list decides which
// library it is looked up in, so a new name belongs with the library that exports it.
#define QV_VIDEO_CODEC_FUNCTIONS(X)                                                                    \
    X(avcodec_alloc_context3) X(avcodec_free_context) X(avcodec_parameters_to_context) X(avcodec_open2) \
    X(avcodec_flush_buffers) X(avcodec_send_packet) X(avcodec_receive_frame) X(av_packet_alloc)         \
    X(av_packet_free) X(av_packet_unref)
#define QV_VIDEO_UTIL_FUNCTIONS(X)                                                                     \
    X(av_frame_alloc) X(av_frame_free) X(av_frame_unref) X(av_frame_move_ref) X(av_dict_set)           \
    X(av_dict_set_int) X(av_dict_free) X(av_log_set_level) X(av_display_rotation_get) X(av_rescale_q)
#define QV_VIDEO_SCALE_FUNCTIONS(X) X(sws_getContext) X(sws_freeContext) X(sws_scale)

// One pointer per listed function, named after it, so a call reads like the plain C call.
struct VideoLibraryFunctions {
// The type comes from the header's declaration. decltype does not evaluate its operand, so this
// makes no link-time reference to the library.
#define QV_VIDEO_FUNCTION_MEMBER(name) decltype(&::name) name = nullptr;
    QV_VIDEO_FORMAT_FUNCTIONS(QV_VIDEO_FUNCTION_MEMBER)
    QV_VIDEO_CODEC_FUNCTIONS(QV_VIDEO_FUNCTION_MEMBER)
    QV_VIDEO_UTIL_FUNCTIONS(QV_VIDEO_FUNCTION_MEMBER)
    QV_VIDEO_SCALE_FUNCTIONS(QV_VIDEO_FUNCTION_MEMBER)
#undef QV_VIDEO_FUNCTION_MEMBER
};

// Fills the table and returns it, or null when a library or a function is missing. The table is
// static, so the returned pointer stays valid for the life of the program.
VideoLibraryFunctions* loadVideoLibraries() {
    static VideoLibraryFunctions functions;
    // Dependencies first; each library finds the others it needs by itself.
    const char* const names[] = {"libavutil.so." AV_STRINGIFY(LIBAVUTIL_VERSION_MAJOR),
                                 "libswscale.so." AV_STRINGIFY(LIBSWSCALE_VERSION_MAJOR),
                                 "libavcodec.so." AV_STRINGIFY(LIBAVCODEC_VERSION_MAJOR),
                                 "libavformat.so." AV_STRINGIFY(LIBAVFORMAT_VERSION_MAJOR)};
    void* handles[4] = {};
    for (size_t i = 0; i < 4; ++i) {
        // RTLD_NOW resolves the library's functions here, so an incomplete installation fails at
        // this point and not in the middle of a decode. RTLD_LOCAL keeps its symbols out of the
        // lookup of libraries loaded later.
        handles[i] = ::dlopen(names[i], RTLD_NOW | RTLD_LOCAL);
        if (!handles[i]) {
            // dlerror may answer null, in which case the library's name is logged instead.
            const char* why = ::dlerror();
            quorvel::QVLog::getInstance()->getWarningLogStream()
                << "QVVideoThumbnail: video thumbnails are not available: " << (why ? why : names[i]);
            // What did open stays loaded (a library once loaded is never unloaded here).
            return nullptr;
        }
    }
    // These indexes follow the order of the names above; a change in that order must be repeated
    // here, or functions are looked up through the wrong handle.
    void* const util = handles[0];
    void* const scale = handles[1];
    void* const codec = handles[2];
    void* const format = handles[3];
    // A missing function does not end the search, so one run logs each name that could not be
    // found.
    bool complete = true;
// The one name serves as the field, as the type taken from the header and, through #name, as the
// text given to dlsym.
#define QV_VIDEO_FUNCTION_FIND(library, name)                                              \
    functions.name = reinterpret_cast<decltype(&::name)>(::dlsym(library, #name));         \
    if (!functions.name) {                                                                 \
        quorvel::QVLog::getInstance()->getWarningLogStream()                               \
            << "QVVideoThumbnail: video thumbnails are not available: no " << #name;       \
        complete = false;                                                                  \
    }
#define QV_VIDEO_FORMAT_FIND(name) QV_VIDEO_FUNCTION_FIND(format, name)
#define QV_VIDEO_CODEC_FIND(name) QV_VIDEO_FUNCTION_FIND(codec, name)
#define QV_VIDEO_UTIL_FIND(name) QV_VIDEO_FUNCTION_FIND(util, name)
#define QV_VIDEO_SCALE_FIND(name) QV_VIDEO_FUNCTION_FIND(scale, name)
    QV_VIDEO_FORMAT_FUNCTIONS(QV_VIDEO_FORMAT_FIND)
    QV_VIDEO_CODEC_FUNCTIONS(QV_VIDEO_CODEC_FIND)
    QV_VIDEO_UTIL_FUNCTIONS(QV_VIDEO_UTIL_FIND)
    QV_VIDEO_SCALE_FUNCTIONS(QV_VIDEO_SCALE_FIND)
#undef QV_VIDEO_FORMAT_FIND
#undef QV_VIDEO_CODEC_FIND
#undef QV_VIDEO_UTIL_FIND
#undef QV_VIDEO_SCALE_FIND
#undef QV_VIDEO_FUNCTION_FIND
    return complete ? &functions : nullptr;
}
#undef QV_VIDEO_FORMAT_FUNCTIONS
#undef QV_VIDEO_CODEC_FUNCTIONS
#undef QV_VIDEO_UTIL_FUNCTIONS
#undef QV_VIDEO_SCALE_FUNCTIONS

// The video libraries' functions, loaded on the first call; null when they cannot be loaded.
const VideoLibraryFunctions* videoLibraries() {
    // A local static is initialised once, even when several threads arrive together. A failed load
    // is remembered too: later calls answer null without trying again.
    static const VideoLibraryFunctions* const loaded = loadVideoLibraries();
    return loaded;
}

// For the deleters below, which exist only once the libraries were loaded.
const VideoLibraryFunctions& videoLib() { return *videoLibraries(); }

// The library's close function takes the address of the pointer and clears it; the by-value
// parameter gives it one to clear. unique_ptr skips its deleter for null, so videoLib() is reached
// only when there was an object to release. The other deleters work the same way, except that the
// scaler's takes the plain pointer.
struct FormatCloser {
    void operator()(AVFormatContext* context) const { videoLib().avformat_close_input(&context); }
};
struct CodecFreer {
    void operator()(AVCodecContext* context) const { videoLib().avcodec_free_context(&context); }
};
struct FrameFreer {
    void operator()(AVFrame* frame) const { videoLib().av_frame_free(&frame); }
};
struct PacketFreer {
    void operator()(AVPacket* packet) const { videoLib().av_packet_free(&packet); }
};
struct ScaleFreer {
    void operator()(SwsContext* context) const { videoLib().sws_freeContext(context); }
};
struct DictionaryFreer {
    void operator()(AVDictionary* dictionary) const { videoLib().av_dict_free(&dictionary); }
};

void logFailure(const std::string& path, const char* what) {
    quorvel::QVLog::getInstance()->getWarningLogStream() << "QVVideoThumbnail: " << what << ": " << path;
}

// Both sides must be positive, and the product may equal the limit. The product is formed in
// double because it can pass the range of int: 100000 x 100000 is 10,000,000,000.
bool fits(int width, int height) {
    return width > 0 && height > 0 &&
           static_cast<double>(width) * static_cast<double>(height) <= qvsdk::kJpegMaxPixels;
}

// Clockwise quarter turns the display rotation asks for (0 to 3).
int quarterTurns(const AVStream* stream) {
    size_t size = 0;
    // The matrix belongs to the stream and is not freed here. It is nine 32-bit numbers, so fewer
    // than 36 bytes count as no rotation.
    const uint8_t* matrix = videoLib().av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, &size);
    if (!matrix || size < 9 * sizeof(int32_t)) return 0;
    // The stored angle turns counterclockwise; the picture is shown turned the other way.
    const double angle = -videoLib().av_display_rotation_get(reinterpret_cast<const int32_t*>(matrix));
    // A matrix that cannot be inverted gives NaN, which has no meaningful rounding.
    if (std::isnan(angle)) return 0;
    // The angle goes to the nearest quarter turn, and the remainder keeps its sign, hence the
    // correction below. A stored 90 becomes -90, then -1, then 3; a stored -90 becomes 1; a stored
    // 180 becomes -2, then 2.
    long turns = std::lround(angle / 90.0) % 4;
    if (turns < 0) turns += 4;
    return static_cast<int>(turns);
}

// base must stay the first member: libjpeg hands back only a pointer to it, and onJpegError casts
// that to the whole struct to reach the jump buffer.
struct JpegErrorManager {
    jpeg_error_mgr base;
    std::jmp_buf escape;
};

// libjpeg's default handler ends the process, and a replacement may not return to the library.
// This one jumps back into encodeJpeg, which then reports failure.
[[noreturn]] void onJpegError(j_common_ptr info) {
    std::longjmp(reinterpret_cast<JpegErrorManager*>(info->err)->escape, 1);
}

// RGB rows to JPEG in a buffer from malloc that the caller frees. Nothing between setjmp and a
// jump has a destructor.
bool encodeJpeg(const uint8_t* rgb, int width, int height, unsigned char** buffer, unsigned long* size) {
    jpeg_compress_struct compressor;
    JpegErrorManager errors;
    // Zeroed so that the destroy call in the error branch finds no memory manager to release if
    // creation fails early.
    std::memset(&compressor, 0, sizeof compressor);
    compressor.err = jpeg_std_error(&errors.base);
    errors.base.error_exit = onJpegError;
    // Answers 0 when set and 1 after a jump. It has to come before the first libjpeg call that can
    // fail, because the handler jumps to it.
    if (setjmp(errors.escape)) {
        jpeg_destroy_compress(&compressor);
        return false;
    }
    jpeg_create_compress(&compressor);
    // With a null buffer and a zero size, as grab passes, libjpeg allocates the memory itself and
    // grows it as needed.
    jpeg_mem_dest(&compressor, buffer, size);
    compressor.image_width = static_cast<JDIMENSION>(width);
    compressor.image_height = static_cast<JDIMENSION>(height);
    compressor.input_components = 3;
    compressor.in_color_space = JCS_RGB;
    // The defaults depend on the input colour space, so that is set before. The quality comes
    // after, since the defaults would overwrite it.
    jpeg_set_defaults(&compressor);
    jpeg_set_quality(&compressor, qvsdk::kVideoThumbnailJpegQuality, TRUE);
    jpeg_start_compress(&compressor, TRUE);
    const size_t stride = static_cast<size_t>(width) * 3;
    while (compressor.next_scanline < compressor.image_height) {
        // Rows are packed without padding: at width 4 a row takes 12 bytes and row 2 starts at
        // byte 24. The library's row type is not const, which is the reason for the cast;
        // compression only reads the pixels. next_scanline is advanced by the write call.
        JSAMPROW row = const_cast<JSAMPROW>(rgb + compressor.next_scanline * stride);
        jpeg_write_scanlines(&compressor, &row, 1);
    }
    // Flushes the last bytes and stores the final address and size through the caller's pointers,
    // so neither may be used before this.
    jpeg_finish_compress(&compressor);
    jpeg_destroy_compress(&compressor);
    return true;
}

// The frame as RGB, turned clockwise by the quarter turns.
std::vector<uint8_t> toRgb(const AVFrame& frame, int turns, int& width, int& height) {
    // Source and target sizes are equal, so only the pixel format changes. A format the scaler
    // cannot convert gives null and an empty result, which grab takes as failure.
    std::unique_ptr<SwsContext, ScaleFreer> scaler(
        videoLib().sws_getContext(frame.width, frame.height, static_cast<AVPixelFormat>(frame.format), frame.width, frame.height,
                       AV_PIX_FMT_RGB24, SWS_BILINEAR, nullptr, nullptr, nullptr));
    if (!scaler) return {};
    const size_t w = static_cast<size_t>(frame.width), h = static_cast<size_t>(frame.height);
    std::vector<uint8_t> rgb(w * h * 3);
    // The scaler expects arrays of planes and strides; packed RGB uses just the first entry.
    uint8_t* planes[4] = {rgb.data(), nullptr, nullptr, nullptr};
    int strides[4] = {static_cast<int>(w * 3), 0, 0, 0};
    // The call answers the number of rows written; anything but the full height leaves an
    // incomplete picture, which is dropped.
    if (videoLib().sws_scale(scaler.get(), frame.data, frame.linesize, 0, frame.height, planes, strides) != frame.height) return {};
    if (turns == 0) {
        width = frame.width;
        height = frame.height;
        return rgb;
    }
    // An odd number of quarter turns swaps the sides. With w = 3 and h = 2 the turned picture is 2
    // wide and 3 high. The top left pixel (0, 0) then goes to (1, 0), the top right, for one turn,
    // and to (0, 2), the bottom left, for three. Two turns keep 3 x 2 and send it to (2, 1).
    const bool swap = turns % 2 == 1;
    const size_t outW = swap ? h : w;
    const size_t outH = swap ? w : h;
    std::vector<uint8_t> turned(rgb.size());
    for (size_t y = 0; y < h; ++y) {
        for (size_t x = 0; x < w; ++x) {
            size_t tx = x, ty = y;
            if (turns == 1) {  // clockwise
                tx = h - 1 - y;
                ty = x;
            } else if (turns == 2) {
                tx = w - 1 - x;
                ty = h - 1 - y;
            } else {  // counterclockwise
                tx = y;
                ty = w - 1 - x;
            }
            std::memcpy(&turned[(ty * outW + tx) * 3], &rgb[(y * w + x) * 3], 3);
        }
    }
    width = static_cast<int>(outW);
    height = static_cast<int>(outH);
    return turned;
}

}  // namespace

// Works in the calling thread and answers false on any failure. The three outputs are written only
// at the very end, so after a false they hold what the caller had in them.
bool QVVideoThumbnail::grab(const std::string& videoPath, std::vector<uint8_t>& jpeg, int& width, int& height) {
    if (videoPath.empty()) return false;
    // Has to precede the first videoLib() call, which dereferences the table without a check.
    if (!videoLibraries()) return false;
    // The level is a global of the loaded library, not of this call, and stays in force
    // afterwards.
    videoLib().av_log_set_level(AV_LOG_QUIET);

    // Only local files, and bounded probing: a file from a peer must not make the demuxer fetch
    // from the network or read without end.
    AVDictionary* rawOptions = nullptr;
    videoLib().av_dict_set(&rawOptions, "protocol_whitelist", "file", 0);
    videoLib().av_dict_set_int(&rawOptions, "probesize", kVideoProbeBytes, 0);
    videoLib().av_dict_set_int(&rawOptions, "analyzeduration", kVideoAnalyzeMicroseconds, 0);
    AVFormatContext* rawFormat = nullptr;
    const int opened = videoLib().avformat_open_input(&rawFormat, videoPath.c_str(), nullptr, &rawOptions);
    // Opening replaces the dictionary with the options it did not use, so ownership is taken only
    // now, and before the failure check, so that both paths free it.
    std::unique_ptr<AVDictionary, DictionaryFreer> options(rawOptions);
    if (opened < 0) {
        logFailure(videoPath, "cannot open");
        return false;
    }
    // A failed open leaves no context behind, so the owner is made after the check.
    std::unique_ptr<AVFormatContext, FormatCloser> format(rawFormat);
    if (videoLib().avformat_find_stream_info(format.get(), nullptr) < 0) {
        logFailure(videoPath, "no stream information");
        return false;
    }
    const AVCodec* decoder = nullptr;
    // No particular stream is asked for (-1, -1). Because a decoder is requested too, streams that
    // have none are passed over.
    const int index = videoLib().av_find_best_stream(format.get(), AVMEDIA_TYPE_VIDEO, -1, -1, &decoder, 0);
    if (index < 0 || !decoder) {
        logFailure(videoPath, "no decodable video stream");
        return false;
    }
    // The stream belongs to the format context, which must outlive its last use in quarterTurns
    // below.
    AVStream* stream = format->streams[index];
    // The size is checked before anything is decoded.
    if (!fits(stream->codecpar->width, stream->codecpar->height)) {
        logFailure(videoPath, "picture too large or without size");
        return false;
    }
    std::unique_ptr<AVCodecContext, CodecFreer> codec(videoLib().avcodec_alloc_context3(decoder));
    if (!codec || videoLib().avcodec_parameters_to_context(codec.get(), stream->codecpar) < 0) return false;
    // Must be set before the decoder is opened, since that is when its threads are started.
    codec->thread_count = 1;
    if (videoLib().avcodec_open2(codec.get(), decoder, nullptr) < 0) {
        logFailure(videoPath, "decoder refused the stream");
        return false;
    }

    // The frame at 1 s: decode from the key frame before it, keep the last frame not after it.
    const int64_t target = videoLib().av_rescale_q(kVideoThumbnailAtMs, AVRational{1, 1000}, stream->time_base);
    // Flushing drops decoder state from before the jump. A failed seek is no error: reading goes
    // on from the current position and the loop still stops at the target.
    if (videoLib().av_seek_frame(format.get(), index, target, AVSEEK_FLAG_BACKWARD) >= 0) videoLib().avcodec_flush_buffers(codec.get());

    std::unique_ptr<AVPacket, PacketFreer> packet(videoLib().av_packet_alloc());
    std::unique_ptr<AVFrame, FrameFreer> frame(videoLib().av_frame_alloc());
    std::unique_ptr<AVFrame, FrameFreer> kept(videoLib().av_frame_alloc());
    if (!packet || !frame || !kept) return false;
    bool haveFrame = false;
    bool done = false;
    bool draining = false;
    int packets = 0;
    // Each round feeds at most one packet and then takes out all the frames the decoder has ready.
    while (!done) {
        if (!draining) {
            const int read = videoLib().av_read_frame(format.get(), packet.get());
            if (read == AVERROR_EOF) {
                draining = true;
                // A null packet tells the decoder that the input has ended, so it gives up the
                // frames it still holds. Later rounds skip reading and only receive, until the
                // decoder reports its end. A video shorter than the target thus yields its last
                // frame.
                if (videoLib().avcodec_send_packet(codec.get(), nullptr) < 0) return false;
            } else if (read < 0) {
                logFailure(videoPath, "read error");
                return false;
            } else {
                const bool ours = packet->stream_index == index;
                int sent = 0;
                if (ours) sent = videoLib().avcodec_send_packet(codec.get(), packet.get());
                // The packet is released before any of the exits below; the decoder keeps its own
                // reference to what it needs.
                videoLib().av_packet_unref(packet.get());
                // Packets of other streams, such as sound, do not count towards the limit.
                if (!ours) continue;
                // Leaves the outer loop, not the function: a frame already kept is still used.
                if (++packets > kVideoThumbnailMaxPackets) break;
                if (sent < 0 && sent != AVERROR(EAGAIN)) {
                    logFailure(videoPath, "decoder error");
                    return false;
                }
            }
        }
        while (true) {
            const int received = videoLib().avcodec_receive_frame(codec.get(), frame.get());
            if (received == AVERROR(EAGAIN)) break;
            if (received == AVERROR_EOF) {
                done = true;
                break;
            }
            // A damaged frame ends the attempt, even if it lies before the target and a good frame
            // is already kept.
            if (received < 0 || frame->decode_error_flags != 0 || (frame->flags & AV_FRAME_FLAG_CORRUPT)) {
                logFailure(videoPath, "decoder error");
                return false;
            }
            // Checked again because the decoded size can differ from the one the container
            // declared, and toRgb allocates by the decoded size.
            if (!fits(frame->width, frame->height)) {
                logFailure(videoPath, "decoded picture too large");
                return false;
            }
            const int64_t pts = frame->best_effort_timestamp;
            // With a target of 600 and frames at 590 and 610, the frame at 590 was kept and 610
            // ends the search. If 610 is the first frame, haveFrame is still false and it is taken
            // below for want of an earlier one.
            if (pts != AV_NOPTS_VALUE && pts > target && haveFrame) {
                done = true;
                break;
            }
            // Moving overwrites the destination without releasing it, so the earlier picture must
            // be let go first or it would leak. The move also leaves frame empty for the next
            // receive.
            videoLib().av_frame_unref(kept.get());
            videoLib().av_frame_move_ref(kept.get(), frame.get());
            haveFrame = true;
            // A frame at or past the target cannot be improved on. One without a timestamp is kept
            // too, but the search goes on.
            if (pts != AV_NOPTS_VALUE && pts >= target) {
                done = true;
                break;
            }
        }
    }
    if (!haveFrame) {
        logFailure(videoPath, "no frame");
        return false;
    }

    int outWidth = 0, outHeight = 0;
    const std::vector<uint8_t> rgb = toRgb(*kept, quarterTurns(stream), outWidth, outHeight);
    if (rgb.empty()) return false;
    // Null and 0 are what make the JPEG library allocate its own buffer.
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    if (!encodeJpeg(rgb.data(), outWidth, outHeight, &buffer, &size)) {
        // The buffer comes from malloc, so it needs free and not delete; freeing null does
        // nothing.
        std::free(buffer);
        return false;
    }
    // The bytes are copied into the caller's vector before the C buffer is freed.
    jpeg.assign(buffer, buffer + size);
    std::free(buffer);
    // The size after turning: a 1920 x 1080 frame with one quarter turn is reported as 1080 x
    // 1920.
    width = outWidth;
    height = outHeight;
    return true;
}

}  // namespace qvsdk
