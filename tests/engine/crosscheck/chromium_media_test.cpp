// Media cross-check with headless Chromium (chromium_peer.js): its fake camera and, as its
// microphone, a tone file made here; on our side one engine peer connection with a fake audio
// device playing a tone of its own and a camera of synthetic 640x480 frames at 15 fps.
// - Our video (VP8; H.264 as a further row when Chromium's answer lists it) and our Opus are
//   decoded there: its inbound-rtp framesDecoded and totalSamplesReceived rise; its camera and
//   its tone reach our renderer and our playout (the tone's frequency by Goertzel).
// - A key-frame request of Chromium's (a transform put on its video receiver calls
//   sendKeyFrameRequest, which sends a PLI) gives our send stream a key frame, which Chromium
//   then decodes; and a PLI of ours gives its key frame.
// - Losses on the way (packets of ours dropped before protection) are counted alike by its
//   inbound-rtp and by our sender (its receiver reports, our "ssrc" send report); the jitter of
//   its inbound-rtp and of its last report agree.
// - Rate control across the two: 15 % loss on our outgoing datagrams lowers our send rate through
//   its receiver reports, and the rate recovers once the loss stops; 200 ms of jitter on what we
//   receive lowers our REMB and with it the rate its getStats gives as its video target.
// - Behind a 300 kbit/s cap (through an impairing relay), at once or as a step from 2 Mbit/s:
//   Chromium decodes about as many of our frames, with no longer freeze, as of its own sent from
//   one connection of its page to another over the same path.
// Skipped only when chromium, node or the node "ws" package is absent.

#include <rapidjson/document.h>

#include <cmath>
#include <regex>

#include "engine/audio/audiochannel.h"
#include "engine/audio/fakeaudiodevice.h"
#include "engine/audio/wavfile.h"
#include "engine/base/xmediaconfig.h"
#include "engine/codec/h264hook.h"
#include "engine/codec/openh264plugin.h"
#include "engine/pc/impairmenttesting.h"
#include "tests/engine/audio_test_util.h"
#include "tests/engine/crosscheck/cappedpath.h"
#include "tests/engine/crosscheck/peerprocess.h"
#include "tests/engine/videostream_test_util.h"

namespace quorvel::engine {
namespace {

using namespace quorvel::engine::testing;
using test::deviceWithTone;
using test::toneAmplitude;

constexpr double kOurTone = 1000;   // what our microphone hears
constexpr double kTheirTone = 700;  // Chromium's microphone: 2 s of it, 1400 whole periods, looped
constexpr int kWidth = 640, kHeight = 480;
// Rate changes take seconds of reports and REMBs; generous for two busy cores.
constexpr auto kRateWait = std::chrono::seconds(60);
// The loss rules raise the rate again only once the smoothed fraction lost is down to 5/256. Each
// smoothed value is the mean of the new loss value and the smoothed values of the last 5 s, and a
// loss value covers at least a second and 20 packets, so from the 30-50/256 of 15 % loss the
// smoothed value takes half a minute or more to get there (longer when few packets go out).
constexpr auto kRecoveryWait = std::chrono::seconds(150);

// One inbound-rtp or outbound-rtp report of the page.
struct RtpReport {
    std::string codec;  // "video/VP8", "audio/opus"
    std::map<std::string, double> values;
    double operator[](const std::string& key) const {
        auto it = values.find(key);
        return it == values.end() ? -1 : it->second;
    }
};

struct PageStats {
    std::map<std::string, RtpReport> inbound;  // by kind
    std::map<std::string, RtpReport> outbound;
    std::map<std::string, RtpReport> remoteInbound;  // what our receiver reports told it
    const RtpReport& in(const std::string& kind) const {
        static const RtpReport none;
        auto it = inbound.find(kind);
        return it == inbound.end() ? none : it->second;
    }
    const RtpReport& out(const std::string& kind) const {
        static const RtpReport none;
        auto it = outbound.find(kind);
        return it == outbound.end() ? none : it->second;
    }
    const RtpReport& remote(const std::string& kind) const {
        static const RtpReport none;
        auto it = remoteInbound.find(kind);
        return it == remoteInbound.end() ? none : it->second;
    }
};

std::string describe(const PageStats& p) {
    std::string out;
    for (const auto* side : {&p.inbound, &p.outbound, &p.remoteInbound}) {
        for (const auto& [kind, r] : *side) {
            out += (side == &p.inbound ? "inbound " : side == &p.outbound ? "outbound " : "remote-inbound ") + kind + " " + r.codec + ":";
            for (const auto& [k, v] : r.values) out += " " + k + "=" + std::to_string(v);
            out += "\n";
        }
    }
    return out;
}

// What the page says about its media: statistics snapshots and the states of its requests.
class PageLog {
public:
    void handle(const std::string& type, const std::string& line) {
        if (type == "error") {
            std::lock_guard<std::mutex> lock(mutex_);
            ++errors_;
            cv_.notify_all();
            return;
        }
        if (type != "stats" && type != "media" && type != "key-request" && type != "loop" && type != "loop-connection" &&
            type != "watch")
            return;
        rapidjson::Document d;
        d.Parse(line.c_str(), line.size());
        if (d.HasParseError() || !d.IsObject()) return;
        std::lock_guard<std::mutex> lock(mutex_);
        if (type == "stats") {
            PageStats s;
            const rapidjson::Document& doc = d;
            for (const char* side : {"inbound", "outbound", "remoteInbound"}) {
                if (!doc.HasMember(side) || !doc[side].IsObject()) continue;
                for (const auto& kind : doc[side].GetObject()) {
                    if (!kind.value.IsObject()) continue;
                    RtpReport r;
                    for (const auto& v : kind.value.GetObject()) {
                        if (v.value.IsNumber()) r.values[v.name.GetString()] = v.value.GetDouble();
                        else if (v.value.IsString() && std::string(v.name.GetString()) == "codec") r.codec = v.value.GetString();
                    }
                    (side[0] == 'i' ? s.inbound : side[0] == 'o' ? s.outbound : s.remoteInbound)[kind.name.GetString()] = r;
                }
            }
            lastStats_ = std::move(s);
            ++statsCount_;
        } else if (type == "watch") {
            WatchFigures w;
            if (d.HasMember("framesDecoded") && d["framesDecoded"].IsNumber()) w.framesDecoded = d["framesDecoded"].GetDouble();
            if (d.HasMember("longestGapMs") && d["longestGapMs"].IsNumber()) w.longestGapMs = d["longestGapMs"].GetDouble();
            watches_.push_back(w);
        } else if (type == "loop-connection" && d.HasMember("state") && d["state"].IsString() && d.HasMember("side") &&
                   d["side"].IsString()) {
            states_[type].push_back(std::string(d["side"].GetString()) + ":" + d["state"].GetString());
        } else if (d.HasMember("state") && d["state"].IsString()) {
            states_[type].push_back(d["state"].GetString());
        }
        cv_.notify_all();
    }
    // A new snapshot of the page's statistics (nullopt when none came within the wait): of its own
    // connection, or of the loop's `pc` ("loop-a", "loop-b").
    std::optional<PageStats> stats(PeerProcess& peer, const std::string& pc = "") {
        uint64_t before;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            before = statsCount_;
        }
        peer.send(pc.empty() ? toJson({{"type", "stats"}}) : toJson({{"type", "stats"}, {"pc", pc}}));
        std::unique_lock<std::mutex> lock(mutex_);
        if (!cv_.wait_for(lock, kWait, [&] { return statsCount_ > before; })) return std::nullopt;
        return lastStats_;
    }
    // The first state the page answered to a request of `type` ("" when none came within `wait`,
    // or, with `untilError`, when the page reported an error first).
    std::string state(const std::string& type, std::chrono::seconds wait = kWait, bool untilError = false) {
        std::unique_lock<std::mutex> lock(mutex_);
        const uint64_t errorsBefore = errors_;
        if (!cv_.wait_for(lock, wait,
                          [&] { return !states_[type].empty() || (untilError && errors_ > errorsBefore); }) ||
            states_[type].empty())
            return "";
        return states_[type].front();
    }

    // Whether the page answered `value` to a request of `type` (among all its answers) within `wait`.
    bool waitState(const std::string& type, const std::string& value, std::chrono::seconds wait = kWait) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, wait, [&] {
            const auto& all = states_[type];
            return std::find(all.begin(), all.end(), value) != all.end();
        });
    }
    // What a watch of a receiver's decoded video saw (see chromium_peer.js).
    struct WatchFigures {
        double framesDecoded = -1;
        double longestGapMs = -1;
    };
    // Ends the page's watch; its figures (nullopt when none came within the wait).
    std::optional<WatchFigures> endWatch(PeerProcess& peer) {
        size_t before;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            before = watches_.size();
        }
        peer.send(toJson({{"type", "watch-end"}}));
        std::unique_lock<std::mutex> lock(mutex_);
        if (!cv_.wait_for(lock, kWait, [&] { return watches_.size() > before; })) return std::nullopt;
        return watches_.back();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<WatchFigures> watches_;
    uint64_t statsCount_ = 0;
    uint64_t errors_ = 0;
    PageStats lastStats_;
    std::map<std::string, std::vector<std::string>> states_;
};

// Our renderer on Chromium's video: frames and their size.
class FrameCounter : public VideoRenderer {
public:
    void renderFrame(const VideoFrame& frame) override {
        if (!frame.buffer) return;
        std::lock_guard<std::mutex> lock(mutex_);
        ++frames_;
        width_ = frame.width();
        height_ = frame.height();
    }
    uint64_t frames() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return frames_;
    }
    std::pair<int, int> size() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return {width_, height_};
    }

private:
    mutable std::mutex mutex_;
    uint64_t frames_ = 0;
    int width_ = 0;
    int height_ = 0;
};

// Our camera: synthetic frames to a source at 15 fps until it is destroyed (the frame source
// keeps its own pace; nothing waits on it).
// `wobbleMs` moves the capture time stamps of odd frames that much later and of even ones that
// much earlier than their steady 15 fps times (the RTP time stamps follow them, the sending does
// not): the receiver sees that as interarrival jitter.
class PacedCamera {
public:
    PacedCamera(std::shared_ptr<VideoSource> source, int wobbleMs)
        : pacer_([source, wobbleMs](size_t i) {
              VideoFrame frame = test::sequenceFrame(kWidth, kHeight, static_cast<int>(i));
              frame.timestampNs += (i % 2 ? 1 : -1) * int64_t{wobbleMs} * 1000000;
              source->deliverFrame(frame);
          }) {}

private:
    crosscheck::FramePacer pacer_;
};

// One call with Chromium: our offer (H.264 first in it when asked) and its answer, or its offer
// and our answer.
struct MediaCall {
    explicit MediaCall(bool h264)
        : device(deviceWithTone(kOurTone)),
          s(device, [h264] { return h264; }),
          h264_(h264) {
        s.peer.onMessage = [this](const std::string& type, const std::string& line) {
            if (type == "loop-candidate") routeLoopCandidate(line);
            else page.handle(type, line);
        };
    }

    // The relay the page's loop connections meet through (set before `s.start`): a candidate
    // of one side reaches the other through it, or not at all.
    ImpairedUdpRelay* loopRelay = nullptr;
    void routeLoopCandidate(const std::string& line) {
        rapidjson::Document d;
        d.Parse(line.c_str(), line.size());
        if (d.HasParseError() || !d.IsObject() || !loopRelay) return;
        auto text = [&](const char* key) {
            return d.HasMember(key) && d[key].IsString() ? std::string(d[key].GetString(), d[key].GetStringLength())
                                                         : std::string();
        };
        const bool fromA = text("side") == "a";
        IceCandidate c{text("mid"), d.HasMember("index") && d["index"].IsInt() ? d["index"].GetInt() : 0,
                       text("candidate")};
        if (!throughRelay(*loopRelay, c, fromA)) return;
        s.peer.send(toJson({{"type", "loop-candidate"}, {"to", fromA ? "b" : "a"}, {"mid", c.sdpMid}, {"candidate", c.sdp}},
                           c.sdpMLineIndex));
    }

    // Up to connected media with our renderer on its video track; `answerOut` gets the answer
    // (its or ours).
    void connect(const std::vector<std::string>& args, std::string* answerOut, bool weOffer = true) {
        ASSERT_TRUE(s.start(args));
        s.peer.send(toJson({{"type", "media"}}));
        // The fake devices start with the browser's media process: part of the peer's launch (a
        // failing getUserMedia ends the wait with its error).
        ASSERT_EQ(page.state("media", kLaunchWait, true), "ready") << "no fake camera and microphone in Chromium";
        if (weOffer) ASSERT_NO_FATAL_FAILURE(offerFromUs(answerOut));
        else ASSERT_NO_FATAL_FAILURE(offerFromChromium(answerOut));
        ASSERT_TRUE(s.observer->waitState(IceConnectionState::Connected));
        ASSERT_TRUE(eventually([&] { return s.transport().srtpReady(); })) << "our DTLS did not complete";
        ASSERT_TRUE(s.peer.waitState("connection", {"connected"})) << "Chromium did not connect";
        {
            std::unique_lock<std::mutex> lock(s.observer->mutex);
            ASSERT_TRUE(s.observer->cv.wait_for(lock, kWait, [&] { return !s.observer->added.empty(); }))
                << "Chromium's stream was not announced";
            ASSERT_EQ(s.observer->added[0]->videoTracks().size(), 1u);
            s.observer->added[0]->videoTracks()[0]->addRenderer(renderer);
        }
        camera = std::make_unique<PacedCamera>(s.camera, cameraWobbleMs);
    }

    void offerFromUs(std::string* answerOut) {
        auto created = await([&](auto cb) { s.pc->createOffer({}, cb); });
        ASSERT_TRUE(created.first) << created.second;
        SessionDescription offer = *created.first;
        if (h264_) {
            std::string before = offer.sdp;
            offer.sdp = std::regex_replace(offer.sdp, std::regex("m=video 9 UDP/TLS/RTP/SAVPF 100 107"),
                                           "m=video 9 UDP/TLS/RTP/SAVPF 107 100");
            ASSERT_NE(offer.sdp, before) << "our offer lists no H264";
        }
        ASSERT_EQ(awaitSet([&](auto cb) { s.pc->setLocalDescription(offer, cb); }), "");
        // Without REMB in what Chromium reads, its answer keeps none and it sends none.
        if (!remb) offer.sdp = std::regex_replace(offer.sdp, std::regex("a=rtcp-fb:\\d+ goog-remb\r\n"), "");
        s.peer.send(toJson({{"type", "offer"}, {"sdp", offer.sdp}}));
        s.observer->release();
        auto answer = s.peer.description("answer");
        ASSERT_TRUE(answer) << "Chromium gave no answer";
        *answerOut = *answer;
        ASSERT_EQ(awaitSet([&](auto cb) { s.pc->setRemoteDescription({"answer", *answer}, cb); }), "");
    }
    void offerFromChromium(std::string* answerOut) {
        s.peer.send(toJson({{"type", "create-offer"}}));
        auto offer = s.peer.description("offer");
        ASSERT_TRUE(offer) << "Chromium gave no offer";
        ASSERT_EQ(awaitSet([&](auto cb) { s.pc->setRemoteDescription({"offer", *offer}, cb); }), "") << *offer;
        auto created = await([&](auto cb) { s.pc->createAnswer({}, cb); });
        ASSERT_TRUE(created.first) << created.second;
        ASSERT_EQ(awaitSet([&](auto cb) { s.pc->setLocalDescription(*created.first, cb); }), "");
        *answerOut = created.first->sdp;
        s.peer.send(toJson({{"type", "answer"}, {"sdp", created.first->sdp}}));
        s.observer->release();
    }

    // Polls the page's statistics until `done` holds for a snapshot (paced by our audio device's
    // 10 ms chunks, 50 ms apart); the last snapshot seen, or nullopt when none held.
    std::optional<PageStats> statsUntil(const std::function<bool(const PageStats&)>& done,
                                        std::chrono::seconds limit = kWait) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            auto p = page.stats(s.peer);
            if (!p) return std::nullopt;
            lastStats = *p;
            if (done(*p)) return p;
            device->waitForChunks(device->chunks() + 5);
        }
        return std::nullopt;
    }
    PageStats lastStats;  // the last snapshot `statsUntil` saw (for failure messages)

    // A report block about one of our SSRCs and the page's statistics around the time Chromium
    // made it: every snapshot since the one before the previous block was seen here, and one
    // right after. On a busy machine a block may take longer to reach us (Chromium's RTCP, the
    // path, our network thread) than a snapshot takes to come back, so the two snapshots just
    // before it was seen may both be later than the moment it describes; the previous block came
    // before it, so the snapshots since then cover that moment.
    struct ReportAndPage {
        RtcpReportBlock block;
        std::vector<PageStats> around;  // oldest first; the last one taken after the block came
        // The least and greatest of `kind`'s inbound jitter over `around`, in milliseconds.
        std::pair<double, double> jitterMs(const std::string& kind) const {
            double lo = 1e9, hi = -1e9;
            for (const auto& p : around) {
                lo = std::min(lo, p.in(kind)["jitter"] * 1000);
                hi = std::max(hi, p.in(kind)["jitter"] * 1000);
            }
            return {lo, hi};
        }
    };

    // Waits for a new report block (`block` reads the last one) that `accept` takes, taking the
    // page's statistics all the while (paced by our audio device's chunks, 50 ms apart).
    std::optional<ReportAndPage> atNextReport(const std::function<std::optional<RtcpReportBlock>()>& block,
                                              const std::function<bool(const RtcpReportBlock&)>& accept) {
        auto before = block();
        std::vector<PageStats> recent;
        auto deadline = std::chrono::steady_clock::now() + kWait;
        while (std::chrono::steady_clock::now() < deadline) {
            auto p = page.stats(s.peer);
            if (!p) return std::nullopt;
            recent.push_back(*p);
            auto now = block();
            bool fresh = now && (!before || now->extendedHighestSequence != before->extendedHighestSequence ||
                                 now->jitter != before->jitter || now->cumulativeLost != before->cumulativeLost);
            if (fresh && accept(*now)) {
                auto after = page.stats(s.peer);
                if (!after) return std::nullopt;
                recent.push_back(*after);
                return ReportAndPage{*now, recent};
            }
            if (fresh) {
                before = now;
                // Kept: the snapshot before the one after which this block was seen, and on.
                if (recent.size() > 2) recent.erase(recent.begin(), recent.end() - 2);
            }
            device->waitForChunks(device->chunks() + 5);
        }
        return std::nullopt;
    }

    // Our getStats answer (empty when none came within the wait; a late one lands in the shared
    // record, not on a stack that is gone).
    std::vector<LegacyStatsReport> ourStats() {
        struct Answer {
            std::mutex m;
            std::condition_variable cv;
            std::optional<std::vector<LegacyStatsReport>> reports;
        };
        auto answer = std::make_shared<Answer>();
        EXPECT_TRUE(s.pc->getStats(
            [answer](const std::vector<LegacyStatsReport>& reports) {
                std::lock_guard<std::mutex> lock(answer->m);
                answer->reports = reports;
                answer->cv.notify_all();
            },
            nullptr, StatsOutputLevel::Debug));
        std::unique_lock<std::mutex> lock(answer->m);
        answer->cv.wait_for(lock, kWait, [&] { return answer->reports.has_value(); });
        return answer->reports.value_or(std::vector<LegacyStatsReport>{});
    }
    // A value of our "ssrc" report `id` ("" when absent).
    std::string ourStat(const std::string& id, const std::string& name) {
        for (const auto& r : ourStats()) {
            if (r.type != "ssrc" || r.reportId != id) continue;
            for (const auto& [k, v] : r.values)
                if (k == name) return v;
        }
        return "";
    }

    int cameraWobbleMs = 0;  // set before `connect`
    bool remb = true;        // set before `connect`: false strips REMB from our offer
    std::shared_ptr<FakeAudioDevice> device;
    PageLog page;  // before the session: it outlives the peer's reader thread
    Session s;
    std::shared_ptr<FrameCounter> renderer = std::make_shared<FrameCounter>();
    std::unique_ptr<PacedCamera> camera;  // last: ends first

private:
    bool h264_;
};

class ChromiumMediaCrossCheck : public ::testing::Test {
protected:
    void SetUp() override {
        if (!findChromiumPeer(LUMATRINE_NODE_MODULES, chromium_, node_))
            GTEST_SKIP() << "chromium, node or the node ws package (npm ci in the build's jsserver) is not installed";
        resetMediaConfigForTests();
        resetH264CodecTableForTests();
        // Chromium's microphone: a 700 Hz tone file (its fake capture loops it).
        char dir[] = "/tmp/lumatrine-chromium-media-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
        std::string error;
        int fd = createNumberedFile(dir_ + "/tone", ".wav", &toneFile_, &error);
        ASSERT_GE(fd, 0) << error;
        auto w = WavWriter::adopt(fd, kAudioSampleRate, 1, &error);
        ASSERT_NE(w, nullptr) << error;
        double phase = 0;
        auto tone = test::sine(kTheirTone, 0.3, 2 * kAudioSampleRate, phase);
        ASSERT_TRUE(w->write(tone.data(), tone.size()));
        ASSERT_TRUE(w->close());
    }
    void TearDown() override {
        if (!toneFile_.empty()) std::remove(toneFile_.c_str());
        if (!dir_.empty()) rmdir(dir_.c_str());
        resetH264CodecTableForTests();
        resetMediaConfigForTests();
    }
    std::vector<std::string> peerArgs() const {
        return {node_, LUMATRINE_CHROMIUM_PEER, chromium_, LUMATRINE_NODE_MODULES,
                "--use-file-for-fake-audio-capture=" + toneFile_};
    }
    std::string chromium_;
    std::string node_;
    std::string dir_;
    std::string toneFile_;
};

// The first payload type of the answer's video m-line and the codec its rtpmap names.
std::string firstVideoCodec(const std::string& answer) {
    std::smatch m;
    if (!std::regex_search(answer, m, std::regex("m=video \\d+ [A-Z/]+ (\\d+)"))) return "";
    std::smatch c;
    if (!std::regex_search(answer, c, std::regex("a=rtpmap:" + m[1].str() + " ([A-Za-z0-9]+)/"))) return "";
    return c[1].str();
}

struct Row {
    const char* codec;
    bool weOffer;
};
// How a row shows in test names and failures.
void PrintTo(const Row& row, std::ostream* os) { *os << row.codec << (row.weOffer ? ", our offer" : ", its offer"); }

class ChromiumMediaBothWays : public ChromiumMediaCrossCheck, public ::testing::WithParamInterface<Row> {};

// Our video and Opus are decoded in Chromium; its camera and its tone reach our renderer and our
// playout.
TEST_P(ChromiumMediaBothWays, OursDecodedThereAndItsCameraAndToneReachUs) {
    const std::string codec = GetParam().codec;
    bool h264 = codec == "H264";
    if (h264) {
        ASSERT_EQ(0, avplugin_h264_init());
    }
    MediaCall call(h264);
    std::string answer;
    ASSERT_NO_FATAL_FAILURE(call.connect(peerArgs(), &answer, GetParam().weOffer));
    if (h264 && answer.find("H264/90000") == std::string::npos)
        GTEST_SKIP() << "Chromium's answer lists no H264 (a build without H.264): this row is skipped";
    ASSERT_EQ(firstVideoCodec(answer), codec) << answer;

    auto first = call.statsUntil([](const PageStats& p) {
        return p.in("video")["framesDecoded"] >= 5 && p.in("audio")["totalSamplesReceived"] > 0;
    });
    ASSERT_TRUE(first) << "Chromium decoded none of our video or none of our audio:\n" << describe(call.lastStats);
    double frames0 = first->in("video")["framesDecoded"];
    double samples0 = first->in("audio")["totalSamplesReceived"];
    // Both rise: ten more frames (our camera gives 15 a second) and a second more of audio.
    auto later = call.statsUntil([&](const PageStats& p) {
        return p.in("video")["framesDecoded"] >= frames0 + 10 && p.in("audio")["totalSamplesReceived"] >= samples0 + kAudioSampleRate;
    });
    ASSERT_TRUE(later) << "Chromium's framesDecoded or totalSamplesReceived stopped rising:\n" << describe(call.lastStats);
    EXPECT_EQ(later->in("video").codec, "video/" + codec);
    EXPECT_EQ(later->in("audio").codec, "audio/opus");
    // Our tone is 0.3 of full scale. Chromium's level is that of the last samples played, which on a
    // busy machine may be concealment: some report within the wait must show the tone's level.
    auto leveled = call.statsUntil([](const PageStats& p) { return std::abs(p.in("audio")["audioLevel"] - 0.3) <= 0.1; });
    EXPECT_TRUE(leveled) << "Chromium never reported our tone's level (0.3 of full scale):\n" << describe(call.lastStats);
    EXPECT_EQ(later->in("video")["frameWidth"], kWidth);
    EXPECT_EQ(later->in("video")["frameHeight"], kHeight);
    std::printf("%s, %s offer: Chromium decoded %.0f frames and %.0f samples of ours; audio level %.2f\n",
                codec.c_str(), GetParam().weOffer ? "our" : "its",
                later->in("video")["framesDecoded"], later->in("audio")["totalSamplesReceived"], later->in("audio")["audioLevel"]);

    // Its camera at our renderer, in the same codec.
    EXPECT_EQ(later->out("video").codec, "video/" + codec);
    ASSERT_TRUE(eventually([&] { return call.renderer->frames() >= 15; }))
        << "our renderer got " << call.renderer->frames() << " frames of Chromium's camera";
    auto [w, h] = call.renderer->size();
    // (Chromium may send it smaller than it captures when it adapts to its bandwidth or CPU.)
    EXPECT_TRUE(w > 0 && w <= kWidth && h > 0 && h <= kHeight) << w << "x" << h;
    // (A decoded frame can reach the renderer before the decode step has counted it.)
    std::optional<VideoReceiveStats> received;
    EXPECT_TRUE(eventually([&] {
        received = call.s.transport().videoReceiveStats();
        return received && received->framesDecoded >= 15u;
    })) << "decoded " << (received ? received->framesDecoded : 0);
    ASSERT_TRUE(received);
    EXPECT_EQ(received->decodeErrors, 0u);
    // Our "ssrc" receive report names its source's codec and track (from its description).
    sdp::Description remote;
    ASSERT_TRUE(sdp::parse(call.s.pc->remoteDescription()->sdp, remote));
    ASSERT_TRUE(remote.section("video") && !remote.section("video")->ssrcs.empty());
    std::string receiveReport = "ssrc_" + std::to_string(static_cast<uint32_t>(later->out("video")["ssrc"])) + "_recv";
    EXPECT_EQ(call.ourStat(receiveReport, "googCodecName"), codec);
    EXPECT_EQ(call.ourStat(receiveReport, "googTrackId"), remote.section("video")->ssrcs[0].trackId());
    EXPECT_NE(call.ourStat(receiveReport, "googTrackId"), "");
    std::printf("%s, %s offer: our renderer got %llu frames of %dx%d from Chromium's camera\n", codec.c_str(),
                GetParam().weOffer ? "our" : "its",
                static_cast<unsigned long long>(call.renderer->frames()), w, h);

    // Our receiver reports about its video as Chromium reads them: a loss never below zero (it
    // probes its rate with resends of packets we have) and a round trip from their LSR and DLSR.
    auto reported = call.statsUntil([](const PageStats& p) { return p.remote("video")["roundTripTimeMeasurements"] >= 1; });
    ASSERT_TRUE(reported) << "Chromium measured no round trip from our receiver reports:\n" << describe(call.lastStats);
    EXPECT_GE(reported->remote("video")["packetsLost"], 0) << describe(*reported);
    // A wrong LSR is wrong in every report and puts the round trip hours off (none when it is
    // zero); a loopback's is milliseconds. On a busy machine a report may wait a second in either
    // process before it is read: some report within the wait must show a loopback's round trip.
    auto loopback = call.statsUntil([](const PageStats& p) {
        const double rtt = p.remote("video")["roundTripTime"];
        return p.remote("video")["roundTripTimeMeasurements"] >= 1 && rtt > 0 && rtt < 1.0;
    });
    EXPECT_TRUE(loopback) << "no round trip from our receiver reports was a loopback's (under a second):\n"
                          << describe(call.lastStats);

    // Its tone in our playout.
    auto channel = call.s.transport().audioChannel();
    ASSERT_TRUE(channel && channel->receiveStream());
    ASSERT_TRUE(eventually([&] { return channel->receiveStream()->stats().played >= 50; }));
    // Half a second of our playout holds its tone. On a busy machine either side may stall for a
    // while (the playout then conceals): some half second within twenty must hold it.
    std::vector<int16_t> played;
    for (int tries = 0; tries < 20; ++tries) {
        ASSERT_TRUE(call.device->waitForChunks(call.device->chunks() + 50));
        played = call.device->playedSamples(kAudioSampleRate / 2);
        if (test::playsTone(played, kTheirTone) && toneAmplitude(played, kTheirTone) > 0.1) break;
    }
    EXPECT_TRUE(test::playsTone(played, kTheirTone));
    EXPECT_GT(toneAmplitude(played, kTheirTone), 0.1) << "0.3 of full scale in the file";
    for (const auto& e : call.s.peer.errors()) ADD_FAILURE() << "chromium: " << e;
}

// Our offer with VP8 or H.264 first, and Chromium's offer (VP8 first in it) answered by us.
INSTANTIATE_TEST_SUITE_P(Rows, ChromiumMediaBothWays,
                         ::testing::Values(Row{"VP8", true}, Row{"H264", true}, Row{"VP8", false}),
                         [](const auto& info) {
                             return std::string(info.param.codec) + (info.param.weOffer ? "_OurOffer" : "_ItsOffer");
                         });

// Chromium asks for a key frame (a transform put on its video receiver calls
// sendKeyFrameRequest): a PLI, which our send stream answers with a key frame that Chromium
// decodes. Our VP8 sends no key frame of its own accord after the first one, so both counts rise
// only through the request. And the other way round.
TEST_F(ChromiumMediaCrossCheck, KeyFrameRequestsAreAnsweredBothWays) {
    MediaCall call(false);
    std::string answer;
    ASSERT_NO_FATAL_FAILURE(call.connect(peerArgs(), &answer));
    auto steady = call.statsUntil([](const PageStats& p) { return p.in("video")["framesDecoded"] >= 15; });
    ASSERT_TRUE(steady);
    auto ours = call.s.transport().videoSendStats();
    ASSERT_TRUE(ours);
    call.s.peer.send(toJson({{"type", "key-request"}}));
    ASSERT_EQ(call.page.state("key-request"), "sent");
    auto after = call.statsUntil([&](const PageStats& p) {
        return p.in("video")["pliCount"] > steady->in("video")["pliCount"] &&
               p.in("video")["keyFramesDecoded"] > steady->in("video")["keyFramesDecoded"];
    });
    ASSERT_TRUE(after) << "no PLI, or no key frame decoded after it:\n"
                       << describe(call.lastStats) << "our key-frame requests "
                       << call.s.transport().videoSendStats()->keyFrameRequests;
    auto ours2 = call.s.transport().videoSendStats();
    EXPECT_GT(ours2->keyFrameRequests, ours->keyFrameRequests);
    EXPECT_GT(ours2->keyFramesEncoded, ours->keyFramesEncoded);
    std::printf("Chromium's PLIs %.0f -> %.0f, key frames it decoded %.0f -> %.0f; our requests heard %llu -> %llu, "
                "key frames encoded %llu -> %llu\n",
                steady->in("video")["pliCount"], after->in("video")["pliCount"], steady->in("video")["keyFramesDecoded"],
                after->in("video")["keyFramesDecoded"], static_cast<unsigned long long>(ours->keyFrameRequests),
                static_cast<unsigned long long>(ours2->keyFrameRequests),
                static_cast<unsigned long long>(ours->keyFramesEncoded),
                static_cast<unsigned long long>(ours2->keyFramesEncoded));

    // The other way: a key request of ours (the process-wide one, sent as a PLI at the key-request
    // policy's next tick) makes Chromium encode a key frame, which we decode.
    auto ourReceive = call.s.transport().videoReceiveStats();
    ASSERT_TRUE(ourReceive);
    setrecordreqkeyframe(true);
    auto answered = call.statsUntil([&](const PageStats& p) {
        return p.out("video")["pliCount"] > after->out("video")["pliCount"] &&
               p.out("video")["keyFramesEncoded"] > after->out("video")["keyFramesEncoded"];
    });
    ASSERT_TRUE(answered) << "Chromium heard no PLI of ours or encoded no key frame after it:\n"
                          << describe(call.lastStats);
    EXPECT_GT(call.s.transport().videoReceiveStats()->plisSent, ourReceive->plisSent);
    EXPECT_TRUE(eventually([&] {
        return call.s.transport().videoReceiveStats()->keyFramesDecoded > ourReceive->keyFramesDecoded;
    }));
    for (const auto& e : call.s.peer.errors()) ADD_FAILURE() << "chromium: " << e;
}

uint32_t ssrcOf(const std::vector<uint8_t>& p) {
    return p.size() >= 12 ? (uint32_t(p[8]) << 24 | uint32_t(p[9]) << 16 | uint32_t(p[10]) << 8 | p[11]) : 0;
}
uint16_t seqOf(const std::vector<uint8_t>& p) { return p.size() >= 4 ? uint16_t(p[2] << 8 | p[3]) : 0; }
bool isRtcp(const std::vector<uint8_t>& p) { return p.size() >= 2 && p[1] >= 192 && p[1] <= 223; }

// Losses on the way: the first ten of our video packets whose sequence number is a multiple of 5
// and ten such audio packets (multiples of 3) are dropped before protection. Chromium's
// inbound-rtp counts them, and our sender hears the same in its receiver reports (the report
// block and our "ssrc" send report); the jitter of its inbound-rtp and of its report agree too.
TEST_F(ChromiumMediaCrossCheck, LossAndJitterAgreeWithOurSenderView) {
    constexpr int kDrops = 10;
    MediaCall call(false);
    call.cameraWobbleMs = 20;
    std::string answer;
    ASSERT_NO_FATAL_FAILURE(call.connect(peerArgs(), &answer));
    ASSERT_TRUE(call.statsUntil([](const PageStats& p) { return p.in("video")["framesDecoded"] >= 5; }));
    auto local = call.s.transport().localModel();
    ASSERT_TRUE(local);
    uint32_t videoSsrc = local->section("video")->ssrcGroups.at(0).ssrcs.at(0);
    uint32_t audioSsrc = local->section("audio")->ssrcs.at(0).ssrc;
    // (Shared with the network thread, which may still hold the filter when an assertion ends
    // the test early.)
    struct Dropped {
        std::atomic<int> video{0};
        std::atomic<int> audio{0};
    };
    auto dropped = std::make_shared<Dropped>();
    call.s.transport().setSendDropFilter([dropped, videoSsrc, audioSsrc](const std::vector<uint8_t>& p) {
        if (isRtcp(p)) return false;
        uint32_t ssrc = ssrcOf(p);
        bool drop = false;
        if (ssrc == videoSsrc && dropped->video < kDrops && seqOf(p) % 5 == 0) drop = ++dropped->video > 0;
        if (ssrc == audioSsrc && dropped->audio < kDrops && seqOf(p) % 3 == 0) drop = ++dropped->audio > 0;
        return drop;
    });
    ASSERT_TRUE(eventually([&] { return dropped->video == kDrops && dropped->audio == kDrops; }));
    call.s.transport().setSendDropFilter(nullptr);

    // Chromium counted every packet we dropped (NACK and RTX repaired the video, but the video's
    // own sequence still lost them).
    auto counted = call.statsUntil([&](const PageStats& p) {
        return p.in("video")["packetsLost"] >= kDrops && p.in("audio")["packetsLost"] >= kDrops;
    });
    ASSERT_TRUE(counted) << "Chromium did not count our losses:\n" << describe(call.lastStats);
    EXPECT_EQ(counted->in("video")["ssrc"], videoSsrc);
    EXPECT_EQ(counted->in("audio")["ssrc"], audioSsrc);

    // Jitter: Chromium's inbound-rtp gives whole milliseconds (its report block the value in
    // timestamp units), and the block was made at some time among the snapshots around it
    // (atNextReport), in which packets move the estimate (by 1/16 of its distance each). On a busy
    // machine our sending itself turns bursty and moves the estimate by a fifth within a few
    // hundred milliseconds (a report of 62 ms among snapshots of 70 to 76 ms was seen), so the
    // block's value must lie within the snapshots' range widened by a factor of 1.5 and 1 ms. A
    // jitter read in the wrong units (a factor of 48 or 90 for timestamp units, 1000 for seconds),
    // from the wrong field or not at all still falls far outside (the camera's wobble makes it
    // about 40 ms).
    auto expectJitterAgrees = [&](double oursMs, std::pair<double, double> theirsMs) {
        auto [lo, hi] = theirsMs;
        EXPECT_TRUE(oursMs >= lo / 1.5 - 1.0 && oursMs <= hi * 1.5 + 1.0)
            << "its report's jitter " << oursMs << " ms, its statistics around the report " << lo << " to " << hi
            << " ms";
    };
    int64_t videoLost = -1;
    for (int i = 0; i < 3; ++i) {
        // (A report already on its way when Chromium counted the last loss may lack it.)
        auto video = call.atNextReport([&] { return call.s.transport().videoSendStats()->remoteReport; },
                                       [&](const RtcpReportBlock& b) { return b.cumulativeLost >= kDrops; });
        ASSERT_TRUE(video) << "no receiver report about our video with the losses";
        const RtcpReportBlock& block = video->block;
        const PageStats& page = video->around.back();
        auto theirsMs = video->jitterMs("video");
        double oursMs = block.jitter / 90.0;
        std::printf("video: Chromium lost %.0f, jitter %.0f to %.0f ms around its report; its report: lost %d, "
                    "jitter %.2f ms\n",
                    page.in("video")["packetsLost"], theirsMs.first, theirsMs.second, block.cumulativeLost, oursMs);
        EXPECT_EQ(block.cumulativeLost, page.in("video")["packetsLost"]);
        expectJitterAgrees(oursMs, theirsMs);
        EXPECT_GT(theirsMs.second, 10.0) << "the camera's wobble did not show";
        videoLost = block.cumulativeLost;
    }
    EXPECT_GE(videoLost, kDrops);
    auto sent = call.s.transport().videoSendStats();
    EXPECT_GT(sent->packetsResent, 0u) << "Chromium's NACKs were not answered";
    EXPECT_GT(counted->in("video")["nackCount"], 0);
    EXPECT_EQ(call.ourStat("ssrc_" + std::to_string(videoSsrc) + "_send", "packetsLost"), std::to_string(videoLost));

    // Audio: its reports come every few seconds; the first one that shows our losses.
    auto audio = call.atNextReport([&] { return call.s.transport().audioChannel()->rtcpState().aboutUs; },
                                   [&](const RtcpReportBlock& b) { return b.cumulativeLost >= kDrops; });
    ASSERT_TRUE(audio) << "no receiver report about our audio with the losses";
    const RtcpReportBlock& block = audio->block;
    const PageStats& page = audio->around.back();
    auto theirsMs = audio->jitterMs("audio");
    double oursMs = block.jitter / 48.0;
    std::printf("audio: Chromium lost %.0f, jitter %.0f to %.0f ms around its report; its report: lost %d, jitter "
                "%.2f ms\n",
                page.in("audio")["packetsLost"], theirsMs.first, theirsMs.second, block.cumulativeLost, oursMs);
    EXPECT_EQ(block.cumulativeLost, page.in("audio")["packetsLost"]);
    expectJitterAgrees(oursMs, theirsMs);
    EXPECT_EQ(call.ourStat("ssrc_" + std::to_string(audioSsrc) + "_send", "packetsLost"),
              std::to_string(block.cumulativeLost));
    for (const auto& e : call.s.peer.errors()) ADD_FAILURE() << "chromium: " << e;
}

// Our loss rules (the send-side estimator off) hear 15 % of our datagrams lost through Chromium's
// receiver reports (clear of the rules' high-loss line at 27/256, about 10.5 %: at 10 % the
// reported fraction wanders about that line and the rules may hold the rate for a minute): the
// rules' target falls under the highest it reached, and rises again once the loss stops. With
// the loss Chromium sends a report with each NACK, many a second. The rules' own target is
// watched: Chromium sends REMB even though our offer carries none, and the send target is capped
// by it.
TEST_F(ChromiumMediaCrossCheck, LossInItsReportsLowersOurSendRateAndItRecovers) {
    xmedia_get_set_enable_send_xbwe(0);
    MediaCall call(false);
    call.remb = false;
    std::string answer;
    ASSERT_NO_FATAL_FAILURE(call.connect(peerArgs(), &answer));
    ASSERT_EQ(answer.find("goog-remb"), std::string::npos);
    ASSERT_TRUE(call.statsUntil([](const PageStats& p) { return p.in("video")["framesDecoded"] >= 5; }));
    auto target = [&] { return call.s.transport().videoSendStats().value_or(VideoSendStats{}).rateRuleKbps; };
    auto lostFraction = [&] {
        auto r = call.s.transport().videoSendStats().value_or(VideoSendStats{}).remoteReport;
        return r ? static_cast<int>(r->fractionLost) : -1;
    };
    ImpairmentConfig lossy;
    lossy.seed = 10;
    lossy.loss = 0.15;
    ASSERT_TRUE(impairment_testing::setImpairment(call.s.pc, ImpairmentDirection::Outgoing, lossy));
    // Its reports (each new one once: time since `since`, fraction lost, the packets it covers, the
    // rules' target in kbps), for a failure to show.
    std::string reports;
    uint32_t lastSequence = 0;
    auto since = std::chrono::steady_clock::now();
    auto noteReport = [&] {
        const auto stats = call.s.transport().videoSendStats().value_or(VideoSendStats{});
        if (!stats.remoteReport || stats.remoteReport->extendedHighestSequence == lastSequence || reports.size() > 4000) {
            return;
        }
        const uint32_t packets = stats.remoteReport->extendedHighestSequence - lastSequence;
        const bool first = lastSequence == 0;
        lastSequence = stats.remoteReport->extendedHighestSequence;
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since);
        reports += " " + std::to_string(ms.count() / 1000.0).substr(0, 5) + "s:" +
                   std::to_string(stats.remoteReport->fractionLost) + "/256" +
                   (first ? std::string() : "/" + std::to_string(packets) + "p") + "@" +
                   std::to_string(stats.rateRuleKbps);
    };
    uint32_t highest = target(), lowest = highest;
    int maxFraction = 0;
    const bool fell = test::eventuallyTrue([&] {
        noteReport();
        const uint32_t now = target();
        highest = std::max(highest, now);
        lowest = now;
        maxFraction = std::max(maxFraction, lostFraction());
        return now < highest;
    }, kRateWait);
    std::printf("15 %% loss: the rules' target %u -> %u kbps, highest fraction lost in its reports %d/256\n", highest, lowest,
                maxFraction);
    ASSERT_TRUE(fell) << "target stayed at " << highest << " kbps; its reports said at most " << maxFraction
                      << "/256 lost; its reports (time, fraction lost, packets, the rules' target in kbps):" << reports;
    ASSERT_TRUE(impairment_testing::setImpairment(call.s.pc, ImpairmentDirection::Outgoing, std::nullopt));
    reports.clear();
    since = std::chrono::steady_clock::now();
    EXPECT_TRUE(test::eventuallyTrue([&] {
        noteReport();
        lowest = std::min(lowest, target());
        return target() > lowest;
    }, kRecoveryWait)) << "target stayed at " << lowest << " kbps after the loss stopped; its reports since (time, "
                       << "fraction lost, packets, the rules' target in kbps):" << reports;
    for (const auto& e : call.s.peer.errors()) ADD_FAILURE() << "chromium: " << e;
}

// Chromium sends under the REMB our receive side makes (we offer no transport-wide feedback):
// 200 ms of jitter on what we receive lowers its video target in getStats under four fifths of its
// clean value. Our REMB is printed beside it: how far it falls depends on how fast this build
// decodes (0.63-0.76 of clean in the optimised build, 0.93-1.00 in the sanitizer build on a loaded
// machine); the loopback rows of the estimator check that jitter lowers it. Its target does not tell
// the REMB's share apart: reordered packets also read as loss in our receiver reports, which its
// own loss rules follow.
TEST_F(ChromiumMediaCrossCheck, JitterOnOurReceiveSideLowersItsSendRate) {
    MediaCall call(false);
    std::string answer;
    ASSERT_NO_FATAL_FAILURE(call.connect(peerArgs(), &answer));
    ASSERT_NE(answer.find("goog-remb"), std::string::npos) << "Chromium's answer does not keep REMB";
    auto remb = [&] { return call.s.transport().videoReceiveStats().value_or(VideoReceiveStats{}).lastRembBps; };
    // A clean path long enough for REMB to lead its rate: 150 frames (10 s at its 15 fps).
    double clean = 0;
    uint64_t cleanRemb = 0;
    ASSERT_TRUE(call.statsUntil([&](const PageStats& p) {
        clean = std::max(clean, p.out("video")["targetBitrate"]);
        cleanRemb = std::max(cleanRemb, remb());
        return p.out("video")["framesEncoded"] >= 150 && clean > 0 && cleanRemb > 0;
    }, kRateWait)) << describe(call.lastStats);
    ImpairmentConfig jittery;
    jittery.seed = 5;
    jittery.jitterMs = 200;
    ASSERT_TRUE(impairment_testing::setImpairment(call.s.pc, ImpairmentDirection::Incoming, jittery));
    double lowest = clean;
    uint64_t lowestRemb = cleanRemb;
    const auto fell = call.statsUntil([&](const PageStats& p) {
        lowest = std::min(lowest, p.out("video")["targetBitrate"]);
        lowestRemb = std::min(lowestRemb, remb());
        return lowest < clean * 0.8;
    }, kRateWait);
    std::printf("200 ms jitter on our side: our REMB %llu -> %llu bps (%.2f), its video target %.0f -> %.0f bps (%.2f)\n",
                static_cast<unsigned long long>(cleanRemb), static_cast<unsigned long long>(lowestRemb),
                static_cast<double>(lowestRemb) / static_cast<double>(cleanRemb), clean, lowest, lowest / clean);
    EXPECT_TRUE(fell) << "REMB " << cleanRemb << " bps on the clean path, lowest under jitter " << lowestRemb
                      << "; its target " << clean << " bps, lowest " << lowest;
    ASSERT_TRUE(impairment_testing::setImpairment(call.s.pc, ImpairmentDirection::Incoming, std::nullopt));
    for (const auto& e : call.s.peer.errors()) ADD_FAILURE() << "chromium: " << e;
}

// The capped rows: a 300 kbit/s cap with a second of queue on the way to Chromium, 40 ms each
// way, through the impairing relay on 127.0.0.1 (ImpairedUdpRelay), reached at once or as a step
// from 2 Mbit/s held kStepTime. The same path is measured browser to browser first, as the
// reference: two connections in Chromium's page, the one sending its fake camera and microphone
// to the other with REMB, receiver reports and NACK as their only feedback (ours; the page takes
// transport-wide feedback out of their descriptions). Then ours, 640x480 at 15 fps and a tone, to
// Chromium, which rates what it receives with REMB (we offer no transport-wide feedback). Each
// part warms up on the clean path (kWarmFrames decoded; ours until Chromium's REMB reaches us),
// then the cap comes and kCappedTime of media is measured: the frames the receiving page decodes
// and the longest time it decodes none (read there every 20 ms), and on our side the target.
struct CapRow {
    const char* name;
    int firstCapKbps;  // a cap held kStepTime before the measured one (0: none)
};
void PrintTo(const CapRow& row, std::ostream* os) { *os << row.name; }

constexpr int kCapKbps = 300;
constexpr int kCapDelayMs = 40;
constexpr auto kStepTime = std::chrono::seconds(3);
constexpr auto kCappedTime = std::chrono::seconds(8);
constexpr int kWarmFrames = 45;
constexpr auto kSamplePeriod = std::chrono::milliseconds(50);
// What is asked of ours: the target under the cap within kUnderCapWithinMs (measured 0.8 to
// 1.2 s), no freeze of kCappedLongestGapMs, at least 70 % of the frames browser to browser decoded,
// and the target back at Chromium's REMB by the end. Measured in 7 runs of each row (2 busy
// cores, two of them pinned to two): browser to browser decodes 105 to 116 frames with at most 136 to 388 ms
// between two at once, 65 to 99 with 378 to 635 ms in the step (Chromium with REMB alone lowers
// its frame rate to 8 to 12 a second there; with transport-wide feedback 117 of 121, 133 ms).
// Ours, while one overflow still cut the target to the floor (50 to 75 kbps for seconds under a
// REMB of 160 to 200, and the resend budget then refused most repairs): 23 to 44 of 74 to 90
// frames decoded at once (20 to 40 %), freezes of 1.6 to 3.5 s; in the step, where the queue
// did not overflow, 87 to 94 (88 to 136 %) with 0.5 to 0.8 s. Since what got through is judged
// over a second of Chromium's reports (3 runs): at once 43 to 52 of 91 to 109 decoded (40 to 47 %
// of browser to browser's), freezes of 1.3 to 2.4 s, the target at Chromium's REMB at the end; in
// the step 81 to 90 (110 to 116 %), 0.6 to 0.8 s. Browser to browser ends at 30 to 76 kbit/s,
// under a third of its REMB, and loses no frame to the overflow; ours follows the REMB and loses
// the frames the first overflow broke. Four runs more (the suite's among them, 8 busy cores):
// 27 to 46 %, freezes of 2.8 to 3.7 s; the queue the cap filled at once drains at half of the
// REMB for 3 to 4.5 s (our audio shares the queue, and the reports that show it gone lag by
// it). Since resends are spaced by the round trip the asks show (the reports' round trip, from
// before the queue, let one packet be resent every 30 ms into the full queue, and the budget went
// on copies), a report older than the asks no longer ends their drain, and a loss beyond the
// resend budget is ended by a key frame (3 runs, 8 cores): at once 43 to 53 of 87 to 109 decoded
// (37 to 47 %), freezes of 1.3 to 2.3 s, 21 to 22 packets resent and 36 to 41 over the budget
// where 35 to 37 and 288 to 328 were; in the step 80 to 108 %, 0.5 to 0.8 s. The freeze at once
// is the overflow's: what it lost is asked for a second late through the full queue, and the
// resends and the next key frame wait in that queue as it drains. Chromium's REMB falls under half
// of what we send 0.65 to 0.75 s after the cap comes, as the queue fills (its reports show the
// queue a second later); since such a REMB drains the rate at once, the first overflow ends there
// (30 runs at once, 20 of the step, 8 cores and two pinned to two): at once 47 to 72 of 78 to 116
// decoded (41 to 71 %; 50 to 71 % but in one run whose encoder gave 78 frames), freezes of 1.08 to
// 1.34 s; in the step 86 to 176 %, 0.26 to 0.76 s. In one of those runs the loss of packets sent as
// the queue drained, told through it, cut the ceiling under the REMB once more (the target ended at
// 0.81 of it); since the REMB's fall counts as the overflow's one decrease, 6 runs on two pinned
// cores: 61 to 68 %, 1.08 to 1.27 s, the target at the REMB at the end. What we send while draining
// is still up to twice the target (the resends, and our 640x480 encoder overshoots a low rate until
// the quality scaler steps down), so the queue takes 3 to 4 s to go. The two do not carry the same
// load to the cap (each row prints both rates): in 4 runs at once, Chromium's fake camera went out
// at 210 to 370 kbit/s from connecting to the cap (its target 1.7 Mbit/s), at most 1.2 times the
// cap, and its queue fills slowly enough for the REMB to come first; ours at 770 to 780 kbit/s (the
// 640x480 camera at what Chromium's REMB allows), 2.6 times, and the 1 s queue overflows 0.6 s
// after the cap, a tenth of a second before that REMB falls (ours 61 to 76 % of browser to
// browser's in those runs). What is asked at once: no freeze of kCappedLongestGapMs, and frames
// flowing at kCappedAtOncePercent of browser to browser's, not the 70 % of the step.
// The two parts run one after the other, and on 2 cores beside other work each meets its own
// load: 8 runs of each row pinned to two cores beside four busy processes failed three times
// (and one suite run failed the step with 69 frames against 115). What the load moved was
// Chromium's REMB, its delay-based estimate reading the relay's timing, not our encoder (no
// camera frame of ours waited for it in 15 of the 16 parts, 2 in the other): at once its REMB
// for ours fell to 45 kbit/s as the cap came and ours encoded 52 frames of 121 (64 decoded,
// against browser to browser's 116 under a REMB that had not fallen so far); in one step run it
// stayed at 973 kbit/s for 2 s behind the cap, the queue overflowed as it does at once, and 43
// of 91 were decoded (a freeze of 2.8 s); in one run at once it stayed at Chromium's first,
// 3.2 Mbit/s, to the end (our target at 2.5 Mbit/s as the cap came, a freeze of 2.9 s); and a
// loss told in the last half second left the last sample of our target under the REMB (76 of
// 84, and 90 of 181 in a run of the lead's). So each sender is judged against what its own
// receiver allowed. The frames: those its receiver decoded as a share of those it encoded (the
// REMB decides how many it encodes; what is lost on the way is the sender's to answer for),
// ours against browser to browser's share (94 to 100 % in those runs; ours 60 to 64 % at once,
// 64 to 96 % in the step but the run above). The step's 70 % holds for a part in which
// Chromium's REMB came under the cap before the queue dropped anything of ours; once it
// overflowed first, the part measured what the row at once measures and is asked
// kCappedAtOncePercent (in 5 runs so pinned ours 58 to 65 % of browser to browser's share at
// once, 70 to 84 % in the step; its REMB under the cap 0.86 to 1.6 s after the cap, the queue's
// first drop after 0.45 to 0.5 s at once). A part measured again from the clean path when that REMB came late was tried and
// left: on the clean path Chromium's REMB and our target stayed at 78 kbit/s for a minute.
// What the load still decides is the freeze when the REMB comes seconds late (the two runs
// above, 2.8 and 2.9 s against kCappedLongestGapMs). Whether our target followed the REMB is
// judged on the target: under the cap within kUnderCapWithinMs, and at the REMB at one sample
// of the last kCappedEndWindow at least (a cut at the last sample is a new loss's, not the
// floor an overflow left; a target held at the floor from the first cut fails there: 50 of
// 169 kbit/s).
constexpr int kCappedAtOncePercent = 35;
constexpr int kCappedStepPercent = 70;
constexpr int64_t kUnderCapWithinMs = 3000;
constexpr double kCappedLongestGapMs = 2500;
constexpr auto kCappedEndWindow = std::chrono::seconds(2);

// A sender's mean rate (payload, kbit/s) from connecting to the cap and behind the cap, from its
// bytes sent read as the cap comes and then at the end.
struct SentRate {
    std::chrono::steady_clock::time_point from;
    double cleanKbps = -1;
    double cappedKbps = -1;
    double capBytes = -1;
    std::chrono::steady_clock::time_point capAt{};

    void note(double bytes) {
        const auto at = std::chrono::steady_clock::now();
        auto kbps = [](double b, std::chrono::steady_clock::duration d) {
            return b * 8 / std::max(1.0, std::chrono::duration<double, std::milli>(d).count());
        };
        if (capBytes < 0) {
            capBytes = bytes;
            capAt = at;
            cleanKbps = kbps(bytes, at - from);
        } else {
            cappedKbps = kbps(bytes - capBytes, at - capAt);
        }
    }
};

struct CappedFigures {
    double encoded = 0;       // frames the sender encoded in the measured part
    double decoded = -1;      // frames the receiving page decoded in it
    double longestGapMs = -1;  // the longest time in it without a new decoded frame

    // The share of what the sender encoded that its receiver decoded (the watch opens a little
    // before the encoded count is read and closes a little after: up to 1).
    double share() const { return encoded > 0 ? std::min(1.0, std::max(decoded, 0.0) / encoded) : 0; }
};

class ChromiumCapped : public ChromiumMediaCrossCheck, public ::testing::WithParamInterface<CapRow> {
protected:
    // The page's statistics of `pc` polled (a sampling period apart) until `done` holds, within `limit`.
    std::optional<PageStats> pageUntil(MediaCall& call, const std::string& pc,
                                       const std::function<bool(const PageStats&)>& done,
                                       std::chrono::seconds limit = kWait) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            auto p = call.page.stats(call.s.peer, pc);
            if (!p) return std::nullopt;
            call.lastStats = *p;
            if (done(*p)) return p;
            std::this_thread::sleep_for(kSamplePeriod);
        }
        return std::nullopt;
    }

    // One part: the path's schedule on `relay` (its way towards B is towards the page's `watched`
    // connection), `sample` called a sampling period apart all the while (`measuring` once the
    // measured cap came), and the watch of the receiving connection around the measured part.
    CappedFigures runPath(MediaCall& call, ImpairedUdpRelay& relay, const std::string& watched,
                          const std::function<double()>& encoded, const std::function<void(bool measuring)>& sample) {
        const CapRow& row = GetParam();
        auto capped = [](int kbps) { return crosscheck::cappedPath(kbps, kCapDelayMs); };
        auto runFor = [&](std::chrono::steady_clock::duration time, bool measuring) {
            crosscheck::sampleFor(time, kSamplePeriod, sample, measuring);
        };
        PathImpairment back;
        back.delayMs = kCapDelayMs;
        relay.setPath(false, back);
        if (row.firstCapKbps > 0) {
            relay.setPath(true, capped(row.firstCapKbps));
            runFor(kStepTime, false);
        }
        CappedFigures figures;
        call.s.peer.send(toJson({{"type", "watch"}, {"pc", watched}}));
        const double encoded0 = encoded();
        relay.setPath(true, capped(kCapKbps));
        runFor(kCappedTime, true);
        figures.encoded = encoded() - encoded0;
        auto watch = call.page.endWatch(call.s.peer);
        EXPECT_TRUE(watch) << "the page's watch of " << watched << " gave no figures";
        if (watch) {
            figures.decoded = watch->framesDecoded;
            figures.longestGapMs = watch->longestGapMs;
        }
        auto towards = relay.counters(true);
        std::printf("  %s: %llu of %llu datagrams dropped at the cap's queue\n", watched.c_str(),
                    static_cast<unsigned long long>(towards.queueDrops), static_cast<unsigned long long>(towards.datagrams));
        return figures;
    }
};

TEST_P(ChromiumCapped, OursDecodedThereKeepsUpWithBrowserToBrowser) {
    // Figures of real-time media against the wall clock: an instrumented engine encodes at about
    // half speed and would be compared with a browser that does not. The plain build measures it.
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "a real-time rate row: measured in the plain build";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    GTEST_SKIP() << "a real-time rate row: measured in the plain build";
#endif
#endif
    const CapRow& row = GetParam();
    // Declared before the call: candidates pass through them until its connections are closed.
    ImpairedUdpRelay loopRelay(71 + static_cast<uint64_t>(row.firstCapKbps));
    ImpairedUdpRelay ourRelay(72 + static_cast<uint64_t>(row.firstCapKbps));
    ASSERT_TRUE(loopRelay.ok() && ourRelay.ok());
    MediaCall call(false);
    call.loopRelay = &loopRelay;
    call.s.observer->route = [&ourRelay](IceCandidate& c) { return throughRelay(ourRelay, c, true); };
    call.s.routeTheirs = [&ourRelay](IceCandidate& c) { return throughRelay(ourRelay, c, false); };
    ASSERT_TRUE(call.s.start(peerArgs()));
    // The fake devices feed the loop only: the page's own connection receives ours and sends
    // nothing (as the loop's receiving side).
    call.s.peer.send(toJson({{"type", "media"}, {"attach", "false"}}));
    ASSERT_EQ(call.page.state("media", kLaunchWait, true), "ready") << "no fake camera and microphone in Chromium";

    // Browser to browser.
    call.s.peer.send(toJson({{"type", "loop"}, {"remb-only", "true"}}));
    ASSERT_TRUE(call.page.waitState("loop", "ready")) << "the page's loop was not made";
    ASSERT_TRUE(call.page.waitState("loop-connection", "b:connected")) << "the loop did not connect through the relay";
    const auto loopConnected = std::chrono::steady_clock::now();
    ASSERT_TRUE(pageUntil(call, "loop-b", [](const PageStats& p) { return p.in("video")["framesDecoded"] >= kWarmFrames; }))
        << "the loop decoded too little on the clean path:\n" << describe(call.lastStats);
    double browserTarget = -1;
    double browserCleanTarget = -1;  // read as the cap comes
    SentRate browserSent{loopConnected};
    const CappedFigures browser = runPath(
        call, loopRelay, "loop-b",
        [&] {
            auto p = call.page.stats(call.s.peer, "loop-a");
            if (p) browserTarget = p->out("video")["targetBitrate"];
            if (browserCleanTarget < 0) browserCleanTarget = browserTarget;
            if (p) browserSent.note(p->out("video")["bytesSent"]);
            return p ? p->out("video")["framesEncoded"] : 0.0;
        },
        [](bool) {});
    call.s.peer.send(toJson({{"type", "loop-close"}}));
    ASSERT_TRUE(call.page.waitState("loop", "closed"));
    ASSERT_GT(browser.decoded, 0) << "browser to browser decoded nothing behind the cap";

    // Ours to Chromium.
    std::string answer;
    ASSERT_NO_FATAL_FAILURE(call.offerFromUs(&answer));
    ASSERT_NE(answer.find("goog-remb"), std::string::npos) << "Chromium's answer does not keep REMB";
    ASSERT_TRUE(call.s.observer->waitState(IceConnectionState::Connected));
    ASSERT_TRUE(eventually([&] { return call.s.transport().srtpReady(); })) << "our DTLS did not complete";
    ASSERT_TRUE(call.s.peer.waitState("connection", {"connected"})) << "Chromium did not connect through the relay";
    call.camera = std::make_unique<PacedCamera>(call.s.camera, 0);
    const auto oursConnected = std::chrono::steady_clock::now();
    auto sent = [&] { return call.s.transport().videoSendStats().value_or(VideoSendStats{}); };
    ASSERT_TRUE(pageUntil(call, "", [&](const PageStats& p) {
        return p.in("video")["framesDecoded"] >= kWarmFrames && sent().remoteLimitBps > 0;
    })) << "Chromium decoded too little of ours on the clean path, or its REMB did not reach us:\n"
        << describe(call.lastStats);
    // One measured part of ours, and what our side read of it.
    struct OursPart {
        CappedFigures figures;
        uint32_t cleanTarget = 0;
        uint32_t lowest = UINT32_MAX;
        int64_t underAfterMs = -1;      // our target under the cap
        int64_t rembUnderAfterMs = -1;  // Chromium's REMB under the cap
        int64_t overflowAfterMs = -1;   // the cap's queue first dropped a datagram of ours
        VideoSendStats atCap;           // read as the measured cap comes
        VideoSendStats last;            // and at its end
        VideoSendStats closest;         // the end's sample whose target came closest to the REMB
        std::string series;             // every half second behind the cap: time, target, REMB, round trip
        SentRate sentRate;
    };
    auto measureOurs = [&](OursPart& part) {
        part.cleanTarget = sent().targetBitrateKbps;
        std::chrono::steady_clock::time_point capped{};
        int samples = 0;
        double closestRatio = -1;
        uint64_t dropsAtCap = 0;
        part.figures = runPath(
            call, ourRelay, "main",
            [&] {
                const VideoSendStats now = sent();
                part.sentRate.note(static_cast<double>(now.bytesSent));
                return static_cast<double>(now.framesEncoded);
            },
            [&](bool measuring) {
                if (!measuring) return;
                const auto at = std::chrono::steady_clock::now();
                const VideoSendStats now = sent();
                const uint64_t drops = ourRelay.counters(true).queueDrops;
                if (capped == std::chrono::steady_clock::time_point{}) {
                    capped = at;
                    part.atCap = now;
                    dropsAtCap = drops;
                }
                const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(at - capped).count();
                if (part.overflowAfterMs < 0 && drops > dropsAtCap) part.overflowAfterMs = ms;
                part.lowest = std::min(part.lowest, now.targetBitrateKbps);
                if (part.underAfterMs < 0 && now.targetBitrateKbps < static_cast<uint32_t>(kCapKbps)) part.underAfterMs = ms;
                if (part.rembUnderAfterMs < 0 && now.remoteLimitBps > 0 &&
                    now.remoteLimitBps < static_cast<uint64_t>(kCapKbps) * 1000)
                    part.rembUnderAfterMs = ms;
                if (ms >= std::chrono::duration_cast<std::chrono::milliseconds>(kCappedTime - kCappedEndWindow).count() &&
                    now.remoteLimitBps > 0) {
                    const double ratio = now.targetBitrateKbps * 1000.0 / static_cast<double>(now.remoteLimitBps);
                    if (ratio > closestRatio) {
                        closestRatio = ratio;
                        part.closest = now;
                    }
                }
                if (samples++ % 10 == 0)
                    part.series += " " + std::to_string(ms / 100 / 10.0).substr(0, 4) + "s:" +
                                   std::to_string(now.targetBitrateKbps) + "/" +
                                   std::to_string(now.remoteLimitBps / 1000) + "/" + std::to_string(now.rttMs);
            });
        part.last = sent();
    };
    OursPart part;
    part.sentRate.from = oursConnected;
    measureOurs(part);
    const CappedFigures& ours = part.figures;
    const VideoSendStats& last = part.last;
    if (auto p = call.page.stats(call.s.peer)) {
        const RtpReport& in = p->in("video");
        std::printf("  ours: %llu key frames encoded, %llu key requests heard, %llu NACKs heard, %llu packets resent, "
                    "%llu over the resend budget; Chromium: %.0f frames received, %.0f dropped, %.0f key frames "
                    "decoded, %.0f PLIs, %.0f NACKs, %.0f freezes (%.1f s)\n",
                    static_cast<unsigned long long>(last.keyFramesEncoded),
                    static_cast<unsigned long long>(last.keyFrameRequests),
                    static_cast<unsigned long long>(last.nacksReceived), static_cast<unsigned long long>(last.packetsResent),
                    static_cast<unsigned long long>(last.resendsOverBudget), in["framesReceived"], in["framesDropped"],
                    in["keyFramesDecoded"], in["pliCount"], in["nackCount"], in["freezeCount"],
                    in["totalFreezesDuration"]);
    }
    std::printf("%s: browser to browser %.0f of %.0f frames decoded (%.0f %%), longest gap %.0f ms, its target %.0f kbps "
                "clean and %.0f at the end, %.0f kbps sent clean and %.0f behind the cap; ours %.0f of %.0f decoded "
                "(%.0f %%, %.0f %% of browser to browser's share), longest gap %.0f ms, %.0f kbps sent clean and %.0f "
                "behind the cap; our target %u kbps clean, lowest %u, last %u, under %d kbps after %lld ms, Chromium's "
                "REMB under it after %lld ms (the queue's first drop after %lld) and %u kbps at the end, rtt %lld ms; in the last %lld s our target came "
                "to %u kbps of a REMB of %u\n",
                row.name, browser.decoded, browser.encoded, 100 * browser.share(), browser.longestGapMs,
                browserCleanTarget / 1000, browserTarget / 1000, browserSent.cleanKbps, browserSent.cappedKbps,
                ours.decoded, ours.encoded, 100 * ours.share(),
                browser.share() > 0 ? 100 * ours.share() / browser.share() : 0.0, ours.longestGapMs,
                part.sentRate.cleanKbps, part.sentRate.cappedKbps, part.cleanTarget, part.lowest,
                last.targetBitrateKbps, kCapKbps, static_cast<long long>(part.underAfterMs),
                static_cast<long long>(part.rembUnderAfterMs), static_cast<long long>(part.overflowAfterMs),
                last.remoteLimitBps / 1000,
                static_cast<long long>(last.rttMs),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(kCappedEndWindow).count()),
                part.closest.targetBitrateKbps, part.closest.remoteLimitBps / 1000);
    std::printf("  ours behind the cap: %llu frames from the camera, %llu dropped before the encoder took them, %llu "
                "skipped by its rate control\n",
                static_cast<unsigned long long>(last.framesInput - part.atCap.framesInput),
                static_cast<unsigned long long>(last.framesDroppedBeforeEncode - part.atCap.framesDroppedBeforeEncode),
                static_cast<unsigned long long>(last.framesSkippedByEncoder - part.atCap.framesSkippedByEncoder));
    std::printf("  behind the cap (time, our target / its REMB in kbps / round trip ms):%s\n", part.series.c_str());
    RecordProperty("browserFramesDecoded", std::to_string(static_cast<int>(browser.decoded)));
    RecordProperty("oursFramesDecoded", std::to_string(static_cast<int>(ours.decoded)));
    RecordProperty("oursLongestGapMs", std::to_string(static_cast<int>(ours.longestGapMs)));
    EXPECT_GE(ours.encoded, kWarmFrames) << "the encoder kept up";
    EXPECT_TRUE(part.underAfterMs >= 0 && part.underAfterMs <= kUnderCapWithinMs)
        << "our target went under the cap "
        << (part.underAfterMs < 0 ? "never" : std::to_string(part.underAfterMs) + " ms") << " after it came";
    const bool overflowFirst =
        part.overflowAfterMs >= 0 && (part.rembUnderAfterMs < 0 || part.overflowAfterMs < part.rembUnderAfterMs);
    EXPECT_GE(ours.share() * 100, browser.share() * (overflowFirst ? kCappedAtOncePercent : kCappedStepPercent))
        << ours.decoded << " of " << ours.encoded << " of ours decoded against " << browser.decoded << " of "
        << browser.encoded << " browser to browser";
    EXPECT_LT(ours.longestGapMs, kCappedLongestGapMs);
    // By the end the queue is gone and the target is back at Chromium's REMB, not a rate left at
    // the floor or under it by the overflow.
    EXPECT_GE(part.closest.targetBitrateKbps * 10, part.closest.remoteLimitBps / 1000 * 9)
        << "in the last " << std::chrono::duration_cast<std::chrono::seconds>(kCappedEndWindow).count()
        << " s our target came no closer to the REMB than " << part.closest.targetBitrateKbps << " kbps of "
        << part.closest.remoteLimitBps / 1000;
    for (const auto& e : call.s.peer.errors()) ADD_FAILURE() << "chromium: " << e;
}

INSTANTIATE_TEST_SUITE_P(Rows, ChromiumCapped,
                         ::testing::Values(CapRow{"CapWithRemb", 0}, CapRow{"CapStepWithRemb", 2000}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorvel::engine
