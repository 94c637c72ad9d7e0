// Frames written and read with the session cipher adapter.
#include <gtest/gtest.h>

#include <string>

#include "protocol/compression.h"
#include "protocol/frameparser.h"
#include "protocol/redud.h"
#include "src/core/qvcryptoadapter.h"
#include "tests/protocol/frame_test_util.h"

namespace quorvel {
namespace {

using namespace quorvel::protocol;
using quorvel::protocol::testing::RecordingHandler;
using Events = std::vector<std::string>;

std::string unreadFrame(CompressionBase* zlib, CryptoHandler* crypto, EncryptType type) {
    UnreadUL query;
    REdud envelope(query, 0, Provision::COMPRESS_ZLIB);
    envelope.setEncryptType(type);
    return envelope.serialize2String(zlib, crypto);
}

TEST(CipheredFrameTest, EmptyBodyOnAnEncipheredLinkArrivesAsABody) {
    QVCryptoAdapter adapter;
    ASSERT_TRUE(adapter.initSymmetricEncrypt(2));
    CompressionZlib zlib;
    LogSink log;
    RecordingHandler handler;
    Parser parser(&handler, log);

    // An empty query enciphers to one padding block; read back it is a valid, empty answer.
    const std::string frame = unreadFrame(&zlib, &adapter, ENCRYPT_AES_256_CBC);
    ASSERT_FALSE(frame.empty());
    parser.feed(frame + frame, &zlib, &adapter);
    EXPECT_EQ(handler.events, (Events{"unread 0", "unread 0"}));
    EXPECT_FALSE(parser.isClosed());

    // A payload that does not decipher fails the link once; the good frame behind it is dropped.
    parser.feed(quorvel::protocol::testing::serverFrame(quorvel::pb::REdud::UNREAD, "bm90IGEgYmxvY2s=", -1, 2) +
                    frame,
                &zlib, &adapter);
    EXPECT_EQ(handler.events, (Events{"unread 0", "unread 0", "failure 21"}));
    EXPECT_TRUE(parser.isClosed());
}

TEST(CipheredFrameTest, NoCipherKeyMeansNothingIsSent) {
    QVCryptoAdapter adapter;
    CompressionZlib zlib;
    EXPECT_EQ(unreadFrame(&zlib, &adapter, ENCRYPT_AES_128_CBC), "");
    EXPECT_NE(unreadFrame(&zlib, &adapter, ENCRYPT_NONE), "");
}

}  // namespace
}  // namespace quorvel
