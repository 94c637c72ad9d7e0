// A one-to-one video call's set-up through the public call manager and the local server, from
// startCall to the first remote frame on both sides, beside two engine peer connections set up
// directly on loopback to the first frame each way, in the same run.
//
// The call: alice is this program (the local server runs in it too), bob this program again in a
// process of its own (the client object and the media layer are one per process), started with
// --callee. Bob answers every call as it comes, looks at his remote view every millisecond and
// writes "first" on a pipe when it has counted a frame, "ended" when the call is over. Alice looks
// at her own view the same way; a set-up ends when both have seen a frame. Both send 640×480 from
// the synthetic camera (30 fps). The media layer's engine factory is made
// once per process, before the first call.
// The raw figure: two engine peer factories made once; per set-up two peer connections made, offer
// and answer exchanged directly, candidates trickled directly, each side's camera fed 640×480
// frames at 30 fps from the start, until each side's renderer has a frame.
// Counters: median_ms on both; on BM_CallApiSetup ratio = its median / the raw median (goal: at
// most 3).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/Call/CallManager/QVCallManager.h"
#include "api/QVClient.h"
#include "engine/ice/networkthread.h"
#include "engine/pc/enginepeerconnection.h"
#include "media/rtc/QVCallRemoteView.h"
#include "tests/engine/codec_test_util.h"
#include "tools/localserver/localserver.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kSetupApp = "bench#callapi";
constexpr int kSetupW = 640, kSetupH = 480;
constexpr auto kSetupFramePeriod = std::chrono::microseconds(1000000 / 30);
// Generous: every wait ends at its event.
constexpr auto kSetupWait = std::chrono::seconds(60);
constexpr auto kSetupLook = std::chrono::milliseconds(1);

double gSetupRawMedianMs = 0;

double setupMedian(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

bool setupPoll(const std::function<bool()>& done, std::chrono::steady_clock::duration limit = kSetupWait) {
    const auto deadline = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(kSetupLook);
    }
    return true;
}

// ---- The raw figure: two engine peer connections, video both ways.

using namespace quorvel::engine;

template <class F>
std::pair<std::optional<SessionDescription>, std::string> setupAwaitDescription(F start) {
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

std::string setupAwaitSet(const std::function<void(SetDescriptionCallback)>& start) {
    return setupAwaitDescription([&](auto cb) { start([cb](std::string error) { cb(std::nullopt, std::move(error)); }); })
        .second;
}

class SetupFirstFrame : public VideoRenderer {
public:
    void renderFrame(const VideoFrame&) override { seen_.store(true); }
    bool seen() const { return seen_.load(); }

private:
    std::atomic<bool> seen_{false};
};

// Trickles candidates to the other side; renders the first remote video track it is given.
class SetupPeerObserver : public PeerConnectionObserver {
public:
    std::weak_ptr<PeerConnection> peer;
    std::shared_ptr<SetupFirstFrame> renderer = std::make_shared<SetupFirstFrame>();
    void onIceCandidate(const IceCandidate& c) override {
        if (auto p = peer.lock()) p->addIceCandidate(c);
    }
    void onAddedStream(std::shared_ptr<MediaStream> stream) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (track_ || stream->videoTracks().empty()) return;
        track_ = stream->videoTracks()[0];
        track_->addRenderer(renderer);
    }
    void detach() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (track_) track_->removeRenderer(renderer);
        track_.reset();
    }

private:
    std::mutex mutex_;
    std::shared_ptr<VideoTrack> track_;
};

// Feeds both cameras at the frame rate until stopped.
class SetupCameras {
public:
    SetupCameras(std::shared_ptr<VideoSource> a, std::shared_ptr<VideoSource> b,
                 const std::vector<std::shared_ptr<I420Buffer>>& frames)
        : thread_([this, a, b, &frames] {
              size_t index = 0;
              auto next = Clock::now();
              std::unique_lock<std::mutex> lock(mutex_);
              while (!stop_) {
                  VideoFrame f;
                  f.buffer = frames[index++ % frames.size()];
                  f.timestampNs =
                      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
                  lock.unlock();
                  a->deliverFrame(f);
                  b->deliverFrame(f);
                  lock.lock();
                  next += kSetupFramePeriod;
                  cv_.wait_until(lock, next, [&] { return stop_; });
              }
          }) {}
    ~SetupCameras() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool stop_ = false;
    std::thread thread_;
};

// One raw set-up from nothing to a frame rendered on each side; empty on success.
std::string setupRawOnce(const std::shared_ptr<EnginePeerConnectionFactory>& fa,
                         const std::shared_ptr<EnginePeerConnectionFactory>& fb,
                         const std::vector<std::shared_ptr<I420Buffer>>& frames, double* ms) {
    const auto start = Clock::now();
    auto cameraA = std::make_shared<VideoSource>();
    auto cameraB = std::make_shared<VideoSource>();
    SetupCameras cameras(cameraA, cameraB, frames);
    auto oa = std::make_shared<SetupPeerObserver>();
    auto ob = std::make_shared<SetupPeerObserver>();
    std::shared_ptr<PeerConnection> a = fa ? fa->createPeerConnection({}, {}, oa) : nullptr;
    std::shared_ptr<PeerConnection> b = fb ? fb->createPeerConnection({}, {}, ob) : nullptr;
    std::string error;
    if (!a || !b) error = "peer connections not available";
    if (error.empty()) {
        oa->peer = b;
        ob->peer = a;
        auto streamA = MediaStream::create("ARDAMS");
        streamA->addVideoTrack(VideoTrack::create(cameraA, "ARDAMSv0"));
        a->addStream(streamA);
        auto streamB = MediaStream::create("ARDAMS");
        streamB->addVideoTrack(VideoTrack::create(cameraB, "ARDAMSv0"));
        b->addStream(streamB);
        auto offer = setupAwaitDescription([&](auto cb) { a->createOffer({}, cb); });
        if (!offer.first) error = "offer: " + offer.second;
        if (error.empty()) error = setupAwaitSet([&](auto cb) { a->setLocalDescription(*offer.first, cb); });
        if (error.empty()) error = setupAwaitSet([&](auto cb) { b->setRemoteDescription(*offer.first, cb); });
        if (error.empty()) {
            auto answer = setupAwaitDescription([&](auto cb) { b->createAnswer({}, cb); });
            if (!answer.first) error = "answer: " + answer.second;
            if (error.empty()) error = setupAwaitSet([&](auto cb) { b->setLocalDescription(*answer.first, cb); });
            if (error.empty()) error = setupAwaitSet([&](auto cb) { a->setRemoteDescription(*answer.first, cb); });
        }
    }
    if (error.empty() && !setupPoll([&] { return oa->renderer->seen() && ob->renderer->seen(); })) {
        error = "no video reached both renderers";
    }
    *ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    oa->detach();
    ob->detach();
    if (a) a->close();
    if (b) b->close();
    return error;
}

void BM_RawPeersToFirstFrames(benchmark::State& state) {
    std::vector<std::shared_ptr<I420Buffer>> frames;
    for (int i = 0; i < 15; ++i) frames.push_back(test::makeSyntheticFrame(kSetupW, kSetupH, i));
    EngineFactoryOptions options{{"127.0.0.1"}, [] { return false; }, nullptr, false};
    auto fa = EnginePeerConnectionFactory::create(options);
    auto fb = EnginePeerConnectionFactory::create(options);
    std::vector<double> samples;
    std::string error = fa && fb ? "" : "no engine factory";
    for (auto _ : state) {
        if (!error.empty()) break;
        double ms = 0;
        error = setupRawOnce(fa, fb, frames, &ms);
        samples.push_back(ms);
        state.SetIterationTime(ms / 1000);
    }
    fa.reset();
    fb.reset();
    // The last reference of a connection may go from a task of its network thread, which then
    // ends on its own.
    setupPoll([] { return NetworkThread::running() == 0; });
    if (!error.empty()) {
        state.SkipWithError(error.c_str());
        return;
    }
    gSetupRawMedianMs = setupMedian(samples);
    state.counters["median_ms"] = gSetupRawMedianMs;
}

// ---- The call through the public interface.

// Call events, kept for the waits.
class SetupCallEvents : public QVCallManagerDelegate {
public:
    std::function<void(std::shared_ptr<QVCallSession>)> onIncoming;
    void callDidReceive(std::shared_ptr<QVCallSession> session) override {
        if (onIncoming) onIncoming(session);
    }
    void callDidEnd(std::shared_ptr<QVCallSession>, int, std::shared_ptr<QVError>) override { ends.fetch_add(1); }
    std::atomic<int> ends{0};
};

std::shared_ptr<QVOptions> setupOptions(const std::string& chatHost, int chatPort, const std::string& rest,
                                        const std::string& work) {
    auto options = QVOptions::optionsWithAppkey(kSetupApp);
    options->setWorkPath(work);
    options->setEnableDnsConfig(false);
    options->setChatServer(chatHost);
    options->setChatPort(chatPort);
    options->setRestServer(rest);
    options->setUsingHttps(false);  // the local server on loopback
    options->setIsAutoLogin(false);
    return options;
}

// Each process keeps its user defaults and data under its own folder.
void setupFolders(const std::string& folder) {
    std::filesystem::create_directories(folder + "/config");
    ::setenv("XDG_CONFIG_HOME", (folder + "/config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", folder.c_str(), 1);
}

std::shared_ptr<QVCallManager> setupClient(const std::shared_ptr<QVOptions>& options, const std::string& user,
                                           const std::string& password) {
    auto client = QVClient::sharedClient();
    if (client->initializeSDKWithOptions(options)) return nullptr;
    if (client->loginWithUsernamePassword(user, password)) return nullptr;
    auto calls = std::dynamic_pointer_cast<QVCallManager>(client->callManager());
    if (!calls) return nullptr;
    auto callOptions = QVCallOptions::init();
    callOptions->setVideoResolution(2);  // 640×480
    calls->setCallOptions(callOptions);
    return calls;
}

void setupTell(int fd, const std::string& line) {
    const std::string text = line + "\n";
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

// Bob: answers every call, reports its first frame and its end; runs until `control` closes.
int setupCallee(const std::string& chat, const std::string& rest, const std::string& folder, int report,
                int control) {
    setupFolders(folder);
    const auto colon = chat.rfind(':');
    auto calls = setupClient(setupOptions(chat.substr(0, colon), std::stoi(chat.substr(colon + 1)), rest,
                                          folder + "/work"),
                             "bob", "bob-pw");
    if (!calls) return 1;
    std::mutex mutex;
    std::shared_ptr<QVCallSession> current;
    auto events = std::make_shared<SetupCallEvents>();
    events->onIncoming = [&](std::shared_ptr<QVCallSession> session) {
        session->setRemoteVideoView(
            quorvel::media::QVCallRemoteView::initWithFrame(quorvel::media::Rect{{0, 0}, {kSetupW, kSetupH}}));
        calls->answerIncomingCall(session->callId());
        std::lock_guard<std::mutex> lock(mutex);
        current = session;
    };
    calls->addDelegate(events, quorvel::platform::DispatchQueue::createSerial("bench.callapi.bob"));
    setupTell(report, "ready");
    // Watches the call of the moment: its first frame, then its end.
    std::atomic<bool> stop{false};
    std::thread watcher([&] {
        int endsSeen = 0;
        while (!stop.load()) {
            std::shared_ptr<QVCallSession> session;
            {
                std::lock_guard<std::mutex> lock(mutex);
                session = current;
            }
            auto view = session ? session->remoteVideoView() : nullptr;
            if (!view || !setupPoll([&] { return stop.load() || view->recvFrameCount() > 0; })) {
                std::this_thread::sleep_for(kSetupLook);
                continue;
            }
            if (stop.load()) break;
            setupTell(report, "first");
            setupPoll([&] { return stop.load() || events->ends.load() > endsSeen; });
            endsSeen = events->ends.load();
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (current == session) current.reset();
            }
            setupTell(report, "ended");
        }
    });
    for (char byte;;) {
        const ssize_t n = ::read(control, &byte, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
    }
    stop.store(true);
    watcher.join();
    calls->removeDelegate(events);
    QVClient::sharedClient()->logout(false);
    return 0;
}

// Alice's side of bob's pipe: waits for a line.
class SetupLines {
public:
    explicit SetupLines(int fd) : fd_(fd) {}
    bool next(const std::string& expected) {
        const auto deadline = Clock::now() + kSetupWait;
        for (;;) {
            const auto end = partial_.find('\n');
            if (end != std::string::npos) {
                const std::string line = partial_.substr(0, end);
                partial_.erase(0, end + 1);
                return line == expected;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return false;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
            char buffer[64];
            const ssize_t n = ::read(fd_, buffer, sizeof buffer);
            if (n == 0) return false;
            if (n > 0) partial_.append(buffer, static_cast<size_t>(n));
        }
    }

private:
    int fd_;
    std::string partial_;
};

const char* gSetupSelf = nullptr;

void BM_CallApiSetup(benchmark::State& state) {
    const std::string folder =
        (std::filesystem::temp_directory_path() / ("lumatrine-callapi-bench-" + std::to_string(::getpid()))).string();
    setupFolders(folder + "/alice");
    quorvel::localserver::LocalServerOptions serverOptions;
    serverOptions.logSink = [](const std::string&) {};
    quorvel::localserver::LocalServer server(serverOptions);
    if (!server.start() || !server.createAccount(kSetupApp, "alice", "alice-pw") ||
        !server.createAccount(kSetupApp, "bob", "bob-pw")) {
        state.SkipWithError("local server not started");
        return;
    }
    int report[2], control[2];
    if (::pipe2(report, O_CLOEXEC) != 0 || ::pipe2(control, O_CLOEXEC) != 0) {
        state.SkipWithError("no pipes");
        return;
    }
    const std::string chat = server.host() + ":" + std::to_string(server.chatPort());
    std::vector<std::string> args = {gSetupSelf, "--callee", chat, server.restUrl(), folder + "/bob", "3", "4"};
    std::vector<char*> raw;
    for (auto& a : args) raw.push_back(a.data());
    raw.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // (Both ends moved above 3 and 4 first, so that neither dup2 overwrites the other's source.)
    for (int* end : {&report[1], &control[0]}) {
        const int high = ::fcntl(*end, F_DUPFD_CLOEXEC, 10);
        ::close(*end);
        *end = high;
    }
    posix_spawn_file_actions_adddup2(&actions, report[1], 3);
    posix_spawn_file_actions_adddup2(&actions, control[0], 4);
    pid_t bob = -1;
    const bool spawned = ::posix_spawn(&bob, "/proc/self/exe", &actions, nullptr, raw.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    ::close(report[1]);
    ::close(control[0]);
    SetupLines fromBob(report[0]);
    auto finish = [&] {
        ::close(control[1]);
        if (bob > 0) {
            int status = 0;
            ::waitpid(bob, &status, 0);
        }
        ::close(report[0]);
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    };
    auto calls = spawned ? setupClient(setupOptions(server.host(), server.chatPort(), server.restUrl(),
                                                    folder + "/alice/work"),
                                       "alice", "alice-pw")
                         : nullptr;
    if (!calls || !fromBob.next("ready")) {
        finish();
        state.SkipWithError("alice or bob could not log in");
        return;
    }
    auto events = std::make_shared<SetupCallEvents>();
    calls->addDelegate(events, quorvel::platform::DispatchQueue::createSerial("bench.callapi.alice"));
    std::vector<double> samples;
    std::string failure;
    for (auto _ : state) {
        auto view = quorvel::media::QVCallRemoteView::initWithFrame(quorvel::media::Rect{{0, 0}, {kSetupW, kSetupH}});
        const int endsBefore = events->ends.load();
        std::mutex mutex;
        std::condition_variable cv;
        std::shared_ptr<QVCallSession> session;
        bool started = false;
        const auto start = Clock::now();
        calls->startCall(1, "bob", "", [&](std::shared_ptr<QVCallSession> s, std::shared_ptr<QVError>) {
            if (s) s->setRemoteVideoView(view);
            std::lock_guard<std::mutex> lock(mutex);
            session = s;
            started = true;
            cv.notify_all();
        });
        {
            std::unique_lock<std::mutex> lock(mutex);
            cv.wait_for(lock, kSetupWait, [&] { return started; });
        }
        if (!session) {
            failure = "the call did not start";
            break;
        }
        const bool bobSaw = fromBob.next("first");
        const bool aliceSaw = setupPoll([&] { return view->recvFrameCount() > 0; });
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        calls->endCall(session->callId(), 0);
        const bool ended = setupPoll([&] { return events->ends.load() > endsBefore; }) && fromBob.next("ended");
        if (!bobSaw || !aliceSaw || !ended) {
            failure = !bobSaw ? "no frame at bob's view" : !aliceSaw ? "no frame at alice's view" : "the call did not end";
            break;
        }
        samples.push_back(ms);
        state.SetIterationTime(ms / 1000);
    }
    calls->removeDelegate(events);
    QVClient::sharedClient()->logout(false);
    finish();
    if (!failure.empty()) {
        state.SkipWithError(failure.c_str());
        return;
    }
    const double m = setupMedian(samples);
    state.counters["median_ms"] = m;
    if (gSetupRawMedianMs > 0) state.counters["ratio"] = m / gSetupRawMedianMs;
}

// The raw set-up first, then the call beside the raw figure of this run.
BENCHMARK(BM_RawPeersToFirstFrames)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_CallApiSetup)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

// Run with --callee it is bob's process of the call benchmark; otherwise the benchmarks.
int main(int argc, char** argv) {
    if (argc == 7 && std::string(argv[1]) == "--callee") {
        return setupCallee(argv[2], argv[3], argv[4], std::atoi(argv[5]), std::atoi(argv[6]));
    }
    gSetupSelf = argv[0];
    ::signal(SIGPIPE, SIG_IGN);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
