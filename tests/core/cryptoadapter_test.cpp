/*
 * Checks the adapter that enciphers payloads with AES in CBC mode and wraps its session key with
 * an RSA public key. The first tests use the adapter alone: round trips, refused cipher text, new
 * keys, and renewal while other threads encipher. The fixture tests then bring in the openssl
 * command-line tool as a second implementation. It opens the wrapped key with the private key, and
 * with that key it reads the adapter's output and makes input for it, so both sides must agree on
 * key, IV, padding and Base64 form.
 */
#include "src/core/qvcryptoadapter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "src/utils/qvciphersettings.h"
#include "src/utils/qvcryptoutil.h"
#include "tests/support/test_env.h"

namespace quorvel {
namespace {

using quorvel::test::readFile;
using quorvel::test::runCommand;
using quorvel::test::TempDir;
using quorvel::test::writeFile;

// The loop variable is unsigned so that a byte such as 0xff gives the indexes 15 and 15; with a
// signed char the shift could give a negative index. The high half comes first, as openssl reads
// -K and -iv.
std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 0xf]);
    }
    return out;
}

std::string decodeBase64(const std::string& text) {
    std::string out;
    EXPECT_TRUE(base64DecodeStrict(text, out)) << text;
    return out;
}

std::string encipher(QVCryptoAdapter& adapter, const std::string& plain) {
    std::string wire;
    EXPECT_TRUE(adapter.symmetricEncrypt(plain, wire));
    return wire;
}

TEST(CryptoAdapterTest, WithoutCipherPayloadsPassThroughAndNothingIsEnciphered) {
    QVCryptoAdapter adapter;
    EXPECT_EQ(adapter.encryptType(), 0);
    // The two-byte input states its length, since a string made from the bare literal would end at
    // the zero byte. The preset "stale" shows that the output is overwritten, even by an empty
    // result.
    for (const std::string& input : {std::string(), std::string("abc"), std::string("\0\x01", 2)}) {
        std::string plain = "stale";
        EXPECT_TRUE(adapter.symmetricDecrypt(input, plain));
        EXPECT_EQ(plain, input);
    }
    std::string wire = "stale";
    EXPECT_FALSE(adapter.symmetricEncrypt("abc", wire));
    EXPECT_EQ(adapter.encryptByRSAPublicKey("any key"), "");
}

TEST(CryptoAdapterTest, RoundTripForBothKeySizesEmptyPlainIncluded) {
    for (int type : {1, 2}) {
        QVCryptoAdapter adapter;
        ASSERT_TRUE(adapter.initSymmetricEncrypt(type));
        // The sizes sit around the 16-byte block. Padding adds 1 to 16 bytes, so 15 bytes become
        // 16, while 16 and 17 both become 32.
        for (size_t size : {0u, 1u, 15u, 16u, 17u, 4096u}) {
            std::string plain(size, '\0');
            for (size_t i = 0; i < size; ++i) plain[i] = static_cast<char>(i * 31 + type);
            const std::string wire = encipher(adapter, plain);
            EXPECT_EQ(decodeBase64(wire).size(), (size / 16 + 1) * 16) << type << "/" << size;
            std::string back = "stale";
            ASSERT_TRUE(adapter.symmetricDecrypt(wire, back)) << type << "/" << size;
            EXPECT_EQ(back, plain) << type << "/" << size;
        }
        // One padding block for no bytes: 24 Base64 characters that decipher to a valid empty text.
        EXPECT_EQ(encipher(adapter, "").size(), 24u);
    }
}

TEST(CryptoAdapterTest, BadCipherTextFails) {
    QVCryptoAdapter adapter;
    ASSERT_TRUE(adapter.initSymmetricEncrypt(1));
    // These 25 bytes fill one block and 9 bytes of a second, so the padding is 7 bytes of value 7
    // and the cipher text is 32 bytes long.
    const std::string good = encipher(adapter, "payload of sixteen+ bytes");
    // The cipher chains its blocks: a byte changed in the last but one block changes the same
    // byte of the last plain block, here its padding byte (1 to 16), into one no padding has.
    // (A byte changed in the last block garbles that block at random, and its padding then still
    // reads as valid about once in 256 keys.)
    std::string damaged = decodeBase64(good);
    ASSERT_GE(damaged.size(), 32u);
    // Offset 32 - 17 = 15 is the last byte of the first block. The padding byte 0x07 becomes 0x07
    // ^ 0x55 = 0x52, which is 82 and beyond the largest padding length of 16.
    damaged[damaged.size() - 17] = static_cast<char>(damaged[damaged.size() - 17] ^ 0x55);
    const std::string cases[] = {
        "",                                                       // no cipher text at all
        "not base64 !",                                           // outside the alphabet
        good.substr(0, 20) + "\n" + good.substr(20),              // line break inside
        base64EncodedString(reinterpret_cast<const unsigned char*>("short"), 5, 0),  // not a block
        base64EncodedString(reinterpret_cast<const unsigned char*>(damaged.data()), damaged.size(), 0),
    };
    for (const std::string& c : cases) {
        std::string plain = "stale";
        EXPECT_FALSE(adapter.symmetricDecrypt(c, plain)) << c;
    }
}

TEST(CryptoAdapterTest, EveryInitMakesANewKey) {
    QVCryptoAdapter adapter;
    ASSERT_TRUE(adapter.initSymmetricEncrypt(1));
    const std::string plain = "a payload enciphered before the renewal";
    const std::string before = encipher(adapter, plain);
    ASSERT_TRUE(adapter.initSymmetricEncrypt(1));
    // No IV is set between the two encipherments, so the same plain text can differ only through
    // the key.
    EXPECT_NE(encipher(adapter, plain), before);
    std::string back;
    // The old cipher text no longer gives the payload (it may even fail its padding check).
    if (adapter.symmetricDecrypt(before, back)) {
        EXPECT_NE(back, plain);
    }
}

TEST(CryptoAdapterTest, TypesWithoutKey) {
    QVCryptoAdapter adapter;
    // Type 3 is accepted and reported, yet it has no key. Unlike type 0 it does not let payloads
    // through, so both directions fail.
    ASSERT_TRUE(adapter.initSymmetricEncrypt(3));
    EXPECT_EQ(adapter.encryptType(), 3);
    std::string out;
    EXPECT_FALSE(adapter.symmetricEncrypt("x", out));
    EXPECT_FALSE(adapter.symmetricDecrypt("x", out));
    EXPECT_EQ(adapter.encryptByRSAPublicKey("key"), "");

    ASSERT_TRUE(adapter.initSymmetricEncrypt(2));
    // Going from a keyed type to 0 must drop the key: "x" then comes back as it is, although it is
    // not valid cipher text.
    ASSERT_TRUE(adapter.initSymmetricEncrypt(0));
    EXPECT_FALSE(adapter.symmetricEncrypt("x", out));
    EXPECT_TRUE(adapter.symmetricDecrypt("x", out));
    EXPECT_EQ(out, "x");

    ASSERT_TRUE(adapter.initSymmetricEncrypt(1));
    EXPECT_TRUE(adapter.unInitSymmetricEncrypt());
    EXPECT_EQ(adapter.encryptType(), 0);
    EXPECT_FALSE(adapter.symmetricEncrypt("x", out));
}

TEST(CryptoAdapterTest, RenewalWhileOtherThreadsEncipherNeverLeavesThemWithoutKey) {
    // Each sender enciphers a fixed number of times; the key is renewed at least 2,000 times and
    // for as long as any sender is still at work, so every encipherment overlaps renewals
    // whichever thread the scheduler favours.
    constexpr int kSenders = 3;
    constexpr int kRounds = 2000;
    QVCryptoAdapter adapter;
    ASSERT_TRUE(adapter.initSymmetricEncrypt(1));
    std::atomic<int> failures{0};
    std::atomic<int> done{0};
    std::atomic<int> finished{0};
    std::vector<std::thread> senders;
    for (int t = 0; t < kSenders; ++t) {
        senders.emplace_back([&] {
            std::string wire;
            for (int i = 0; i < kRounds; ++i) {
                // Both key sizes turn the 7 bytes into one 16-byte block, which is 24 Base64
                // characters, so the length check holds whichever type is current.
                if (!adapter.symmetricEncrypt("payload", wire) || wire.size() != 24) ++failures;
                ++done;
            }
            ++finished;
        });
    }
    // A sender raises finished only after its last round, so the loop outlasts every sender and
    // makes no fewer than 2,000 renewals. Switching between types 1 and 2 also changes the key
    // length under the running senders.
    for (int i = 0; i < 2000 || finished.load() < kSenders; ++i) {
        if (!adapter.initSymmetricEncrypt(1 + i % 2)) ++failures;
    }
    for (std::thread& t : senders) t.join();
    EXPECT_EQ(done.load(), kSenders * kRounds);
    EXPECT_EQ(failures.load(), 0);
}

// ---------------------------------------------------------------- cross-checks with the openssl tool

class CryptoAdapterOpensslTest : public ::testing::Test {
protected:
    // One key pair serves the whole suite, as generating a 2048-bit RSA key is slow. The folder
    // must exist before file() is called, and the private key before the public one, which is
    // derived from it.
    static void SetUpTestSuite() {
        dir_ = new TempDir();
        ASSERT_EQ(runCommand("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + file("priv.pem") +
                             " 2>&1"),
                  0);
        ASSERT_EQ(runCommand("openssl pkey -in " + file("priv.pem") + " -pubout -out " + file("pub.pem") + " 2>&1"), 0);
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    static std::string file(const std::string& name) { return dir_->file(name); }

    // The session key inside a wrapped key, unwrapped by the tool with the private key.
    static std::string unwrap(const std::string& wrappedBase64) {
        std::string block;
        if (!base64DecodeStrict(wrappedBase64, block)) return "<not base64>";
        writeFile(file("wrapped.bin"), block);
        // An earlier call leaves its key in key.bin. Removing it first means that the file read
        // below can only come from this run of the tool.
        std::remove(file("key.bin").c_str());
        if (runCommand("openssl pkeyutl -decrypt -inkey " + file("priv.pem") +
                       " -pkeyopt rsa_padding_mode:pkcs1 -in " + file("wrapped.bin") + " -out " + file("key.bin") +
                       " 2>&1") != 0) {
            return "<pkeyutl failed>";
        }
        return readFile(file("key.bin"));
    }

    // Deciphers a payload with the tool (`openssl enc -d`), given the key and IV.
    static std::string decipherWithTool(int bits, const std::string& key, const std::string& iv,
                                        const std::string& wire) {
        writeFile(file("payload.b64"), wire + "\n");
        std::string out;
        // With the key and IV given in hex, the tool derives nothing from a password and expects
        // no salt header. -a with -A reads the Base64 text as a single line.
        if (runCommand("openssl enc -d -a -A -aes-" + std::to_string(bits) + "-cbc -K " + hex(key) + " -iv " + hex(iv) +
                           " -in " + file("payload.b64") + " -out " + file("plain.bin") + " 2>&1",
                       &out) != 0) {
            return "<enc failed: " + out + ">";
        }
        return readFile(file("plain.bin"));
    }

    static std::string encipherWithTool(int bits, const std::string& key, const std::string& iv,
                                        const std::string& plain) {
        writeFile(file("plain-in.bin"), plain);
        std::string out;
        // Without -out the cipher text arrives on standard output and is captured in out. The line
        // end is cut off below, so that the adapter gets nothing but Base64.
        if (runCommand("openssl enc -e -a -A -aes-" + std::to_string(bits) + "-cbc -K " + hex(key) + " -iv " + hex(iv) +
                           " -in " + file("plain-in.bin"),
                       &out) != 0) {
            return "<enc failed>";
        }
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
        return out;
    }

    static TempDir* dir_;
};

TempDir* CryptoAdapterOpensslTest::dir_ = nullptr;

TEST_F(CryptoAdapterOpensslTest, WrappedKeyAndPayloadsMatchTheTool) {
    const std::string pem = readFile(file("pub.pem"));
    ASSERT_FALSE(pem.empty());
    for (int type : {1, 2}) {
        const int bits = type == 1 ? 128 : 256;
        QVCryptoAdapter adapter;
        ASSERT_TRUE(adapter.initSymmetricEncrypt(type));
        const std::string wrapped = adapter.encryptByRSAPublicKey(pem);
        // 256 bytes make 86 groups of three, the last one padded, and 86 * 4 = 344.
        ASSERT_EQ(wrapped.size(), 344u) << bits;  // one 2048-bit block in Base64
        const std::string key = unwrap(wrapped);
        ASSERT_EQ(key.size(), static_cast<size_t>(type == 1 ? 16 : 32)) << key;

        const std::string plain = "a frame payload \x01\x02 with bytes";
        // A round trip within the adapter would also succeed with a wrong but consistent mode or
        // padding. Each direction is therefore checked against the tool: first the adapter
        // enciphers, then the tool.
        EXPECT_EQ(decipherWithTool(bits, key, defaultCipherIv(), encipher(adapter, plain)), plain) << bits;
        std::string back;
        ASSERT_TRUE(adapter.symmetricDecrypt(encipherWithTool(bits, key, defaultCipherIv(), plain), back)) << bits;
        EXPECT_EQ(back, plain) << bits;
    }
}

TEST_F(CryptoAdapterOpensslTest, ADeploymentIvAppliesFromTheNextKey) {
    QVCryptoAdapter adapter;
    EXPECT_FALSE(adapter.setCipherIv("short"));
    const std::string iv = "0123456789abcdef";
    ASSERT_TRUE(adapter.setCipherIv(iv));
    // An IV takes effect with the next init, so it has to be set before the key is made.
    ASSERT_TRUE(adapter.initSymmetricEncrypt(1));
    const std::string key = unwrap(adapter.encryptByRSAPublicKey(readFile(file("pub.pem"))));
    ASSERT_EQ(key.size(), 16u);
    EXPECT_EQ(decipherWithTool(128, key, iv, encipher(adapter, "custom iv")), "custom iv");
}

TEST_F(CryptoAdapterOpensslTest, WrapFailsWithoutKeyOrUsablePublicKey) {
    const std::string pem = readFile(file("pub.pem"));
    QVCryptoAdapter adapter;
    EXPECT_EQ(adapter.encryptByRSAPublicKey(pem), "");  // before any key
    ASSERT_TRUE(adapter.initSymmetricEncrypt(1));
    EXPECT_EQ(adapter.encryptByRSAPublicKey(""), "");
    // The PEM frame is complete but holds far too little data for a key, so recognising the frame
    // is not enough.
    EXPECT_EQ(adapter.encryptByRSAPublicKey("-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n"), "");
    // The refused keys above leave the session key in place, so a usable one still works on the
    // same adapter.
    EXPECT_NE(adapter.encryptByRSAPublicKey(pem), "");
    adapter.unInitSymmetricEncrypt();
    EXPECT_EQ(adapter.encryptByRSAPublicKey(pem), "");  // after the key is dropped
}

}  // namespace
}  // namespace quorvel
