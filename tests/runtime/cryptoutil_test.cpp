/*
 * Checks the Base64, AES-CBC, random key and RSA public-key helpers against fixed texts, their own
 * round trips, the OpenSSL library and the openssl command-line program, which must be installed.
 * Many of the calls under test hand back new[] buffers through out parameters; small local
 * wrappers turn these into strings, so that tests compare by value and free the memory in one
 * place. The AES tests create an instance with an IV, install a key and then encipher. The RSA
 * tests share one directory of key files, made once for the whole suite.
 */
#include "src/utils/qvcryptoutil.h"

#include "tests/support/test_env.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace quorvel;
using namespace std::string_literals;
using quorvel::test::readFile;
using quorvel::test::runCommand;
using quorvel::test::TempDir;
using quorvel::test::writeFile;

namespace {

// The pointer borrows the string's storage, so the string must stay alive and unchanged while it
// is in use.
const unsigned char* bytesOf(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // The loop variable has to be unsigned: byte 0xfb then gives the indexes 15 and 11, "fb",
    // while a negative char would index before the table.
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 0xf]);
    }
    return out;
}

// The bytes may include zeros, so callers must go by size() and not treat the result as a C
// string.
std::string randomBytes(size_t n) {
    std::string s(n, '\0');
    if (n > 0) RAND_bytes(reinterpret_cast<unsigned char*>(s.data()), static_cast<int>(n));
    return s;
}

// Takes over a new[] buffer handed back by the utilities.
std::string take(unsigned char* buffer, int length) {
    // The length is passed explicitly because the bytes may hold zeros. It must not be negative,
    // since the cast would turn -1 into a huge size.
    std::string s(reinterpret_cast<const char*>(buffer), static_cast<size_t>(length));
    delete[] buffer;
    return s;
}

bool encrypt(QVEncryptUtils& u, const std::string& plain, std::string& cipher) {
    unsigned char* out = nullptr;
    int outLength = -1;
    // A failed call returns before take(), so cipher keeps its earlier value. decrypt below treats
    // plain the same way.
    if (!u.symmetricEncrypt(bytesOf(plain), static_cast<int>(plain.size()), &out, outLength)) return false;
    cipher = take(out, outLength);
    return true;
}

bool decrypt(QVEncryptUtils& u, const std::string& cipher, std::string& plain) {
    unsigned char* out = nullptr;
    int outLength = -1;
    if (!u.symmetricDecrypt(bytesOf(cipher), static_cast<int>(cipher.size()), &out, outLength)) return false;
    plain = take(out, outLength);
    return true;
}

// The s suffix keeps all 16 bytes. Built from a plain literal, the string would end at the leading
// zero byte and be empty.
const std::string kIv = "\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb\xcc\xdd\xee\xff"s;
// 32 characters give 32 bytes: the whole serves as an AES-256 key, the first 16 as an AES-128 key.
const std::string kKey32 = "0123456789abcdefFEDCBA9876543210";

}  // namespace

// ---------------------------------------------------------------- Base64

struct EncodeCase {
    std::string input;
    int width;
    std::string expected;
};

TEST(Base64Encode, WrapWidthRules) {
    // Example for the rounding: width 11 becomes 8, so the 12 characters made from the 9 bytes of
    // "foobarfoo" split into 8 and 4, and the short last line gets no break.
    const std::vector<EncodeCase> cases = {
        {"", 0, ""},
        {"", 4, ""},
        {"f", 0, "Zg=="},
        {"fo", 0, "Zm8="},
        {"foo", 0, "Zm9v"},
        {"foobar", 0, "Zm9vYmFy"},
        {"\xfb\xff\xbf", 0, "+/+/"},
        // Complete groups that fill a line get CR LF, the last line included.
        {"foo", 4, "Zm9v\r\n"},
        {"foobar", 4, "Zm9v\r\nYmFy\r\n"},
        {"foobar", 8, "Zm9vYmFy\r\n"},
        {"foobarfoo", 8, "Zm9vYmFy\r\nZm9v"},
        // The final padded group is never followed by a break.
        {"foob", 4, "Zm9v\r\nYg=="},
        {"fooba", 4, "Zm9v\r\nYmE="},
        {"foobarb", 8, "Zm9vYmFy\r\nYg=="},
        {"fooba", 8, "Zm9vYmE="},
        {"f", 4, "Zg=="},
        // The width is rounded down to a multiple of 4; below 4 means one line.
        {"foobar", 5, "Zm9v\r\nYmFy\r\n"},
        {"foobar", 7, "Zm9v\r\nYmFy\r\n"},
        {"foobar", 3, "Zm9vYmFy"},
        {"foobar", 1, "Zm9vYmFy"},
        {"foobarfoo", 11, "Zm9vYmFy\r\nZm9v"},
        // Negative widths of the int form mean no wrapping.
        {"foobar", -4, "Zm9vYmFy"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("input \"" + c.input + "\" width " + std::to_string(c.width));
        EXPECT_EQ(QVEncryptUtils::b64Encode(bytesOf(c.input), static_cast<int>(c.input.size()), c.width), c.expected);
        // base64EncodedString takes an unsigned width, where a negative value would turn into a
        // huge one, so those cases go through b64Encode alone.
        if (c.width >= 0) {
            EXPECT_EQ(base64EncodedString(bytesOf(c.input), c.input.size(), static_cast<unsigned>(c.width)),
                      c.expected);
        }
    }
}

TEST(Base64Encode, MatchesOpenSslForEveryLengthAndWrapsLongLines) {
    for (size_t n = 0; n <= 100; ++n) {
        const std::string data = randomBytes(n);
        // Room for the rounded-up groups of 4 characters plus the NUL that EVP_EncodeBlock
        // appends: n = 4 gives 8 + 1. The returned count leaves the NUL out, so the resize below
        // cuts it off.
        std::string reference((n + 2) / 3 * 4 + 1, '\0');
        const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(reference.data()), bytesOf(data),
                                            static_cast<int>(n));
        reference.resize(static_cast<size_t>(written));
        EXPECT_EQ(base64EncodedString(bytesOf(data), n, 0), reference) << "length " << n;

        // With width 64: strip the breaks and the text is the same; every line but
        // a trailing padded remainder is exactly 64 characters.
        const std::string wrapped = base64EncodedString(bytesOf(data), n, 64);
        std::string joined;
        size_t start = 0;
        // When the text ends in a break, start lands exactly on the size and the loop stops
        // without checking an empty line. For n = 48 that is 64 characters plus 2, so start
        // becomes 66.
        while (start < wrapped.size()) {
            const size_t br = wrapped.find("\r\n", start);
            const std::string line = wrapped.substr(start, br == std::string::npos ? std::string::npos : br - start);
            if (br != std::string::npos) EXPECT_EQ(line.size(), 64u) << "length " << n;
            else EXPECT_LE(line.size(), 64u) << "length " << n;
            joined += line;
            start = br == std::string::npos ? wrapped.size() : br + 2;
        }
        EXPECT_EQ(joined, reference) << "length " << n;
        // 48 bytes make exactly 64 characters, so up to 100 this holds for 48 and 96. The last
        // condition rules out n = 49, where the whole groups also come to 64 characters but a
        // padded group follows; n >= 48 rules out the empty text.
        const bool fullGroupsFillLastLine = n >= 48 && (n / 3 * 4) % 64 == 0 && n % 3 == 0;
        EXPECT_EQ(wrapped.size() >= 2 && wrapped.compare(wrapped.size() - 2, 2, "\r\n") == 0, fullGroupsFillLastLine)
            << "length " << n;
    }
}

TEST(Base64Decode, StrictDecodingAcceptsOnlyPaddedStandardText) {
    const std::vector<std::pair<std::string, std::string>> valid = {
        {"", ""},         {"Zg==", "f"},         {"Zm8=", "fo"},   {"Zm9v", "foo"},
        {"Zm9vYmFy", "foobar"}, {"+/+/", "\xfb\xff\xbf"}, {"Zm9vYg==", "foob"},
    };
    for (const auto& [text, bytes] : valid) {
        SCOPED_TRACE("\"" + text + "\"");
        // Starting from a non-empty string shows that the result replaces the old content, also
        // for the empty text.
        std::string out = "stale";
        EXPECT_TRUE(base64DecodeStrict(text, out));
        EXPECT_EQ(out, bytes);
        unsigned char* buffer = nullptr;
        int length = -1;
        QVEncryptUtils::b64Decode(text, &buffer, length);
        ASSERT_NE(buffer, nullptr);
        EXPECT_EQ(take(buffer, length), bytes);
    }

    // The last two entries are four bytes long, so their length alone cannot get them refused. The
    // s suffix matters for the NUL entry: without it the string would be "Zm9" and would repeat
    // the length case.
    const std::vector<std::string> invalid = {
        "Zg",            // missing padding
        "Zg=",           // short padding
        "Zm9",           // length not a multiple of 4
        "Zm9v\r\nYmFy",  // line break inside
        "Zm9v\nYmFy",    // bare line feed
        "Zm9vYmFy\n",    // trailing line feed
        "Zm9v YmFy",     // blank inside
        " Zm9v",         // leading blank
        "Z===",          // too much padding
        "====",          // padding only
        "Zm=v",          // character after padding
        "Zg==Zg==",      // padding before the end
        "Zm9-",          // URL-safe alphabet
        "Zm9_",          // URL-safe alphabet
        "Zm9\x00"s,      // NUL byte
        "\xc3\xa9Zm",    // non-ASCII bytes
    };
    for (const auto& text : invalid) {
        SCOPED_TRACE("\"" + hex(text) + "\"");
        std::string out = "stale";
        EXPECT_FALSE(base64DecodeStrict(text, out));
        EXPECT_TRUE(out.empty());
        unsigned char* buffer = nullptr;
        int length = -1;
        // b64Decode gives no verdict of its own: bad text and empty text both end in a buffer of
        // length 0. A caller who must tell them apart needs base64DecodeStrict. The buffer has to
        // be freed in either case.
        QVEncryptUtils::b64Decode(text, &buffer, length);
        ASSERT_NE(buffer, nullptr) << "b64Decode always allocates";
        EXPECT_EQ(length, 0);
        delete[] buffer;
    }
}

TEST(Base64Decode, RoundTripsRandomData) {
    for (size_t n = 0; n <= 70; ++n) {
        const std::string data = randomBytes(n);
        std::string out;
        ASSERT_TRUE(base64DecodeStrict(QVEncryptUtils::b64Encode(bytesOf(data), static_cast<int>(n), 0), out));
        EXPECT_EQ(out, data) << "length " << n;
        // A wrapped text is not strict Base64 once it holds a break.
        const std::string wrapped = QVEncryptUtils::b64Encode(bytesOf(data), static_cast<int>(n), 8);
        // With width 8 the first break appears at n = 6, whose two full groups fill a line.
        // Shorter inputs have no break, so their text must still decode.
        EXPECT_EQ(base64DecodeStrict(wrapped, out), wrapped.find('\n') == std::string::npos) << "length " << n;
    }
}

// ---------------------------------------------------------------- AES

TEST(AesCbc, EmptyInputAndBlockBoundaries) {
    std::unique_ptr<QVEncryptUtils> u(QVEncryptUtils::createInstance(kIv));
    ASSERT_TRUE(u->initAES128cbc(bytesOf(kKey32), 16));
    // The padding adds 1 to 16 bytes, so the cipher text is always longer than the input: 15 bytes
    // grow to 16, but 16 grow to 32 because a full block of padding is added.
    const std::vector<std::pair<size_t, size_t>> sizes = {{0, 16}, {1, 16}, {15, 16}, {16, 32}, {17, 32}, {1000, 1008}};
    for (const auto& [plainSize, cipherSize] : sizes) {
        SCOPED_TRACE(plainSize);
        const std::string plain = randomBytes(plainSize);
        std::string cipher, back;
        ASSERT_TRUE(encrypt(*u, plain, cipher));
        EXPECT_EQ(cipher.size(), cipherSize);
        ASSERT_TRUE(decrypt(*u, cipher, back));
        EXPECT_EQ(back, plain);
    }
}

TEST(AesCbc, DecryptRejectsBadLengthWrongKeyAndMissingKey) {
    std::unique_ptr<QVEncryptUtils> u(QVEncryptUtils::createInstance(kIv));
    std::string cipher, plain;
    EXPECT_FALSE(encrypt(*u, "no key yet", cipher)) << "no key installed";

    ASSERT_TRUE(u->initAES256cbc(bytesOf(kKey32), 32));
    ASSERT_TRUE(encrypt(*u, "a fixed payload of some length", cipher));
    ASSERT_EQ(cipher.size(), 32u);
    // 31 and 33 bytes lie on either side of the valid 32, and the empty text fails although 0 is a
    // multiple of 16, because even empty input enciphers to one block.
    EXPECT_FALSE(decrypt(*u, cipher.substr(0, 31), plain)) << "not a multiple of 16";
    EXPECT_FALSE(decrypt(*u, cipher + "x", plain)) << "not a multiple of 16";
    EXPECT_FALSE(decrypt(*u, "", plain)) << "no block at all";

    std::unique_ptr<QVEncryptUtils> other(QVEncryptUtils::createInstance(kIv));
    // CBC carries no check value, so a wrong key shows up only through the padding, and a garbled
    // last block can by chance end in valid padding. Keys, IV and text are fixed here, which makes
    // the outcome the same in every run; recheck it when changing one of them.
    const std::string wrongKey = "ZYXWVUTSRQPONMLKJIHGFEDCBA987654";
    ASSERT_TRUE(other->initAES256cbc(bytesOf(wrongKey), 32));
    EXPECT_FALSE(decrypt(*other, cipher, plain)) << "wrong key gives bad padding";

    // A failed operation leaves the key as it was.
    ASSERT_TRUE(decrypt(*u, cipher, plain));
    EXPECT_EQ(plain, "a fixed payload of some length");

    EXPECT_TRUE(u->unInitAES256cbc());
    EXPECT_FALSE(encrypt(*u, "after uninit", cipher));
    // 16 bytes pass the length rule, so the failure comes from the removed key.
    EXPECT_FALSE(decrypt(*u, std::string(16, 'x'), plain));
}

TEST(AesCbc, KeyShorterThanItsTypeOrBadIvFails) {
    std::string cipher;
    std::unique_ptr<QVEncryptUtils> u(QVEncryptUtils::createInstance(kIv));
    // Init does not judge the key length; that happens when the key is used. A true result here is
    // no proof that enciphering will work. Each further init on the same instance replaces the
    // key.
    ASSERT_TRUE(u->initAES256cbc(bytesOf(kKey32), 16)) << "init always succeeds";
    EXPECT_FALSE(encrypt(*u, "payload", cipher)) << "AES-256 with a 16-byte key";
    ASSERT_TRUE(u->initAES128cbc(bytesOf(kKey32), 15));
    EXPECT_FALSE(encrypt(*u, "payload", cipher)) << "AES-128 with a 15-byte key";
    ASSERT_TRUE(u->initAES128cbc(nullptr, 0));
    EXPECT_FALSE(encrypt(*u, "payload", cipher));

    // The key is valid in this loop, so the IV alone causes the failure: it must be exactly 16
    // bytes, and 15 and 17 sit right beside that.
    for (const std::string& iv : {std::string(), std::string(15, 'i'), std::string(17, 'i')}) {
        std::unique_ptr<QVEncryptUtils> bad(QVEncryptUtils::createInstance(iv));
        ASSERT_TRUE(bad->initAES128cbc(bytesOf(kKey32), 16));
        EXPECT_FALSE(encrypt(*bad, "payload", cipher)) << "IV of " << iv.size() << " bytes";
    }
}

TEST(AesCbc, TextFormsRoundTripAndFailEmpty) {
    std::unique_ptr<QVEncryptUtils> u(QVEncryptUtils::createInstance());
    EXPECT_EQ(u->aesEncrypt("no key", 0), "");
    ASSERT_TRUE(u->initAES128cbc(bytesOf(kKey32), 16));
    // The empty string is both the answer to empty input and the sign of failure, so callers of
    // the text forms cannot tell the two apart by the result.
    EXPECT_EQ(u->aesEncrypt("", 0), "");
    EXPECT_EQ(u->aesDecrypt(""), "");

    // The explicit 48 keeps the zero byte in the middle and also takes in the literal's closing
    // NUL. As 48 is a whole number of blocks, padding adds another 16 bytes, hence the 64 expected
    // below.
    const std::string plain = std::string("text with a \0 zero byte and more than one block", 48);
    const std::string cipher = u->aesEncrypt(plain, 0);
    ASSERT_FALSE(cipher.empty());
    std::string raw;
    ASSERT_TRUE(base64DecodeStrict(cipher, raw));
    EXPECT_EQ(raw.size(), 64u);
    EXPECT_EQ(u->aesDecrypt(cipher), plain);

    const std::string wrapped = u->aesEncrypt(plain, 16);
    EXPECT_NE(wrapped.find("\r\n"), std::string::npos);
    EXPECT_EQ(u->aesDecrypt(wrapped), "") << "strict decoding refuses line breaks";
    EXPECT_EQ(u->aesDecrypt("not base64!"), "");
    // 63 bytes still make valid Base64, so this text passes the decoding and fails at the block
    // length instead.
    EXPECT_EQ(u->aesDecrypt(QVEncryptUtils::b64Encode(bytesOf(raw), 63, 0)), "") << "truncated cipher text";
}

// The enciphered bytes must be what the openssl tool deciphers with the same key
// and IV (and the other way round), for both key sizes.
TEST(AesCbc, InteroperatesWithOpensslCommandLine) {
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    struct Variant {
        int bits;
        std::string key;
    };
    const std::vector<Variant> variants = {{128, kKey32.substr(0, 16)}, {256, kKey32}};
    for (const auto& v : variants) {
        std::unique_ptr<QVEncryptUtils> u(QVEncryptUtils::createInstance(kIv));
        if (v.bits == 128) {
            // A longer key copy is fine: its first 16 bytes are used.
            ASSERT_TRUE(u->initAES128cbc(bytesOf(kKey32), 32));
        } else {
            ASSERT_TRUE(u->initAES256cbc(bytesOf(v.key), 32));
        }
        // The tool takes key and IV as hex digits, which need no quoting on the command line. It
        // pads by default in the same way, so no padding option is given.
        const std::string tool = "openssl enc -aes-" + std::to_string(v.bits) + "-cbc -K " + hex(v.key) + " -iv " +
                                 hex(kIv);
        // 0 and 16 need a full block of padding, 31 just one byte, and 4096 covers many blocks.
        for (size_t n : {0, 1, 16, 31, 4096}) {
            SCOPED_TRACE("AES-" + std::to_string(v.bits) + " with " + std::to_string(n) + " bytes");
            const std::string plain = randomBytes(n);
            std::string cipher;
            ASSERT_TRUE(encrypt(*u, plain, cipher));
            ASSERT_TRUE(writeFile(dir.file("c.bin"), cipher));
            ASSERT_EQ(runCommand(tool + " -d -in " + dir.file("c.bin") + " -out " + dir.file("p.bin") + " 2>&1"), 0);
            EXPECT_EQ(readFile(dir.file("p.bin")), plain);

            ASSERT_TRUE(writeFile(dir.file("p2.bin"), plain));
            ASSERT_EQ(runCommand(tool + " -e -in " + dir.file("p2.bin") + " -out " + dir.file("c2.bin") + " 2>&1"), 0);
            const std::string toolCipher = readFile(dir.file("c2.bin"));
            EXPECT_EQ(toolCipher, cipher) << "fixed key and IV give the same cipher text";
            std::string back;
            ASSERT_TRUE(decrypt(*u, toolCipher, back));
            EXPECT_EQ(back, plain);
        }
    }
}

TEST(AesCbc, KeyReplacementWhileOtherThreadsEncipher) {
    std::unique_ptr<QVEncryptUtils> u(QVEncryptUtils::createInstance(kIv));
    const std::string keyA = kKey32;
    const std::string keyB = "ZYXWVUTSRQPONMLKJIHGFEDCBA987654";
    ASSERT_TRUE(u->initAES256cbc(bytesOf(keyA), 32));
    // These two instances keep their keys for the whole test and serve to find out which key a
    // cipher text was made with.
    std::unique_ptr<QVEncryptUtils> checkA(QVEncryptUtils::createInstance(kIv));
    std::unique_ptr<QVEncryptUtils> checkB(QVEncryptUtils::createInstance(kIv));
    checkA->initAES256cbc(bytesOf(keyA), 32);
    checkB->initAES256cbc(bytesOf(keyB), 32);

    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        // Even rounds install keyA, odd rounds keyB. The loop runs until the workers are done, so
        // that keys can change during any of their calls.
        for (int i = 0; !stop; ++i) u->initAES256cbc(bytesOf(i % 2 ? keyB : keyA), 32);
    });
    std::atomic<int> bad{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < 3; ++t) {
        workers.emplace_back([&] {
            const std::string plain = "payload that spans two AES blocks.";
            for (int i = 0; i < 300; ++i) {
                std::string cipher, back;
                if (!encrypt(*u, plain, cipher)) {
                    ++bad;
                    continue;
                }
                // A text made with either key is fine; one made with a mixture of both would match
                // neither and count as bad. Comparing with plain is needed because a wrong key can
                // by chance leave valid padding.
                const bool okA = decrypt(*checkA, cipher, back) && back == plain;
                const bool okB = !okA && decrypt(*checkB, cipher, back) && back == plain;
                if (!okA && !okB) ++bad;
            }
        });
    }
    for (auto& w : workers) w.join();
    // stop must be set before the join, since the swapper loop has no other end, and after the
    // workers have finished, so that the swapping lasts as long as they do.
    stop = true;
    swapper.join();
    EXPECT_EQ(bad.load(), 0);
}

// ---------------------------------------------------------------- random keys, hash

TEST(RandomKey, FillsTheRequestedLength) {
    unsigned char* a = nullptr;
    unsigned char* b = nullptr;
    int length = 32;
    ASSERT_TRUE(QVEncryptUtils::generateSymmetricKey(&a, length));
    ASSERT_TRUE(QVEncryptUtils::generateSymmetricKey(&b, length));
    EXPECT_EQ(length, 32);
    const std::string ka = take(a, length), kb = take(b, length);
    // Two random 32-byte keys coincide with a chance of 1 in 2^256, so equal keys would mean that
    // the buffers were not filled with fresh random data.
    EXPECT_NE(ka, kb);

    // The pointer starts at a real address so that any write to it would show. On failure it must
    // be left alone, which also means that there is nothing to free.
    unsigned char sentinel = 0;
    unsigned char* untouched = &sentinel;
    int negative = -1;
    EXPECT_FALSE(QVEncryptUtils::generateSymmetricKey(&untouched, negative));
    EXPECT_EQ(untouched, &sentinel);
}

TEST(DataHash, IsNotProvided) {
    std::string out = "unchanged";
    // The same string serves as input and output, so finding it unchanged shows that the refused
    // call wrote nothing.
    EXPECT_FALSE(QVEncryptUtils::calculateDataHash(bytesOf(out), 3, QV_HASH_SHA256, out));
    EXPECT_EQ(out, "unchanged");
}

// ---------------------------------------------------------------- RSA

class RsaPublicKey : public ::testing::Test {
protected:
    // Runs once before the first test of the suite, so the keys are generated a single time. The
    // tests read these key files and must not change them, because later tests use them as well.
    static void SetUpTestSuite() {
        dir_ = new TempDir();
        const std::string priv = dir_->file("priv.pem");
        // The 2048 bits fix the numbers used further down: one block is 256 bytes and carries at
        // most 245 bytes of data.
        ASSERT_EQ(runCommand("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + priv + " 2>&1"), 0);
        ASSERT_EQ(runCommand("openssl pkey -in " + priv + " -pubout -out " + dir_->file("pub.pem") + " 2>&1"), 0);
        // The same public key in the bare PKCS#1 form, without the algorithm identifier that
        // pub.pem carries. It serves as a key that must be refused.
        ASSERT_EQ(runCommand("openssl rsa -in " + priv + " -RSAPublicKey_out -out " + dir_->file("pkcs1.pem") +
                             " 2>&1"),
                  0);
        ASSERT_EQ(runCommand("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " +
                             dir_->file("ec.pem") + " 2>&1"),
                  0);
        ASSERT_EQ(runCommand("openssl pkey -in " + dir_->file("ec.pem") + " -pubout -out " + dir_->file("ecpub.pem") +
                             " 2>&1"),
                  0);
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }

    static std::string pem() { return readFile(dir_->file("pub.pem")); }
    // The Base64 body of a PEM text, on one line.
    static std::string bareBase64(const std::string& pemText) {
        std::string out;
        size_t pos = 0;
        while (pos < pemText.size()) {
            // A last line without a line feed ends at the end of the text; pos then moves past the
            // size and the loop stops.
            size_t eol = pemText.find('\n', pos);
            if (eol == std::string::npos) eol = pemText.size();
            const std::string line = pemText.substr(pos, eol - pos);
            // rfind with position 0 can match only at the start of the line, so this drops the
            // BEGIN and END lines.
            if (line.rfind("-----", 0) != 0) out += line;
            pos = eol + 1;
        }
        return out;
    }

    static bool wrap(const std::string& key, const std::string& data, std::string& out) {
        unsigned char* buffer = nullptr;
        int length = -1;
        if (!QVEncryptUtils::encryptByRSAPublicKey(bytesOf(key), static_cast<int>(key.size()), bytesOf(data),
                                                   static_cast<int>(data.size()), &buffer, length))
            return false;
        out = take(buffer, length);
        return true;
    }

    // Deciphers one RSA block with the private key through the openssl tool.
    static std::string unwrapWithTool(const std::string& block) {
        const std::string in = dir_->file("wrapped.bin");
        const std::string out = dir_->file("unwrapped.bin");
        // The file names are the same in each call, so an old result is removed first; otherwise
        // it could be taken for the new one. For the same reason two threads must not call this at
        // once.
        std::remove(out.c_str());
        if (!writeFile(in, block)) return "<write failed>";
        const int rc = runCommand("openssl pkeyutl -decrypt -inkey " + dir_->file("priv.pem") +
                                  " -pkeyopt rsa_padding_mode:pkcs1 -in " + in + " -out " + out + " 2>&1");
        // Failures come back as marker texts rather than as an empty string, so the caller's
        // comparison fails and its message names the step that went wrong.
        if (rc != 0) return "<openssl failed>";
        return readFile(out);
    }

    static TempDir* dir_;
};

TempDir* RsaPublicKey::dir_ = nullptr;

TEST_F(RsaPublicKey, SessionKeyWrappedByClientIsUnwrappedByOpenssl) {
    const std::string pemText = pem();
    ASSERT_NE(pemText.find("BEGIN PUBLIC KEY"), std::string::npos);
    std::string crlfPem;
    for (char c : pemText) crlfPem += c == '\n' ? std::string("\r\n") : std::string(1, c);
    // All forms hold the same key, so the one private key must unwrap what each of them wrapped.
    // In the last form the tab goes in at 64 before the blank at 10, so the blank does not shift
    // the place of the tab; the body must be at least 64 characters long for insert to work.
    const std::vector<std::pair<std::string, std::string>> keyForms = {
        {"PEM", pemText},
        {"PEM with CR LF", crlfPem},
        {"PEM with text around it", "server key follows\n" + pemText + "trailing words"},
        {"bare Base64", bareBase64(pemText)},
        {"Base64 with blanks and tabs", " " + bareBase64(pemText).insert(64, "\t").insert(10, " ") + "\n"},
    };
    for (const auto& [name, key] : keyForms) {
        for (int keySize : {16, 32}) {
            SCOPED_TRACE(name + ", session key of " + std::to_string(keySize) + " bytes");
            unsigned char* sessionKey = nullptr;
            int length = keySize;
            ASSERT_TRUE(QVEncryptUtils::generateSymmetricKey(&sessionKey, length));
            const std::string session = take(sessionKey, length);
            std::string wrapped;
            ASSERT_TRUE(wrap(key, session, wrapped));
            EXPECT_EQ(wrapped.size(), 256u) << "one block of a 2048-bit modulus";
            EXPECT_EQ(unwrapWithTool(wrapped), session);
        }
    }
}

TEST_F(RsaPublicKey, LongDataIsCutIntoBlocksOfModulusMinusEleven) {
    const std::string key = pem();
    // PKCS#1 v1.5 padding takes at least 11 bytes, which leaves 256 - 11 = 245 per block. So 246
    // bytes need two blocks, 490 still fit into two and 491 need a third. Empty data gives no
    // block at all and still succeeds.
    const std::vector<std::pair<size_t, size_t>> sizes = {{0, 0}, {1, 256}, {245, 256}, {246, 512}, {490, 512},
                                                          {491, 768}};
    for (const auto& [dataSize, wrappedSize] : sizes) {
        SCOPED_TRACE(dataSize);
        const std::string data = randomBytes(dataSize);
        std::string wrapped = "stale";
        ASSERT_TRUE(wrap(key, data, wrapped));
        ASSERT_EQ(wrapped.size(), wrappedSize);
        // In these two sizes the last block carries a single byte, the case where a wrong cut
        // would show. Each block costs one run of the tool, five in all.
        if (dataSize == 246 || dataSize == 491) {
            std::string joined;
            for (size_t off = 0; off < wrapped.size(); off += 256) joined += unwrapWithTool(wrapped.substr(off, 256));
            EXPECT_EQ(joined, data);
        }
    }
}

TEST_F(RsaPublicKey, KeysThatAreNotAnRsaSubjectPublicKeyInfoFail) {
    const std::string der64 = bareBase64(pem());
    std::string der;
    ASSERT_TRUE(base64DecodeStrict(der64, der));
    // The last entry drops the first DER byte before encoding, so it is still valid Base64 and
    // must be refused for its structure.
    const std::vector<std::pair<std::string, std::string>> badKeys = {
        {"bare PKCS#1 key as PEM", readFile(dir_->file("pkcs1.pem"))},
        {"bare PKCS#1 key as Base64", bareBase64(readFile(dir_->file("pkcs1.pem")))},
        {"EC public key", readFile(dir_->file("ecpub.pem"))},
        {"garbage", "this is no key at all"},
        {"DER without the leading SEQUENCE tag",
         QVEncryptUtils::b64Encode(bytesOf(der) + 1, static_cast<int>(der.size()) - 1, 0)},
    };
    for (const auto& [name, key] : badKeys) {
        SCOPED_TRACE(name);
        // An empty key would be refused for another reason than the one under test and hide a key
        // file that was not written.
        ASSERT_FALSE(key.empty());
        std::string wrapped;
        EXPECT_FALSE(wrap(key, "0123456789abcdef", wrapped));
    }

    // Every truncation of the DER form fails cleanly (no read past the end).
    for (size_t n = 0; n < der.size(); ++n) {
        std::string wrapped;
        EXPECT_FALSE(wrap(QVEncryptUtils::b64Encode(bytesOf(der), static_cast<int>(n), 0), "k", wrapped))
            << "prefix of " << n << " bytes";
    }
}

TEST_F(RsaPublicKey, MissingInputsFail) {
    const std::string key = pem();
    unsigned char* out = nullptr;
    int length = 0;
    const unsigned char data[4] = {1, 2, 3, 4};
    EXPECT_FALSE(QVEncryptUtils::encryptByRSAPublicKey(nullptr, 0, data, 4, &out, length));
    EXPECT_FALSE(QVEncryptUtils::encryptByRSAPublicKey(bytesOf(key), static_cast<int>(key.size()), nullptr, 4, &out,
                                                       length));
    // Both failed calls leave the pointer null, so no buffer has to be freed.
    EXPECT_EQ(out, nullptr);
}

TEST_F(RsaPublicKey, ConcurrentCallsDoNotDisturbEachOther) {
    const std::string key = pem();
    // All elements exist before the first thread starts, so nothing moves while the threads write,
    // each to its own index.
    std::vector<std::string> sessions(4), wrapped(4);
    // int and not bool: vector<bool> packs several flags into one word, and threads that set
    // neighbouring flags would then race.
    std::vector<int> ok(4, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        sessions[t] = randomBytes(32);
        threads.emplace_back([&, t] {
            bool all = true;
            std::string w;
            // wrap stands before && so that all 20 calls run even after one has failed; the other
            // order would skip the rest.
            for (int i = 0; i < 20; ++i) all = wrap(key, sessions[t], w) && all;
            wrapped[t] = w;
            ok[t] = all ? 1 : 0;
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < 4; ++t) {
        EXPECT_TRUE(ok[t]);
        // The padding is random, so wrapping the same key twice gives different bytes and only
        // unwrapping can prove the result. This runs after the joins because unwrapWithTool uses
        // fixed file names.
        EXPECT_EQ(unwrapWithTool(wrapped[t]), sessions[t]);
    }
}
