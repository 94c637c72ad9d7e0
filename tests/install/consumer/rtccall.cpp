// A loopback call built only against the installed library: two RTC connections in one process,
// on the engine the library ships with, exchange their descriptions and candidates through this
// program (the callee answers at once), and each side's remote view counts the video frames the
// other side sends. Media files go into the library's work folder under $XDG_DATA_HOME.
//
//   rtccall FRAMES

#include <lumatrine/media/rtc/QVCallRemoteView.h>
#include <lumatrine/media/rtc/QVRtcConnection.h>
#include <lumatrine/platform/qvvalue.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

using quorvel::media::QVCallRemoteView;
using quorvel::media::QVRtcConnection;
using quorvel::media::QVRtcConnectionDelegate;
using quorvel::media::Rect;
using quorvel::media::RtcErrorPtr;
using quorvel::platform::QVValue;

namespace {

// Generous: every wait ends as soon as its event arrives.
constexpr auto kStepWait = std::chrono::seconds(90);

std::mutex gMutex;
std::condition_variable gChanged;

// What one side's delegate hears (on the RTC work queue): its descriptions and candidates for
// the other side, and its state events.
struct Side : QVRtcConnectionDelegate {
    std::string name;
    std::deque<std::string> outbox;
    bool setUp = false, closed = false;
    int errors = 0;

    explicit Side(std::string n) : name(std::move(n)) {}
    bool responds(Op op) const override { return op == Op::Setup || op == Op::Close || op == Op::Error; }
    void post(const std::string& json) {
        std::lock_guard<std::mutex> lock(gMutex);
        outbox.push_back(json);
        gChanged.notify_all();
    }
    void rtcConnectionDidGetLocalSdp(const std::shared_ptr<QVRtcConnection>&, const std::string& json) override {
        post(json);
    }
    void rtcConnectionDidGetLocalCandidate(const std::shared_ptr<QVRtcConnection>&, const std::string& json) override {
        post(json);
    }
    void rtcConnectionDidSetup(const std::shared_ptr<QVRtcConnection>&, const std::string&) override {
        std::lock_guard<std::mutex> lock(gMutex);
        setUp = true;
        gChanged.notify_all();
    }
    void rtcConnectionDidClose(const std::shared_ptr<QVRtcConnection>&, const std::string&) override {
        std::lock_guard<std::mutex> lock(gMutex);
        closed = true;
        gChanged.notify_all();
    }
    void rtcConnectionDidError(const std::shared_ptr<QVRtcConnection>&, const RtcErrorPtr& error) override {
        std::printf("%s: error %lld %s\n", name.c_str(), error ? static_cast<long long>(error->code) : 0LL,
                    error ? error->localizedDescription.c_str() : "");
        std::lock_guard<std::mutex> lock(gMutex);
        ++errors;
        gChanged.notify_all();
    }
};

// Hands each side's records to the other until `done` holds (checked under gMutex after every
// change and, for the frame counters that raise no event, every 50 ms); false after kStepWait.
bool relayUntil(Side& a, const std::shared_ptr<QVRtcConnection>& ca, Side& b,
                const std::shared_ptr<QVRtcConnection>& cb, const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + kStepWait;
    std::unique_lock<std::mutex> lock(gMutex);
    for (;;) {
        while (!a.outbox.empty() || !b.outbox.empty()) {
            Side& from = a.outbox.empty() ? b : a;
            const auto& to = &from == &a ? cb : ca;
            std::string json = std::move(from.outbox.front());
            from.outbox.pop_front();
            lock.unlock();
            auto type = to->setRemoteJson(QVValue(json));
            if (!type) std::printf("%s sent a record the other side cannot read\n", from.name.c_str());
            lock.lock();
        }
        if (a.errors || b.errors) return false;
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        gChanged.wait_for(lock, std::chrono::milliseconds(50));
    }
}

int fail(const std::string& what) {
    std::printf("FAILED: %s\n", what.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 || std::atoi(argv[1]) <= 0) {
        std::fprintf(stderr, "usage: rtccall FRAMES\n");
        return 2;
    }
    const int64_t frames = std::atoi(argv[1]);
    QVRtcConnection::initGlobal();
    if (!QVRtcConnection::factory()) return fail("the library gave the RTC layer no engine");
    std::printf("media folder %s\n", QVRtcConnection::getWorkingDir().c_str());

    auto sa = std::make_shared<Side>("caller");
    auto sb = std::make_shared<Side>("callee");
    auto ca = QVRtcConnection::initWithDelegate(sa, "caller");
    auto cb = QVRtcConnection::initWithDelegate(sb, "callee");
    auto va = QVCallRemoteView::initWithFrame(Rect{{0, 0}, {320, 240}});
    auto vb = QVCallRemoteView::initWithFrame(Rect{{0, 0}, {320, 240}});
    ca->setRemoteVideoView(va);
    cb->setRemoteVideoView(vb);
    // Only loopback and host candidates, no STUN server: the call stays on this machine.
    ca->setConfigureJson(std::string(R"({"iceServers":[]})"));
    cb->setConfigureJson(std::string(R"({"iceServers":[],"disablePranswer":true})"));
    ca->createOffer();

    bool ok = relayUntil(*sa, ca, *sb, cb, [&] { return sa->setUp && sb->setUp; });
    if (!ok) {
        std::printf("FAILED: the call was not set up\n");
    } else {
        std::printf("set up\n");
        ok = relayUntil(*sa, ca, *sb, cb,
                        [&] { return va->recvFrameCount() >= frames && vb->recvFrameCount() >= frames; });
        std::printf("%s: frames at the caller %lld, at the callee %lld\n", ok ? "seen" : "FAILED",
                    static_cast<long long>(va->recvFrameCount()), static_cast<long long>(vb->recvFrameCount()));
    }
    ca->hangup();
    cb->hangup();
    if (!relayUntil(*sa, ca, *sb, cb, [&] { return sa->closed && sb->closed; })) return fail("no close after the hang-up");
    std::printf("both closed\n");
    return ok ? 0 : 1;
}
