// Session descriptions: generator goldens, the tolerant parser's cases, bounds of remote input,
// and generate -> parse -> generate stability.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "engine/pc/videomedia.h"
#include "engine/sdp/sdp.h"

namespace quorvel::engine::sdp {
namespace {

std::string crlf(std::string_view lf) {
    std::string out;
    for (char c : lf) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

LocalParameters offerer() {
    LocalParameters p;
    p.sessionId = 4611731400430051336ULL;
    p.iceUfrag = "uFr1";
    p.icePwd = "pwd0123456789abcdefghij";
    p.fingerprint = "11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00";
    p.setup = "actpass";
    p.cname = "cnameA";
    p.audio = LocalTrackInfo{"ARDAMS", "ARDAMSa0", 1111, 0};
    p.video = LocalTrackInfo{"ARDAMS", "ARDAMSv0", 2222, 3333};
    p.h264 = true;
    return p;
}

LocalParameters answererWithoutTracks() {
    LocalParameters p;
    p.sessionId = 77;
    p.iceUfrag = "uFr2";
    p.icePwd = "pwdZYXWVUTSRQPONMLKJIHG";
    p.fingerprint = "AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99";
    p.setup = "active";
    p.cname = "cnameB";
    return p;
}

const char* kOfferGolden = R"(v=0
o=- 4611731400430051336 2 IN IP4 127.0.0.1
s=-
t=0 0
a=group:BUNDLE audio video
a=msid-semantic: WMS ARDAMS
m=audio 9 UDP/TLS/RTP/SAVPF 111 13
c=IN IP4 0.0.0.0
a=rtcp:9 IN IP4 0.0.0.0
a=ice-ufrag:uFr1
a=ice-pwd:pwd0123456789abcdefghij
a=fingerprint:sha-256 11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00
a=setup:actpass
a=mid:audio
a=extmap:3 http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time
a=sendrecv
a=rtcp-mux
a=rtpmap:111 opus/48000/2
a=fmtp:111 minptime=10;useinbandfec=1
a=rtpmap:13 CN/8000
a=ssrc:1111 cname:cnameA
a=ssrc:1111 msid:ARDAMS ARDAMSa0
a=ssrc:1111 mslabel:ARDAMS
a=ssrc:1111 label:ARDAMSa0
m=video 9 UDP/TLS/RTP/SAVPF 100 107 96 97
c=IN IP4 0.0.0.0
a=rtcp:9 IN IP4 0.0.0.0
a=ice-ufrag:uFr1
a=ice-pwd:pwd0123456789abcdefghij
a=fingerprint:sha-256 11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00
a=setup:actpass
a=mid:video
a=extmap:3 http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time
a=sendrecv
a=rtcp-mux
a=rtpmap:100 VP8/90000
a=rtcp-fb:100 ccm fir
a=rtcp-fb:100 nack
a=rtcp-fb:100 nack pli
a=rtcp-fb:100 goog-remb
a=rtpmap:107 H264/90000
a=rtcp-fb:107 ccm fir
a=rtcp-fb:107 nack
a=rtcp-fb:107 nack pli
a=rtcp-fb:107 goog-remb
a=fmtp:107 profile-level-id=42e01f;packetization-mode=1
a=rtpmap:96 rtx/90000
a=fmtp:96 apt=100
a=rtpmap:97 rtx/90000
a=fmtp:97 apt=107
a=ssrc-group:FID 2222 3333
a=ssrc:2222 cname:cnameA
a=ssrc:2222 msid:ARDAMS ARDAMSv0
a=ssrc:2222 mslabel:ARDAMS
a=ssrc:2222 label:ARDAMSv0
a=ssrc:3333 cname:cnameA
a=ssrc:3333 msid:ARDAMS ARDAMSv0
a=ssrc:3333 mslabel:ARDAMS
a=ssrc:3333 label:ARDAMSv0
)";

// The provisional answer of a peer without tracks to the offer above, when that peer has no
// H.264 plug-in registered.
const char* kPrAnswerGolden = R"(v=0
o=- 77 2 IN IP4 127.0.0.1
s=-
t=0 0
a=group:BUNDLE audio video
a=msid-semantic: WMS
m=audio 9 UDP/TLS/RTP/SAVPF 111 13
c=IN IP4 0.0.0.0
a=rtcp:9 IN IP4 0.0.0.0
a=ice-ufrag:uFr2
a=ice-pwd:pwdZYXWVUTSRQPONMLKJIHG
a=fingerprint:sha-256 AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99
a=setup:active
a=mid:audio
a=extmap:3 http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time
a=recvonly
a=rtcp-mux
a=rtpmap:111 opus/48000/2
a=fmtp:111 minptime=10;useinbandfec=1
a=rtpmap:13 CN/8000
m=video 9 UDP/TLS/RTP/SAVPF 100 96
c=IN IP4 0.0.0.0
a=rtcp:9 IN IP4 0.0.0.0
a=ice-ufrag:uFr2
a=ice-pwd:pwdZYXWVUTSRQPONMLKJIHG
a=fingerprint:sha-256 AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99
a=setup:active
a=mid:video
a=extmap:3 http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time
a=recvonly
a=rtcp-mux
a=rtpmap:100 VP8/90000
a=rtcp-fb:100 ccm fir
a=rtcp-fb:100 nack
a=rtcp-fb:100 nack pli
a=rtcp-fb:100 goog-remb
a=rtpmap:96 rtx/90000
a=fmtp:96 apt=100
)";

TEST(SdpGenerator, OfferMatchesGolden) { EXPECT_EQ(generate(buildOffer(offerer())), crlf(kOfferGolden)); }

TEST(SdpGenerator, OfferWithoutPluginLeavesH264Out) {
    LocalParameters p = offerer();
    p.h264 = false;
    std::string text = generate(buildOffer(p));
    EXPECT_EQ(text.find("H264"), std::string::npos);
    EXPECT_NE(text.find("m=video 9 UDP/TLS/RTP/SAVPF 100 96\r\n"), std::string::npos);
    EXPECT_EQ(text.find("a=fmtp:97"), std::string::npos);
}

TEST(SdpGenerator, PrAnswerFromPeerWithoutTracksMatchesGolden) {
    Description offer;
    ASSERT_TRUE(parse(crlf(kOfferGolden), offer));
    std::string error;
    auto answer = buildAnswer(offer, answererWithoutTracks(), &error);
    ASSERT_TRUE(answer) << error;
    EXPECT_EQ(generate(*answer), crlf(kPrAnswerGolden));
}

TEST(SdpGenerator, AnswerWithTracksSendsAndKeepsOfferOrder) {
    // The offerer prefers H.264; the answerer has the plug-in, so H.264 stays first (send codec).
    Description offer;
    std::string text = crlf(kOfferGolden);
    size_t at = text.find("m=video 9 UDP/TLS/RTP/SAVPF 100 107 96 97");
    ASSERT_NE(at, std::string::npos);
    text.replace(at, 41, "m=video 9 UDP/TLS/RTP/SAVPF 107 100 97 96");
    ASSERT_TRUE(parse(text, offer));
    LocalParameters p = answererWithoutTracks();
    p.h264 = true;
    p.audio = LocalTrackInfo{"ARDAMS", "ARDAMSa0", 5555, 0};
    p.video = LocalTrackInfo{"ARDAMS", "ARDAMSv0", 6666, 7777};
    auto answer = buildAnswer(offer, p, nullptr);
    ASSERT_TRUE(answer);
    const MediaSection* v = answer->section("video");
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->payloadTypes, (std::vector<int>{107, 100, 97, 96}));
    ASSERT_NE(v->sendCodec(), nullptr);
    EXPECT_EQ(v->sendCodec()->name, "H264");
    EXPECT_EQ(v->direction, Direction::SendRecv);
    EXPECT_EQ(v->setup, "active");
    ASSERT_EQ(v->ssrcGroups.size(), 1u);
    EXPECT_EQ(v->ssrcGroups[0].ssrcs, (std::vector<uint32_t>{6666, 7777}));
    std::string out = generate(*answer);
    EXPECT_NE(out.find("a=ssrc:5555 cname:cnameB\r\n"), std::string::npos);
    EXPECT_NE(out.find("a=msid-semantic: WMS ARDAMS\r\n"), std::string::npos);
}

// Encoding names are case-insensitive: a peer that writes "OPUS", "vp8" or "RTX" is answered
// like one that writes "opus", "VP8" and "rtx", and the answer keeps the peer's spelling.
TEST(SdpGenerator, AnswerMatchesEncodingNamesWhateverTheirCase) {
    Description offer;
    ASSERT_TRUE(parse(crlf("v=0\no=- 1 2 IN IP4 127.0.0.1\ns=-\nt=0 0\na=group:BUNDLE audio0 video1\n"
                           "m=audio 9 UDP/TLS/RTP/SAVPF 111\na=mid:audio0\na=ice-ufrag:abcd\na=ice-pwd:0123456789abcdefghijkl\n"
                           "a=fingerprint:sha-256 AA:BB\na=setup:actpass\na=rtcp-mux\na=sendrecv\n"
                           "a=rtpmap:111 OPUS/48000/2\n"
                           "m=video 9 UDP/TLS/RTP/SAVPF 100 96\na=mid:video1\na=ice-ufrag:abcd\na=ice-pwd:0123456789abcdefghijkl\n"
                           "a=fingerprint:sha-256 AA:BB\na=setup:actpass\na=rtcp-mux\na=sendrecv\n"
                           "a=rtpmap:100 vp8/90000\na=rtpmap:96 RTX/90000\na=fmtp:96 apt=100\n"),
                      offer));
    LocalParameters p = answererWithoutTracks();
    p.audio = LocalTrackInfo{"ARDAMS", "ARDAMSa0", 5555, 0};
    p.video = LocalTrackInfo{"ARDAMS", "ARDAMSv0", 6666, 7777};
    std::string error;
    auto answer = buildAnswer(offer, p, &error);
    ASSERT_TRUE(answer) << error;
    ASSERT_EQ(answer->media.size(), 2u);
    EXPECT_EQ(answer->bundleMids, (std::vector<std::string_view>{"audio0", "video1"}));
    const MediaSection& a = answer->media[0];
    EXPECT_NE(a.port, 0);
    EXPECT_EQ(a.payloadTypes, (std::vector<int>{111}));
    ASSERT_NE(a.sendCodec(), nullptr);
    EXPECT_EQ(a.sendCodec()->name, "OPUS");
    const MediaSection& v = answer->media[1];
    EXPECT_NE(v.port, 0);
    EXPECT_EQ(v.payloadTypes, (std::vector<int>{100, 96}));
}

TEST(SdpGenerator, AnswerRefusesOfferWithoutSupportedCodec) {
    Description offer;
    ASSERT_TRUE(parse(crlf("v=0\no=- 1 2 IN IP4 127.0.0.1\ns=-\nt=0 0\n"
                           "m=audio 9 UDP/TLS/RTP/SAVPF 0\na=mid:audio\n"
                           "m=video 9 UDP/TLS/RTP/SAVPF 120\na=mid:video\na=rtpmap:120 VP9/90000\n"),
                      offer));
    std::string error;
    EXPECT_FALSE(buildAnswer(offer, answererWithoutTracks(), &error));
    EXPECT_FALSE(error.empty());
}

TEST(SdpGenerator, AnswerListsOnlyStreamsItSends) {
    // The offerer does not want video: the answerer's video track is not sent, and its stream
    // is listed only through the audio it does send.
    LocalParameters o = offerer();
    o.receiveVideo = false;
    o.video.reset();
    Description offer;
    ASSERT_TRUE(parse(generate(buildOffer(o)), offer));
    LocalParameters p = answererWithoutTracks();
    p.video = LocalTrackInfo{"VIDEOONLY", "v0", 9, 10};
    auto answer = buildAnswer(offer, p, nullptr);
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->msidStreams.empty());
    EXPECT_EQ(answer->section("video")->direction, Direction::Inactive);
    EXPECT_TRUE(answer->section("video")->ssrcs.empty());
    p.audio = LocalTrackInfo{"AUDIO", "a0", 11, 0};
    answer = buildAnswer(offer, p, nullptr);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->msidStreams, (std::vector<std::string_view>{"AUDIO"}));
    EXPECT_EQ(answer->section("audio")->direction, Direction::SendRecv);
}

TEST(SdpRoundTrip, GenerateParseGenerateIsStable) {
    std::vector<std::string> texts = {generate(buildOffer(offerer()))};
    Description offer;
    ASSERT_TRUE(parse(texts[0], offer));
    texts.push_back(generate(*buildAnswer(offer, answererWithoutTracks(), nullptr)));
    LocalParameters p = offerer();
    p.audio.reset();
    p.rtx = false;
    p.h264 = false;
    p.video->rtxSsrc = 0;
    texts.push_back(generate(buildOffer(p)));
    for (const auto& text : texts) {
        Description d;
        std::string error;
        ASSERT_TRUE(parse(text, d, &error)) << error;
        EXPECT_EQ(generate(d), text);
        // Candidates and b=AS survive the round trip too.
        d.media[0].candidates.push_back("candidate:1 1 udp 2122260223 127.0.0.1 50000 typ host");
        d.media[0].bandwidthAs = 500;
        std::string second = generate(d);
        Description again;
        ASSERT_TRUE(parse(second, again));
        EXPECT_EQ(generate(again), second);
    }
}

// What our own rewriting and the system's peers produce, and what the parser makes of it.
struct TolerantCase {
    const char* name;
    const char* videoLines;  // appended after the video m-line
    const char* mline;       // the video m-line's payload types
    void (*check)(const MediaSection& video);
};

const TolerantCase kTolerantCases[] = {
    {"bandwidth after mid", "a=mid:video\nb=AS:800\na=rtpmap:100 VP8/90000\n", "100",
     [](const MediaSection& v) {
         EXPECT_EQ(v.bandwidthAs, 800);
         EXPECT_EQ(v.mid, "video");
     }},
    {"payload type listed twice", "a=mid:video\na=rtpmap:100 VP8/90000\na=rtpmap:107 H264/90000\n", "100 107 100",
     [](const MediaSection& v) {
         EXPECT_EQ(v.payloadTypes, (std::vector<int>{100, 107}));
         EXPECT_EQ(v.codecs.size(), 2u);
     }},
    {"second fmtp line merges",
     "a=mid:video\na=rtpmap:107 H264/90000\na=fmtp:107 profile-level-id=42e01f;packetization-mode=1\n"
     "a=fmtp:107 x-google-start-bitrate=800;packetization-mode=1\n",
     "107",
     [](const MediaSection& v) {
         const Codec* c = v.codec(107);
         ASSERT_NE(c, nullptr);
         EXPECT_EQ(c->parameter("profile-level-id"), "42e01f");
         EXPECT_EQ(c->parameter("packetization-mode"), "1");
         EXPECT_EQ(c->parameter("x-google-start-bitrate"), "800");
         EXPECT_EQ(c->fmtp.size(), 3u);
     }},
    {"first payload type is the send codec", "a=mid:video\na=rtpmap:100 VP8/90000\na=rtpmap:107 H264/90000\n",
     "107 100",
     [](const MediaSection& v) {
         ASSERT_NE(v.sendCodec(), nullptr);
         EXPECT_EQ(v.sendCodec()->name, "H264");
     }},
    {"rtcp-fb for every payload type", "a=mid:video\na=rtpmap:100 VP8/90000\na=rtcp-fb:* nack\n", "100",
     [](const MediaSection& v) { EXPECT_EQ(v.codec(100)->feedback, (std::vector<std::string_view>{"nack"})); }},
    {"LF line ends and blank lines", "a=mid:video\n\na=rtpmap:100 VP8/90000\n", "100",
     [](const MediaSection& v) { EXPECT_EQ(v.codec(100)->name, "VP8"); }},
    // Found by fuzzing: a parameter without a name made the written fmtp line change on a
    // second round.
    {"fmtp parameter without a name skipped", "a=mid:video\na=rtpmap:100 VP8/90000\na=fmtp:100 a=1;=2;;b\n", "100",
     [](const MediaSection& v) {
         ASSERT_EQ(v.codec(100)->fmtp.size(), 2u);
         EXPECT_EQ(v.codec(100)->fmtpLine(), "a=1;b");
     }},
    {"lines for unlisted payload types ignored", "a=mid:video\na=rtpmap:100 VP8/90000\na=rtpmap:101 VP9/90000\n"
     "a=fmtp:101 profile-id=0\n", "100",
     [](const MediaSection& v) {
         EXPECT_EQ(v.codecs.size(), 1u);
         EXPECT_EQ(v.codec(101), nullptr);
     }},
    // Peers that write only msid name their stream and track with it; the model keeps the lines
    // as written.
    {"ssrc msid alone names stream and track", "a=mid:video\na=rtpmap:100 VP8/90000\na=ssrc:5 msid:s1 t1\n", "100",
     [](const MediaSection& v) {
         ASSERT_EQ(v.ssrcs.size(), 1u);
         EXPECT_EQ(v.ssrcs[0].streamId(), "s1");
         EXPECT_EQ(v.ssrcs[0].trackId(), "t1");
         EXPECT_TRUE(v.ssrcs[0].mslabel.empty() && v.ssrcs[0].label.empty());
     }},
    {"ssrc mslabel and label hold over msid, whatever the order",
     "a=mid:video\na=rtpmap:100 VP8/90000\na=ssrc:5 label:t2\na=ssrc:5 msid:s1 t1\na=ssrc:5 mslabel:s2\n", "100",
     [](const MediaSection& v) {
         ASSERT_EQ(v.ssrcs.size(), 1u);
         EXPECT_EQ(v.ssrcs[0].streamId(), "s2");
         EXPECT_EQ(v.ssrcs[0].trackId(), "t2");
         EXPECT_EQ(v.ssrcs[0].msid, "s1 t1");
     }},
    {"empty ssrc mslabel line names nothing",
     "a=mid:video\na=rtpmap:100 VP8/90000\na=ssrc:5 msid:s1 t1\na=ssrc:5 mslabel\n", "100",
     [](const MediaSection& v) {
         ASSERT_EQ(v.ssrcs.size(), 1u);
         EXPECT_EQ(v.ssrcs[0].streamId(), "s1");
         EXPECT_EQ(v.ssrcs[0].trackId(), "t1");
     }},
};

TEST(SdpParser, TolerantCases) {
    for (const auto& tc : kTolerantCases) {
        SCOPED_TRACE(tc.name);
        std::string text = std::string("v=0\r\no=- 5 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\nm=video 9 UDP/TLS/RTP/SAVPF ") +
                           tc.mline + "\r\n" + crlf(tc.videoLines);
        if (std::string(tc.name).find("LF") != std::string::npos) {
            text = std::string("v=0\no=- 5 2 IN IP4 127.0.0.1\ns=-\nt=0 0\nm=video 9 UDP/TLS/RTP/SAVPF ") + tc.mline + "\n" +
                   tc.videoLines;
        }
        Description d;
        std::string error;
        ASSERT_TRUE(parse(text, d, &error)) << error;
        ASSERT_EQ(d.media.size(), 1u);
        tc.check(d.media[0]);
    }
}

// An empty stream-semantics line names no streams; its count wrapped and it was refused as
// "too many streams".
TEST(SdpParser, EmptyStreamSemanticsLineNamesNoStreams) {
    for (const char* line : {"a=msid-semantic:", "a=msid-semantic: ", "a=msid-semantic: WMS"}) {
        SCOPED_TRACE(line);
        std::string text = std::string("v=0\r\no=- 5 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n") + line +
                           "\r\nm=video 9 UDP/TLS/RTP/SAVPF 100\r\na=mid:video\r\na=rtpmap:100 VP8/90000\r\n";
        Description d;
        std::string error;
        ASSERT_TRUE(parse(text, d, &error)) << error;
        EXPECT_TRUE(d.msidStreams.empty());
        ASSERT_EQ(d.media.size(), 1u);
    }
}

TEST(SdpParser, AudioRewritesKeepPayloadTypesAndParameters) {
    // CN rtpmap lines removed by the rewriting while their payload types stay on the m-line;
    // usedtx=1 added to the opus parameters by a second fmtp line.
    std::string text = crlf(
        "v=0\no=- 5 2 IN IP4 127.0.0.1\ns=-\nt=0 0\n"
        "m=audio 9 UDP/TLS/RTP/SAVPF 111 106 105 13\na=mid:audio\n"
        "a=rtpmap:111 opus/48000/2\na=fmtp:111 minptime=10;useinbandfec=1\na=fmtp:111 usedtx=1\n");
    Description d;
    ASSERT_TRUE(parse(text, d));
    const MediaSection& a = d.media[0];
    EXPECT_EQ(a.payloadTypes, (std::vector<int>{111, 106, 105, 13}));
    EXPECT_EQ(a.codec(106)->name, "");
    EXPECT_EQ(a.codec(13)->name, "CN");  // static payload type
    EXPECT_EQ(a.codec(111)->parameter("usedtx"), "1");
    EXPECT_EQ(a.codec(111)->parameter("minptime"), "10");
    EXPECT_EQ(a.sendCodec()->name, "opus");
    // Generating it again keeps the payload types without inventing rtpmap lines.
    std::string out = generate(d);
    EXPECT_NE(out.find("m=audio 9 UDP/TLS/RTP/SAVPF 111 106 105 13\r\n"), std::string::npos);
    EXPECT_EQ(out.find("a=rtpmap:106"), std::string::npos);
}

TEST(SdpParser, SessionLevelTransportIsInherited) {
    std::string text = crlf(
        "v=0\no=- 5 2 IN IP4 127.0.0.1\ns=-\nt=0 0\na=ice-ufrag:sess\na=ice-pwd:sesspwd\n"
        "a=fingerprint:sha-256 AA:BB\na=setup:passive\n"
        "m=audio 9 UDP/TLS/RTP/SAVPF 111\na=mid:audio\n"
        "m=video 9 UDP/TLS/RTP/SAVPF 100\na=mid:video\na=ice-ufrag:own\n");
    Description d;
    ASSERT_TRUE(parse(text, d));
    EXPECT_EQ(d.media[0].iceUfrag, "sess");
    EXPECT_EQ(d.media[0].fingerprint, "AA:BB");
    EXPECT_EQ(d.media[0].setup, "passive");
    EXPECT_EQ(d.media[1].iceUfrag, "own");
    EXPECT_EQ(d.media[1].icePwd, "sesspwd");
}

// The model's texts are slices of storage the description owns: a copy owns its own, a move keeps
// the storage, and both read right once the original is gone (the sanitizer build sees any read
// of the freed buffer).
TEST(SdpModel, CopiesAndMovesOutliveTheOriginal) {
    std::string text = generate(buildOffer(offerer()));
    text.insert(text.find("a=ice-ufrag"), "a=candidate:1 1 udp 2122260223 127.0.0.1 50000 typ host\r\n");
    auto original = std::make_unique<Description>();
    ASSERT_TRUE(parse(text, *original));
    const std::string expected = generate(*original);
    ASSERT_EQ(expected, text);

    Description copied(*original);
    Description assigned;
    ASSERT_TRUE(parse("v=0\r\nm=audio 9 RTP/AVP 0\r\n", assigned));
    assigned = *original;
    Description moveSource(*original);
    Description moved(std::move(moveSource));
    Description moveAssigned;
    moveAssigned = std::move(moved);
    // A copy holds none of the original's slices.
    EXPECT_NE(copied.media[0].fingerprint.data(), original->media[0].fingerprint.data());
    EXPECT_NE(copied.media[0].candidates[0].data(), original->media[0].candidates[0].data());
    original.reset();

    for (const Description* d : {&copied, &assigned, &moveAssigned}) {
        EXPECT_EQ(generate(*d), expected);
        ASSERT_EQ(d->media.size(), 2u);
        EXPECT_EQ(d->media[0].candidates,
                  (std::vector<std::string_view>{"candidate:1 1 udp 2122260223 127.0.0.1 50000 typ host"}));
        EXPECT_EQ(d->media[1].fingerprint, offerer().fingerprint);
        EXPECT_EQ(d->section("video")->codec(kH264PayloadType)->parameter("packetization-mode"), "1");
        EXPECT_EQ(d->section("video")->ssrcs[0].cname, "cnameA");
    }
    // A copy of a copy, and a copy assigned to itself, still read right.
    Description again(copied);
    copied = *&copied;
    EXPECT_EQ(generate(copied), expected);
    EXPECT_EQ(generate(again), expected);
}

TEST(SdpModel, BuiltAndKeptTextsLiveWithTheModel) {
    auto local = std::make_unique<LocalParameters>(offerer());
    Description offer = buildOffer(*local);
    const std::string before = generate(offer);
    std::string line = "candidate:7 1 udp 2122260223 127.0.0.1 50007 typ host";
    offer.media[1].candidates.push_back(offer.keep(line));
    line.assign(line.size(), 'x');
    local.reset();  // the builder's input is gone: the model holds its own texts

    std::string error;
    auto answer = buildAnswer(offer, answererWithoutTracks(), &error);
    ASSERT_TRUE(answer) << error;
    Description moved(std::move(offer));
    Description copied(moved);
    // The candidate is written after the video section's rtcp line.
    std::string expected = before;
    const std::string rtcp = "a=rtcp:9 IN IP4 0.0.0.0\r\n";
    size_t videoRtcp = expected.find(rtcp, expected.find("m=video"));
    ASSERT_NE(videoRtcp, std::string::npos);
    expected.insert(videoRtcp + rtcp.size(), "a=candidate:7 1 udp 2122260223 127.0.0.1 50007 typ host\r\n");
    for (const Description* d : {&moved, &copied}) EXPECT_EQ(generate(*d), expected);
    Description parsed;
    ASSERT_TRUE(parse(generate(*answer), parsed, &error)) << error;
    EXPECT_EQ(generate(parsed), generate(*answer));
}

// Numbers of every length, at the end of a line and of the text: the short ones are read without
// a loop, the long ones the plain way; both give the same values and the same refusals.
TEST(SdpParser, NumbersOfEveryLength) {
    const std::string head = "v=0\r\no=- 5 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\n";
    uint32_t ssrc = 0;
    for (int digits = 1; digits <= 10; ++digits) {
        ssrc = ssrc * 10 + static_cast<uint32_t>(digits % 10);
        for (const char* end : {" cname:c\r\n", "\r\n", ""}) {
            SCOPED_TRACE(std::to_string(ssrc) + end);
            Description d;
            std::string error;
            ASSERT_TRUE(parse(head + "a=ssrc:" + std::to_string(ssrc) + end, d, &error)) << error;
            ASSERT_EQ(d.media[0].ssrcs.size(), 1u);
            EXPECT_EQ(d.media[0].ssrcs[0].ssrc, ssrc);
        }
    }
    struct Case {
        std::string line;
        bool accepted;
        int bandwidth;
    } cases[] = {
        {"b=AS:0", true, 0},
        {"b=AS:00000000000000000000042", true, 42},
        {"b=AS:99999999", true, 99999999},
        {"b=AS:2147483647", true, 2147483647},
        {"b=AS:2147483648", false, -1},
        {"b=AS:12345678\t", true, 12345678},
        {"b=AS: 800", true, 800},
        {"b=AS:8x", false, -1},
        {"b=AS:-1", false, -1},
        {"b=AS:", false, -1},
    };
    for (const auto& c : cases) {
        for (const char* end : {"\r\n", ""}) {
            SCOPED_TRACE(c.line + end);
            Description d;
            std::string error;
            EXPECT_EQ(parse(head + c.line + end, d, &error), c.accepted) << error;
            if (c.accepted) {
                EXPECT_EQ(d.media[0].bandwidthAs, c.bandwidth);
            }
        }
    }
    Description d;
    EXPECT_FALSE(parse(head + "a=ssrc:4294967296 cname:x\r\n", d));
    EXPECT_FALSE(parse(head + "a=rtpmap:111x opus/48000\r\n", d));
    ASSERT_TRUE(parse(head + "a=rtpmap:111 opus/48000/2", d));
    EXPECT_EQ(d.media[0].codecs[0].clockRate, 48000);
    EXPECT_EQ(d.media[0].codecs[0].channels, 2);
}

TEST(SdpParser, RefusesMalformedAndOversizedInput) {
    const std::string head = "v=0\r\no=- 5 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";
    std::string manyMedia = head;
    for (size_t i = 0; i <= kMaxMediaSections; ++i) manyMedia += "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n";
    std::string manyCandidates = head + "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n";
    for (size_t i = 0; i <= kMaxCandidatesPerDescription; ++i)
        manyCandidates += "a=candidate:1 1 udp 1 127.0.0.1 " + std::to_string(1000 + i) + " typ host\r\n";
    std::string manyPts = head + "m=audio 9 UDP/TLS/RTP/SAVPF";
    for (size_t i = 0; i <= kMaxPayloadTypesPerSection; ++i) manyPts += " " + std::to_string(i);
    manyPts += "\r\n";
    std::string manySsrc = head + "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n";
    for (size_t i = 0; i <= kMaxSsrcLinesPerSection; ++i) manySsrc += "a=ssrc:" + std::to_string(i) + " cname:x\r\n";
    std::string big = head + "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n";
    while (big.size() <= kMaxDescriptionBytes) big += "a=x-filler:0123456789012345678901234567890123456789\r\n";

    struct Case {
        const char* name;
        std::string text;
    } cases[] = {
        {"empty", ""},
        {"no version", "o=- 5 2 IN IP4 127.0.0.1\r\n"},
        {"garbage line", head + "hello\r\n"},
        {"NUL byte", head + std::string("a=x\0y\r\n", 7)},
        {"long line", head + "a=" + std::string(kMaxLineBytes, 'x') + "\r\n"},
        {"too many sections", manyMedia},
        {"too many candidates", manyCandidates},
        {"too many payload types", manyPts},
        {"too many ssrc lines", manySsrc},
        {"too large", big},
        {"payload type out of range", head + "m=audio 9 UDP/TLS/RTP/SAVPF 128\r\n"},
        {"port out of range", head + "m=audio 70000 UDP/TLS/RTP/SAVPF 111\r\n"},
        {"bad clock rate", head + "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=rtpmap:111 opus/abc/2\r\n"},
        {"bad ssrc", head + "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=ssrc:99999999999 cname:x\r\n"},
        {"bad fingerprint", head + "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=fingerprint:sha-256\r\n"},
        // Found by fuzzing: a nameless rtpmap of a static payload type made the generator's
        // output change on a second round.
        {"rtpmap without a name", head + "m=audio 9 UDP/TLS/RTP/SAVPF 13\r\na=rtpmap:13 /90000\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Description d;
        std::string error;
        EXPECT_FALSE(parse(c.text, d, &error));
        EXPECT_FALSE(error.empty());
    }
}

// Our video receive stream asks for lost packets by NACK only when the answer kept generic NACK
// for its codec; "nack pli" alone is the key-frame request, not NACK. REMB likewise.
TEST(SdpGenerator, VideoReceiveFeedbackFollowsTheAnswer) {
    struct Row {
        const char* name;
        std::vector<std::string> cut;  // lines taken out of the offer
        bool nack;
        bool remb;
    };
    const std::vector<Row> rows = {
        {"all kept", {}, true, true},
        {"no generic NACK", {"a=rtcp-fb:100 nack\r\n"}, false, true},
        {"no NACK at all", {"a=rtcp-fb:100 nack\r\n", "a=rtcp-fb:100 nack pli\r\n"}, false, true},
        {"no REMB", {"a=rtcp-fb:100 goog-remb\r\n"}, true, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::string text = crlf(kOfferGolden);
        for (const auto& line : row.cut) {
            const size_t at = text.find(line);
            ASSERT_NE(at, std::string::npos) << line;
            text.erase(at, line.size());
        }
        Description offer;
        ASSERT_TRUE(parse(text, offer));
        LocalParameters p = answererWithoutTracks();
        p.video = LocalTrackInfo{"ARDAMS", "ARDAMSv0", 6666, 7777};
        auto answer = buildAnswer(offer, p, nullptr);
        ASSERT_TRUE(answer);
        // The answerer's receive side; the offerer's sees the same answer as the remote one.
        for (bool answerIsLocal : {true, false}) {
            const VideoMediaPlan plan =
                answerIsLocal ? planVideo(*answer, offer, true, true) : planVideo(offer, *answer, false, true);
            ASSERT_TRUE(plan.receive) << "answer is local: " << answerIsLocal;
            EXPECT_EQ(plan.receive->sendNack, row.nack) << "answer is local: " << answerIsLocal;
            EXPECT_EQ(plan.receive->sendRemb, row.remb) << "answer is local: " << answerIsLocal;
        }
    }
}

// The remote video source comes from a FID group only when the section's a=ssrc lines list the
// group's first SSRC; a group naming 0 (seen in an answer) or a source the section does not
// describe leaves the stream on the SSRC the section lists, never on 0 (which turned reception
// off) and never on the group's resend SSRC. With no media source listed at all, the stream is
// still planned, on SSRC 0: it takes the first source sending the codec's payload type.
TEST(SdpGenerator, VideoReceiveSourceIgnoresUnlistedFidSsrcs) {
    Description offer;
    ASSERT_TRUE(parse(crlf(kOfferGolden), offer));
    LocalParameters p = answererWithoutTracks();
    p.video = LocalTrackInfo{"ARDAMS", "ARDAMSv0", 6666, 7777};
    auto built = buildAnswer(offer, p, nullptr);
    ASSERT_TRUE(built);
    const std::string answerText = generate(*built);
    ASSERT_NE(answerText.find("a=ssrc-group:FID 6666 7777\r\n"), std::string::npos) << answerText;
    auto withoutLines = [](std::string text, const std::string& prefix) {
        for (size_t at; (at = text.find(prefix)) != std::string::npos;) text.erase(at, text.find("\r\n", at) + 2 - at);
        return text;
    };
    auto replaced = [](std::string text, const std::string& from, const std::string& to) {
        size_t at = text.find(from);
        if (at != std::string::npos) text.replace(at, from.size(), to);
        return text;
    };
    struct Row {
        const char* name;
        std::string text;
        uint32_t ssrc;  // 0: the first source sending the payload type
        uint32_t rtx;
    };
    const std::vector<Row> rows = {
        {"as written", answerText, 6666, 7777},
        {"FID 0", replaced(answerText, "FID 6666 7777", "FID 0 7777"), 6666, 0},
        {"FID 0 with an a=ssrc:0 line",
         replaced(replaced(answerText, "FID 6666 7777", "FID 0 7777"), "a=ssrc:6666 cname:", "a=ssrc:0 cname:"), 6666,
         0},
        {"FID naming an unlisted source", replaced(answerText, "FID 6666 7777", "FID 1234 7777"), 6666, 0},
        {"FID naming an unlisted resend source", replaced(answerText, "FID 6666 7777", "FID 6666 1234"), 6666, 0},
        {"FID 0, only the resend source listed", withoutLines(replaced(answerText, "FID 6666 7777", "FID 0 7777"),
                                                               "a=ssrc:6666 "),
         0, 0},
        {"no group", withoutLines(answerText, "a=ssrc-group:"), 6666, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Description answer;
        ASSERT_TRUE(parse(row.text, answer)) << row.text;
        const VideoMediaPlan plan = planVideo(offer, answer, false, true);
        ASSERT_TRUE(plan.send);
        ASSERT_TRUE(plan.receive);
        EXPECT_EQ(plan.receive->remoteSsrc, row.ssrc);
        EXPECT_EQ(plan.receive->remoteRtxSsrc, row.rtx);
    }
}

// The largest picture our receive stream decodes is what our own description declares for the
// codec (fmtp max-fs, in 16x16 macroblocks), when it declares anything within the engine's
// default; otherwise the stream keeps the default (0 in the plan).
TEST(SdpGenerator, VideoReceiveMaximumFollowsOurMaxFs) {
    struct Row {
        const char* fmtp;  // added to our offer for VP8 (nullptr: none)
        int maxPixels;
    };
    for (const Row& row : {Row{nullptr, 0}, Row{"max-fs=3600", 3600 * 256}, Row{"max-fs=99999", 0},
                           Row{"max-fs=0", 0}, Row{"max-fs=12a", 0}}) {
        SCOPED_TRACE(row.fmtp ? row.fmtp : "none");
        std::string text = crlf(kOfferGolden);
        if (row.fmtp) {
            const std::string rtpmap = "a=rtpmap:100 VP8/90000\r\n";
            const size_t at = text.find(rtpmap);
            ASSERT_NE(at, std::string::npos);
            text.insert(at + rtpmap.size(), std::string("a=fmtp:100 ") + row.fmtp + "\r\n");
        }
        Description offer;
        ASSERT_TRUE(parse(text, offer));
        LocalParameters p = answererWithoutTracks();
        p.video = LocalTrackInfo{"ARDAMS", "ARDAMSv0", 6666, 7777};
        auto answer = buildAnswer(offer, p, nullptr);
        ASSERT_TRUE(answer);
        const VideoMediaPlan plan = planVideo(offer, *answer, false, true);
        ASSERT_TRUE(plan.receive);
        EXPECT_EQ(plan.receive->maxPixels, row.maxPixels);
    }
}

}  // namespace
}  // namespace quorvel::engine::sdp
