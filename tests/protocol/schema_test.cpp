// The envelope schema and the reading rules of received wire messages.
#include <gtest/gtest.h>

#include "protocol/wireparse.h"
#include "redud.pb.h"
#include "tests/support/test_env.h"

namespace quorvel::protocol {
namespace {

namespace pb = quorvel::pb;
using quorvel::test::protocDecode;

// Pins the generated names and numbers at compile time. ARRAYSIZE is the largest enum value plus
// one, so 17 means the highest OS type is 16, and 19 means the highest error code is 18.
static_assert(pb::REdud::kCompressAlgorimthFieldNumber == 4);
static_assert(pb::Provision::OsType_ARRAYSIZE == 17);
static_assert(pb::Status::ErrorCode_ARRAYSIZE == 19);
static_assert(pb::REdud::PROVISION == 3);

// Takes ints because values above 0x7F would be a narrowing error in a list of signed char. It
// also keeps zero bytes, which a plain string literal would end at.
std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out.push_back(static_cast<char>(v));
    return out;
}

// A tag is the field number times 8 plus the wire type. So 0x08 is the version, 0x20 field 4, 0x40
// the command (field 8) and 0x4A the payload (field 9, length-delimited).
TEST(SchemaTest, UnreadEnvelopeBytes) {
    pb::REdud envelope;
    envelope.set_version(pb::REdud::REDUD_V1);
    envelope.set_compress_algorimth(0);
    envelope.set_command(pb::REdud::UNREAD);
    // The query serializes to zero bytes, yet setting it marks the payload as present, which is
    // why 4A 00 appears.
    envelope.set_payload(pb::CommUnreadUL().SerializeAsString());
    EXPECT_EQ(envelope.SerializeAsString(), bytes({0x08, 0x00, 0x20, 0x00, 0x40, 0x01, 0x4A, 0x00}));
    // The repeated encryption type is written unpacked: 0x58 is field 11 as a plain varint, with
    // one tag for each value.
    envelope.add_encrypt_type(pb::ENCRYPT_NONE);
    EXPECT_EQ(envelope.SerializeAsString(), bytes({0x08, 0x00, 0x20, 0x00, 0x40, 0x01, 0x4A, 0x00, 0x58, 0x00}));
    EXPECT_EQ(protocDecode("quorvel.pb.REdud", envelope.SerializeAsString()),
              "version: REDUD_V1\ncompress_algorimth: 0\ncommand: UNREAD\npayload: \"\"\nencrypt_type: ENCRYPT_NONE\n");
}

TEST(SchemaTest, EmptyUnreadQueryIsZeroBytesAndTypeNamesAreQualified) {
    EXPECT_EQ(pb::CommUnreadUL().SerializeAsString(), "");
    EXPECT_EQ(pb::REdud().GetTypeName(), "quorvel.pb.REdud");
    EXPECT_EQ(pb::CommUnreadDL().GetTypeName(), "quorvel.pb.CommUnreadDL");
}

TEST(SchemaTest, FieldsAreWrittenInNumberOrderWithUnknownFieldsLast) {
    pb::REdud envelope;
    // The fields are set in the order 10, 9, 8 but come out as 8, 9, 10.
    envelope.set_device_id(2);
    envelope.set_payload("p");
    envelope.set_command(pb::REdud::SYNC);
    EXPECT_EQ(envelope.SerializeAsString(), bytes({0x40, 0x00, 0x4A, 0x01, 'p', 0x50, 0x02}));

    // Field 20 is outside the schema: kept and written after every schema field.
    pb::REdud received;
    // A0 01 is the two-byte tag 160, which is 20 times 8 with wire type 0. It arrives first and is
    // written last.
    ASSERT_TRUE(received.ParseFromString(bytes({0xA0, 0x01, 0x05, 0x40, 0x01})));
    EXPECT_EQ(received.command(), pb::REdud::UNREAD);
    received.set_version(pb::REdud::REDUD_V2);
    EXPECT_EQ(received.SerializeAsString(), bytes({0x08, 0x01, 0x40, 0x01, 0xA0, 0x01, 0x05}));
}

TEST(SchemaTest, EnumValuesOutsideTheSchemaAreNotStoredButKept) {
    struct Case {
        // Each row gives bytes with one enum value the schema lacks and a function that parses
        // them into the right message type and reports whether the field counts as set.
        const char* name;
        std::string input;
        bool (*present)(const std::string&);
    };
    // OS type 5 lies below the largest value of 16 but is a gap in the enum, so a plain range
    // check would wrongly accept it. The last row is -1, which takes ten bytes as a varint.
    const Case cases[] = {
        {"command 7", bytes({0x40, 0x07}),
         [](const std::string& in) { pb::REdud m; m.ParseFromString(in); return m.has_command(); }},
        {"ns 9", bytes({0x28, 0x09}),
         [](const std::string& in) { pb::Meta m; m.ParseFromString(in); return m.has_ns(); }},
        {"os type 5", bytes({0x08, 0x05}),
         [](const std::string& in) { pb::Provision m; m.ParseFromString(in); return m.has_os_type(); }},
        {"os type 17", bytes({0x08, 0x11}),
         [](const std::string& in) { pb::Provision m; m.ParseFromString(in); return m.has_os_type(); }},
        {"error code 19", bytes({0x08, 0x13}),
         [](const std::string& in) { pb::Status m; m.ParseFromString(in); return m.has_error_code(); }},
        {"negative route type", bytes({0x38, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}),
         [](const std::string& in) { pb::Meta m; m.ParseFromString(in); return m.has_routetype(); }},
    };
    for (const Case& c : cases) EXPECT_FALSE(c.present(c.input)) << c.name;

    // The refused value is not lost: it moves to the unknown fields and is written back unchanged.
    pb::REdud envelope;
    ASSERT_TRUE(envelope.ParseFromString(bytes({0x40, 0x07})));
    EXPECT_EQ(envelope.SerializeAsString(), bytes({0x40, 0x07}));

    // The largest listed values, 16 and 18, are accepted, so the cases with 17 and 19 above sit
    // just past the edge.
    pb::Provision accepted;
    ASSERT_TRUE(accepted.ParseFromString(bytes({0x08, 0x10})));
    EXPECT_EQ(accepted.os_type(), pb::Provision::OS_OTHER);
    pb::Status lastCode;
    ASSERT_TRUE(lastCode.ParseFromString(bytes({0x08, 0x12})));
    EXPECT_EQ(lastCode.error_code(), pb::Status::DECRYPT_FAILURE);
}

TEST(SchemaTest, ZeroValuesArePresentUnsetOnesAreNot) {
    pb::CommSyncDL download;
    // Presence is tracked apart from the value, so an explicit 0 or false costs two bytes while an
    // unset field costs none.
    download.set_meta_id(0);
    download.set_is_last(false);
    EXPECT_EQ(download.SerializeAsString(), bytes({0x10, 0x00, 0x38, 0x00}));
    EXPECT_EQ(pb::CommSyncDL().SerializeAsString(), "");
}

TEST(WireParseTest, PackedEnumRunsDropInvalidValuesUnpackedKeepThem) {
    // Each rule pairs the number of a repeated enum field with the check that decides which of its
    // values are kept.
    const PackedEnumRule rules[] = {{5, pb::Provision_CompressType_IsValid}, {6, pb::EncryptType_IsValid}};
    auto parse = [&](const std::string& in, pb::Provision& out) {
        return parseWireMessage(out, in, {rules[0], rules[1]});
    };

    pb::Provision packed;
    // 0x2A is field 5 with a packed run of three bytes: 1, 3, 0. The 3 is not a valid compression
    // type, so two values remain, and they are written back unpacked.
    ASSERT_TRUE(parse(bytes({0x2A, 0x03, 0x01, 0x03, 0x00}), packed));
    ASSERT_EQ(packed.compress_type_size(), 2);
    EXPECT_EQ(packed.compress_type(0), pb::Provision::COMPRESS_ZLIB);
    EXPECT_EQ(packed.compress_type(1), pb::Provision::COMPRESS_NONE);
    EXPECT_EQ(packed.SerializeAsString(), bytes({0x28, 0x01, 0x28, 0x00}));  // the 3 is gone

    pb::Provision unpacked;
    // The same three values, each with its own tag. Here the invalid 3 survives as an unknown
    // field and so moves behind the valid ones.
    ASSERT_TRUE(parse(bytes({0x28, 0x01, 0x28, 0x03, 0x28, 0x00}), unpacked));
    ASSERT_EQ(unpacked.compress_type_size(), 2);
    EXPECT_EQ(unpacked.SerializeAsString(), bytes({0x28, 0x01, 0x28, 0x00, 0x28, 0x03}));  // kept outside

    // A run with nothing valid, between other fields; the second repeated enum too.
    pb::Provision mixed;
    // The field 5 run holds only invalid values, 7 and 8, and leaves nothing behind. The field 6
    // run of 2, 5, 1 loses just the 5, and the fields after it are still read.
    ASSERT_TRUE(parse(bytes({0x12, 0x01, 'v', 0x2A, 0x02, 0x07, 0x08, 0x32, 0x03, 0x02, 0x05, 0x01, 0x68, 0x01}),
                      mixed));
    EXPECT_EQ(mixed.version(), "v");
    EXPECT_EQ(mixed.compress_type_size(), 0);
    ASSERT_EQ(mixed.encrypt_type_size(), 2);
    EXPECT_EQ(mixed.encrypt_type(0), pb::ENCRYPT_AES_256_CBC);
    EXPECT_EQ(mixed.encrypt_type(1), pb::ENCRYPT_AES_128_CBC);
    EXPECT_FALSE(mixed.has_resource());  // field 13 with the wrong wire type: kept outside the schema
    EXPECT_EQ(mixed.SerializeAsString(), bytes({0x12, 0x01, 'v', 0x30, 0x02, 0x30, 0x01, 0x68, 0x01}));
}

TEST(WireParseTest, TopLevelEndGroupEndsTheMessage) {
    // version "ab", end-group tag (field 1), then a device uuid that is not read.
    pb::Provision provision;
    // The 0x0C ends the message with success even though no group was opened, so the bytes behind
    // it are never looked at.
    EXPECT_TRUE(parseWireMessage(provision, bytes({0x12, 0x02, 'a', 'b', 0x0C, 0x4A, 0x01, 'x'})));
    EXPECT_EQ(provision.version(), "ab");
    EXPECT_FALSE(provision.has_device_uuid());

    // A complete group outside the schema (field 15) is skipped over and kept.
    const std::string group = bytes({0x7B, 0x08, 0x01, 0x7C});
    pb::Meta meta;
    // 0x7B opens and 0x7C closes group 15, which is kept byte for byte. The lone end tag 0x14 then
    // stops the reading, so the 10 09 behind it leaves no trace in the output.
    EXPECT_TRUE(parseWireMessage(meta, bytes({0x08, 0x05}) + group + bytes({0x14, 0x10, 0x09})));
    EXPECT_EQ(meta.id(), 5u);
    EXPECT_FALSE(meta.has_timestamp());
    EXPECT_EQ(meta.SerializeAsString(), bytes({0x08, 0x05}) + group);
}

TEST(WireParseTest, MalformedInputFailsAndKeepsWhatWasRead) {
    struct Case {
        const char* name;
        std::string input;
    };
    // Every input starts with 08 05, a complete id of 5, followed by one broken field. That makes
    // it visible what survives a failure.
    const Case cases[] = {
        {"truncated text", bytes({0x08, 0x05, 0x32, 0x05, 'a'})},
        {"truncated varint", bytes({0x08, 0x05, 0x20, 0x80})},
        {"field number 0", bytes({0x08, 0x05, 0x00})},
        {"unbalanced group", bytes({0x08, 0x05, 0x7B, 0x08, 0x01})},
        {"truncated packed run", bytes({0x08, 0x05, 0x3A, 0x04, 0x01})},
    };
    for (const Case& c : cases) {
        pb::Meta meta;
        // A false result does not mean an empty message: callers that need all or nothing must
        // discard it themselves.
        EXPECT_FALSE(parseWireMessage(meta, c.input)) << c.name;
        EXPECT_EQ(meta.id(), 5u) << c.name;
        // Only the whole field before the fault is kept, nothing of the broken one.
        EXPECT_EQ(meta.SerializeAsString(), bytes({0x08, 0x05})) << c.name;
    }

    // Empty input counts as a complete message with no fields, not as a failure.
    pb::Meta empty;
    EXPECT_TRUE(parseWireMessage(empty, ""));
    EXPECT_EQ(empty.ByteSizeLong(), 0u);
}

TEST(WireParseTest, ParsingReplacesEarlierContent) {
    pb::Meta meta;
    meta.set_timestamp(9);
    // The parser clears the message first, so the timestamp set before does not mix with the new
    // content.
    ASSERT_TRUE(parseWireMessage(meta, bytes({0x08, 0x05})));
    EXPECT_FALSE(meta.has_timestamp());
    ASSERT_TRUE(parseWireMessage(meta, bytes({0x08, 0x06, 0x0C})));
    EXPECT_EQ(meta.id(), 6u);
}

}  // namespace
}  // namespace quorvel::protocol
