/*
 * Checks how a roster body is built, carried as an item's payload, read back and dumped. In the
 * sending direction a body is filled through its setters and handed to a meta, which serializes
 * it. In the receiving direction a protobuf message or raw bytes become an item whose body is then
 * read. The body is shared between test and meta through a raw pointer, so it may only be used
 * while the meta still holds it.
 */
#include "protocol/rosterbody.h"

#include <gtest/gtest.h>

#include <memory>

#include "tests/protocol/item_test_util.h"
#include "tests/support/test_env.h"

namespace quorvel::protocol {
namespace {

using quorvel::test::protocDecode;

using quorvel::protocol::testing::receivedMeta;

constexpr const char* kServiceDomain = "chat.deployment.example";

TEST(RosterBodyTest, ContactOperationAsSentToTheService) {
    // The test never deletes this body: the meta takes it over, and the raw pointer is kept only
    // to look at it afterwards.
    auto* body = new RosterBody();
    body->setOperation(RosterBody::ADD);
    body->setReasone("");
    body->setBiDirection(false);
    const std::vector<JID> targets{JID("bob", "org#app", "chat.example", ""), JID("carol")};
    RosterMeta meta(targets, body, kServiceDomain);

    EXPECT_EQ(meta.nameSpace(), Meta::ROSTER);
    EXPECT_NE(meta.rosterId(), 0u);
    EXPECT_FALSE(meta.pb().has_from());
    // The item goes to the service: an address with only the default chat domain.
    EXPECT_EQ(meta.to().domain(), kServiceDomain);
    EXPECT_EQ(meta.to().full(), std::string("@") + kServiceDomain);
    EXPECT_EQ(meta.pb().to().SerializeAsString(), JID("", "", kServiceDomain, "").pb().SerializeAsString());

    // The targets were given to the meta, not to the body, so the constructor must have copied
    // them into the body before serializing it.
    ASSERT_EQ(body->to().size(), 2u);
    EXPECT_EQ(body->to()[0].full(), "org#app_bob@chat.example");
    EXPECT_EQ(body->to()[1].full(), "carol");
    // Empty reason and false flag are both written.
    EXPECT_EQ(protocDecode("quorvel.pb.RosterBody", meta.payload()),
              "operation: ADD\n"
              "to {\n  app_key: \"org#app\"\n  name: \"bob\"\n  domain: \"chat.example\"\n}\n"
              "to {\n  name: \"carol\"\n}\n"
              "reason: \"\"\nbi_direction: false\n");
    // 0x2a is field 5 as text with length 0, and 0x38 is field 7 as a varint with value 0. The
    // explicit length of 4 is needed because the expected bytes contain zeros.
    EXPECT_EQ(meta.payload().substr(meta.payload().size() - 4), std::string("\x2a\x00\x38\x00", 4));

    meta.setRosterId(4242);
    EXPECT_EQ(meta.rosterId(), 4242u);
    EXPECT_EQ(meta.metaId(), 4242u);

    // With a null body the targets have nowhere to go: the item has no payload at all, rather than
    // an empty one.
    RosterMeta noBody(targets, nullptr, kServiceDomain);
    EXPECT_FALSE(noBody.pb().has_payload());
    EXPECT_EQ(noBody.rosterBody(), nullptr);
    EXPECT_EQ(noBody.payloadToString(), "");
}

TEST(RosterBodyTest, ReceivedItemRoundTrip) {
    quorvel::pb::RosterBody wire;
    wire.set_operation(quorvel::pb::RosterBody::REMOTE_ACCEPT);
    wire.mutable_status()->set_error_code(quorvel::pb::RosterBody_Status::USER_ALREADY_FRIEND);
    wire.mutable_status()->set_description("already");
    // set_allocated_from takes ownership of the message that clone() returns, so nothing has to be
    // freed here.
    wire.set_allocated_from(JID("bob", "k", "d", "r").clone());
    wire.add_to()->set_name("alice");
    wire.set_reason("hi");
    wire.set_roster_ver("v7");
    wire.set_bi_direction(true);

    RosterMeta meta(receivedMeta(Meta::ROSTER, wire.SerializeAsString()));
    const RosterBody* body = meta.rosterBody();
    ASSERT_NE(body, nullptr);
    EXPECT_EQ(body->operation(), RosterBody::REMOTE_ACCEPT);
    ASSERT_NE(body->status(), nullptr);
    EXPECT_EQ(body->status()->statusCode(), 2);
    EXPECT_EQ(body->status()->description(), "already");
    EXPECT_EQ(body->from().full(), "k_bob@d/r");
    ASSERT_EQ(body->to().size(), 1u);
    EXPECT_EQ(body->to()[0].userName(), "alice");
    EXPECT_EQ(body->reason(), "hi");
    EXPECT_EQ(body->rosterVersion(), "v7");
    EXPECT_TRUE(body->biDirection());
    // Equal bytes show that reading into the body's own objects loses nothing, presence of fields
    // included.
    EXPECT_EQ(body->serialize2String(), wire.SerializeAsString());
    // clone() returns a new message that the caller must free.
    std::unique_ptr<quorvel::pb::RosterBody> cloned(body->clone());
    EXPECT_EQ(cloned->SerializeAsString(), wire.SerializeAsString());

    // Building straight from the protobuf message must also fill the target list and the status,
    // not just the message underneath.
    RosterBody copy(wire);
    EXPECT_EQ(copy.to().size(), 1u);
    ASSERT_NE(copy.status(), nullptr);
}

TEST(RosterBodyTest, EmptyBrokenAndForeignPayloads) {
    // Zero bytes are a valid message with no fields set, so a body exists and its readers return
    // defaults. A null body is reserved for payloads that fail to parse or belong to another
    // namespace.
    RosterMeta empty(receivedMeta(Meta::ROSTER, ""));
    ASSERT_NE(empty.rosterBody(), nullptr);
    EXPECT_EQ(empty.rosterBody()->operation(), -1);
    EXPECT_TRUE(empty.rosterBody()->to().empty());
    EXPECT_EQ(empty.rosterBody()->status(), nullptr);
    EXPECT_FALSE(empty.rosterBody()->biDirection());
    EXPECT_EQ(empty.rosterBody()->reason(), "");
    EXPECT_EQ(empty.rosterBody()->from().full(), "");

    // Field 4 announces four bytes but only one follows, so parsing fails and no body is kept.
    EXPECT_EQ(RosterMeta(receivedMeta(Meta::ROSTER, std::string("\x22\x04\x0a", 3))).rosterBody(), nullptr);
    EXPECT_EQ(RosterMeta(receivedMeta(Meta::MUC, "")).rosterBody(), nullptr);

    // 08 06 sets operation 6, which is BAN. The 0x0c after it is an end-group tag, which ends the
    // message successfully instead of breaking it.
    RosterMeta ended(receivedMeta(Meta::ROSTER, std::string("\x08\x06\x0c", 3)));
    ASSERT_NE(ended.rosterBody(), nullptr);
    EXPECT_EQ(ended.rosterBody()->operation(), RosterBody::BAN);
}

TEST(RosterBodyTest, OutOfRangeValues) {
    RosterBody body;
    // Operation 10 and status code 4 are outside their enums. Parsing still succeeds, the readers
    // give -1, and both numbers stay as unknown fields that are written after the known ones.
    ASSERT_TRUE(body.parseFromString(std::string("\x08\x0a\x12\x02\x08\x04", 6)));
    EXPECT_EQ(body.operation(), -1);
    ASSERT_NE(body.status(), nullptr);
    EXPECT_EQ(body.status()->statusCode(), -1);
    EXPECT_EQ(protocDecode("quorvel.pb.RosterBody", body.serialize2String()), "status {\n  1: 4\n}\n1: 10\n");

    RosterBody built;
    // The setter ignores a value outside the enum, so the operation stays unset here, and below it
    // keeps the earlier ALLOW.
    built.setOperation(static_cast<RosterBody::Operation>(10));
    EXPECT_EQ(built.operation(), -1);
    built.setOperation(RosterBody::ALLOW);
    built.setOperation(static_cast<RosterBody::Operation>(-1));
    EXPECT_EQ(built.operation(), RosterBody::ALLOW);

    // The session's operation codes and the body's are the same numbers.
    EXPECT_EQ(static_cast<int>(REMOTE_DECLINE), static_cast<int>(RosterBody::REMOTE_DECLINE));
    EXPECT_EQ(static_cast<int>(GET_ROSTER), static_cast<int>(RosterBody::GET_ROSTER));
}

TEST(RosterBodyTest, WritersMarkPresence) {
    RosterBody body;
    // Setting an empty string still marks the field as present, so it reaches the wire.
    body.setRosterVersion("");
    body.setFrom(JID("me"));
    EXPECT_TRUE(body.pb().has_roster_ver());
    EXPECT_EQ(protocDecode("quorvel.pb.RosterBody", body.serialize2String()), "from {\n  name: \"me\"\n}\nroster_ver: \"\"\n");
}

TEST(RosterBodyTest, Dump) {
    quorvel::pb::RosterBody wire;
    wire.set_operation(quorvel::pb::RosterBody::REMOTE_DECLINE);
    wire.set_allocated_from(JID("bob", "", "example", "").clone());
    wire.add_to()->set_name("alice");
    wire.set_reason("no\r\nthanks");
    RosterBody body(wire);
    // The reason is shown only by its size: "no", two line break characters and "thanks" make 10
    // bytes. The text itself stays out of the dump.
    EXPECT_EQ(body.toString(), "{ operation : REMOTE_DECLINE, from : bob@example, tos : [ alice ], reason : (10 bytes) }");

    // A status code of 0 is printed because the field is present, not because of its value.
    wire.mutable_status()->set_error_code(quorvel::pb::RosterBody_Status::OK);
    wire.set_roster_ver("3");
    wire.set_bi_direction(true);
    RosterMeta meta(receivedMeta(Meta::ROSTER, wire.SerializeAsString()));
    EXPECT_EQ(meta.payloadToString(),
              "{ operation : REMOTE_DECLINE, status : { error_code : 0 }, from : bob@example, tos : [ alice ], "
              "reason : (10 bytes), roster_ver : 3, bi_direction : 1 }");
    EXPECT_EQ(RosterBody().toString(), "{  }");
}

TEST(RosterBodyTest, SetRosterBodyReplacesAndRefreshes) {
    auto* body = new RosterBody();
    // With no targets and an untouched body nothing is set, so the payload is zero bytes long.
    RosterMeta meta({}, body, kServiceDomain);
    EXPECT_EQ(meta.payload(), "");
    body->setOperation(RosterBody::REMOVE);
    // Handing over the body the meta already holds must not free it. It serializes the body again,
    // so the new operation shows up as 08 03.
    meta.setRosterBody(body);
    EXPECT_EQ(meta.payload(), std::string("\x08\x03", 2));
    meta.setRosterBody(nullptr);
    EXPECT_FALSE(meta.pb().has_payload());
    EXPECT_EQ(meta.rosterBody(), nullptr);
}

}  // namespace
}  // namespace quorvel::protocol
