/*
 * Checks JID, a wrapper around a protobuf message with four text parts, in its two outputs: the
 * text forms bare(), full() and toString(), and the serialized bytes. Bytes are compared directly
 * or decoded by protoc through protocDecode, which names the fields independently of the class.
 * Other tests cover presence of empty parts, copying with unknown fields, and escaping in the
 * dump.
 */
#include "protocol/jid.h"

#include <gtest/gtest.h>

#include <memory>

#include "tests/support/test_env.h"

namespace quorvel::protocol {
namespace {

using quorvel::test::protocDecode;

std::string serialized(const JID& jid) { return jid.pb().SerializeAsString(); }

TEST(JidTest, TextForms) {
    struct Case {
        const char *user, *appkey, *domain, *resource, *bare, *full;
    };
    // The separators depend on which parts are filled. "_" appears only between an appkey and a
    // user, "@" whenever there is a domain, even with nothing before it ("@d"), and "/" only when
    // the bare form is not empty, so a lone resource gives "r". Parts are joined unescaped: user
    // "u@x/y_z" gives "k_u@x/y_z@d", which cannot be split back reliably.
    const Case cases[] = {
        {"u", "k", "d", "r", "k_u@d", "k_u@d/r"},
        {"u", "", "d", "r", "u@d", "u@d/r"},
        {"", "k", "d", "r", "k@d", "k@d/r"},
        {"u", "k", "", "r", "k_u", "k_u/r"},
        {"", "", "d", "", "@d", "@d"},
        {"", "", "", "r", "", "r"},
        {"", "", "", "", "", ""},
        {"u@x/y_z", "k", "d", "r", "k_u@x/y_z@d", "k_u@x/y_z@d/r"},
    };
    for (const Case& c : cases) {
        JID jid(c.user, c.appkey, c.domain, c.resource);
        EXPECT_EQ(jid.bare(), c.bare) << c.full;
        EXPECT_EQ(jid.full(), c.full) << c.full;
        EXPECT_EQ(jid.toString(), c.full) << c.full;
    }
}

TEST(JidTest, WireFieldsDecodedByProtoc) {
    JID jid("u", "k", "d", "r");
    EXPECT_EQ(protocDecode("quorvel.pb.JID", serialized(jid)),
              "app_key: \"k\"\nname: \"u\"\ndomain: \"d\"\nclient_resource: \"r\"\n");

    JID noKey("alice", "", "example.org", "");
    EXPECT_EQ(protocDecode("quorvel.pb.JID", serialized(noKey)), "name: \"alice\"\ndomain: \"example.org\"\n");
    EXPECT_EQ(noKey.full(), "alice@example.org");
}

TEST(JidTest, EmptyPartsAreAbsentButWritersMarkPresence) {
    EXPECT_EQ(serialized(JID("")), "");
    EXPECT_EQ(serialized(JID("", "", "", "")), "");

    JID viaWriter("");
    // The constructor skips empty parts, but a setter marks its field as present even for "". The
    // result is tag 0x12 with length 0, two bytes instead of none.
    viaWriter.setUserName("");
    EXPECT_TRUE(viaWriter.pb().has_name());
    EXPECT_EQ(serialized(viaWriter), std::string("\x12\x00", 2));
    EXPECT_EQ(protocDecode("quorvel.pb.JID", serialized(viaWriter)), "name: \"\"\n");

    JID all("");
    all.setAppkey("k");
    all.setUserName("u");
    all.setDomain("d");
    all.setClientResource("r");
    EXPECT_EQ(all.full(), "k_u@d/r");
    EXPECT_EQ(all.appkey(), "k");
    EXPECT_EQ(all.userName(), "u");
    EXPECT_EQ(all.domain(), "d");
    EXPECT_EQ(all.clientResource(), "r");
}

TEST(JidTest, OneArgumentConstructorNeverParses) {
    // The text looks like a full JID, yet all of it becomes the user name and the other parts stay
    // empty.
    JID jid("k_u@d/r");
    EXPECT_EQ(jid.userName(), "k_u@d/r");
    EXPECT_EQ(jid.appkey(), "");
    EXPECT_EQ(jid.domain(), "");
    EXPECT_EQ(jid.clientResource(), "");
    EXPECT_EQ(jid.bare(), "k_u@d/r");
    EXPECT_EQ(jid.full(), "k_u@d/r");
}

TEST(JidTest, FieldsOutsideTheSchemaSurviveCopies) {
    // name "u", then field 7 (varint 42) that this schema does not define.
    const std::string received("\x12\x01u\x38\x2a", 5);
    quorvel::pb::JID wire;
    ASSERT_TRUE(wire.ParseFromString(received));
    JID wrapped(wire);
    EXPECT_EQ(serialized(wrapped), received);

    JID copy(wrapped);
    EXPECT_EQ(serialized(copy), received);

    // The target starts with an appkey, domain and resource that the source lacks, so an
    // assignment that merged instead of replacing would leave them behind.
    JID assigned("", "k", "d", "r");
    assigned = wrapped;
    EXPECT_EQ(serialized(assigned), received);  // every part replaced, the absent ones too
    EXPECT_EQ(assigned.full(), "u");

    // clone() returns a raw pointer that the caller must delete; the unique_ptr takes that over.
    std::unique_ptr<quorvel::pb::JID> cloned(wrapped.clone());
    EXPECT_EQ(cloned->SerializeAsString(), received);
    EXPECT_EQ(protocDecode("quorvel.pb.JID", cloned->SerializeAsString()), "name: \"u\"\n7: 42\n");
}

TEST(JidTest, SelfAssignmentKeepsEverything) {
    JID jid("u", "k", "d", "r");
    const JID& same = jid;
    // An assignment that cleared its target before copying would lose all four parts here.
    jid = same;
    EXPECT_EQ(jid.full(), "k_u@d/r");
}

TEST(JidTest, DumpEscapesControlCharactersButTextFormsStayRaw) {
    JID jid("evil\r\nRECV:", "k", "d", "r");
    EXPECT_EQ(jid.full(), "k_evil\r\nRECV:@d/r");
    // Escaping turns the CR and LF into visible "\r\n" text, so a name from a peer cannot start a
    // new line in the dump.
    EXPECT_EQ(jid.toString(), "k_evil\\r\\nRECV:@d/r");
}

TEST(JidTest, ReportsItsTypeName) { EXPECT_EQ(JID("u").pb().GetTypeName(), "quorvel.pb.JID"); }

}  // namespace
}  // namespace quorvel::protocol
