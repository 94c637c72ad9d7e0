/*
 * Tests REdud, the envelope that wraps a request body into a frame: a 4-byte length followed by a
 * protobuf message. Serializing enciphers the body if an encrypt type is set, then compresses it
 * if that was asked for and makes it smaller. The tests take frames apart with their own reader,
 * protoc and zlib, so that an error shared by writer and reader would show. A missing or failing
 * cipher must yield no frame at all. Further tests cover masked dumps and received bytes that do
 * not parse.
 */
#include "protocol/redud.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>

#include "protocol/compression.h"
#include "tests/protocol/frame_test_util.h"
#include "tests/support/test_env.h"

namespace quorvel::protocol {
namespace {

namespace pb = quorvel::pb;
using quorvel::protocol::testing::StubCipher;
using quorvel::test::protocDecode;

// The envelope of a frame: checks the prefix and parses the rest independently of REdud.
pb::REdud envelopeOf(const std::string& frame) {
    pb::REdud envelope;
    EXPECT_GE(frame.size(), 4u);
    // The expectation above does not stop the function, so this return keeps the prefix read from
    // running past a short frame.
    if (frame.size() < 4) return envelope;
    const auto* p = reinterpret_cast<const unsigned char*>(frame.data());
    // The prefix has its highest byte first: 00 00 01 02 gives 256 + 2 = 258. Each byte is widened
    // to unsigned before the shift, since shifting a promoted int by 24 could run into the sign
    // bit. The length does not count the prefix itself.
    const uint32_t length = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
    EXPECT_EQ(length, frame.size() - 4);
    EXPECT_TRUE(envelope.ParseFromString(frame.substr(4)));
    return envelope;
}

std::unique_ptr<Provision> loginBodyPtr() {
    auto login = std::make_unique<Provision>();
    login->setPassword("hunter2-password");
    login->setAuth("token-xyz");
    login->setEncryptKey("wrapped-session-key");
    login->setDeviceUuid("dev-1");
    return login;
}
// One body for several tests, built on the first call and kept until the process ends. It is
// const, so no test can change what another one compares with.
const Provision& loginBody() {
    static const std::unique_ptr<Provision> login = loginBodyPtr();
    return *login;
}

TEST(REdudTest, DumpOfAnUnreadQuery) {
    UnreadUL query;
    REdud envelope(query, 0, Provision::COMPRESS_NONE);
    ASSERT_TRUE(envelope.setEncryptType(ENCRYPT_NONE));
    // Setting ENCRYPT_NONE adds an element, so the dump shows a list with 0; an envelope without
    // the call has an empty list.
    EXPECT_EQ(envelope.debugStringWithPayload(query.toString()),
              "{ verison : REDUD_V1, compress_algorimth : 0, command : UNREAD, encrypt_type : [ 0 ], payload : {  } }");
}

TEST(REdudTest, LoginDumpShowsNoSecret) {
    const Provision& login = loginBody();
    REdud envelope(login, JID("alice", "app", "dom", "phone"), "token-xyz", 7, Provision::COMPRESS_ZLIB);
    envelope.setEncryptType(ENCRYPT_AES_128_CBC);
    envelope.setEncryptKey("wrapped-session-key");
    envelope.setUserAgent("agent\r\nRECV: forged");
    // The payload text is supplied by the caller, so masking has to hold in two places: in the
    // body's own dump and in the envelope's fields.
    const std::string dump = envelope.debugStringWithPayload(login.toString());
    for (const char* secret : {"hunter2", "token-xyz", "wrapped-session-key"}) {
        EXPECT_EQ(dump.find(secret), std::string::npos) << secret << " in " << dump;
    }
    EXPECT_NE(dump.find("guid : app_alice@dom/phone, auth : ***"), std::string::npos) << dump;
    EXPECT_NE(dump.find("encrypt_type : [ 1 ], encrypt_key : ***"), std::string::npos) << dump;
    EXPECT_NE(dump.find("user_agent : agent\\r\\nRECV: forged"), std::string::npos) << dump;
    // Checks the whole dump and not just the user agent, so that no field can split it into two
    // lines.
    EXPECT_EQ(dump.find('\n'), std::string::npos);
}

TEST(REdudTest, LoginFrameOnTheWire) {
    REdud envelope(loginBody(), JID("alice", "app", "dom", "phone"), "", 7, Provision::COMPRESS_NONE);
    envelope.setEncryptType(ENCRYPT_NONE);
    // Neither a compressor nor a cipher is needed here, because no compression was asked for and
    // the encrypt type is 0.
    const std::string frame = envelope.serialize2String(nullptr, nullptr);
    const pb::REdud wire = envelopeOf(frame);
    // Read by protoc as well: field numbers and enum values as the peer reads them.
    const std::string text = protocDecode("quorvel.pb.REdud", frame.substr(4));
    // rfind with position 0 can match only at the start, so a result of 0 means that the text
    // begins with this prefix.
    EXPECT_EQ(text.rfind("version: REDUD_V1\nguid {\n  app_key: \"app\"\n  name: \"alice\"\n  domain: \"dom\"\n"
                         "  client_resource: \"phone\"\n}\ncommand: PROVISION\npayload: ",
                         0),
              0u)
        << text;
    EXPECT_NE(text.find("\nencrypt_type: ENCRYPT_NONE\n"), std::string::npos) << text;
    // No auth for an empty token, no device id, no compression field without compression.
    EXPECT_FALSE(wire.has_auth());
    EXPECT_FALSE(wire.has_device_id());
    EXPECT_FALSE(wire.has_compress_algorimth());
    EXPECT_EQ(wire.payload(), loginBody().serialize2String());

    REdud withToken(loginBody(), JID("alice"), "tok", 0, Provision::COMPRESS_NONE);
    EXPECT_EQ(envelopeOf(withToken.serialize2String(nullptr, nullptr)).auth(), "tok");
}

TEST(REdudTest, CompressionOnlyWhenItShrinks) {
    CompressionZlib zlib;
    struct Case {
        const char* name;
        std::string payload;
        Provision::CompressType type;
        bool compressed;
    };
    std::string incompressible;
    // The seed is fixed and the generator's output is defined by the standard, so the 300 bytes
    // are the same in each run and this case cannot shrink by chance.
    std::mt19937 rng(3);
    for (int i = 0; i < 300; ++i) incompressible.push_back(static_cast<char>(rng()));
    const Case cases[] = {
        {"empty payload", "", Provision::COMPRESS_ZLIB, false},
        {"incompressible", incompressible, Provision::COMPRESS_ZLIB, false},
        {"compressible", std::string(3000, 'k'), Provision::COMPRESS_ZLIB, true},
        {"not asked", std::string(3000, 'k'), Provision::COMPRESS_NONE, false},
    };
    for (const Case& c : cases) {
        Meta meta(Meta::CHAT);
        meta.setPayload(c.payload);
        SyncUL body(meta);
        // The payload sits inside a Meta inside the sync body, so the sizes and contents below are
        // compared with the serialized body and not with c.payload.
        REdud envelope(body, 0, c.type);
        const pb::REdud wire = envelopeOf(envelope.serialize2String(&zlib, nullptr));
        EXPECT_EQ(wire.has_compress_algorimth(), c.compressed) << c.name;
        std::string plain = wire.payload();
        if (c.compressed) {
            EXPECT_EQ(wire.compress_algorimth(), 1u) << c.name;
            EXPECT_LT(wire.payload().size(), body.serialize2String().size()) << c.name;
            plain = std::string(body.serialize2String().size(), '\0');
            // uncompress reads the buffer size from length and writes the real size back. The
            // buffer has exactly the size of the plain body, so a longer result would fail with an
            // error instead of Z_OK.
            uLongf length = static_cast<uLongf>(plain.size());
            ASSERT_EQ(::uncompress(reinterpret_cast<Bytef*>(plain.data()), &length,
                                   reinterpret_cast<const Bytef*>(wire.payload().data()), wire.payload().size()),
                      Z_OK);
        }
        // Runs for the uncompressed cases too, where plain is the payload as sent.
        EXPECT_EQ(plain, body.serialize2String()) << c.name;
    }
}

TEST(REdudTest, EncipheredPayloadIsNeverSentPlain) {
    CompressionZlib zlib;
    Meta meta(Meta::CHAT);
    meta.setPayload(std::string(2000, 'p'));
    SyncUL body(meta);

    StubCipher cipher;
    cipher.initSymmetricEncrypt(1);
    REdud envelope(body, 0, Provision::COMPRESS_ZLIB);
    envelope.setEncryptType(ENCRYPT_AES_128_CBC);
    std::string frame;
    ASSERT_TRUE(envelope.serialize(&zlib, &cipher, frame));
    // Enciphered first, then compressed.
    std::string inflated;
    ASSERT_TRUE(zlib.decompress(envelopeOf(frame).payload(), inflated));
    // Inflating first and still finding the enciphered bytes proves the order; compressing before
    // enciphering would give other bytes here.
    EXPECT_EQ(inflated, StubCipher::encipher(body.serialize2String()));
    // The envelope keeps the plain body: a second write gives the same bytes.
    EXPECT_EQ(envelope.payload(), body.serialize2String());
    EXPECT_EQ(envelope.serialize2String(&zlib, &cipher), frame);

    // A failing cipher, a cipher without key, or none at all: nothing to send.
    cipher.failEncrypt = true;
    // frame still holds the good frame from above, so the next check proves that a failure empties
    // it and no old bytes can be sent by mistake.
    EXPECT_FALSE(envelope.serialize(&zlib, &cipher, frame));
    EXPECT_TRUE(frame.empty());
    EXPECT_EQ(envelope.serialize2String(&zlib, &cipher), "");
    cipher.failEncrypt = false;
    cipher.unInitSymmetricEncrypt();
    EXPECT_EQ(envelope.serialize2String(&zlib, &cipher), "");
    EXPECT_EQ(envelope.serialize2String(&zlib, nullptr), "");

    // Encrypt type 0: the cipher is not asked.
    envelope.setEncryptType(ENCRYPT_NONE);
    // The envelope was built for zlib but gets no compressor, and the payload simply goes out
    // uncompressed. A missing compressor is tolerated, unlike the missing cipher above.
    EXPECT_EQ(envelopeOf(envelope.serialize2String(nullptr, &cipher)).payload(), body.serialize2String());
}

TEST(REdudTest, FieldsAndReceivedBytes) {
    UnreadUL query;
    REdud envelope(query, 0, Provision::COMPRESS_NONE);
    // The command was never set by hand; it follows from the type of the body given to the
    // constructor.
    EXPECT_EQ(envelope.command(), REdud::UNREAD);
    EXPECT_EQ(envelope.encryptType(), 0);
    EXPECT_FALSE(envelope.setEncryptType(static_cast<EncryptType>(3)));
    EXPECT_EQ(envelope.pb()->encrypt_type_size(), 0);
    envelope.setEncryptType(ENCRYPT_AES_256_CBC);
    // The second call replaces the first, so one element with value 1 remains.
    envelope.setEncryptType(ENCRYPT_AES_128_CBC);
    EXPECT_EQ(envelope.pb()->encrypt_type_size(), 1);
    EXPECT_EQ(envelope.encryptType(), 1);
    envelope.setCrypto(4);
    envelope.setPov(9);
    envelope.setCompressAlgorithm(1);
    EXPECT_EQ(envelope.compressAlgorithm(), 1);

    pb::REdud wire;
    wire.set_command(pb::REdud::NOTICE);
    wire.set_payload("abc");
    wire.set_compress_algorimth(1);
    wire.add_encrypt_type(pb::ENCRYPT_AES_256_CBC);
    wire.add_encrypt_type(pb::ENCRYPT_NONE);
    REdud received(wire.SerializeAsString());
    ASSERT_TRUE(received.valid());
    EXPECT_EQ(received.command(), REdud::NOTICE);
    EXPECT_EQ(received.payload(), "abc");
    EXPECT_EQ(received.compressAlgorithm(), 1);
    // Two types were received, 2 and then 0, and the reader returns the first of them.
    EXPECT_EQ(received.encryptType(), 2);

    // Bytes that do not parse: no wire message, readers give their defaults, setters do nothing.
    REdud broken(std::string("\x42\x05\x01", 3));
    EXPECT_FALSE(broken.valid());
    EXPECT_EQ(broken.command(), -1);
    EXPECT_EQ(broken.payload(), "");
    EXPECT_EQ(broken.compressAlgorithm(), 0);
    // There is no message to write to, so this must neither crash nor create one: the dump and the
    // frame stay empty afterwards.
    broken.setAuth("x");
    EXPECT_EQ(broken.debugStringWithPayload("{  }"), "");
    EXPECT_EQ(broken.serialize2String(nullptr, nullptr), "");
    // Parsed, but without a command.
    EXPECT_EQ(REdud(std::string()).command(), -1);
}

}  // namespace
}  // namespace quorvel::protocol
