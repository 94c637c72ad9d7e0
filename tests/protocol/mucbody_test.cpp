/*
 * Tests MUCBody, the payload of a group item, and MUCMeta, the item that carries it. Bodies are
 * built through constructors and setters, serialized, and checked either as protoc text or by
 * feeding the bytes to a second MUCMeta, which parses its payload into a body. The item's payload
 * is a snapshot taken when a body is set, so a later change to the body needs another setBody.
 * Other tests cover input that is empty, cut short or outside the enums, and the text dump, which
 * shows the length of some texts in place of their content.
 */
#include "protocol/mucbody.h"

#include <gtest/gtest.h>

#include <memory>

#include "tests/protocol/item_test_util.h"
#include "tests/support/test_env.h"

namespace quorvel::protocol {
namespace {

using quorvel::test::protocDecode;

using quorvel::protocol::testing::receivedMeta;

// The arguments are name, app key, domain and resource. The resource is empty, so client_resource
// is missing from the expected texts below.
const JID kGroup("1001", "org#app", "conference.chat.example", "");
const JID kOwner("alice", "org#app", "chat.example", "");

TEST(MUCBodyTest, SixArgumentConstructorWithNothingOptional) {
    // A null target list, an empty reason and a null setting must leave no field at all on the
    // wire, not empty ones.
    MUCBody body(kGroup, MUCBody::DESTROY, kOwner, nullptr, "", nullptr);
    EXPECT_EQ(protocDecode("quorvel.pb.MUCBody", body.serialize2String()),
              "muc_id {\n  app_key: \"org#app\"\n  name: \"1001\"\n  domain: \"conference.chat.example\"\n}\n"
              "operation: DESTROY\n"
              "from {\n  app_key: \"org#app\"\n  name: \"alice\"\n  domain: \"chat.example\"\n}\n");
}

TEST(MUCBodyTest, FullBodyRoundTrip) {
    MUCBody::Setting setting;
    setting.setName("Team");
    // Unlike an empty reason, an empty description is written: the expected text below contains
    // desc: "".
    setting.setDesc("");
    setting.setType(MUCBody::Setting::PUBLIC_JOIN_APPROVAL);
    setting.setMaxUsers(200);
    setting.setOwner("alice");
    const std::vector<JID> targets{JID("bob"), JID("carol")};
    MUCBody built(kGroup, MUCBody::INVITE, kOwner, &targets, "join us", &setting);
    built.setIsChatroom();

    // The item is given a heap body that the test does not delete. It derives its namespace and
    // its receiver from being a group item for kGroup, as the next checks show.
    MUCMeta meta(kGroup, new MUCBody(built.pb()));
    EXPECT_EQ(meta.nameSpace(), Meta::MUC);
    EXPECT_EQ(meta.to().full(), kGroup.full());
    EXPECT_EQ(protocDecode("quorvel.pb.MUCBody", meta.payload()),
              "muc_id {\n  app_key: \"org#app\"\n  name: \"1001\"\n  domain: \"conference.chat.example\"\n}\n"
              "operation: INVITE\n"
              "from {\n  app_key: \"org#app\"\n  name: \"alice\"\n  domain: \"chat.example\"\n}\n"
              "to {\n  name: \"bob\"\n}\nto {\n  name: \"carol\"\n}\n"
              "setting {\n  name: \"Team\"\n  desc: \"\"\n  type: PUBLIC_JOIN_APPROVAL\n  max_users: 200\n  owner: \"alice\"\n}\n"
              "reason: \"join us\"\nis_chatroom: true\n");

    quorvel::pb::Meta wire;
    ASSERT_TRUE(wire.ParseFromString(meta.serialize2String()));
    // The way back: the constructor takes the parsed wire item and turns its payload into a body
    // without a further call.
    MUCMeta received(wire);
    const MUCBody* body = received.body();
    ASSERT_NE(body, nullptr);
    EXPECT_EQ(body->mucJid().full(), kGroup.full());
    EXPECT_EQ(body->mucJid().userName(), "1001");
    EXPECT_EQ(body->operation(), MUCBody::INVITE);
    EXPECT_EQ(body->from().full(), kOwner.full());
    ASSERT_EQ(body->tos().size(), 2u);
    EXPECT_EQ(body->tos()[0]->userName(), "bob");
    EXPECT_EQ(body->tos()[1]->userName(), "carol");
    EXPECT_EQ(body->reason(), "join us");
    EXPECT_TRUE(body->isChatroom());
    // A body without a status gives a null pointer, so callers must test it before they read a
    // code.
    EXPECT_EQ(body->status(), nullptr);
    EXPECT_EQ(body->pb().setting().max_users(), 200);
    EXPECT_EQ(body->pb().setting().type(), quorvel::pb::MUCBody_Setting::PUBLIC_JOIN_APPROVAL);

    // The five-argument form with one target.
    JID target("dave");
    MUCBody kick(kGroup, MUCBody::KICK, kOwner, &target, "spam");
    ASSERT_EQ(kick.tos().size(), 1u);
    EXPECT_EQ(kick.pb().to(0).name(), "dave");
    MUCBody noTarget(kGroup, MUCBody::LEAVE, kOwner, nullptr, "");
    EXPECT_TRUE(noTarget.tos().empty());
    EXPECT_FALSE(noTarget.pb().has_reason());
}

TEST(MUCBodyTest, ReceivedItemsWithEmptyBrokenOrForeignPayloads) {
    // An empty payload is a valid message with no fields, so a body exists and its readers return
    // defaults. This differs from the broken payloads below, where body() is null.
    MUCMeta empty(receivedMeta(Meta::MUC, ""));
    ASSERT_NE(empty.body(), nullptr);
    EXPECT_EQ(empty.body()->operation(), -1);
    EXPECT_TRUE(empty.body()->tos().empty());
    EXPECT_EQ(empty.body()->status(), nullptr);
    EXPECT_FALSE(empty.body()->isChatroom());
    EXPECT_EQ(empty.body()->mucJid().full(), "");
    EXPECT_EQ(empty.body()->reason(), "");

    // 0a announces field 1 with 5 bytes, but a single byte follows, so the parse fails and no body
    // is kept.
    EXPECT_EQ(MUCMeta(receivedMeta(Meta::MUC, std::string("\x0a\x05\x12", 3))).body(), nullptr);
    // An empty payload would parse, so it is the foreign namespace alone that leaves this item
    // without a body.
    EXPECT_EQ(MUCMeta(receivedMeta(Meta::ROSTER, "")).body(), nullptr);

    // An end-group tag at the top level ends the body successfully.
    MUCMeta ended(receivedMeta(Meta::MUC, std::string("\x10\x0a\x0c\xff", 4)));
    ASSERT_NE(ended.body(), nullptr);
    // 10 0a is field 2 with value 10, read before the end-group tag 0c. The stray ff after the tag
    // is not looked at.
    EXPECT_EQ(ended.body()->operation(), MUCBody::KICK);
}

TEST(MUCBodyTest, OutOfRangeValuesReadAsAbsentAndAreWrittenBack) {
    // operation 29, a setting of type 5, a status with code 6.
    const std::string received("\x10\x1d\x2a\x02\x18\x05\x42\x02\x08\x06", 10);
    MUCBody body;
    ASSERT_TRUE(body.parseFromString(received));
    // In these bytes 10 1d is operation 29, 2a 02 18 05 a setting whose field 3 is 5, and 42 02 08
    // 06 a status whose field 1 is 6. The wrappers report unknown values as -1, while the raw
    // setting type reads as its default 0.
    EXPECT_EQ(body.operation(), -1);
    EXPECT_EQ(body.pb().setting().type(), 0);
    ASSERT_NE(body.status(), nullptr);
    EXPECT_EQ(body.status()->statusCode(), -1);
    // Protoc shows the kept values by field number, without a name. Operation 29 moves to the end,
    // because unknown fields are written after the known ones.
    EXPECT_EQ(protocDecode("quorvel.pb.MUCBody", body.serialize2String()),
              "setting {\n  3: 5\n}\nstatus {\n  1: 6\n}\n2: 29\n");
    std::unique_ptr<quorvel::pb::MUCBody> cloned(body.clone());
    EXPECT_EQ(cloned->SerializeAsString(), body.serialize2String());

    // Setters refuse values outside their enums, and the process goes on.
    MUCBody built;
    built.setOperation(static_cast<MUCBody::Operation>(29));
    built.setOperation(static_cast<MUCBody::Operation>(-2));
    EXPECT_EQ(built.operation(), -1);
    MUCBody::Setting setting;
    setting.setType(static_cast<MUCBody::Setting::Type>(5));
    built.setSeting(setting);
    // The setting itself is attached; only the refused type is missing from it.
    EXPECT_FALSE(built.pb().setting().has_type());
}

TEST(MUCBodyTest, StatusWrapper) {
    MUCBody emptyStatus;
    // 42 00 is field 8 with length 0: a status that is present but has no fields. The wrapper
    // therefore exists, and its code reads as -1.
    ASSERT_TRUE(emptyStatus.parseFromString(std::string("\x42\x00", 2)));
    ASSERT_NE(emptyStatus.status(), nullptr);
    EXPECT_EQ(emptyStatus.status()->statusCode(), -1);
    EXPECT_EQ(emptyStatus.status()->description(), "");

    quorvel::pb::MUCBody wire;
    wire.mutable_status()->set_error_code(quorvel::pb::MUCBody_Status::MUC_NOT_EXIST);
    wire.mutable_status()->set_description("gone");
    MUCBody body(wire);
    ASSERT_NE(body.status(), nullptr);
    EXPECT_EQ(body.status()->statusCode(), 3);
    EXPECT_EQ(body.status()->description(), "gone");
}

TEST(MUCBodyTest, WriterRules) {
    MUCBody body(kGroup);
    EXPECT_EQ(body.serialize2String(), body.pb().SerializeAsString());
    EXPECT_EQ(protocDecode("quorvel.pb.MUCBody", body.serialize2String()),
              "muc_id {\n  app_key: \"org#app\"\n  name: \"1001\"\n  domain: \"conference.chat.example\"\n}\n");

    body.setReason("why");
    // An empty text removes the reason set one line earlier instead of storing an empty one.
    body.setReason("");
    EXPECT_FALSE(body.pb().has_reason());

    body.addTo(JID("x"));
    body.addTo(JID("y"));
    EXPECT_EQ(body.pb().to_size(), 2);
    // Targets are visible both as wrappers in tos() and in the wire message, so clearing has to
    // empty both or the next serialize would still send them.
    body.clearTo();
    EXPECT_TRUE(body.tos().empty());
    EXPECT_EQ(body.pb().to_size(), 0);

    body.setMucJid(JID("2002"));
    body.setFrom(JID("z"));
    EXPECT_EQ(body.mucJid().full(), "2002");
    EXPECT_EQ(body.from().full(), "z");

    struct Case {
        int given, stored;
    };
    // Limits below 1 are raised to 1, so 0 and -3 are both stored as 1, while 2 and 500 pass
    // unchanged. The field is written in each case.
    for (Case c : {Case{0, 1}, Case{1, 1}, Case{-3, 1}, Case{2, 2}, Case{500, 500}}) {
        MUCBody::Setting setting;
        setting.setMaxUsers(c.given);
        std::unique_ptr<quorvel::pb::MUCBody_Setting> wire(setting.clone());
        EXPECT_TRUE(wire->has_max_users());
        EXPECT_EQ(wire->max_users(), c.stored) << c.given;
    }
}

TEST(MUCBodyTest, PayloadFollowsSetBody) {
    MUCMeta noBody(kGroup, nullptr);
    EXPECT_FALSE(noBody.pb().has_payload());
    EXPECT_EQ(noBody.payloadToString(), "");

    auto* body = new MUCBody(kGroup);
    MUCMeta meta(kGroup, body);
    const std::string before = meta.payload();
    // Changes the body after the item has serialized it, so the item still carries the bytes
    // without the operation.
    body->setOperation(MUCBody::JOIN);
    EXPECT_EQ(meta.payload(), before);
    // Sets the very pointer the item already holds. The body must survive this, as the next line
    // reads it again.
    meta.setBody(body);
    EXPECT_EQ(meta.payload(), body->serialize2String());
    EXPECT_NE(meta.payload(), before);

    // A body without fields serializes to nothing, yet the payload counts as present. Only a null
    // body removes the field, as the last lines check.
    meta.setBody(new MUCBody());
    EXPECT_TRUE(meta.pb().has_payload());
    EXPECT_EQ(meta.payload(), "");
    meta.setBody(nullptr);
    EXPECT_EQ(meta.body(), nullptr);
    EXPECT_FALSE(meta.pb().has_payload());
}

TEST(MUCBodyTest, Dump) {
    quorvel::pb::MUCBody wire;
    JID group("1001", "", "conference.example", "");
    // set_allocated_ takes ownership of the pointer, which is why a clone is passed and not the
    // address of a local.
    wire.set_allocated_muc_id(group.clone());
    wire.set_operation(quorvel::pb::MUCBody::UPDATE_ANNOUNCEMENT);
    wire.set_allocated_from(JID("alice", "", "example", "pc").clone());
    wire.add_to()->set_name("bob");
    wire.add_to()->set_name("carol\r\nRECV:");
    auto* setting = wire.mutable_setting();
    setting->set_name("Team");
    setting->set_type(quorvel::pb::MUCBody_Setting::PUBLIC_ANONYMOUS);
    setting->set_max_users(50);
    wire.set_reason("new text\n");
    wire.set_is_chatroom(false);
    wire.mutable_status()->set_error_code(quorvel::pb::MUCBody_Status::PERMISSION_DENIED);
    wire.mutable_status()->set_description("no");
    MUCBody body(wire);
    // The setting's name and the reason appear as lengths: "Team" has 4 bytes, and "new text" with
    // its line break has 9. Target names are printed in full, with line breaks escaped, and the
    // setting type and the error code as numbers.
    EXPECT_EQ(body.toString(),
              "{ muc_id : 1001@conference.example, operation : UPDATE_ANNOUNCEMENT, from : alice@example/pc, "
              "tos : [ bob, carol\\r\\nRECV: ], setting : { name : (4 bytes), muc_type : 4, max_users : 50 }, "
              "reason : (9 bytes), is_chatroom : false, status : { error_code : 1, description : no } }");
    EXPECT_EQ(MUCBody().toString(), "{  }");

    MUCMeta meta(receivedMeta(Meta::MUC, body.serialize2String()));
    EXPECT_EQ(meta.payloadToString(), body.toString());
}

}  // namespace
}  // namespace quorvel::protocol
