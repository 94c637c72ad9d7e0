// Cost of the engine's transport pieces against their raw limits in the same run
// (ratio = ours / raw):
// - SrtpProtect / SrtpUnprotect: 1,200-byte RTP packets through our SRTP session (the packet
//   vector the network thread uses) against srtp_protect / srtp_unprotect on a plain buffer with
//   the same profile and keys. Goal: at most 1.2, for both profiles.
// - SdpParse / SdpGenerate: a description of about 5 KB parsed into the model / written from it,
//   against splitting the same text into lines. Goal: at most 3. ours_ns and raw_ns are the two
//   times an iteration; on a loaded machine compare runs by them as well as by the ratio.
#include <benchmark/benchmark.h>
#include <srtp2/srtp.h>

#include <chrono>
#include <cstring>
#include <string_view>
#include <vector>

#include "engine/sdp/sdp.h"
#include "engine/srtp/srtpsession.h"

namespace {

using quorvel::engine::SrtpProfile;
using quorvel::engine::SrtpResult;
using quorvel::engine::SrtpSession;
namespace sdp = quorvel::engine::sdp;
using Clock = std::chrono::steady_clock;

// Builds a 1,200-byte RTP packet: a 12-byte header and 1,188 bytes of filler. The timestamp (bytes
// 4 to 7) and the middle two SSRC bytes keep the filler value, so every packet belongs to one
// stream and only the sequence number differs.
std::vector<uint8_t> packet(uint16_t seq) {
    std::vector<uint8_t> p(1200, 0x33);
    // RTP version 2 with no padding, extension or contributing sources; a flag set here would make
    // the parser expect fields the filler does not hold.
    p[0] = 0x80;
    p[1] = 100;
    // The sequence number goes in network byte order: 258 is stored as 1, 2.
    p[2] = static_cast<uint8_t>(seq >> 8);
    p[3] = static_cast<uint8_t>(seq);
    p[8] = 0x12;
    p[11] = 0x34;
    return p;
}

// Makes a bare libsrtp context for one direction. The caller owns it and must release it with
// srtp_dealloc. `key` holds the master key followed directly by the salt, the layout libsrtp
// reads.
srtp_t rawContext(SrtpProfile profile, std::vector<uint8_t>& key, bool inbound) {
    srtp_policy_t policy;
    // Zeroing also ends the policy list, since `next` stays null, and leaves the optional fields
    // off.
    std::memset(&policy, 0, sizeof(policy));
    if (profile == SrtpProfile::AeadAes128Gcm) {
        srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtp);
        srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtcp);
    } else {
        srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
        srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
    }
    // A wildcard SSRC lets the context take up the packets' stream when it first sees it, so the
    // SSRC need not be named here.
    policy.ssrc.type = inbound ? ssrc_any_inbound : ssrc_any_outbound;
    policy.key = key.data();
    policy.window_size = 1024;
    srtp_t ctx = nullptr;
    srtp_create(&ctx, &policy);
    return ctx;
}

// Runs each packet through our session and through bare libsrtp back to back, adding up the two
// times separately. The benchmark's own time column also covers building and copying packets, so
// the counters are the figures to compare.
void SrtpRoundTrip(benchmark::State& state, bool measureProtect) {
    auto profile = static_cast<SrtpProfile>(state.range(0));
    size_t len = quorvel::engine::srtpKeyLength(profile) + quorvel::engine::srtpSaltLength(profile);
    std::vector<uint8_t> k1(len, 0x11), k2(len, 0x22);
    SrtpSession ours, oursPeer;
    ours.start(profile, k1, k2);
    // The two keys are swapped, so that what `ours` protects, `oursPeer` can open.
    oursPeer.start(profile, k2, k1);
    srtp_t rawSend = rawContext(profile, k1, false);
    srtp_t rawReceive = rawContext(profile, k1, true);
    double oursSeconds = 0;
    double rawSeconds = 0;
    // Sequence numbers must keep advancing, because libsrtp rejects a repeated packet as a replay.
    // After 65535 comes 0, which both ends count as a rollover as the packets arrive in order.
    uint16_t seq = 0;
    // libsrtp works in place and writes the authentication tag after the packet, so the buffer
    // needs the trailer room.
    std::vector<uint8_t> raw(1200 + SRTP_MAX_TRAILER_LEN);
    for (auto _ : state) {
        ++seq;
        auto p = packet(seq);
        // The last round left its output in `raw`; a fresh copy gives both sides the same
        // plaintext, outside the timed spans.
        std::memcpy(raw.data(), p.data(), p.size());
        // In and out: 1200 goes in, and protecting makes it 1216 with the 16-byte GCM tag or 1210
        // with the 80-bit HMAC one. Unprotecting needs that grown length.
        int rawLen = static_cast<int>(p.size());
        if (measureProtect) {
            auto t0 = Clock::now();
            ours.protectRtp(p);
            auto t1 = Clock::now();
            srtp_protect(rawSend, raw.data(), &rawLen);
            auto t2 = Clock::now();
            oursSeconds += std::chrono::duration<double>(t1 - t0).count();
            rawSeconds += std::chrono::duration<double>(t2 - t1).count();
        } else {
            // Protecting is only preparation here and stays untimed; each receiver must get a
            // packet made with its own sender's state.
            ours.protectRtp(p);
            srtp_protect(rawSend, raw.data(), &rawLen);
            auto t0 = Clock::now();
            SrtpResult r = oursPeer.unprotectRtp(p);
            auto t1 = Clock::now();
            srtp_err_status_t s = srtp_unprotect(rawReceive, raw.data(), &rawLen);
            auto t2 = Clock::now();
            if (r != SrtpResult::Ok || s != srtp_err_status_ok) state.SkipWithError("unprotect failed");
            oursSeconds += std::chrono::duration<double>(t1 - t0).count();
            rawSeconds += std::chrono::duration<double>(t2 - t1).count();
        }
        benchmark::DoNotOptimize(p.data());
        benchmark::DoNotOptimize(raw.data());
    }
    srtp_dealloc(rawSend);
    srtp_dealloc(rawReceive);
    // A ratio of total times, not a mean of per-packet ratios, so one very short raw reading
    // cannot dominate it.
    state.counters["ratio"] = oursSeconds / rawSeconds;
    state.counters["ours_us"] = oursSeconds * 1e6 / static_cast<double>(state.iterations());
    state.counters["raw_us"] = rawSeconds * 1e6 / static_cast<double>(state.iterations());
}

void SrtpProtect(benchmark::State& state) { SrtpRoundTrip(state, true); }
void SrtpUnprotect(benchmark::State& state) { SrtpRoundTrip(state, false); }
BENCHMARK(SrtpProtect)->Arg(static_cast<int>(SrtpProfile::AeadAes128Gcm))->Arg(static_cast<int>(SrtpProfile::Aes128CmSha1_80));
BENCHMARK(SrtpUnprotect)->Arg(static_cast<int>(SrtpProfile::AeadAes128Gcm))->Arg(static_cast<int>(SrtpProfile::Aes128CmSha1_80));

std::string description5k() {
    sdp::LocalParameters p;
    p.sessionId = 123456789;
    p.iceUfrag = "abcd";
    p.icePwd = "0123456789abcdefghijkl";
    p.fingerprint = "11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00";
    p.setup = "actpass";
    p.cname = "0123456789abcdef";
    p.audio = sdp::LocalTrackInfo{"ARDAMS", "ARDAMSa0", 1001, 0};
    p.video = sdp::LocalTrackInfo{"ARDAMS", "ARDAMSv0", 2002, 3003};
    p.h264 = true;
    auto d = sdp::buildOffer(p);
    // Adds candidates to the two media sections in turn, measuring the whole text again each time,
    // and stops at the first size of 5,000 bytes or more.
    for (int i = 0; sdp::generate(d).size() < 5000; ++i)
        d.media[i % 2].candidates.push_back(d.keep("candidate:" + std::to_string(1000 + i) + " 1 udp 2122260223 192.168.1." +
                                                   std::to_string(i) + " " + std::to_string(50000 + i) + " typ host generation 0"));
    return sdp::generate(d);
}

// Splits at '\n' only, so a carriage return stays on its line. "a\nb\n" gives 2 lines, as a final
// newline adds no empty one. The views point into `text`, which must outlive them; reusing `lines`
// keeps its capacity between calls.
size_t rawSplit(std::string_view text, std::vector<std::string_view>& lines) {
    lines.clear();
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        lines.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    return lines.size();
}

void SdpParse(benchmark::State& state) {
    std::string text = description5k();
    std::vector<std::string_view> lines;
    double oursSeconds = 0;
    double rawSeconds = 0;
    for (auto _ : state) {
        // A new model each round, made before the first clock reading and destroyed after the
        // last, so neither is timed.
        sdp::Description d;
        auto t0 = Clock::now();
        bool ok = sdp::parse(text, d);
        auto t1 = Clock::now();
        size_t n = rawSplit(text, lines);
        auto t2 = Clock::now();
        if (!ok) state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(n);
        oursSeconds += std::chrono::duration<double>(t1 - t0).count();
        rawSeconds += std::chrono::duration<double>(t2 - t1).count();
    }
    state.counters["bytes"] = static_cast<double>(text.size());
    state.counters["ours_ns"] = oursSeconds * 1e9 / static_cast<double>(state.iterations());
    state.counters["raw_ns"] = rawSeconds * 1e9 / static_cast<double>(state.iterations());
    state.counters["ratio"] = oursSeconds / rawSeconds;
}
BENCHMARK(SdpParse);

// Writes the same parsed model each round. The raw side splits the input text rather than `out`,
// so its work stays fixed.
void SdpGenerate(benchmark::State& state) {
    std::string text = description5k();
    sdp::Description d;
    sdp::parse(text, d);
    std::vector<std::string_view> lines;
    double oursSeconds = 0;
    double rawSeconds = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        // The string's allocation counts towards our time; its release, at the end of the round,
        // does not.
        std::string out = sdp::generate(d);
        auto t1 = Clock::now();
        size_t n = rawSplit(text, lines);
        auto t2 = Clock::now();
        benchmark::DoNotOptimize(out.data());
        benchmark::DoNotOptimize(n);
        oursSeconds += std::chrono::duration<double>(t1 - t0).count();
        rawSeconds += std::chrono::duration<double>(t2 - t1).count();
    }
    state.counters["ours_ns"] = oursSeconds * 1e9 / static_cast<double>(state.iterations());
    state.counters["raw_ns"] = rawSeconds * 1e9 / static_cast<double>(state.iterations());
    state.counters["ratio"] = oursSeconds / rawSeconds;
}
BENCHMARK(SdpGenerate);

}  // namespace
