// The log sink: lines cut to size, control characters escaped, secrets blanked.

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "media/signal/xsignalconstants.h"
#include "tests/media/signal/signal_test_host.h"

namespace quorvel::xsig::test {
namespace {

// Checks the path a log line takes from the logging macros and calls to the sink: prefix,
// formatting, cutting, escaping of control characters and blanking of secrets. The sink is the
// process-wide LogCapture, so a test logs, reads back lines() and compares bytes, clearing it
// first where earlier lines would get in the way. The sink function, the wanted callback and the
// frame dump switch are shared state too, so tests that change them put them back. One test
// follows a ticket and an ICE password through a session, where the sent frame must keep what the
// log blanks.
class SignalLog : public SignalTest {};

TEST_F(SignalLog, LinesCarryTagLevelNewlineAndZero) {
    XSIG_LOGI("hello %d", 7);
    XSIG_LOGE("bad [%s]", "x");
    auto lines = LogCapture::instance().lines();
    ASSERT_EQ(lines.size(), 2u);
    // The captured text includes the newline and the closing zero byte. The zero is added as a
    // char, because a zero inside the literal would end the string on conversion.
    EXPECT_EQ(lines[0], std::string("<xsig>[I] hello 7\n") + '\0');
    EXPECT_EQ(lines[1], std::string("<xsig>[E] bad [x]\n") + '\0');
}

TEST_F(SignalLog, LongLinesAreCutAndControlsEscaped) {
    std::string big(20000, 'q');
    XSIG_LOGI("%s", big.c_str());
    XSIG_LOGI("a\r\nforged\x01line");
    auto lines = LogCapture::instance().lines();
    ASSERT_EQ(lines.size(), 2u);
    // The cap covers prefix and text together, and the newline and zero come on top. The newline
    // therefore sits at index MAX_LOG_LINE_BYTES and the zero one place further.
    ASSERT_EQ(lines[0].size(), MAX_LOG_LINE_BYTES + 2);
    EXPECT_EQ(lines[0][MAX_LOG_LINE_BYTES], '\n');
    EXPECT_EQ(lines[0][MAX_LOG_LINE_BYTES + 1], '\0');
    // Carriage return and newline turn into two-character escapes and byte 1 into \x01, so message
    // text cannot start a line of its own in the log.
    EXPECT_EQ(lines[1], std::string("<xsig>[I] a\\r\\nforged\\x01line\n") + '\0');

    // A frame longer than the cap is cut too, and a secret cut short still prints stars.
    LogCapture::instance().clear();
    std::string frame = R"({"op":200,"tkt":")" + std::string(20000, 's') + "\"}";
    xsig_log_text('I', "signal msg: ==> ", frame.data(), frame.size());
    lines = LogCapture::instance().lines();
    ASSERT_EQ(lines.size(), 1u);
    // The cut falls inside the run of s, so the value has no closing quote and the expected text
    // has none either. All that is left of the value collapses to three stars, which makes the
    // result far shorter than the cap.
    EXPECT_EQ(lines[0], std::string(R"(<xsig>[I] signal msg: ==> {"op":200,"tkt":"***)") + "\n" + '\0');
}

TEST_F(SignalLog, EveryControlCharacterIsFoundWhereverItSits) {
    // Controls at every offset of an eight-byte word and in the tail; bytes of UTF-8 text and
    // printable ASCII around them must stay as they are.
    const std::string text = "caf\xc3\xa9 \xe2\x82\xac ok ~}";
    // The text is 15 bytes long and the loop includes the position after the last byte, giving 16
    // positions. Position 4 splits the two bytes of the accented letter, whose halves must still
    // come through unescaped.
    for (size_t at = 0; at <= text.size(); ++at) {
        for (char control : {'\x01', '\x1f', '\x7f', '\t'}) {
            LogCapture::instance().clear();
            std::string line = text;
            line.insert(at, 1, control);
            XSIG_LOGI("%s", line.c_str());
            auto lines = LogCapture::instance().lines();
            ASSERT_EQ(lines.size(), 1u);
            std::string expected = line;
            // Room for a backslash, an x, two hex digits and the closing zero.
            char escaped[5];
            std::snprintf(escaped, sizeof(escaped), "\\x%02x", static_cast<unsigned char>(control));
            // Tab has a short escape of its own; the other controls grow from one byte to four, as
            // 0x1f does to \x1f. Only the byte at this position is replaced, so any change to its
            // neighbours fails the comparison.
            expected.replace(at, 1, control == '\t' ? "\\t" : escaped);
            EXPECT_EQ(lines[0], "<xsig>[I] " + expected + "\n" + '\0') << at << " " << int(control);
        }
    }
    LogCapture::instance().clear();
    XSIG_LOGI("%s", text.c_str());
    EXPECT_EQ(LogCapture::instance().lines().at(0), "<xsig>[I] " + text + "\n" + '\0');
}

TEST_F(SignalLog, LinesAroundTheSmallBufferSizeStayWhole) {
    // The prefix adds 10 bytes to the first line, for totals of 1000 to 1050, and "frame: " adds 7
    // more to the second. Both the formatting path and the raw text path thus cross the same range
    // of lengths.
    for (size_t n = 990; n <= 1040; ++n) {
        LogCapture::instance().clear();
        std::string body(n, 'z');
        // A distinct last byte makes a line that loses its end by one easy to tell from a whole
        // one.
        body.back() = '!';
        XSIG_LOGE("%s", body.c_str());
        xsig_log_text('I', "frame: ", body.data(), body.size());
        auto lines = LogCapture::instance().lines();
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0], "<xsig>[E] " + body + "\n" + '\0') << n;
        EXPECT_EQ(lines[1], "<xsig>[I] frame: " + body + "\n" + '\0') << n;
    }
}

TEST_F(SignalLog, LinesFromManyThreadsStayWhole) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            // Each thread has its own letter and its own length, so bytes mixed in from another
            // thread, or a wrong length, show up in the comparison.
            std::string body(3000 + t, static_cast<char>('a' + t));
            for (int i = 0; i < 200; ++i) XSIG_LOGI("%d:%s", t, body.c_str());
        });
    }
    for (auto& th : threads) th.join();
    auto lines = LogCapture::instance().lines();
    ASSERT_EQ(lines.size(), 800u);
    for (const auto& line : lines) {
        // The prefix takes up indexes 0 to 9, so index 10 holds the thread number. It is range
        // checked before it is used to rebuild the expected line.
        int t = line[10] - '0';
        ASSERT_GE(t, 0);
        ASSERT_LT(t, 4);
        std::string expected = "<xsig>[I] " + std::to_string(t) + ":" + std::string(3000 + t, static_cast<char>('a' + t)) +
                               "\n" + '\0';
        ASSERT_EQ(line, expected);
    }
}

// Frame dumps on for a scope; the process-wide switch is put back after.
struct FrameDumps {
    // The old value is read in the initializer, before the body turns the switch on. The
    // destructor also runs when a failed ASSERT returns early from the test.
    FrameDumps() : previous(xsig_frame_dump()) { xsig_set_frame_dump(true); }
    ~FrameDumps() { xsig_set_frame_dump(previous); }
    bool previous;
};

struct RedactCase {
    const char* in;
    const char* out;
};

TEST(Redaction, SecretsPrintStars) {
    // The inputs vary how a value ends: at an unescaped quote, at an escaped quote one JSON level
    // down, at the matching brace even when a string inside holds another brace, at a comma, or at
    // the end of the text. Keys that merely contain a marked name, and the bare words outside
    // quotes, stay unchanged.
    const RedactCase cases[] = {
        {R"({"op":200,"tkt":"{\"url\":\"wss://h\"}","res":{}})", R"({"op":200,"tkt":"***","res":{}})"},
        {R"({"ticket" : "a\"b","x":1})", R"({"ticket" : "***","x":1})"},
        {R"({"msg":"{\"tkt\":\"s3\",\"k\":1}"})", R"({"msg":"{\"tkt\":\"***\",\"k\":1}"})"},
        {R"({"ticket":{"k":"v","n":[1,"}"]},"a":1})", R"({"ticket":***,"a":1})"},
        {R"({"tkt":"cut short)", R"({"tkt":"***)"},
        {R"({"tkt":12,"a":1})", R"({"tkt":***,"a":1})"},
        {R"({"sdp":"v=0\r\na=ice-ufrag:Uf\r\na=ice-pwd:P4ss/w+rd\r\na=x"})",
         R"({"sdp":"v=0\r\na=ice-ufrag:Uf\r\na=ice-pwd:***\r\na=x"})"},
        {"a=ice-pwd:raw\r\nb", "a=ice-pwd:***\r\nb"},
        {R"({"tktx":"v","mytkt":"w","ticketing":"z"})", R"({"tktx":"v","mytkt":"w","ticketing":"z"})"},
        {R"(no secret here: tkt ticket)", R"(no secret here: tkt ticket)"},
    };
    for (const auto& c : cases) EXPECT_EQ(xsig_redact_secrets(c.in), c.out) << c.in;
}

TEST_F(SignalLog, EveryMarkerIsBlankedOnTheWayToTheSink) {
    const char* const texts[] = {
        R"({"op":"tryTicket","connId":"c1","ticket":"{\"url\":\"SECRET-1\"}"})",
        R"({"op":200,"tkt":"SECRET-2"})",
        "a=ice-pwd:SECRET-3",
        R"(kkk==ticket"ticket":"SECRET-4")",
        R"({"sdp":"v=0\r\na=ice-pwd:SECRET-5\r\n"})",
        // The enter answer's media configuration: TURN credentials at any nesting.
        R"({"op":1001,"rtcCfg":{"iceServers":[{"urls":"turn:h","username":"u","credential":"SECRET-6"}]}})",
        R"({"op":1001,"rtcCfg":"{\"iceServers\":[{\"credential\":\"SECRET-7\"}]}"})",
        R"({"auth":{"password":"SECRET-8","pwd":"SECRET-9","token":"SECRET-10"}})",
    };
    // Each text goes through both the formatting macro and the raw text call. The fourth one is
    // not valid JSON, so blanking may not depend on a successful parse.
    for (const char* text : texts) {
        LogCapture::instance().clear();
        XSIG_LOGI("req ==> %s", text);
        xsig_log_text('I', "signal msg: <== ", text, std::strlen(text));
        auto lines = LogCapture::instance().lines();
        ASSERT_EQ(lines.size(), 2u);
        for (const auto& line : lines) {
            EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
            // Requiring stars as well rules out a pass where the value is missing only because the
            // line was dropped or cut.
            EXPECT_NE(line.find("***"), std::string::npos) << line;
        }
    }
}

TEST_F(SignalLog, TicketAndIcePasswordNeverReachTheSinkButTravelOnTheWire) {
    const std::string request = tryTicketRequest("c1", "wss://media.example/ws", "conf", "TICKET-SECRET-9",
                                                 R"("rtcId":"rtcP","nickName":"Al")");
    auto s = addSession("c1", request);
    ASSERT_TRUE(s);
    auto r = xsignal_client_new_rtc(client, s, "rtcP");
    // The publishing data is filled in before any event fires, since the enter frame sent on
    // CONN_UP is expected to carry it.
    r->pubType = 0;
    r->pubName = "cam";
    r->localSdp.sdp.strValue = "v=0\r\na=ice-ufrag:F00\r\na=ice-pwd:PWD-SECRET-1\r\n";
    r->localCands = {"candidate:1 1 udp 1 10.0.0.1 5000 typ host"};

    // With frame dumps on, whole frames reach the log (cleaned).
    FrameDumps dumps;
    fire(s, XSTATE_EVENT_TRYTKT);
    fire(s, XSTATE_EVENT_CONN_UP);
    ASSERT_EQ(host.frames.size(), 1u);
    const std::string& frame = host.frames[0].text;
    // Blanking applies to the log copy only; the frame handed to the host must still hold the real
    // ticket and password.
    EXPECT_NE(frame.find("TICKET-SECRET-9"), std::string::npos);
    EXPECT_NE(frame.find("a=ice-pwd:PWD-SECRET-1"), std::string::npos);
    // The first enter carries the publishing rtc's block, which now counts as sent.
    auto doc = host.parsedFrames()[0];
    EXPECT_STREQ((*doc)["rtcId"].GetString(), "rtcP");
    EXPECT_STREQ((*doc)["pubS"]["name"].GetString(), "cam");
    EXPECT_EQ((*doc)["cands"].Size(), 1u);
    EXPECT_STREQ((*doc)["cctx"].GetString(), "0");
    EXPECT_STREQ((*doc)["nickName"].GetString(), "Al");
    EXPECT_TRUE(r->sdpSent);
    EXPECT_TRUE(r->localCands.empty());

    // A relayed message that quotes a ticket is blanked in the log too.
    xsignal_client_send_member(client, s, 1003, "m2", R"({"tkt":"TICKET-SECRET-9"})", "", 0);

    // Without this flag the checks inside the branch would pass silently if no frame dump had been
    // logged.
    bool sawFrameLine = false;
    for (const auto& line : LogCapture::instance().lines()) {
        EXPECT_EQ(line.find("TICKET-SECRET-9"), std::string::npos) << line;
        EXPECT_EQ(line.find("PWD-SECRET-1"), std::string::npos) << line;
        if (line.find("<xsig>[D] signal msg: ==> {\"op\":200") != std::string::npos) {
            sawFrameLine = true;
            EXPECT_NE(line.find(R"("tkt":"***")"), std::string::npos) << line;
            EXPECT_NE(line.find("a=ice-pwd:***"), std::string::npos) << line;
            EXPECT_NE(line.find("a=ice-ufrag:F00"), std::string::npos) << line;
        }
    }
    EXPECT_TRUE(sawFrameLine);
    // The relayed text is itself JSON inside a JSON string, so its quotes are escaped and the key
    // has to be recognised in that form.
    EXPECT_TRUE(LogCapture::instance().contains(R"("arg":"{\"tkt\":\"***\"}")"));
}

TEST_F(SignalLog, FramesAreLoggedByOpIdsAndSizeUnlessDumpsAreOn) {
    // A secret under a key no list names: by default only the op, ids and size are logged.
    const std::string frame = R"({"op":1001,"tsxId":"t-7","rtcId":"r-2","newSecretKey":"HIDDEN-1"})";
    LogCapture::instance().clear();
    xsig_log_frame("signal msg: <== ", frame.data(), frame.size());
    auto lines = LogCapture::instance().lines();
    ASSERT_EQ(lines.size(), 1u);
    // The summary lists op, tsxId, rtcId and then the size of the whole frame, not of the summary.
    EXPECT_NE(lines[0].find("<xsig>[I] signal msg: <== op=1001 tsxId=t-7 rtcId=r-2 bytes=" +
                            std::to_string(frame.size())),
              std::string::npos)
        << lines[0];
    EXPECT_EQ(lines[0].find("HIDDEN-1"), std::string::npos);
    // With dumps on, the whole cleaned frame follows at the debug level.
    {
        // The inner scope ends before the last check, which relies on the destructor having
        // restored the switch.
        FrameDumps dumps;
        const std::string withTicket = R"({"op":"tryTicket","ticket":"TICKET-2"})";
        LogCapture::instance().clear();
        xsig_log_frame("req ==> ", withTicket.data(), withTicket.size());
        lines = LogCapture::instance().lines();
        ASSERT_EQ(lines.size(), 2u);
        // This frame has no ids, so the size follows the op directly, and a string op is printed
        // without quotes.
        EXPECT_NE(lines[0].find("<xsig>[I] req ==> op=tryTicket bytes="), std::string::npos) << lines[0];
        EXPECT_NE(lines[1].find(R"(<xsig>[D] req ==> {"op":"tryTicket","ticket":"***"})"), std::string::npos)
            << lines[1];
    }
    EXPECT_FALSE(xsig_frame_dump());
}

TEST(SignalLogSink, NullRestoresTheDefault) {
    EXPECT_EQ(xsignal_set_log_func(&LogCapture::sink), 0);
    EXPECT_EQ(xsignal_set_log_func(nullptr), 0);
    LogCapture::instance().clear();
    testing::internal::CaptureStdout();
    XSIG_LOGI("to stdout");
    // The default sink prints the newline but not the zero byte that the capturing sink receives.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "<xsig>[I] to stdout\n");
    EXPECT_TRUE(LogCapture::instance().lines().empty());
}

}  // namespace
}  // namespace quorvel::xsig::test

namespace quorvel::xsig::test {
namespace {

// A sink whose owner says nobody listens gets no line, and the line is not even formatted (the
// argument's formatting is never asked for); a new sink takes lines again.
TEST(SignalLogSink, NoLineIsBuiltWhileNobodyWantsLines) {
    xsignal_set_log_func(&LogCapture::sink);
    LogCapture::instance().clear();
    // Being static, the counter can be used by a lambda that captures nothing. It is set again
    // below because the initializer runs only once, even if the test is repeated in one process.
    static int asked = 0;
    asked = 0;
    xsignal_set_log_wanted([] {
        ++asked;
        return false;
    });
    XSIG_LOGI("dropped %d", 1);
    const std::string frame = R"({"op":200,"tkt":"secret"})";
    xsig_log_text('I', "signal msg: ==> ", frame.data(), frame.size());
    EXPECT_TRUE(LogCapture::instance().lines().empty());
    // One question per line, from the macro and from the raw text call alike.
    EXPECT_EQ(asked, 2);
    xsignal_set_log_func(&LogCapture::sink);
    XSIG_LOGI("kept %d", 2);
    EXPECT_TRUE(LogCapture::instance().contains("kept 2"));
    // The count stays at 2, which shows that setting a sink also removed the earlier wanted
    // callback.
    EXPECT_EQ(asked, 2);
    xsignal_set_log_func(nullptr);
}

}  // namespace
}  // namespace quorvel::xsig::test
