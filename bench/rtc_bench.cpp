// The RTC connection's text work, each beside its raw limit measured in the same iteration:
// - local and remote rewriting of a 5 KB description against a bare split into lines and join of
//   the same text (limit: ratio <= 3);
// - one remote-record round on the scripted engine (read on the caller's thread, one hop to the
//   work queue, handed to the engine) against a bare rapidjson parse of the same record plus one
//   queue hop (limit: ratio <= 2).
#include <benchmark/benchmark.h>
#include <rapidjson/document.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "engine/base/rtclog.h"
#include "engine/scripted/scriptedengine.h"
#include "media/rtc/QVRtcConnection.h"
#include "media/rtc/sdprewriter.h"

using namespace quorvel;
using Clock = std::chrono::steady_clock;

namespace {

std::string fiveKbSdp() {
    std::string s = "v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE audio video\r\n";
    s += "m=audio 9 UDP/TLS/RTP/SAVPF 111 103 104 9 0 8 106 105 13 126\r\nc=IN IP4 0.0.0.0\r\na=mid:audio\r\n";
    s += "a=ice-ufrag:abcd\r\na=ice-pwd:abcdefghijklmnopqrstuvwx\r\na=rtcp-mux\r\n";
    const char* audio[] = {"111 opus/48000/2", "103 ISAC/16000", "104 ISAC/32000", "9 G722/8000", "0 PCMU/8000",
                           "8 PCMA/8000",      "106 CN/32000",   "105 CN/16000",   "13 CN/8000",  "126 telephone-event/8000"};
    for (const char* a : audio) s += std::string("a=rtpmap:") + a + "\r\n";
    s += "a=fmtp:111 minptime=10;useinbandfec=1\r\n";
    s += "m=video 9 UDP/TLS/RTP/SAVPF 100 101 107 116 117 96 97 99 98\r\nc=IN IP4 0.0.0.0\r\na=mid:video\r\n";
    const char* video[] = {"100 VP8/90000", "101 VP9/90000", "107 H264/90000", "116 red/90000",
                           "117 ulpfec/90000", "96 rtx/90000", "97 rtx/90000", "99 rtx/90000", "98 rtx/90000"};
    for (const char* v : video) {
        s += std::string("a=rtpmap:") + v + "\r\n";
        std::string pt(v, std::string(v).find(' '));
        s += "a=rtcp-fb:" + pt + " ccm fir\r\na=rtcp-fb:" + pt + " nack\r\na=rtcp-fb:" + pt + " nack pli\r\n";
        s += "a=rtcp-fb:" + pt + " goog-remb\r\n";
    }
    s += "a=ssrc-group:FID 2231627014 632943048\r\n";
    for (const char* ssrc : {"2231627014", "632943048"}) {
        s += std::string("a=ssrc:") + ssrc + " cname:4TOk42mSjXCkVIa6\r\n";
        s += std::string("a=ssrc:") + ssrc + " msid:ARDAMS ARDAMSv0\r\n";
        s += std::string("a=ssrc:") + ssrc + " mslabel:ARDAMS\r\na=ssrc:" + ssrc + " label:ARDAMSv0\r\n";
    }
    while (s.size() < 5000) s += "a=candidate:1 1 udp 2122260223 192.168.1.10 50000 typ host generation 0\r\n";
    return s;
}

std::string rawSplitJoin(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find("\r\n", start);
        if (end == std::string::npos) end = text.size();
        if (end > start) lines.emplace_back(text, start, end - start);
        start = end + 2;
    }
    std::string out;
    for (const auto& l : lines) {
        out += l;
        out += "\r\n";
    }
    return out;
}

void BM_SdpRewriting(benchmark::State& state) {
    const std::string sdp = fiveKbSdp();
    media::SdpRewriteSettings s;
    s.videoCodec = "H264";
    s.audioCodec = "OPUS";
    s.enableDTX = true;
    s.maxVideoKbps = 850;
    s.startVideoKbps = 600;
    s.maxAudioKbps = 32;
    double local = 0, remote = 0, raw = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        benchmark::DoNotOptimize(media::SdpRewriter::filterLocalSdp(sdp, s, true));
        auto t1 = Clock::now();
        bool dtx = false;
        benchmark::DoNotOptimize(media::SdpRewriter::filterRemoteSdp(sdp, s, dtx));
        auto t2 = Clock::now();
        benchmark::DoNotOptimize(rawSplitJoin(sdp));
        auto t3 = Clock::now();
        local += std::chrono::duration<double>(t1 - t0).count();
        remote += std::chrono::duration<double>(t2 - t1).count();
        raw += std::chrono::duration<double>(t3 - t2).count();
    }
    state.counters["sdp_bytes"] = static_cast<double>(sdp.size());
    state.counters["local_ratio"] = local / raw;
    state.counters["remote_ratio"] = remote / raw;
}
BENCHMARK(BM_SdpRewriting);

class NullDelegate : public media::QVRtcConnectionDelegate {
public:
    void rtcConnectionDidGetLocalSdp(const std::shared_ptr<media::QVRtcConnection>&, const std::string&) override {}
    void rtcConnectionDidGetLocalCandidate(const std::shared_ptr<media::QVRtcConnection>&, const std::string&) override {}
};

void discardLine(int32_t, const char*, int32_t) {}

void BM_SetRemoteJsonRound(benchmark::State& state) {
    // The lines go to a hook, as they go to the media manager's sink in the product.
    rtc_set_log_func(discardLine);
    auto factory = engine::scripted::ScriptedEngineFactory::create();
    media::QVRtcConnection::setWorkingDirForInit("/tmp/rtc_bench/QMedia");
    media::QVRtcConnection::setFactoryMaker([factory] { return factory; });
    auto delegate = std::make_shared<NullDelegate>();
    auto conn = media::QVRtcConnection::initWithDelegate(delegate, "bench");
    conn->setConfigure(platform::QVValue(platform::QVValue::Dictionary{{"capVideo", platform::QVValue::boolean(false)},
                                                                       {"capAudio", platform::QVValue::boolean(false)}}));
    conn->createOffer();
    media::QVRtcConnection::syncOnWorkQueue([] {});
    const platform::QVValue record(std::string(
        R"({"type":"candidate","mlineindex":1,"mid":"video","candidate":"candidate:1 1 udp 2122260223 192.168.1.10 50000 typ host generation 0","seq":0})"));
    auto rawQueue = platform::DispatchQueue::createSerial("bench.raw");
    double round = 0, raw = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        benchmark::DoNotOptimize(conn->setRemoteJson(record));
        media::QVRtcConnection::syncOnWorkQueue([] {});
        auto t1 = Clock::now();
        rapidjson::Document d;
        d.Parse(record.text().c_str(), record.text().size());
        benchmark::DoNotOptimize(d.HasParseError());
        std::promise<void> hop;
        rawQueue->async([&] { hop.set_value(); });
        hop.get_future().wait();
        auto t2 = Clock::now();
        round += std::chrono::duration<double>(t1 - t0).count();
        raw += std::chrono::duration<double>(t2 - t1).count();
    }
    state.counters["ratio"] = round / raw;
    conn->hangup();
    media::QVRtcConnection::syncOnWorkQueue([] {});
}
BENCHMARK(BM_SetRemoteJsonRound);

}  // namespace
