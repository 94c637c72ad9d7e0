// SDP rewriting: codec preference, DTX and comfort noise, remote limits, SSRC lines of the
// provisional answer and their reuse in the final answer.

#include "media/rtc/sdprewriter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel::media {
namespace {

// Each line gets the terminator, the last one included, and an empty entry becomes a bare line
// end. The tests use that to feed in blank lines.
std::string crlf(const std::vector<std::string>& lines, const char* end = "\r\n") {
    std::string out;
    for (const auto& l : lines) out += l + end;
    return out;
}

// Runs each row through filterLocalSdp and compares the whole text, so a lost line, a changed
// order or a different line end fails as well as a wrong payload list.
TEST(SdpRewriterTest, CodecPreferenceTable) {
    struct Case {
        const char* what;
        std::string video, audio;
        std::vector<std::string> in;
        std::vector<std::string> out;
    };
    // In the second row both 107 and 99 are H264; 99 is named later, so "100 107 99" becomes "99
    // 100 107". The moved payload leaves its old place, which keeps the list at the same length
    // without duplicates. The first three fields of a media line (kind, port, profile) are not
    // part of the list and stay in front.
    const std::vector<Case> cases = {
        {"preferred payload moved to the front, its old place dropped", "H264", "",
         {"v=0", "m=video 9 UDP/TLS/RTP/SAVPF 100 101 107 116 117 96 97 99 98", "a=rtpmap:100 VP8/90000",
          "a=rtpmap:107 H264/90000"},
         {"v=0", "m=video 9 UDP/TLS/RTP/SAVPF 107 100 101 116 117 96 97 99 98", "a=rtpmap:100 VP8/90000",
          "a=rtpmap:107 H264/90000"}},
        {"the last matching rtpmap wins; name in any case", "h264", "",
         {"m=video 9 RTP/SAVPF 100 107 99", "a=rtpmap:107 H264/90000", "a=rtpmap:99 H264/90000"},
         {"m=video 9 RTP/SAVPF 99 100 107", "a=rtpmap:107 H264/90000", "a=rtpmap:99 H264/90000"}},
        {"audio and video each by their own codec; empty lines dropped", "VP8", "OPUS",
         {"m=audio 9 RTP/SAVPF 103 111 9", "", "a=rtpmap:111 opus/48000/2", "m=video 9 RTP/SAVPF 96 100",
          "a=rtpmap:100 VP8/90000"},
         {"m=audio 9 RTP/SAVPF 111 103 9", "a=rtpmap:111 opus/48000/2", "m=video 9 RTP/SAVPF 100 96",
          "a=rtpmap:100 VP8/90000"}},
        {"a codec name is matched literally, never as a pattern", "H26(4|", "(a+)+$",
         {"m=video 9 RTP/SAVPF 100 107", "a=rtpmap:107 H264/90000", "m=audio 9 RTP/SAVPF 0 111",
          "a=rtpmap:111 aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa!/1"},
         {"m=video 9 RTP/SAVPF 100 107", "a=rtpmap:107 H264/90000", "m=audio 9 RTP/SAVPF 0 111",
          "a=rtpmap:111 aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa!/1"}},
        {"a prefix of a longer codec name does not match, nor rtx", "VP", "",
         {"m=video 9 RTP/SAVPF 96 100", "a=rtpmap:100 VP8/90000", "a=rtpmap:96 rtx/90000"},
         {"m=video 9 RTP/SAVPF 96 100", "a=rtpmap:100 VP8/90000", "a=rtpmap:96 rtx/90000"}},
        {"a media line of three fields stays", "VP8", "",
         {"m=video 9 RTP/SAVPF", "a=rtpmap:100 VP8/90000"},
         {"m=video 9 RTP/SAVPF", "a=rtpmap:100 VP8/90000"}},
    };
    for (const Case& c : cases) {
        // Fresh settings for each row, so that nothing carries over. An empty codec name means no
        // preference: the first row leaves audio unset and changes the video line alone.
        SdpRewriteSettings s;
        s.videoCodec = c.video;
        s.audioCodec = c.audio;
        EXPECT_EQ(SdpRewriter::filterLocalSdp(crlf(c.in), s, false), crlf(c.out)) << c.what;
    }
}

TEST(SdpRewriterTest, LocalDtxAndComfortNoise) {
    // The same payload has an fmtp line on each side of its rtpmap. Payload 111 is known to be
    // opus only once the rtpmap has been read, so the second fmtp line gains "; usedtx=1" and the
    // first does not. The two CN entries have different clock rates, to show that the rate plays
    // no part in their removal.
    const std::vector<std::string> in = {"m=audio 9 RTP/SAVPF 111 13 105", "a=fmtp:111 minptime=10",
                                         "a=rtpmap:111 opus/48000/2", "a=fmtp:111 minptime=10;useinbandfec=1",
                                         "a=rtpmap:105 CN/16000", "a=rtpmap:13 CN/8000"};
    SdpRewriteSettings s;
    s.enableDTX = true;
    // Without the remote flag the CN lines stay; an fmtp line before the rtpmap is left alone.
    EXPECT_EQ(SdpRewriter::filterLocalSdp(crlf(in), s, false),
              crlf({"m=audio 9 RTP/SAVPF 111 13 105", "a=fmtp:111 minptime=10", "a=rtpmap:111 opus/48000/2",
                    "a=fmtp:111 minptime=10;useinbandfec=1; usedtx=1", "a=rtpmap:105 CN/16000",
                    "a=rtpmap:13 CN/8000"}));
    // With the remote flag every CN rtpmap goes, whatever its clock rate.
    EXPECT_EQ(SdpRewriter::filterLocalSdp(crlf(in), s, true),
              crlf({"m=audio 9 RTP/SAVPF 111 13 105", "a=fmtp:111 minptime=10", "a=rtpmap:111 opus/48000/2",
                    "a=fmtp:111 minptime=10;useinbandfec=1; usedtx=1"}));
    // Already asking for DTX: unchanged. DTX off: nothing changes.
    const std::string has = crlf({"a=rtpmap:111 opus/48000/2", "a=fmtp:111 usedtx=0"});
    // The presence of usedtx is what counts, not its value: an explicit 0 is neither turned into 1
    // nor given a second entry.
    EXPECT_EQ(SdpRewriter::filterLocalSdp(has, s, false), has);
    s.enableDTX = false;
    // The remote flag has no effect of its own; with DTX off even the CN lines survive it.
    EXPECT_EQ(SdpRewriter::filterLocalSdp(crlf(in), s, true), crlf(in));
}

// Each limit is in kbit/s and 0 switches it off. The media kind decides which bandwidth applies:
// 32 goes below the audio mid and 850 below the video mid.
TEST(SdpRewriterTest, RemoteLimitsTable) {
    struct Case {
        const char* what;
        int64_t maxV, startV, maxA;
        std::string in;
        std::vector<std::string> out;
    };
    // In the first row the input already carries a start bitrate of 100 for payload 100. The
    // output has a single fmtp line with 600, so the old line is replaced and not merely joined by
    // a second one. In the last row 98 and 107 gain a line, while 102 does not because "h264" is
    // in lower case. That differs from the codec preference above, which ignores case.
    const std::vector<Case> cases = {
        {"bandwidth after the mids, start bitrate after video rtpmaps", 850, 600, 32,
         crlf({"m=audio 9 RTP/SAVPF 111", "a=mid:audio", "a=rtpmap:111 opus/48000/2", "m=video 9 RTP/SAVPF 100",
               "a=mid:video", "a=rtpmap:100 VP8/90000", "a=fmtp:100 x-google-start-bitrate=100"}),
         {"m=audio 9 RTP/SAVPF 111", "a=mid:audio", "b=AS:32", "a=rtpmap:111 opus/48000/2",
          "m=video 9 RTP/SAVPF 100", "a=mid:video", "b=AS:850", "a=rtpmap:100 VP8/90000",
          "a=fmtp:100 x-google-start-bitrate=600"}},
        {"nothing configured: only line ends change; LF and CR CR LF ends", 0, 0, 0,
         "v=0\na=mid:video\r\r\na=rtpmap:100 VP8/90000\n\n",
         {"v=0", "a=mid:video", "a=rtpmap:100 VP8/90000"}},
        {"start bitrate only for VP8, VP9, H264 in exact case", 0, 300, 0,
         crlf({"a=rtpmap:98 VP9/90000", "a=rtpmap:102 h264/90000", "a=rtpmap:107 H264/90000"}),
         {"a=rtpmap:98 VP9/90000", "a=fmtp:98 x-google-start-bitrate=300", "a=rtpmap:102 h264/90000",
          "a=rtpmap:107 H264/90000", "a=fmtp:107 x-google-start-bitrate=300"}},
    };
    for (const Case& c : cases) {
        SdpRewriteSettings s;
        s.maxVideoKbps = c.maxV;
        s.startVideoKbps = c.startV;
        s.maxAudioKbps = c.maxA;
        // An output of the call, started at false so that the check below shows the rewriter did
        // not raise it. None of these inputs mentions usedtx.
        bool dtx = false;
        EXPECT_EQ(SdpRewriter::filterRemoteSdp(c.in, s, dtx), crlf(c.out)) << c.what;
        EXPECT_FALSE(dtx) << c.what;
    }
}

// The flag is passed by reference and works both ways: on entry it says whether CN lines are to
// go, and on return whether the description asked for DTX. The usedtx line stands before the CN
// line here, and the CN line still survives the first pass, so the value held on entry decides.
TEST(SdpRewriterTest, RemoteDtxKeepsComfortNoiseUntilTheNextPass) {
    const std::string in = crlf({"a=rtpmap:111 opus/48000/2", "a=fmtp:111 usedtx=1", "a=rtpmap:13 CN/8000"});
    SdpRewriteSettings s;
    s.enableDTX = true;
    bool dtx = false;
    EXPECT_EQ(SdpRewriter::filterRemoteSdp(in, s, dtx), in);
    EXPECT_TRUE(dtx);
    // The same text again, now with the flag already true from the first pass: the CN line is
    // dropped.
    EXPECT_EQ(SdpRewriter::filterRemoteSdp(in, s, dtx), crlf({"a=rtpmap:111 opus/48000/2", "a=fmtp:111 usedtx=1"}));
}

// The base is 100000000 plus the random value modulo 100000000, rounded down to a multiple of 20.
// For 4294967295 the remainder is 94967295, which rounds to 94967280 and gives 194967280. The
// rounding leaves room for the audio and video SSRCs that are counted up from one base.
TEST(SdpSsrcChangerTest, StartSsrcIsAMultipleOfTwentyInRange) {
    SDPSsrcChanger changer("ARDAMS", "ARDAMSa0", "ARDAMSv0");
    const std::vector<std::pair<uint32_t, int64_t>> table = {
        {0u, 100000000}, {19u, 100000000}, {20u, 100000020}, {99999999u, 199999980}, {4294967295u, 194967280}};
    for (auto [random, expected] : table) {
        // The value is copied into the lambda under a new name, because a structured binding
        // cannot be captured directly before C++20.
        changer.setRandomSource([r = random] { return r; });
        EXPECT_EQ(changer.getNextStartSSRC(), expected) << random;
    }
    // Without a source from the test the values cannot be foretold, so the loop checks just the
    // rules: a multiple of 20, from 100000000 up to but not including 200000000.
    changer.setRandomSource(nullptr);
    for (int i = 0; i < 200; ++i) {
        int64_t v = changer.getNextStartSSRC();
        EXPECT_EQ(v % 20, 0);
        EXPECT_GE(v, 100000000);
        EXPECT_LT(v, 200000000);
    }
}

// Splitting must lose nothing, since the sections are edited one by one and joined again. The
// inputs cover a text with no media line, one with two sections, and one whose last line has no
// line end.
TEST(SdpSsrcChangerTest, SplitJoinsBackToTheInput) {
    for (std::string text : {std::string("v=0\r\no=- 1 2 IN IP4 0.0.0.0\r\n"),
                             crlf({"v=0", "m=audio 9 X 111", "a=x", "m=video 9 X 100", "a=y"}),
                             std::string("v=0\r\nm=audio 9\r\nm=video 9")}) {
        auto parts = SDPSsrcChanger::splitSDP2Medias(text);
        std::string joined;
        for (const auto& p : parts) joined += p;
        EXPECT_EQ(joined, text);
    }
    // With no media line to cut at, the whole text is one part.
    EXPECT_EQ(SDPSsrcChanger::splitSDP2Medias("v=0\r\na=x\r\n").size(), 1u);
}

// Follows one changer through a call: the provisional answer announces SSRCs and stores them, then
// the final answer is rewritten to the stored ones, so the remote side sees the same streams go
// on. The order matters, as changeSSRC depends on what processPranswer left behind.
TEST(SdpSsrcChangerTest, PranswerLinesAndAnswerContinuity) {
    SDPSsrcChanger changer("ARDAMS", "ARDAMSa0", "ARDAMSv0");
    // 12345678 rounds down to 12345660, hence the base. Audio uses the base itself, video the base
    // plus 10, and the second video SSRC of the FID pair the base plus 11.
    changer.setRandomSource([] { return 12345678u; });  // base 112345660
    const std::string pranswer =
        crlf({"v=0", "m=audio 9 RTP/SAVPF 111", "a=inactive", "m=video 9 RTP/SAVPF 100", "a=inactive"});
    const std::string out = changer.processPranswer(pranswer);
    // Audio gains four lines. Video gains nine: the group line, then four for each SSRC of the
    // pair. All of them share one cname made from the base. The new lines go at the end of their
    // own section, so the audio ones must come before the video media line.
    EXPECT_EQ(out, crlf({"v=0", "m=audio 9 RTP/SAVPF 111", "a=inactive", "a=ssrc:112345660 cname:cname112345660",
                         "a=ssrc:112345660 msid:ARDAMS ARDAMSa0", "a=ssrc:112345660 mslabel:ARDAMS",
                         "a=ssrc:112345660 label:ARDAMSa0", "m=video 9 RTP/SAVPF 100", "a=inactive",
                         "a=ssrc-group:FID 112345670 112345671", "a=ssrc:112345670 cname:cname112345660",
                         "a=ssrc:112345670 msid:ARDAMS ARDAMSv0", "a=ssrc:112345670 mslabel:ARDAMS",
                         "a=ssrc:112345670 label:ARDAMSv0", "a=ssrc:112345671 cname:cname112345660",
                         "a=ssrc:112345671 msid:ARDAMS ARDAMSv0", "a=ssrc:112345671 mslabel:ARDAMS",
                         "a=ssrc:112345671 label:ARDAMSv0"}));
    // The stored values are the first SSRC of each kind; the second video one follows from it by
    // adding 1.
    EXPECT_EQ(changer.lastAudioSsrc(), 112345660);
    EXPECT_EQ(changer.lastVideoSsrc(), 112345670);

    // The engine's final answer has SSRCs of its own: they become the announced ones.
    const std::string answer = crlf({"v=0", "m=audio 9 RTP/SAVPF 111", "a=sendrecv", "a=ssrc:999 cname:engineCname",
                                     "a=ssrc:999 msid:ARDAMS ARDAMSa0", "m=video 9 RTP/SAVPF 100", "a=sendrecv",
                                     "a=ssrc-group:FID 555 556", "a=ssrc:555 cname:engineCname",
                                     "a=ssrc:556 cname:engineCname"});
    // 999 becomes the stored audio SSRC, 555 the stored video one and 556 the next number, in the
    // order of the FID group. The engine's cname gives way to the announced one, while the msid
    // line keeps its text after the SSRC. No lines are added or removed.
    EXPECT_EQ(changer.changeSSRC(answer),
              crlf({"v=0", "m=audio 9 RTP/SAVPF 111", "a=sendrecv", "a=ssrc:112345660 cname:cname112345660",
                    "a=ssrc:112345660 msid:ARDAMS ARDAMSa0", "m=video 9 RTP/SAVPF 100", "a=sendrecv",
                    "a=ssrc-group:FID 112345670 112345671", "a=ssrc:112345670 cname:cname112345660",
                    "a=ssrc:112345671 cname:cname112345660"}));

    // A description that already has SSRC lines is copied unchanged (a new base is still drawn).
    changer.setRandomSource([] { return 40u; });
    // 40 is already a multiple of 20, so the new base is 100000040. The text comes back untouched,
    // but lastCname moves on to the new base.
    EXPECT_EQ(changer.processPranswer(answer), answer);
    EXPECT_EQ(changer.lastCname(), "cname100000040");
    // No "\r\nm=": one section, neither method changes it.
    const std::string bare = "v=0\r\na=ssrc:1 cname:x\r\n";
    EXPECT_EQ(changer.processPranswer(bare), bare);
    EXPECT_EQ(changer.changeSSRC(bare), bare);
}

// All replacements are made from one mapping of old to new, built from the FID group. With the
// group 10 11 and the start value 11, 10 becomes 11 and 11 becomes 12; replacing one after the
// other would turn the fresh 11 into 12 as well and merge the two streams. An empty cname argument
// leaves the cname as it is.
TEST(SdpSsrcChangerTest, SsrcReplacementTouchesWholeTokensOfSsrcLinesOnly) {
    // The old SSRC 34567 also appears as a candidate port, inside a priority and inside another
    // SSRC; only the SSRC tokens change.
    const std::string section = crlf({"m=video 34567 UDP/TLS/RTP/SAVPF 100",
                                      "a=candidate:1 1 udp 2122345670 10.0.0.1 34567 typ host",
                                      "a=ssrc-group:FID 34567 134567", "a=ssrc:34567 cname:c1",
                                      "a=ssrc:34567 msid:ARDAMS ARDAMSv0", "a=ssrc:134567 cname:c1",
                                      "a=ssrc:1345678 cname:c1"});
    // 34567 becomes 200 and 134567 becomes 201. The SSRC 1345678 is not in the group, so its
    // number stays although its cname is changed. The port in the media line and the candidate
    // line are no SSRC lines and are copied as they are.
    EXPECT_EQ(SDPSsrcChanger::changeMediaSSRC(section, 200, "new"),
              crlf({"m=video 34567 UDP/TLS/RTP/SAVPF 100", "a=candidate:1 1 udp 2122345670 10.0.0.1 34567 typ host",
                    "a=ssrc-group:FID 200 201", "a=ssrc:200 cname:new", "a=ssrc:200 msid:ARDAMS ARDAMSv0",
                    "a=ssrc:201 cname:new", "a=ssrc:1345678 cname:new"}));
    // A new value equal to a later old one is not mapped twice.
    EXPECT_EQ(SDPSsrcChanger::changeMediaSSRC(crlf({"a=ssrc-group:FID 10 11", "a=ssrc:10 x", "a=ssrc:11 x"}), 11, ""),
              crlf({"a=ssrc-group:FID 11 12", "a=ssrc:11 x", "a=ssrc:12 x"}));
    // Without a group every a=ssrc takes the one value, any case.
    EXPECT_EQ(SDPSsrcChanger::changeMediaSSRC(crlf({"m=audio 5000 X 111", "a=ssrc:5000 cname:a", "A=SSRC:77 x"}), 9, ""),
              crlf({"m=audio 5000 X 111", "a=ssrc:9 cname:a", "a=ssrc:9 x"}));
}

}  // namespace
}  // namespace quorvel::media
