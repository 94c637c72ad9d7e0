// Glass-to-glass latency of a call on loopback beside its codec + transport floor, measured in the
// same run, and the CPU each peer used.
// - ours: two engine peer connections on 127.0.0.1 (ICE, DTLS-SRTP, RTP/RTCP), VP8 at 640x480;
//   a's camera delivers a frame every 1/15 s, each frame carrying its counter in the picture;
//   the capture time is taken as the frame goes into a's track, the arrival time when b's
//   renderer gets it, and the counter is read back from the decoded picture there. Counters:
//   median_ms and p95_ms over the frames rendered (not_rendered counts the others).
// - floor: the same frames through a VP8 encoder, their bytes in datagrams of at most 1,200
//   bytes from one UDP socket to another on 127.0.0.1, and a VP8 decoder, one frame at a time
//   after the call ended: floor_median_ms and floor_p95_ms. Ratios: median / floor median.
// - CPU per peer: CPU time of each peer's threads over the streaming period divided by its wall
//   time (percent of one core): cpu_a_pct (the sender: network, signalling and encoder threads),
//   cpu_b_pct (the receiver: network, signalling, decoding and render-delivery threads);
//   cpu_other_pct is what the process spent besides (this program's camera loop and threads no
//   peer owns), cpu_process_pct the whole process. Thread times come from /proc (the scheduler's
//   run time where the kernel shows it, else user + system clock ticks).
// Goal: median below 150 ms.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/codec/codecfactory.h"
#include "engine/ice/networkthread.h"
#include "engine/pc/enginepeerconnection.h"
#include "engine/video/videoconstants.h"
#include "tests/engine/codec_test_util.h"

namespace {

using namespace quorvel::engine;
using Clock = std::chrono::steady_clock;

constexpr int kW = 640, kH = 480;
constexpr int kFrames = 60;  // four seconds at 15 fps
constexpr auto kFrameInterval = std::chrono::nanoseconds(1000000000LL / 15);
constexpr auto kSetupWait = std::chrono::seconds(20);
constexpr auto kLastFrameWait = std::chrono::seconds(2);

template <class F>
std::pair<std::optional<SessionDescription>, std::string> wait(F start) {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::optional<SessionDescription> d;
    std::string e;
    start([&](std::optional<SessionDescription> desc, std::string error) {
        std::lock_guard<std::mutex> lock(m);
        d = std::move(desc);
        e = std::move(error);
        done = true;
        cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(m);
    if (!cv.wait_for(lock, kSetupWait, [&] { return done; })) return {std::nullopt, "no answer in time"};
    return {d, e};
}

std::string waitSet(const std::function<void(SetDescriptionCallback)>& start) {
    return wait([&](auto cb) { start([cb](std::string error) { cb(std::nullopt, std::move(error)); }); }).second;
}

// Trickles candidates to the other side and keeps the streams the far end added.
class Observer : public PeerConnectionObserver {
public:
    std::weak_ptr<PeerConnection> peer;
    void onIceCandidate(const IceCandidate& c) override {
        if (auto p = peer.lock()) p->addIceCandidate(c);
    }
    void onAddedStream(std::shared_ptr<MediaStream> stream) override {
        std::lock_guard<std::mutex> lock(mutex);
        added.push_back(std::move(stream));
        cv.notify_all();
    }
    std::shared_ptr<VideoTrack> waitVideoTrack() {
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait_for(lock, kSetupWait, [&] { return !added.empty(); });
        if (added.empty() || added[0]->videoTracks().empty()) return nullptr;
        return added[0]->videoTracks()[0];
    }
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::shared_ptr<MediaStream>> added;
};

// Reads each frame's counter and keeps the time the first picture of each counter arrived.
class ArrivalRenderer : public VideoRenderer {
public:
    void renderFrame(const VideoFrame& frame) override {
        auto now = Clock::now();
        if (!frame.buffer || frame.width() != kW || frame.height() != kH) return;
        int counter = test::readCounter(*frame.buffer);
        std::lock_guard<std::mutex> lock(mutex_);
        arrivals_.emplace(counter, now);  // a repeated counter keeps its first arrival
        cv_.notify_all();
    }
    // Until frame `counter` (or a later one) arrived, or `until` passed.
    void waitFor(int counter, Clock::time_point until) {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait_until(lock, until, [&] { return !arrivals_.empty() && arrivals_.rbegin()->first >= counter; });
    }
    std::map<int, Clock::time_point> arrivals() {
        std::lock_guard<std::mutex> lock(mutex_);
        return arrivals_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::map<int, Clock::time_point> arrivals_;
};

// CPU time (seconds) of each thread of this process, by thread id, with the thread's name.
struct ThreadTimes {
    std::map<int, double> seconds;
    std::map<int, std::string> names;
};

ThreadTimes threadTimes() {
    ThreadTimes t;
    static const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    DIR* dir = opendir("/proc/self/task");
    if (!dir) return t;
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        int tid = std::atoi(e->d_name);
        std::string base = std::string("/proc/self/task/") + e->d_name;
        std::ifstream stat(base + "/stat");
        std::string line;
        if (!std::getline(stat, line)) continue;  // the thread ended meanwhile
        // After the name in parentheses: state, then fields 4.. ; utime and stime are 14 and 15.
        size_t close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::vector<std::string> fields;
        size_t pos = close + 2;
        while (pos < line.size()) {
            size_t end = line.find(' ', pos);
            if (end == std::string::npos) end = line.size();
            fields.push_back(line.substr(pos, end - pos));
            pos = end + 1;
        }
        if (fields.size() < 13) continue;
        t.seconds[tid] = (std::stod(fields[11]) + std::stod(fields[12])) / tick;
        // The scheduler's own sum (nanosecond precision, milliseconds in the text) where the
        // kernel shows it.
        std::ifstream sched(base + "/sched");
        std::string row;
        while (std::getline(sched, row)) {
            if (row.rfind("se.sum_exec_runtime", 0) != 0) continue;
            size_t colon = row.find(':');
            if (colon != std::string::npos) t.seconds[tid] = std::stod(row.substr(colon + 1)) / 1e3;
            break;
        }
        std::ifstream comm(base + "/comm");
        std::getline(comm, t.names[tid]);
    }
    closedir(dir);
    return t;
}

std::set<int> threadIds() {
    std::set<int> ids;
    for (const auto& [tid, s] : threadTimes().seconds) ids.insert(tid);
    return ids;
}

double processCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

struct Encoded : EncodedImageCallback {
    std::vector<uint8_t> bytes;
    FragmentationHeader fragmentation;
    VideoFrameType type = VideoFrameType::Delta;
    int32_t OnEncodedImage(const EncodedImage& image, const CodecSpecificInfo*, const FragmentationHeader* f) override {
        bytes.assign(image.buffer, image.buffer + image.length);
        fragmentation = f ? *f : FragmentationHeader{};
        type = image.frameType;
        return 0;
    }
};

struct DecodeCounter : DecodedImageCallback {
    int frames = 0;
    int32_t Decoded(const CodecVideoFrame&) override {
        ++frames;
        return 0;
    }
};

// A UDP socket on 127.0.0.1 with an ephemeral port.
struct UdpSocket {
    int fd = -1;
    sockaddr_in addr{};
    UdpSocket() {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            if (fd >= 0) close(fd);
            fd = -1;
        }
    }
    ~UdpSocket() {
        if (fd >= 0) close(fd);
    }
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;
};

// The floor of each frame (seconds): encode, the bytes across loopback UDP, decode; empty when a
// step failed (`error` says which).
std::vector<double> floorTimes(const std::vector<std::shared_ptr<I420Buffer>>& frames, std::string* error) {
    std::vector<double> times;
    auto enc = CodecFactory::createVideoEncoder(VideoCodecType::VP8);
    auto dec = CodecFactory::createVideoDecoder(VideoCodecType::VP8);
    UdpSocket from, to;
    if (!enc || !dec || from.fd < 0 || to.fd < 0) {
        *error = "floor: codec or socket not available";
        return {};
    }
    VideoCodecSettings s;
    s.codecType = VideoCodecType::VP8;
    s.width = kW;
    s.height = kH;
    s.startBitrate = s.targetBitrate = 1500;  // the send stream's start and maximum rates
    s.maxBitrate = 2500;
    s.maxFramerate = 30;
    Encoded er;
    DecodeCounter dr;
    enc->InitEncode(s, 1, kVideoMaxPayloadBytes);
    dec->InitDecode(&s, 1);
    enc->RegisterEncodeCompleteCallback(&er);
    dec->RegisterDecodeCompleteCallback(&dr);
    std::vector<uint8_t> received(256 * 1024);
    uint8_t datagram[2048];
    for (size_t i = 0; i < frames.size(); ++i) {
        CodecVideoFrame in;
        in.buffer = frames[i];
        in.rtpTimestamp = static_cast<uint32_t>(i * 6000);
        in.ntpTimeMs = 1700000000000 + static_cast<int64_t>(i) * 66;
        in.renderTimeMs = static_cast<int64_t>(i) * 66;
        std::vector<VideoFrameType> types = {i == 0 ? VideoFrameType::Key : VideoFrameType::Delta};
        auto t0 = Clock::now();
        er.bytes.clear();
        enc->Encode(in, nullptr, &types);
        if (er.bytes.empty()) continue;  // skipped by rate control: no frame to time
        size_t sent = 0, got = 0;
        for (size_t pos = 0; pos < er.bytes.size(); pos += kVideoMaxPayloadBytes) {
            size_t n = std::min(kVideoMaxPayloadBytes, er.bytes.size() - pos);
            if (sendto(from.fd, er.bytes.data() + pos, n, 0, reinterpret_cast<sockaddr*>(&to.addr), sizeof to.addr) !=
                static_cast<ssize_t>(n)) {
                *error = "floor: sendto failed";
                return {};
            }
            sent += n;
        }
        while (got < sent) {
            pollfd p{to.fd, POLLIN, 0};
            if (poll(&p, 1, 1000) != 1) {
                *error = "floor: datagrams lost on loopback";
                return {};
            }
            ssize_t n = recv(to.fd, datagram, sizeof datagram, 0);
            if (n <= 0 || got + static_cast<size_t>(n) > received.size()) {
                *error = "floor: receive failed";
                return {};
            }
            std::copy(datagram, datagram + n, received.begin() + static_cast<std::ptrdiff_t>(got));
            got += static_cast<size_t>(n);
        }
        EncodedImage image;
        image.buffer = received.data();
        image.length = image.size = got;
        image.frameType = er.type;
        image.rtpTimestamp = in.rtpTimestamp;
        int before = dr.frames;
        dec->Decode(image, false, &er.fragmentation, nullptr, 0);
        if (dr.frames == before) {
            *error = "floor: a frame did not decode";
            return {};
        }
        times.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    }
    enc->RegisterEncodeCompleteCallback(nullptr);
    enc->Release();
    dec->Release();
    return times;
}

void GlassToGlassVp8(benchmark::State& state) {
    // The camera's frames, made beforehand so that capture costs only the hand-over.
    std::vector<std::shared_ptr<I420Buffer>> frames;
    for (int i = 0; i < kFrames; ++i) frames.push_back(test::makeSyntheticFrame(kW, kH, i));

    // Each peer's threads: those that appear while its factory and connection are made and its
    // signalling queue first runs, then by name the media threads (a sends, b receives).
    std::set<int> ofA, ofB;
    auto camera = std::make_shared<VideoSource>();
    auto oa = std::make_shared<Observer>();
    auto ob = std::make_shared<Observer>();
    auto renderer = std::make_shared<ArrivalRenderer>();
    std::shared_ptr<EnginePeerConnectionFactory> fa, fb;
    std::shared_ptr<PeerConnection> a, b;
    auto newThreads = [](const std::set<int>& before, std::set<int>& into) {
        for (int tid : threadIds())
            if (!before.count(tid)) into.insert(tid);
    };
    EngineFactoryOptions options{{"127.0.0.1"}, [] { return false; }, nullptr, false};
    std::set<int> before = threadIds();
    fa = EnginePeerConnectionFactory::create(options);
    if (fa) a = fa->createPeerConnection({}, {}, oa);
    if (a) wait([&](auto cb) { a->createOffer({}, cb); });  // starts a's signalling queue
    newThreads(before, ofA);
    before = threadIds();
    fb = EnginePeerConnectionFactory::create(options);
    if (fb) b = fb->createPeerConnection({}, {}, ob);
    if (b) wait([&](auto cb) { b->createOffer({}, cb); });  // starts b's signalling queue
    newThreads(before, ofB);
    std::string error;
    if (!a || !b) error = "peer connections not available";
    if (error.empty()) {
        oa->peer = b;
        ob->peer = a;
        auto stream = MediaStream::create("ARDAMS");
        stream->addVideoTrack(VideoTrack::create(camera, "ARDAMSv0"));
        a->addStream(stream);
        auto offer = wait([&](auto cb) { a->createOffer({}, cb); });
        if (!offer.first) error = "offer: " + offer.second;
        if (error.empty()) error = waitSet([&](auto cb) { a->setLocalDescription(*offer.first, cb); });
        if (error.empty()) error = waitSet([&](auto cb) { b->setRemoteDescription(*offer.first, cb); });
        auto answer = error.empty() ? wait([&](auto cb) { b->createAnswer({}, cb); })
                                    : std::pair<std::optional<SessionDescription>, std::string>{};
        if (error.empty() && !answer.first) error = "answer: " + answer.second;
        if (error.empty()) error = waitSet([&](auto cb) { b->setLocalDescription(*answer.first, cb); });
        if (error.empty()) error = waitSet([&](auto cb) { a->setRemoteDescription(*answer.first, cb); });
    }
    if (error.empty()) {
        auto& ta = dynamic_cast<MediaTransport&>(*a);
        auto& tb = dynamic_cast<MediaTransport&>(*b);
        auto deadline = Clock::now() + kSetupWait;
        while ((!ta.srtpReady() || !tb.srtpReady()) && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (!ta.srtpReady() || !tb.srtpReady()) error = "no SRTP keys in time";
    }
    std::shared_ptr<VideoTrack> remote;
    if (error.empty()) {
        remote = ob->waitVideoTrack();
        if (!remote) error = "no remote video track";
        else remote->addRenderer(renderer);
    }

    if (!error.empty()) {
        if (remote) remote->removeRenderer(renderer);
        if (a) a->close();
        if (b) b->close();
        state.SkipWithError(error.c_str());
        return;
    }

    std::vector<Clock::time_point> captured(kFrames);
    size_t sent = 0;
    ThreadTimes cpuStart = threadTimes();
    double processStart = processCpuSeconds();
    Clock::time_point wallStart = Clock::now();
    auto next = wallStart;
    for (auto _ : state) {
        std::this_thread::sleep_until(next);  // the camera's pace
        next += kFrameInterval;
        if (sent == frames.size()) continue;  // only when run for more iterations than frames
        VideoFrame f;
        f.buffer = frames[sent];
        captured[sent] = Clock::now();
        f.timestampNs = std::chrono::duration_cast<std::chrono::nanoseconds>(captured[sent].time_since_epoch()).count();
        camera->deliverFrame(f);
        ++sent;
    }
    // The streaming period ends one frame interval after the last capture.
    std::this_thread::sleep_until(next);
    Clock::time_point wallEnd = Clock::now();
    ThreadTimes cpuEnd = threadTimes();
    double processEnd = processCpuSeconds();
    // The frames still on their way.
    renderer->waitFor(static_cast<int>(sent) - 1, Clock::now() + kLastFrameWait);
    remote->removeRenderer(renderer);
    a->close();
    b->close();
    a.reset();
    b.reset();
    fa.reset();
    fb.reset();
    // The last reference of a connection may go from a task of its network thread, which then
    // ends on its own.
    auto gone = Clock::now() + kSetupWait;
    while (NetworkThread::running() > 0 && Clock::now() < gone) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    // Latency of each frame rendered.
    auto arrivals = renderer->arrivals();
    std::vector<double> latencies;
    for (size_t i = 0; i < sent; ++i) {
        auto it = arrivals.find(static_cast<int>(i));
        if (it != arrivals.end()) latencies.push_back(std::chrono::duration<double, std::milli>(it->second - captured[i]).count());
    }
    // The floor, over the same frames.
    std::vector<std::shared_ptr<I420Buffer>> sentFrames(frames.begin(), frames.begin() + static_cast<std::ptrdiff_t>(sent));
    std::vector<double> floors = floorTimes(sentFrames, &error);
    if (!error.empty()) {
        state.SkipWithError(error.c_str());
        return;
    }
    for (double& f : floors) f *= 1e3;

    // CPU per peer over the streaming period.
    double wall = std::chrono::duration<double>(wallEnd - wallStart).count();
    double cpuA = 0, cpuB = 0;
    for (const auto& [tid, end] : cpuEnd.seconds) {
        auto s = cpuStart.seconds.find(tid);
        double used = end - (s != cpuStart.seconds.end() ? s->second : 0.0);
        const std::string& name = cpuEnd.names[tid];
        if (ofA.count(tid) || name == "lm.vencode") cpuA += used;
        else if (ofB.count(tid) || name == "lm.vdecode" || name == "lm.vrender") cpuB += used;
    }
    double process = processEnd - processStart;
    state.counters["median_ms"] = percentile(latencies, 0.5);
    state.counters["p95_ms"] = percentile(latencies, 0.95);
    state.counters["floor_median_ms"] = percentile(floors, 0.5);
    state.counters["floor_p95_ms"] = percentile(floors, 0.95);
    state.counters["ratio"] = percentile(floors, 0.5) > 0 ? percentile(latencies, 0.5) / percentile(floors, 0.5) : 0;
    state.counters["rendered"] = static_cast<double>(latencies.size());
    state.counters["not_rendered"] = static_cast<double>(sent) - static_cast<double>(latencies.size());
    state.counters["cpu_a_pct"] = 100 * cpuA / wall;
    state.counters["cpu_b_pct"] = 100 * cpuB / wall;
    state.counters["cpu_other_pct"] = 100 * std::max(0.0, process - cpuA - cpuB) / wall;
    state.counters["cpu_process_pct"] = 100 * process / wall;
}
// One iteration per captured frame, at the camera's pace: about four seconds.
BENCHMARK(GlassToGlassVp8)->Unit(benchmark::kMillisecond)->Iterations(kFrames)->UseRealTime();

}  // namespace
