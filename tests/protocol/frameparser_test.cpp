/*
 * Feeds hand-built frames to a Parser and checks what comes out: the calls a recording handler
 * receives, the log lines and the number of bytes still buffered. A frame is a 4-byte big-endian
 * length followed by a serialized envelope, whose payload may be compressed, enciphered or both.
 * Most tests call feed() directly with strings; the last one sends similar bytes through a
 * loopback TCP connection, where the reads need not match the writes. Events are recorded as short
 * texts such as "sync 7" or "failure 1", so one comparison checks both which calls came and their
 * order.
 */
#include "protocol/frameparser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <string>
#include <thread>
#include <vector>

#include "protocol/compression.h"
#include "protocol/frameconstants.h"
#include "messagebody.pb.h"
#include "tests/protocol/frame_test_util.h"
#include "tests/support/loopback_socket.h"

namespace quorvel::protocol {
namespace {

namespace pb = quorvel::pb;
using namespace quorvel::protocol::testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Events = std::vector<std::string>;

class ParserTest : public ::testing::Test {
protected:
    ParserTest() { log.registerLogHandler(LogLevelDebug, LogAreaSession, &logLines); }
    // This body runs before the members are destroyed, and logLines is destroyed before log
    // because it is declared after it. Unregistering here keeps log from holding a pointer to a
    // recorder that is gone.
    ~ParserTest() override { log.removeLogHandler(&logLines); }

    LogSink log;
    RecordingLog logLines;
    RecordingHandler handler;
    CompressionZlib zlib;
    StubCipher cipher;
    // Declared last because members are built in declaration order: the handler and the log it is
    // given must exist first, and they also outlive it.
    Parser parser{&handler, log};
};

TEST_F(ParserTest, TwoFramesInOneFeedAreDispatchedInOrder) {
    const std::string bytes = serverFrame(pb::REdud::NOTICE, noticeBody("first")) +
                              serverFrame(pb::REdud::SYNC, syncBody(7));
    EXPECT_FALSE(parser.feed(bytes, &zlib, nullptr));
    EXPECT_EQ(handler.events, (Events{"notice first", "sync 7"}));
    EXPECT_EQ(parser.bufferedBytes(), 0u);
    EXPECT_TRUE(logLines.lines.empty());
}

TEST_F(ParserTest, FrameSplitOverThreeReadsIsDispatchedWithTheLast) {
    const std::string frame = serverFrame(pb::REdud::NOTICE, noticeBody("split"));
    // The first cut falls inside the 4-byte length prefix, so the parser cannot know the length
    // yet; the second falls inside the envelope, when the length is known but the frame is not
    // complete.
    const size_t a = 2, b = frame.size() / 2;
    parser.feed(frame.substr(0, a), &zlib, nullptr);
    parser.feed(frame.substr(a, b - a), &zlib, nullptr);
    EXPECT_TRUE(handler.events.empty());
    parser.feed(frame.substr(b), &zlib, nullptr);
    EXPECT_EQ(handler.events, (Events{"notice split"}));
    // Under 4 bytes nothing is logged; the partial frame with its length known logs once.
    ASSERT_EQ(logLines.lines.size(), 1u);
    // The two numbers count differently: the current length is all that is buffered, prefix
    // included (b bytes), while the expected length is the envelope alone, hence the 4 taken off
    // the frame size.
    EXPECT_EQ(logLines.lines[0], "1/1 Parser::isEnough() current length: " + std::to_string(b) +
                                     " expect lenght: " + std::to_string(frame.size() - 4));
}

TEST_F(ParserTest, DumpOfEachFrameGoesToTheHandlerBeforeTheBody) {
    quorvel::pb::REdud envelope;
    envelope.set_version(pb::REdud::REDUD_V1);
    envelope.set_command(pb::REdud::NOTICE);
    envelope.set_payload(noticeBody("bob"));
    envelope.set_auth("token-abc");
    envelope.set_encrypt_key("wrapped-key");
    parser.feed(frameOf(envelope), &zlib, nullptr);
    ASSERT_EQ(handler.dumps.size(), 1u);
    EXPECT_EQ(handler.dumps[0],
              "{ verison : REDUD_V1, auth : ***, command : NOTICE, encrypt_key : ***, payload : { queue : bob } }");
}

TEST_F(ParserTest, NoDumpIsBuiltForAHandlerThatDoesNotWantIt) {
    // With the flag off the notice must still be dispatched; only the dump is left out.
    handler.wantDumps = false;
    parser.feed(serverFrame(pb::REdud::NOTICE, noticeBody("quiet")), &zlib, nullptr);
    EXPECT_EQ(handler.events, (Events{"notice quiet"}));
    EXPECT_TRUE(handler.dumps.empty());
}

// Every secret planted here ends in "-secret", so one search per dump finds a leak from any field.
// The secrets sit at three depths: in the envelope, in the login payload, and in a message body
// serialized inside a sync item.
TEST_F(ParserTest, FrameDumpsShowNoSecret) {
    pb::Provision login;
    login.set_password("pw-secret");
    login.set_auth("token-secret");
    login.set_encrypt_key("key-secret");
    pb::MessageBody message;
    message.set_type(pb::MessageBody::CHAT);
    pb::MessageBody::Content* image = message.add_contents();
    image->set_type(pb::MessageBody::Content::IMAGE);
    image->set_secret_key("attachment-secret");
    image->set_thumbnail_secret_key("thumb-secret");
    pb::CommSyncDL sync;
    pb::Meta* meta = sync.add_metas();
    meta->set_ns(pb::Meta::CHAT);
    meta->set_payload(message.SerializeAsString());
    quorvel::pb::REdud envelope;
    envelope.set_command(pb::REdud::PROVISION);
    envelope.set_payload(login.SerializeAsString());
    envelope.set_auth("envelope-token-secret");
    envelope.set_encrypt_key("envelope-key-secret");
    parser.feed(frameOf(envelope) + serverFrame(pb::REdud::SYNC, sync.SerializeAsString()), &zlib, nullptr);
    ASSERT_EQ(handler.dumps.size(), 2u);
    for (const std::string& dump : handler.dumps) {
        EXPECT_EQ(dump.find("-secret"), std::string::npos) << dump;
        // The mask must be there too: a dump that simply left the secret fields out would pass the
        // search above.
        EXPECT_NE(dump.find("***"), std::string::npos) << dump;
    }
}

TEST_F(ParserTest, CompressedPayloadIsInflated) {
    // The last argument marks the payload as compressed (1); leaving it out, as most tests do,
    // leaves the field absent from the envelope.
    parser.feed(serverFrame(pb::REdud::SYNC, zlibOf(syncBody(99, 5000)), 1), &zlib, nullptr);
    // Present and 0: the payload is taken as it is.
    parser.feed(serverFrame(pb::REdud::SYNC, syncBody(5), 0), &zlib, nullptr);
    EXPECT_EQ(handler.events, (Events{"sync 99", "sync 5"}));
}

TEST_F(ParserTest, CompressedPayloadWithoutCompressorFailsTheLink) {
    // The zlib data itself is valid; only the missing compressor makes this frame fail.
    parser.feed(serverFrame(pb::REdud::SYNC, zlibOf(syncBody(1)), 1), nullptr, nullptr);
    EXPECT_EQ(handler.events, (Events{"failure 1"}));
    EXPECT_THAT(logLines.lines, ElementsAre("2/1 Parse: decompress fail"));
}

// The login answer travels in plain text although the cipher is already armed. StubCipher refuses
// anything that does not start with "E", so passing the answer through it would end the link at
// the first frame. Four frames with three decrypt calls confirm that the answer went around the
// cipher.
TEST_F(ParserTest, EncipheredPayloadsAreDecipheredExceptTheLoginAnswer) {
    cipher.initSymmetricEncrypt(1);
    pb::Provision answer;
    answer.mutable_status()->set_error_code(pb::Status::OK);
    // The last frame is enciphered first and compressed second, so the parser has to inflate
    // before it deciphers. In the other order the cipher would see the zlib header instead of the
    // leading "E" and fail.
    const std::string bytes = serverFrame(pb::REdud::PROVISION, answer.SerializeAsString()) +
                              serverFrame(pb::REdud::SYNC, StubCipher::encipher(syncBody(3)), -1, 1) +
                              serverFrame(pb::REdud::NOTICE, StubCipher::encipher(noticeBody("q")), -1, 1) +
                              serverFrame(pb::REdud::SYNC, zlibOf(StubCipher::encipher(syncBody(4))), 1, 1);
    parser.feed(bytes, &zlib, &cipher);
    EXPECT_EQ(handler.events, (Events{"provision 0", "sync 3", "notice q", "sync 4"}));
    EXPECT_EQ(cipher.decryptCalls, 3);
}

TEST_F(ParserTest, EmptyPlainPayloadOnAnEncipheredLinkIsAValidBody) {
    cipher.initSymmetricEncrypt(1);
    // Enciphering an empty text gives just "E", which deciphers to an empty string with a true
    // result. Success must therefore be judged by the returned flag and not by whether the plain
    // text is empty.
    parser.feed(serverFrame(pb::REdud::UNREAD, StubCipher::encipher(""), -1, 1), &zlib, &cipher);
    EXPECT_EQ(handler.events, (Events{"unread 0"}));
    EXPECT_FALSE(parser.isClosed());
}

TEST_F(ParserTest, FailedDecipherDropsTheFrameAndEndsTheLink) {
    cipher.initSymmetricEncrypt(1);
    // The first payload starts with "n" and not "E", so the stub returns false. The second frame
    // is valid and sits in the same read, which shows that the failure also discards what is
    // already buffered.
    const std::string bytes = serverFrame(pb::REdud::SYNC, "not enciphered", -1, 1) +
                              serverFrame(pb::REdud::SYNC, StubCipher::encipher(syncBody(8)), -1, 1);
    parser.feed(bytes, &zlib, &cipher);
    // Reported, never dispatched as an empty body; the frame behind it is not handled either.
    EXPECT_EQ(handler.events, (Events{"failure 21"}));
    EXPECT_TRUE(handler.dumps.empty());
    EXPECT_THAT(logLines.lines, ElementsAre("2/1 Parse: decrypt fail"));
    EXPECT_TRUE(parser.isClosed());
    EXPECT_EQ(parser.bufferedBytes(), 0u);
    // Bytes of the closed link are ignored until a new link starts.
    parser.feed(serverFrame(pb::REdud::SYNC, StubCipher::encipher(syncBody(9)), -1, 1), &zlib, &cipher);
    EXPECT_EQ(handler.events.size(), 1u);
    // cleanup() makes the parser accept bytes again. The cipher stays armed, as it is a separate
    // object that the parser is only handed with each feed.
    parser.cleanup();
    parser.feed(serverFrame(pb::REdud::SYNC, StubCipher::encipher(syncBody(10)), -1, 1), &zlib, &cipher);
    EXPECT_EQ(handler.events, (Events{"failure 21", "sync 10"}));
}

// Each unusable frame is followed by a valid sync in the same feed. Exactly one "failure 1" then
// proves two things: the failure is reported once, and the sync behind it is not dispatched.
TEST_F(ParserTest, UnusableEnvelopesFailTheLinkOnce) {
    struct Case {
        const char* name;
        std::string frame;
    };
    pb::REdud noCommand;
    noCommand.set_payload(syncBody(1));
    // The three 0xff bytes all have the continuation bit set, so the first field tag never ends.
    // The damaged zlib case has a valid two-byte header and fails only in the data after it, while
    // the truncated one is correct as far as it goes but lacks its end.
    const Case cases[] = {
        {"empty frame", lengthPrefix(0)},
        {"no command", frameOf(noCommand)},
        {"not protobuf", lengthPrefix(3) + "\xff\xff\xff"},
        {"damaged zlib", serverFrame(pb::REdud::SYNC, "\x78\x9c garbage", 1)},
        {"truncated zlib", serverFrame(pb::REdud::SYNC, zlibOf(std::string(200, 'a')).substr(0, 10), 1)},
    };
    for (const Case& c : cases) {
        RecordingHandler h;
        // A failure closes the parser for good unless cleanup() is called, so each case gets its
        // own parser and handler.
        Parser p(&h, log);
        p.feed(c.frame + serverFrame(pb::REdud::SYNC, syncBody(2)), &zlib, nullptr);
        EXPECT_EQ(h.events, (Events{"failure 1"})) << c.name;
        EXPECT_TRUE(p.isClosed()) << c.name;
    }
}

TEST_F(ParserTest, OversizedLengthFailsAsSoonAsItIsKnown) {
    // Only the prefix has arrived: nothing is buffered toward the announced length.
    parser.feed(lengthPrefix(kMaxFrameLength + 1), &zlib, nullptr);
    EXPECT_EQ(handler.events, (Events{"failure 1"}));
    EXPECT_EQ(parser.bufferedBytes(), 0u);
    EXPECT_TRUE(parser.isClosed());
    ASSERT_EQ(logLines.lines.size(), 1u);
    EXPECT_THAT(logLines.lines[0], HasSubstr("Parse: frame length 16777217 over limit 16777216"));
    // 65536 further bytes for the closed link must neither pile up in the buffer nor cause a
    // second failure.
    parser.feed(std::string(1 << 16, 'x'), &zlib, nullptr);
    EXPECT_EQ(parser.bufferedBytes(), 0u);
    EXPECT_EQ(handler.events.size(), 1u);

    // The largest allowed length is waited for, not refused.
    RecordingHandler h;
    Parser p(&h, log);
    // The limit is inclusive: a length of exactly 16777216 is accepted, and the 4 prefix bytes
    // plus "abc" wait as 7 buffered bytes.
    p.feed(lengthPrefix(kMaxFrameLength) + "abc", &zlib, nullptr);
    EXPECT_TRUE(h.events.empty());
    EXPECT_EQ(p.bufferedBytes(), 7u);
}

TEST_F(ParserTest, DecompressionBombFails) {
    // One byte over the limit on inflated size. The check below makes sure the compressed form
    // stays under 64 KiB, far below the frame limit of 16777216, so the refusal can only come from
    // inflating.
    const std::string bomb = zlibOf(std::string(kMaxInflatedPayload + 1, '\0'));
    ASSERT_LT(bomb.size(), 64u * 1024);
    parser.feed(serverFrame(pb::REdud::SYNC, bomb, 1), &zlib, nullptr);
    EXPECT_EQ(handler.events, (Events{"failure 1"}));
}

// Peak resident size of this process in KiB.
long peakRssKb() {
    // ru_maxrss is a high-water mark that does not go down when memory is freed. The difference of
    // two readings therefore tells how far the code between them pushed the peak above everything
    // before it.
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

TEST_F(ParserTest, AmplifyingFrameEndsTheLinkBeforeItsItemsAreBuilt) {
    // 15 KB that inflate to 4,000,000 empty items: without a cap on items each one became an
    // object (1.7 GB at its peak, and a dump of 60 MB).
    std::string items;
    items.reserve(8000000);
    // Two bytes per item: 0x22 is the tag of field 4 with a length-delimited value, and 0x00 is
    // its length. The explicit size 2 is needed because the literal contains a NUL. 4,000,000
    // items make 8,000,000 bytes, the amount reserved above.
    for (int i = 0; i < 4000000; ++i) items += std::string("\x22\x00", 2);
    const std::string frame = serverFrame(pb::REdud::SYNC, zlibOf(items), 1);
    // clear() alone keeps the capacity; shrink_to_fit() asks for the memory back, so that the
    // source text is not held while feed() is measured.
    items.clear();
    items.shrink_to_fit();
    ASSERT_LT(frame.size(), 64u * 1024);

    const long before = peakRssKb();
    parser.feed(frame, &zlib, nullptr);
    const long growthKb = peakRssKb() - before;
    EXPECT_EQ(handler.events, (Events{"failure 1"}));
    EXPECT_TRUE(parser.isClosed());
    EXPECT_TRUE(handler.dumps.empty()) << "no dump of the frame was built";
    // The inflated bytes (8 MB) and no more than a small multiple of them.
    EXPECT_LT(growthKb, 128 * 1024) << "peak grew by " << growthKb << " KiB";

    // The same for an unread answer with more queues than its cap.
    RecordingHandler other;
    Parser unread(&other, log);
    std::string queues;
    // The <= makes one queue more than the cap. These bytes are sent uncompressed, so the cap on
    // queues has to hold without any inflating.
    for (size_t i = 0; i <= kMaxUnreadQueues; ++i) queues += std::string("\x12\x00", 2);
    unread.feed(serverFrame(pb::REdud::UNREAD, queues), &zlib, nullptr);
    EXPECT_EQ(other.events, (Events{"failure 1"}));
}

TEST_F(ParserTest, HandlerClosingTheLinkStopsBufferedFrames) {
    class Closing : public RecordingHandler {
    public:
        // Set only after the parser is built, because the parser needs the handler's address
        // first.
        Parser* parser = nullptr;
        void handleNotice(const Notice& notice) override {
            RecordingHandler::handleNotice(notice);
            // Called from inside feed(), while the parser is still working through its buffer. It
            // must notice the close when the handler returns, or "sync 2" would follow.
            parser->close();
        }
    } closing;
    Parser p(&closing, log);
    closing.parser = &p;
    p.feed(serverFrame(pb::REdud::SYNC, syncBody(1)) + serverFrame(pb::REdud::NOTICE, noticeBody("kick")) +
               serverFrame(pb::REdud::SYNC, syncBody(2)),
           &zlib, nullptr);
    EXPECT_EQ(closing.events, (Events{"sync 1", "notice kick"}));
    EXPECT_EQ(p.bufferedBytes(), 0u);
}

TEST_F(ParserTest, WithoutHandlerFramesAreConsumedSilently) {
    Parser p(nullptr, log);
    // With a handler, the empty frame and the undecodable "x" marked as compressed would each end
    // the link with "failure 1". Without one they are only taken off the buffer, and the link
    // stays open.
    p.feed(lengthPrefix(0) + serverFrame(pb::REdud::SYNC, syncBody(1)) + serverFrame(pb::REdud::SYNC, "x", 1),
           &zlib, nullptr);
    EXPECT_EQ(p.bufferedBytes(), 0u);
    EXPECT_FALSE(p.isClosed());
    EXPECT_TRUE(logLines.lines.empty());
}

TEST_F(ParserTest, ManyFramesInOneReadAllArriveInOrder) {
    // 20000 frames in one read all arrive (the cost of such a read is a benchmark figure).
    std::string bytes;
    for (int i = 0; i < 20000; ++i) bytes += serverFrame(pb::REdud::SYNC, syncBody(static_cast<unsigned>(i + 1)));
    parser.feed(bytes, &zlib, nullptr);
    ASSERT_EQ(handler.events.size(), 20000u);
    EXPECT_EQ(handler.events.back(), "sync 20000");
}

// --- over a loopback TCP connection ---

struct LoopbackCase {
    const char* name;
    // Each piece is written separately, with a short pause after it.
    std::vector<std::string> writes;
    Events expected;
};

// Writes each piece on the connection, then closes it; feeds whatever each read returns.
Events runOverLoopback(const LoopbackCase& c, StubCipher* cipher) {
    quorvel::test::LoopbackPair pair;
    EXPECT_TRUE(pair.ok());
    // Writing happens on its own thread so that reading can go on at the same time; a large piece
    // could otherwise fill the socket buffers and block. The pause makes it likelier that pieces
    // arrive apart, but TCP keeps no write boundaries, so the expected events must not depend on
    // it. Shutting down the write side gives the reader its end of stream.
    std::thread writer([&] {
        for (const std::string& piece : c.writes) {
            quorvel::test::writeAll(pair.server, piece);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        ::shutdown(pair.server, SHUT_WR);
    });
    LogSink log;
    RecordingHandler handler;
    CompressionZlib zlib;
    Parser parser(&handler, log);
    // The loop reads on even after the parser has closed, so the writer can finish its remaining
    // pieces and join() returns.
    for (;;) {
        bool closed = false;
        const std::string bytes = quorvel::test::readSome(pair.client, 5000, closed);
        if (closed || bytes.empty()) break;
        parser.feed(bytes, &zlib, cipher);
    }
    writer.join();
    return handler.events;
}

TEST(ParserLoopbackTest, FramingOverTcp) {
    const std::string a = serverFrame(pb::REdud::NOTICE, noticeBody("a"));
    const std::string b = serverFrame(pb::REdud::SYNC, syncBody(2));
    const std::string big = serverFrame(pb::REdud::SYNC, syncBody(3, 30000));
    // The third piece takes whatever the integer division leaves: a size of 3n + 2 is sent as n, n
    // and n + 2 bytes.
    const size_t third = big.size() / 3;
    const std::string bomb = zlibOf(std::string(kMaxInflatedPayload * 2, '\0'));
    // An empty frame has no envelope and ends the link, whereas an empty body inside an envelope
    // is a valid unread answer with 0 queues, and the notice behind it still arrives. In the
    // oversized and bomb cases the valid frame "a" follows the failure and must not show up.
    const std::vector<LoopbackCase> cases = {
        {"two frames in one write", {a + b}, {"notice a", "sync 2"}},
        {"one frame in three writes",
         {big.substr(0, third), big.substr(third, third), big.substr(2 * third)},
         {"sync 3"}},
        {"empty frame", {lengthPrefix(0) + a}, {"failure 1"}},
        {"empty body", {serverFrame(pb::REdud::UNREAD, "") + a}, {"unread 0", "notice a"}},
        {"zlib frame", {serverFrame(pb::REdud::SYNC, zlibOf(syncBody(4)), 1)}, {"sync 4"}},
        {"enciphered frame", {serverFrame(pb::REdud::SYNC, StubCipher::encipher(syncBody(5)), -1, 1)}, {"sync 5"}},
        {"oversized length", {lengthPrefix(0xffffffffu), std::string(4096, 'x'), a}, {"failure 1"}},
        {"decompression bomb", {serverFrame(pb::REdud::SYNC, bomb, 1), a}, {"failure 1"}},
    };
    for (const LoopbackCase& c : cases) {
        StubCipher cipher;
        // Type 0 leaves the stub unarmed, and it then passes payloads through unchanged. That lets
        // the plain cases run with a cipher present as well.
        cipher.initSymmetricEncrypt(std::string(c.name) == "enciphered frame" ? 1 : 0);
        EXPECT_EQ(runOverLoopback(c, &cipher), c.expected) << c.name;
    }
}

}  // namespace
}  // namespace quorvel::protocol
