/*
 * Checks the statistics body in both directions: setters that build an outgoing report, and raw
 * payload bytes that are read back from a received item. The item asks its body for the operation
 * and falls back to -1 when there is no body, so callers never need a null check for it. Values
 * outside an enum are ignored by the setter but preserved when they arrive on the wire. The dump
 * is checked separately because it deliberately shows less than the payload holds.
 */
#include "protocol/statisticsbody.h"

#include <gtest/gtest.h>

#include "tests/protocol/item_test_util.h"
#include "tests/support/test_env.h"

namespace quorvel::protocol {
namespace {

using quorvel::test::protocDecode;

using quorvel::protocol::testing::receivedMeta;

TEST(StatisticsBodyTest, PresenceReportCarriesOperationTimesAndLocationOnly) {
    // The item takes over this body, so the test only reads through the pointer and does not
    // delete it.
    auto* body = new StatisticsBody();
    body->setOperation(StatisticsBody::INFORMATION);
    body->setImTime(1234);
    body->setChatTime(4294967296L + 5);  // only the low 32 bits are kept
    body->setLocation("");
    Statistics item(body);
    EXPECT_EQ(item.nameSpace(), Meta::STATISTIC);
    EXPECT_NE(item.metaId(), 0u);
    EXPECT_FALSE(item.pb().has_to());
    EXPECT_EQ(body->imTime(), 1234u);
    EXPECT_EQ(body->chatTime(), 5u);
    // 1234 is 9 times 128 plus 82, which as a varint is d2 09. The unset OS, version and network
    // take no bytes, and the empty location is still written as 3a 00.
    EXPECT_EQ(item.payload(), std::string("\x08\x00\x28\xd2\x09\x30\x05\x3a\x00", 9));
    EXPECT_EQ(protocDecode("quorvel.pb.StatisticsBody", item.payload()),
              "operation: INFORMATION\nim_time: 1234\nchat_time: 5\nlocation: \"\"\n");
    EXPECT_EQ(item.operation(), StatisticsBody::INFORMATION);

    StatisticsBody wrap;
    // 2 to the power of 32 wraps to 0, and the field still counts as set.
    wrap.setImTime(4294967296L);
    EXPECT_EQ(wrap.imTime(), 0u);
    EXPECT_TRUE(wrap.pb().has_im_time());
}

TEST(StatisticsBodyTest, ServerReportsAndTheirOperation) {
    for (int op = 0; op <= 5; ++op) {
        // The payload is built by hand as tag 0x08 plus the value, which fits in one byte for this
        // range.
        Statistics item(receivedMeta(Meta::STATISTIC, std::string("\x08", 1) + static_cast<char>(op)));
        EXPECT_EQ(item.operation(), op);
    }
    // An operation outside the enum reads -1 and is written back.
    Statistics unknown(receivedMeta(Meta::STATISTIC, std::string("\x08\x06", 2)));
    ASSERT_NE(unknown.statisticsBody(), nullptr);
    EXPECT_EQ(unknown.operation(), -1);
    EXPECT_EQ(unknown.statisticsBody()->serialize2String(), std::string("\x08\x06", 2));

    // A payload that does not parse is dropped, never acted on half-read.
    Statistics truncated(receivedMeta(Meta::STATISTIC, std::string("\x08\x02\x1a\x09vers", 7)));
    EXPECT_EQ(truncated.statisticsBody(), nullptr);
    EXPECT_EQ(truncated.operation(), -1);
    // 0xff is a varint tag that never finishes.
    Statistics garbage(receivedMeta(Meta::STATISTIC, std::string("\xff", 1)));
    EXPECT_EQ(garbage.statisticsBody(), nullptr);
    EXPECT_EQ(garbage.operation(), -1);

    // These bytes would be a valid report, but the namespace is checked first and the payload is
    // left unparsed.
    Statistics otherNamespace(receivedMeta(Meta::CHAT, std::string("\x08\x01", 2)));
    EXPECT_EQ(otherNamespace.statisticsBody(), nullptr);
    EXPECT_EQ(otherNamespace.operation(), -1);
    EXPECT_EQ(otherNamespace.payloadToString(), "");

    Statistics none(nullptr);
    EXPECT_FALSE(none.pb().has_payload());
    EXPECT_EQ(none.operation(), -1);
    EXPECT_EQ(none.payloadToString(), "");
}

TEST(StatisticsBodyTest, EnumValuesOutsideTheListAreRefusedOrKeptAside) {
    StatisticsBody body;
    body.setOperation(static_cast<StatisticsBody::Operation>(6));
    body.setOperation(static_cast<StatisticsBody::Operation>(-1));
    EXPECT_EQ(body.operation(), -1);
    EXPECT_EQ(body.serialize2String(), "");

    StatisticsBody os7(std::string("\x10\x07\x20\x05", 4));  // os 7, network 5
    EXPECT_FALSE(os7.pb().has_os());
    EXPECT_EQ(os7.pb().network(), quorvel::pb::StatisticsBody::NETWORK_WIRE);
    // The unknown OS value is kept but moves behind the known network field.
    EXPECT_EQ(os7.serialize2String(), std::string("\x20\x05\x10\x07", 4));
    EXPECT_EQ(protocDecode("quorvel.pb.StatisticsBody", os7.serialize2String()), "network: NETWORK_WIRE\n2: 7\n");

    StatisticsBody os16;
    EXPECT_TRUE(os16.parseFromString(std::string("\x10\x10", 2)));
    EXPECT_EQ(os16.pb().os(), quorvel::pb::StatisticsBody::OS_OTHER);
    // A tag without its value makes the parse fail, and the caller learns it from the result.
    EXPECT_FALSE(os16.parseFromString(std::string("\x10", 1)));
}

TEST(StatisticsBodyTest, DumpLeavesOutTheLocation) {
    // The literal is split after \x05 because the hex escape would otherwise swallow the digit 1
    // that follows. The size check below guards the hand-counted lengths.
    const std::string bytes = "\x08\x03\x10\x01\x1a\x05" "1.0\r\n\x20\x02\x28\x0a\x30\x14\x3a\x04home";
    ASSERT_EQ(bytes.size(), 23u);
    StatisticsBody body(bytes);
    // Line breaks in the version are printed as escapes, so the dump stays on one line.
    EXPECT_EQ(body.toString(), "{ operation : 3, os : 1, version : 1.0\\r\\n, network : 2, im_time : 10, chat_time : 20 }");
    EXPECT_EQ(body.toString().find("home"), std::string::npos);
    EXPECT_EQ(StatisticsBody().toString(), "{  }");

    auto* located = new StatisticsBody();
    located->setLocation("secret place");
    Statistics item(located);
    // A body with nothing but a location looks the same as an empty one in the dump. The dump of
    // the whole item must not reveal it either.
    EXPECT_EQ(item.payloadToString(), "{  }");
    EXPECT_NE(item.toString().find("ns : STATISTIC, payload : {  }"), std::string::npos) << item.toString();
}

}  // namespace
}  // namespace quorvel::protocol
