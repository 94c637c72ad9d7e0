// The public chat manager's send road, each figure beside its raw limit measured in the same run:
// - a text message from sendMessage to its completion on the main queue, versus the core chat
//   manager's sendMessage to its callback, both over loopback through the local server: median
//   of 1,000 sends each, interleaved (target: at most 1.2x);
// - staging a 12-megapixel PNG from the buffer folder at ratio 0.6 (decode, scale, encode as
//   JPEG into the conversation folder), versus decoding, scaling and encoding the same file
//   directly with libpng, libyuv and libjpeg-turbo (target: at most 1.2x);
// - staging a 12-megapixel JPEG made from data at ratio 1 (sent as it is: moved, its size read
//   from its header), beside a full decode of the same file, which it no longer does.
// After the run it prints the ratios.

#include <benchmark/benchmark.h>
#include <jpeglib.h>
#include <libyuv/scale_argb.h>
#include <png.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/ChatManager/QVChatManager.h"
#include "api/Helper/Util/QVStringUtil.h"
#include "api/QVClient.h"
#include "api/QVClientSeam.h"
#include "platform/userdefaults.h"
#include "src/core/qvchatclient.h"
#include "src/core/qvmanagerinterfaces.h"
#include "src/message/qvmessage.h"
#include "src/message/qvtextmessagebody.h"
#include "src/runtime/qvcallback.h"
#include "tools/localserver/localserver.h"

namespace {

constexpr const char* kApp = "bench#chatapi";
// Sends per road inside a single benchmark iteration, so each median rests on 1,000 samples.
constexpr int kSends = 1000;
constexpr int kWidth = 4000;
constexpr int kHeight = 3000;
// Serves both as the scale and, times 100, as the JPEG quality in directJpeg: 4000x3000 becomes
// 2400x1800 at quality 60.
constexpr double kRatio = 0.6;

using Clock = std::chrono::steady_clock;

// Takes a copy, so sorting leaves the caller's samples in order. With an even count it returns the
// upper of the two middle values: 1,000 samples give index 500, 9 samples give index 4, the true
// middle. An empty list gives 0, which the ratio code checks for before dividing.
double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// One signal a completion or callback gives.
class Signal {
public:
    // Sets the flag under the mutex, so a fire that comes before the wait is remembered and not
    // lost.
    void fire() {
        std::lock_guard<std::mutex> g(mutex_);
        fired_ = true;
        changed_.notify_all();
    }
    // Returns false when nothing fired within 60 seconds. The flag is cleared on the way out,
    // which lets one Signal serve send after send; two fires before a wait count as one.
    bool wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        // The predicate covers both a fire that has already happened and a spurious wake-up.
        const bool ok = changed_.wait_for(lock, std::chrono::seconds(60), [&] { return fired_; });
        fired_ = false;
        return ok;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool fired_ = false;
};

// The local server, and alice and bob logged in through client objects of their own.
struct World {
    // The steps depend on each other: the folder comes first because the defaults directory and
    // work paths lie in it, then the server and its accounts, then the clients that log in to
    // them. A failure is recorded in ok, which the benchmarks check before they touch anything
    // else.
    World() {
        // A writable array, because mkdtemp replaces the X's in place with the unique suffix.
        char pattern[] = "/tmp/lumatrine-chatapi-bench-XXXXXX";
        if (::mkdtemp(pattern)) folder = pattern;
        quorvel::platform::UserDefaults::setStandardDirectory(folder + "/defaults");
        quorvel::localserver::LocalServerOptions options;
        options.logSink = [](const std::string&) {};
        server = std::make_unique<quorvel::localserver::LocalServer>(options);
        // The && chain stops at the first failure, so accounts are created only on a server that
        // started.
        ok = server->start() && server->createAccount(kApp, "alice", "alice-pw") &&
             server->createAccount(kApp, "bob", "bob-pw");
        bob = start("bob");
        alice = start("alice");  // last: the buffer folder is alice's
        ok = ok && alice && bob;
        // The cast to the concrete class gives the benchmarks one pointer for sending, for the
        // attachment path and for _checkMessageBeforeSend. It runs only when ok holds, so alice is
        // not null here.
        if (ok) chat = std::dynamic_pointer_cast<QVChatManager>(alice->chatManager());
    }
    // The body runs before the members are destroyed, so both logouts happen while the server
    // object still exists. A client is null when its start() failed, hence the check.
    ~World() {
        for (auto& client : {alice, bob}) {
            if (client && client->isLoggedIn()) client->logout(false);
        }
        std::filesystem::remove_all(folder);
    }
    // Builds a client with a work path of its own below the shared folder, so alice and bob do not
    // share files, and points it at the local server. Returns null when setup or login reports an
    // error.
    std::shared_ptr<QVClient> start(const std::string& name) {
        auto options = QVOptions::init();
        options->setupAppkey(kApp);
        options->setWorkPath(folder + "/" + name);
        options->setEnableDnsConfig(false);
        options->setChatServer(server->host());
        options->setChatPort(server->chatPort());
        options->setRestServer(server->restUrl());
        options->setUsingHttps(false);
        // The explicit login below is the one that counts, so automatic login is switched off.
        options->setIsAutoLogin(false);
        auto client = qvsdk::QVClientSeam::makeClient();
        // Both calls return an error that is null on success; || skips the login when the setup
        // has failed. The password follows the constructor's pattern, such as alice and alice-pw.
        if (client->initializeSDKWithOptions(options) || client->loginWithUsernamePassword(name, name + "-pw")) {
            return nullptr;
        }
        return client;
    }

    // The declaration order matters: members are destroyed in reverse, so the chat manager and
    // client pointers are released before the server.
    std::string folder;
    std::unique_ptr<quorvel::localserver::LocalServer> server;
    std::shared_ptr<QVClient> alice, bob;
    std::shared_ptr<QVChatManager> chat;
    bool ok = false;
};

// Made and destroyed by main, around the run: the clients must go before the process's queues.
World* gWorld = nullptr;
// Valid only while main has gWorld set, that is, during the benchmark run.
World& world() { return *gWorld; }

// Medians in microseconds, kept at file level so that main can print them after the run. They stay
// 0 when the benchmark is filtered out or skipped.
double gSendRatio = 0, gSendApi = 0, gSendRaw = 0;
// The same for staging, in milliseconds.
double gStageRatio = 0, gStageApi = 0, gStageRaw = 0;

// Alternates one public send with one core send, so that a change in machine load falls on both
// roads alike. Each send is waited for before the next starts, so the figures are latencies, not
// throughput.
void BM_TextSendToCompletion(benchmark::State& state) {
    auto& w = world();
    if (!w.ok) {
        state.SkipWithError("the local server or a login failed");
        return;
    }
    // The core manager is taken from alice's own client, so both roads use the same login.
    auto* core = qvsdk::QVClientSeam::coreClient(*w.alice)->getChatManager();
    quorvel::QVCallbackObserverHandle handle;
    Signal apiDone, rawDone;
    for (auto _ : state) {
        std::vector<double> api, raw;
        api.reserve(kSends);
        raw.reserve(kSends);
        for (int i = 0; i < kSends; ++i) {
            // The public road: the completion runs on the main queue.
            auto message = QVMessage::initWithConversationID("bob", "alice", "bob",
                                                             QVTextMessageBody::initWithText("api " + std::to_string(i)),
                                                             std::nullopt);
            // The clock starts after the message is built, so its construction is not counted; the
            // raw road below does the same. The time ends when this thread has woken from the
            // wait.
            auto start = Clock::now();
            w.chat->sendMessage(message, nullptr, [&apiDone](std::shared_ptr<QVMessage>, std::shared_ptr<QVError>) {
                apiDone.fire();
            });
            if (!apiDone.wait()) return state.SkipWithError("no completion");
            api.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());

            // The core's road: its callback on the core's callback thread.
            auto coreMessage = quorvel::QVMessage::createSendMessage(
                "alice", "bob", std::make_shared<quorvel::QVTextMessageBody>("raw " + std::to_string(i)),
                quorvel::QVMessage::CHAT_TYPE_CHAT);
            // Success and failure fire the same signal, so a failed send ends the wait at once and
            // does not run into the 60-second limit.
            coreMessage->setCallback(std::make_shared<quorvel::QVCallback>(
                handle,
                [&rawDone] {
                    rawDone.fire();
                    return true;
                },
                [&rawDone](std::shared_ptr<quorvel::QVError>) {
                    rawDone.fire();
                    return true;
                }));
            start = Clock::now();
            core->sendMessage(coreMessage);
            if (!rawDone.wait()) return state.SkipWithError("no callback");
            raw.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        }
        gSendApi = median(api);
        gSendRaw = median(raw);
        gSendRatio = gSendRaw > 0 ? gSendApi / gSendRaw : 0;
        // Manual time is given in seconds: a median of 250 us is passed as 0.00025.
        state.SetIterationTime(gSendApi * 1e-6);
    }
    state.counters["api_median_us"] = gSendApi;
    state.counters["raw_median_us"] = gSendRaw;
    state.counters["ratio"] = gSendRatio;
}
// One iteration is enough because the function loops over its 1,000 sends itself. Manual time
// makes the reported figure the public road's median, not the wall time of both roads together.
BENCHMARK(BM_TextSendToCompletion)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

// --- staging a picture ---

// 12 megapixels of RGB with a gradient and noise.
std::vector<uint8_t> masterPixels() {
    // 4000 x 3000 x 3 = 36,000,000 bytes, rows packed without padding; the cast makes the
    // multiplication run in size_t.
    std::vector<uint8_t> rgb(static_cast<size_t>(kWidth) * kHeight * 3);
    // The fixed seed gives the same pixels on every call, so the PNG and the JPEG benchmarks work
    // on the same picture.
    uint32_t seed = 12345;
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            // A linear congruential step; the unsigned arithmetic wraps modulo 2^32 by definition.
            // The noise below is taken from the high bits.
            seed = seed * 1103515245u + 12345u;
            uint8_t* p = &rgb[(static_cast<size_t>(y) * kWidth + x) * 3];
            // A left-to-right ramp plus noise of 0 to 15. The cast wraps near the right edge: at x
            // = 3999 the ramp is 254, and with noise 15 the sum 269 is stored as 13.
            p[0] = static_cast<uint8_t>(x * 255 / kWidth + (seed >> 28));
            p[1] = static_cast<uint8_t>(y * 255 / kHeight + ((seed >> 24) & 7));
            p[2] = static_cast<uint8_t>((x + y) & 255);
        }
    }
    return rgb;
}

// A 12-megapixel PNG of those pixels, written once.
bool writeMasterPng(const std::string& path) {
    const std::vector<uint8_t> rgb = masterPixels();
    png_image image;
    // libpng's simplified interface needs the struct zeroed and its version set before the first
    // call.
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = kWidth;
    image.height = kHeight;
    image.format = PNG_FORMAT_RGB;
    // The first 0 asks for no conversion to 8 bits, the second is the row stride, where 0 means
    // tightly packed rows. Nonzero is success.
    return png_image_write_to_file(&image, path.c_str(), 0, rgb.data(), 0, nullptr) != 0;
}

// Decode with libpng, scale with libyuv, encode with libjpeg-turbo and write the file.
bool directJpeg(const std::string& png, const std::string& jpeg) {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, png.c_str())) return false;
    // Set after the header is read, which fills in the file's own format, and before
    // PNG_IMAGE_SIZE, which depends on it: four bytes a pixel make 48,000,000 bytes.
    image.format = PNG_FORMAT_RGBA;
    std::vector<uint8_t> rgba(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr)) return false;
    const int w = static_cast<int>(image.width), h = static_cast<int>(image.height);
    const int sw = static_cast<int>(w * kRatio), sh = static_cast<int>(h * kRatio);
    std::vector<uint8_t> scaled(static_cast<size_t>(sw) * sh * 4);
    // Strides are in bytes: 16,000 in and 9,600 out. The scaler treats the four channels alike, so
    // RGBA order passes through unchanged. Nonzero is failure.
    if (libyuv::ARGBScale(rgba.data(), w * 4, w, h, scaled.data(), sw * 4, sw, sh, libyuv::kFilterBox) != 0) {
        return false;
    }
    jpeg_compress_struct compressor;
    jpeg_error_mgr errors;
    // The error handler must be in place before the compressor is created, since creation can
    // already report an error.
    compressor.err = jpeg_std_error(&errors);
    jpeg_create_compress(&compressor);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    // With a null buffer and size 0 the library allocates and grows the memory itself; the caller
    // must release it with free.
    jpeg_mem_dest(&compressor, &buffer, &size);
    compressor.image_width = static_cast<JDIMENSION>(sw);
    compressor.image_height = static_cast<JDIMENSION>(sh);
    compressor.input_components = 4;
    // A libjpeg-turbo extension that reads RGBA rows directly, which avoids a separate pass to
    // drop the alpha byte.
    compressor.in_color_space = JCS_EXT_RGBA;
    // Needs in_color_space set first, and must come before the quality, because it resets the
    // tables to their defaults.
    jpeg_set_defaults(&compressor);
    jpeg_set_quality(&compressor, static_cast<int>(kRatio * 100), TRUE);
    jpeg_start_compress(&compressor, TRUE);
    // jpeg_write_scanlines advances next_scanline, so the loop needs no counter of its own.
    while (compressor.next_scanline < compressor.image_height) {
        JSAMPROW row = scaled.data() + static_cast<size_t>(compressor.next_scanline) * sw * 4;
        jpeg_write_scanlines(&compressor, &row, 1);
    }
    // Flushes the last bytes and stores the final buffer and size, so it must come before both are
    // used. Destroying the compressor does not free that buffer.
    jpeg_finish_compress(&compressor);
    jpeg_destroy_compress(&compressor);
    FILE* out = std::fopen(jpeg.c_str(), "wb");
    const bool written = out && std::fwrite(buffer, 1, size, out) == size;
    if (out) std::fclose(out);
    std::free(buffer);
    return written;
}

// Times only the check that runs before a send, which does the staging; no message goes out.
// Preparing the input and removing the result stay outside the clock.
void BM_StagePicture(benchmark::State& state) {
    auto& w = world();
    if (!w.ok) {
        state.SkipWithError("the local server or a login failed");
        return;
    }
    const std::string master = w.folder + "/master.png";
    if (!writeMasterPng(master)) return state.SkipWithError("cannot write the PNG");
    const std::string buffer = QVStringUtil::dataBufferPath();
    const std::string folder = w.chat->getMessageAttachmentPath("bob");
    std::vector<double> api, raw;
    int n = 0;
    for (auto _ : state) {
        // A new name for each iteration: copy_file throws when its target already exists.
        const std::string name = "photo" + std::to_string(n++);
        const std::string staged = buffer + "/" + name + ".png";
        std::filesystem::copy_file(master, staged);
        auto body = QVImageMessageBody::initWithLocalPath(staged, name + ".png");
        body->setCompressionRatio(kRatio);
        auto message = QVMessage::initWithConversationID("bob", "alice", "bob", body, std::nullopt);

        auto start = Clock::now();
        w.chat->_checkMessageBeforeSend(message);
        const double apiTime = std::chrono::duration<double>(Clock::now() - start).count();
        // The body's path shows that the work was done: photo0.png in the buffer folder must have
        // become photo0.jpg in bob's conversation folder.
        if (body->localPath() != folder + "/" + name + ".jpg") return state.SkipWithError("the picture was not staged");

        start = Clock::now();
        // Reads the master itself and overwrites the same output file each time.
        if (!directJpeg(master, w.folder + "/direct.jpg")) return state.SkipWithError("the direct road failed");
        const double rawTime = std::chrono::duration<double>(Clock::now() - start).count();
        api.push_back(apiTime);
        raw.push_back(rawTime);
        std::filesystem::remove(body->localPath());
        state.SetIterationTime(apiTime);
    }
    gStageApi = median(api) * 1e3;
    gStageRaw = median(raw) * 1e3;
    gStageRatio = gStageRaw > 0 ? gStageApi / gStageRaw : 0;
    state.counters["api_median_ms"] = gStageApi;
    state.counters["raw_median_ms"] = gStageRaw;
    state.counters["ratio"] = gStageRatio;
}
BENCHMARK(BM_StagePicture)->Iterations(9)->UseManualTime()->Unit(benchmark::kMillisecond);

// --- a picture sent as it is ---

// The same 12 megapixels as a JPEG (quality 90), in memory.
std::vector<uint8_t> masterJpeg() {
    const std::vector<uint8_t> rgb = masterPixels();
    jpeg_compress_struct compressor;
    jpeg_error_mgr errors;
    compressor.err = jpeg_std_error(&errors);
    jpeg_create_compress(&compressor);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&compressor, &buffer, &size);
    compressor.image_width = kWidth;
    compressor.image_height = kHeight;
    compressor.input_components = 3;
    compressor.in_color_space = JCS_RGB;
    jpeg_set_defaults(&compressor);
    jpeg_set_quality(&compressor, 90, TRUE);
    jpeg_start_compress(&compressor, TRUE);
    while (compressor.next_scanline < compressor.image_height) {
        // The library's row type is not const, though compressing only reads the row; each row is
        // 12,000 bytes.
        JSAMPROW row = const_cast<JSAMPROW>(rgb.data() + static_cast<size_t>(compressor.next_scanline) * kWidth * 3);
        jpeg_write_scanlines(&compressor, &row, 1);
    }
    jpeg_finish_compress(&compressor);
    jpeg_destroy_compress(&compressor);
    // The bytes are copied out before the library's malloc buffer is freed.
    std::vector<uint8_t> bytes(buffer, buffer + size);
    std::free(buffer);
    return bytes;
}

// The full decode of the file to RGBA with libjpeg-turbo: what staging a picture as it is cost
// before its size was read from its header. False when the file is not a readable JPEG.
bool decodeJpegFile(const std::string& path, int& width, int& height) {
    FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) return false;
    jpeg_decompress_struct decoder;
    jpeg_error_mgr errors;
    decoder.err = jpeg_std_error(&errors);
    jpeg_create_decompress(&decoder);
    jpeg_stdio_src(&decoder, file);
    jpeg_read_header(&decoder, TRUE);
    // Must stand between reading the header, which sets a default, and starting the decode, which
    // fixes the output format.
    decoder.out_color_space = JCS_EXT_RGBA;
    jpeg_start_decompress(&decoder);
    // The output dimensions are known once the decode has started, so the pixel buffer is sized
    // only now.
    width = static_cast<int>(decoder.output_width);
    height = static_cast<int>(decoder.output_height);
    std::vector<uint8_t> rgba(static_cast<size_t>(width) * height * 4);
    while (decoder.output_scanline < decoder.output_height) {
        JSAMPROW row = rgba.data() + static_cast<size_t>(decoder.output_scanline) * width * 4;
        jpeg_read_scanlines(&decoder, &row, 1);
    }
    jpeg_finish_decompress(&decoder);
    jpeg_destroy_decompress(&decoder);
    std::fclose(file);
    return true;
}

// Medians in milliseconds. No ratio is formed, because the two sides do different work.
double gAsIsApi = 0, gAsIsDecode = 0;

// A 12-megapixel JPEG made from data and staged at ratio 1: moved into the conversation folder
// with its size read from its header. Beside it, a full decode of the same file.
void BM_StagePictureAsIs(benchmark::State& state) {
    auto& w = world();
    if (!w.ok) {
        state.SkipWithError("the local server or a login failed");
        return;
    }
    const std::vector<uint8_t> jpeg = masterJpeg();
    // This copy on disk is only for the decode; the chat manager's road gets the bytes from
    // memory.
    const std::string master = w.folder + "/master.jpg";
    {
        FILE* out = std::fopen(master.c_str(), "wb");
        const bool written = out && std::fwrite(jpeg.data(), 1, jpeg.size(), out) == jpeg.size();
        if (out) std::fclose(out);
        if (!written) return state.SkipWithError("cannot write the JPEG");
    }
    std::vector<double> api, decode;
    for (auto _ : state) {
        auto body = QVImageMessageBody::initWithData(jpeg);
        body->setCompressionRatio(1.0);
        // The path before staging, noted so that a changed path afterwards proves the file was
        // moved.
        const std::string buffered = body->localPath();
        auto message = QVMessage::initWithConversationID("bob", "alice", "bob", body, std::nullopt);

        auto start = Clock::now();
        w.chat->_checkMessageBeforeSend(message);
        const double apiTime = std::chrono::duration<double>(Clock::now() - start).count();
        if (body->localPath() == buffered) return state.SkipWithError("the picture was not staged");
        // Checks that the body holds the real 4000x3000 after staging, so a fast run that missed
        // the size does not count.
        if (body->size().width != kWidth || body->size().height != kHeight) {
            return state.SkipWithError("the staged picture's size is wrong");
        }

        int width = 0, height = 0;
        start = Clock::now();
        if (!decodeJpegFile(master, width, height) || width != kWidth) return state.SkipWithError("the decode failed");
        const double decodeTime = std::chrono::duration<double>(Clock::now() - start).count();
        api.push_back(apiTime);
        decode.push_back(decodeTime);
        std::filesystem::remove(body->localPath());
        state.SetIterationTime(apiTime);
    }
    gAsIsApi = median(api) * 1e3;
    gAsIsDecode = median(decode) * 1e3;
    state.counters["api_median_ms"] = gAsIsApi;
    state.counters["full_decode_median_ms"] = gAsIsDecode;
}
BENCHMARK(BM_StagePictureAsIs)->Iterations(9)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    {
        World w;
        gWorld = &w;
        benchmark::RunSpecifiedBenchmarks();
        // Cleared before w is destroyed, so the global does not point at a dead object.
        gWorld = nullptr;
    }
    benchmark::Shutdown();
    std::printf("text send to completion: median %.1f us through the chat manager, %.1f us through the core: "
                "ratio %.2f (target at most 1.2)\n",
                gSendApi, gSendRaw, gSendRatio);
    std::printf("12-megapixel PNG staged at ratio 0.6: median %.1f ms through the chat manager, %.1f ms directly: "
                "ratio %.2f (target at most 1.2)\n",
                gStageApi, gStageRaw, gStageRatio);
    std::printf("12-megapixel JPEG from data staged at ratio 1 (sent as it is): median %.2f ms through the chat "
                "manager; a full decode of it takes %.1f ms\n",
                gAsIsApi, gAsIsDecode);
    std::fflush(stdout);
    return 0;
}
