/*
 * Tests Provision, the login message, in both directions: as a request filled through setters and
 * as an answer constructed from bytes. Requests are compared as protoc text and as dumps, in which
 * the password, the token and the key are masked. Answers are given as hand-made bytes to show
 * what absent, broken and out-of-range fields read as. List fields are repeated on the wire, but
 * their setters keep a single element.
 */
#include "protocol/provision.h"

#include <gtest/gtest.h>

#include "tests/support/test_env.h"

namespace quorvel::protocol {
namespace {

using quorvel::test::protocDecode;

// Takes ints so that values above 127, such as 0xA0, can stand in braces; as chars they would be
// refused as narrowing where char is signed.
std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out.push_back(static_cast<char>(v));
    return out;
}

void fillLoginRequest(Provision& request) {
    request.setOsType(Provision::OS_LINUX);
    request.setVersion("1.2.3");
    request.setDeviceUuid("uuid-1");
    request.setDeviceName("phone");
    request.setIsManualLogin(true);
    request.setPassword("s3cret-pass");
    request.setAuth("tok-XYZ");
    request.setCompressType(Provision::COMPRESS_ZLIB);
    request.setEncryptType(ENCRYPT_AES_128_CBC);
}

TEST(ProvisionTest, RequestFieldsOnTheWire) {
    Provision request;
    fillLoginRequest(request);
    // Fields come out in the order of their field numbers, not in the order of the setter calls,
    // so reordering the helper does not change this text.
    EXPECT_EQ(protocDecode("quorvel.pb.Provision", request.serialize2String()),
              "os_type: OS_LINUX\n"
              "version: \"1.2.3\"\n"
              "compress_type: COMPRESS_ZLIB\n"
              "encrypt_type: ENCRYPT_AES_128_CBC\n"
              "device_uuid: \"uuid-1\"\n"
              "is_manual_login: true\n"
              "password: \"s3cret-pass\"\n"
              "device_name: \"phone\"\n"
              "auth: \"tok-XYZ\"\n");
}

TEST(ProvisionTest, RequestDumpMasksSecrets) {
    Provision request;
    fillLoginRequest(request);
    request.setEncryptKey("wrapped-session-key");
    const std::string dump = request.toString();
    // The mask has a fixed width and so does not give away the length of a secret. The order is
    // the dump's own: password and auth come last, unlike on the wire.
    EXPECT_EQ(dump,
              "{ os_type : 2, version : 1.2.3, compress_type : [ COMPRESS_ZLIB ], encrypt_type : [ 1 ], "
              "encrypt_key : ***, device_uuid : uuid-1, is_manual_login : true, device_name : phone, "
              "password : ***, auth : *** }");
    for (const char* secret : {"s3cret-pass", "tok-XYZ", "wrapped-session-key"}) {
        EXPECT_EQ(dump.find(secret), std::string::npos) << secret;
    }

    // Secrets that were never set print no key, so a mask in a dump also says that the field was
    // present.
    Provision noPassword;
    noPassword.setVersion("1");
    EXPECT_EQ(noPassword.toString(), "{ version : 1 }");
    EXPECT_EQ(Provision().toString(), "{  }");
}

TEST(ProvisionTest, DumpEscapesControlCharacters) {
    Provision request;
    request.setDeviceName("phone\r\nRECV:\n{ auth : tok }");
    EXPECT_EQ(request.toString(), "{ device_name : phone\\r\\nRECV:\\n{ auth : tok } }");
}

TEST(ProvisionTest, AnswerWithStatusResourceAndKey) {
    quorvel::pb::Provision wire;
    wire.mutable_status()->set_error_code(quorvel::pb::Status::ENCRYPT_ENABLE);
    wire.mutable_status()->set_reason("need key");
    wire.add_compress_type(quorvel::pb::Provision::COMPRESS_ZLIB);
    wire.set_encrypt_key("server-public-key");
    wire.set_resource("res-1");
    // The constructor parses the bytes and builds the status wrapper as well, without a separate
    // parse call.
    const Provision answer(wire.SerializeAsString());
    ASSERT_NE(answer.status(), nullptr);
    EXPECT_EQ(answer.status()->statusCode(), quorvel::pb::Status::ENCRYPT_ENABLE);
    EXPECT_EQ(answer.status()->reason(), "need key");
    EXPECT_EQ(answer.compressType(), Provision::COMPRESS_ZLIB);
    EXPECT_EQ(answer.encryptKey(), "server-public-key");
    EXPECT_EQ(answer.resource(), "res-1");
    EXPECT_EQ(answer.toString(),
              "{ compress_type : [ COMPRESS_ZLIB ], encrypt_key : ***, status : { error_code : 17, reason : need key }, "
              "resource : res-1 }");
}

TEST(ProvisionTest, AbsentFieldsReadAsDefaults) {
    // 0x68 is the tag of field 13 as a number (13 * 8 = 104), whereas the resource is field 13 as
    // a text (0x6A), so the value cannot be used. The third input announces 5 bytes and holds one.
    for (const std::string& input : {std::string(), bytes({0x68, 0x01}) /* unusable */,
                                     bytes({0x6A, 0x05, 'a'}) /* truncated */}) {
        const Provision answer(input);
        EXPECT_EQ(answer.status(), nullptr);
        EXPECT_EQ(answer.compressType(), Provision::COMPRESS_NONE);
        EXPECT_EQ(answer.encryptType(), ENCRYPT_NONE);
        // An absent system reads as OS_IOS, so osType() alone cannot tell a missing field from one
        // that names that system.
        EXPECT_EQ(answer.osType(), Provision::OS_IOS);
        EXPECT_EQ(answer.networkType(), Provision::NETWORK_NONE);
        EXPECT_FALSE(answer.isManualLogin());
        EXPECT_EQ(answer.resource(), "");
        EXPECT_EQ(answer.auth(), "");
        EXPECT_EQ(answer.encryptKey(), "");
        EXPECT_EQ(answer.version(), "");
        EXPECT_EQ(answer.appSign(), "");
        EXPECT_EQ(answer.deviceUuid(), "");
        EXPECT_EQ(answer.deviceName(), "");
    }
}

TEST(ProvisionTest, ListWritersKeepOneElementAndRefuseInvalidValues) {
    Provision request;
    request.setCompressType(Provision::COMPRESS_ZLIB);
    // The second call replaces the first value; appending would leave two elements and make
    // compressType() return the first.
    request.setCompressType(Provision::COMPRESS_NONE);
    ASSERT_EQ(request.pb().compress_type_size(), 1);
    EXPECT_EQ(request.compressType(), Provision::COMPRESS_NONE);

    // Each refused call must leave its field as it was: the compress type keeps its earlier value,
    // and the encrypt list, never set before, stays empty.
    EXPECT_FALSE(request.setCompressType(static_cast<Provision::CompressType>(3)));
    EXPECT_FALSE(request.setEncryptType(static_cast<EncryptType>(7)));
    EXPECT_FALSE(request.setOsType(static_cast<Provision::OsType>(5)));
    EXPECT_FALSE(request.setOsType(static_cast<Provision::OsType>(17)));
    EXPECT_FALSE(request.setNetworkType(static_cast<Provision::NetworkType>(-1)));
    EXPECT_TRUE(request.setOsType(Provision::OS_OTHER));
    EXPECT_TRUE(request.setNetworkType(Provision::NETWORK_WIRE));
    EXPECT_EQ(request.compressType(), Provision::COMPRESS_NONE);
    EXPECT_EQ(request.pb().encrypt_type_size(), 0);
    EXPECT_EQ(request.osType(), Provision::OS_OTHER);
    EXPECT_EQ(protocDecode("quorvel.pb.Provision", request.serialize2String()),
              "os_type: OS_OTHER\nnetwork_type: NETWORK_WIRE\ncompress_type: COMPRESS_NONE\n");
}

TEST(ProvisionTest, PackedCompressTypesDropInvalidValues) {
    // 2A is field 5 in packed form with 3 bytes: 1, 3 and 0. The 3 is outside the enum, so two
    // elements remain, and they are written back unpacked, each with its own tag 28. The 3 is gone
    // from the output.
    const Provision packed(bytes({0x2A, 0x03, 0x01, 0x03, 0x00}));
    ASSERT_EQ(packed.pb().compress_type_size(), 2);
    EXPECT_EQ(packed.compressType(), Provision::COMPRESS_ZLIB);
    EXPECT_EQ(packed.serialize2String(), bytes({0x28, 0x01, 0x28, 0x00}));

    const Provision unpacked(bytes({0x28, 0x01, 0x28, 0x03, 0x28, 0x00}));
    ASSERT_EQ(unpacked.pb().compress_type_size(), 2);
    // Sent one by one, the invalid 3 is kept as an unknown field and written after the valid
    // elements, so the order changes from 1, 3, 0 to 1, 0, 3.
    EXPECT_EQ(unpacked.serialize2String(), bytes({0x28, 0x01, 0x28, 0x00, 0x28, 0x03}));
}

TEST(ProvisionTest, AssignmentCopiesTheWireMessageOnly) {
    // 42 02 08 00 is a status with code 0, 6A 02 the resource "r1", and A0 01 01 field 20 with
    // value 1, which is outside the schema.
    const Provision answer(bytes({0x42, 0x02, 0x08, 0x00, 0x6A, 0x02, 'r', '1', 0xA0, 0x01, 0x01}));
    ASSERT_NE(answer.status(), nullptr);

    Provision target;
    fillLoginRequest(target);
    target = answer;
    EXPECT_EQ(target.serialize2String(), answer.serialize2String());  // field 20 included
    EXPECT_EQ(target.resource(), "r1");
    // The target was a filled login request; the copy replaces its fields and does not merge, so
    // the old token is gone.
    EXPECT_EQ(target.auth(), "");
    EXPECT_EQ(target.status(), nullptr);  // the status wrapper is not copied

    const Provision& self = target;
    // Assigning an object to itself must keep its content, which would be lost if the target were
    // cleared before the copy.
    target = self;
    EXPECT_EQ(target.resource(), "r1");
}

TEST(ProvisionTest, FieldsStayUntilWrittenAgain) {
    Provision request;
    request.setAuth("first-token");
    request.setIsManualLogin(true);
    // Writing false does not clear the field: it stays present, so the peer can tell an explicit
    // false from an absent value.
    request.setIsManualLogin(false);
    const Provision sent(request.serialize2String());
    EXPECT_EQ(sent.auth(), "first-token");
    EXPECT_TRUE(sent.pb().has_is_manual_login());
    EXPECT_FALSE(sent.isManualLogin());
}

}  // namespace
}  // namespace quorvel::protocol
