#include "api/Helper/Util/QVDataUtil.h"
#include "api/Helper/Util/QVStringUtil.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <unistd.h>

namespace {

using Bytes = std::vector<uint8_t>;

// Runs a shell command with `input` on its standard input; returns its standard output.
std::string run(const std::string& command, const std::string& input) {
    char inPath[] = "/tmp/qvdatainXXXXXX";
    const int fd = ::mkstemp(inPath);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::write(fd, input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::close(fd);
    std::string output;
    FILE* pipe = ::popen(("( " + command + " ) < " + inPath).c_str(), "r");
    EXPECT_NE(pipe, nullptr);
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    EXPECT_EQ(::pclose(pipe), 0) << command;
    ::unlink(inPath);
    return output;
}

std::string withoutFinalNewline(std::string text) {
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

std::string withoutCarriageReturns(std::string text) {
    std::erase(text, '\r');
    return text;
}

Bytes toBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// A fixed test key and its hex form for openssl.
const Bytes kKey = toBytes("QmXrTbWvKpLnZsYcHdFgJaEtUoIeRwAq");
const Bytes kOtherKey = toBytes("zzXrTbWvKpLnZsYcHdFgJaEtUoIeRwAq");

std::string hex(const Bytes& bytes) {
    std::string text;
    char digits[3];
    for (uint8_t b : bytes) {
        std::snprintf(digits, sizeof digits, "%02x", b);
        text += digits;
    }
    return text;
}

// Base64 of the AES-256-ECB cipher text of `plain`, made by openssl.
std::string opensslEncrypt(const std::string& plain, const Bytes& key, bool pad = true) {
    return withoutFinalNewline(
        run("openssl enc -aes-256-ecb -K " + hex(key) + " -nosalt " + (pad ? "" : "-nopad ") + "| base64 -w 0", plain));
}

}  // namespace

TEST(QVDataUtilBase64, EncodingMatchesCoreutils) {
    std::mt19937 random(7);
    for (size_t length : {0u, 1u, 2u, 3u, 4u, 56u, 57u, 58u, 59u, 113u, 114u, 1000u}) {
        Bytes data(length);
        for (auto& b : data) b = static_cast<uint8_t>(random());
        const std::string raw(data.begin(), data.end());
        EXPECT_EQ(QVDataUtil::base64EncodedString(data, 0), withoutFinalNewline(run("base64 -w 0", raw))) << length;
        // Lines of 76 end in CR LF here and in LF there; coreutils also ends its last line.
        const std::string wrapped = QVDataUtil::base64EncodedString(data, 76);
        EXPECT_EQ(withoutFinalNewline(withoutCarriageReturns(wrapped)), withoutFinalNewline(run("base64 -w 76", raw)))
            << length;
        EXPECT_EQ(QVDataUtil::base64EncodedString(data, 79), wrapped) << length;  // rounded down to 76
        // Every line break is CR LF.
        for (size_t i = 0; i < wrapped.size(); ++i) {
            if (wrapped[i] == '\n') {
                EXPECT_EQ(wrapped[i - 1], '\r');
            }
        }
        // And it decodes back.
        if (length > 0) {
            EXPECT_EQ(QVDataUtil::dataWithBase64EncodedString(wrapped), data) << length;
        }
    }
}

TEST(QVDataUtilBase64, WrapWidthEdges) {
    const Bytes three = toBytes("abc");
    EXPECT_EQ(QVDataUtil::base64EncodedString(three, 0), "YWJj");
    EXPECT_EQ(QVDataUtil::base64EncodedString(three, 4), "YWJj\r\n");
    EXPECT_EQ(QVDataUtil::base64EncodedString(three, 5), "YWJj\r\n");
    EXPECT_EQ(QVDataUtil::base64EncodedString(three, 3), "YWJj");
    EXPECT_EQ(QVDataUtil::base64EncodedString(toBytes("abcd"), 4), "YWJj\r\nZA==");
    EXPECT_EQ(QVDataUtil::base64EncodedString({}, 4), "");
}

TEST(QVDataUtilBase64, LenientDecoding) {
    struct Case {
        std::string text;
        std::optional<std::string> bytes;
    };
    const Case cases[] = {
        {"YWJjZA==", "abcd"},
        {"YW Jj\r\nZA\t==", "abcd"},
        {"YWI=", "ab"},
        {"YQ==", "a"},
        {"YWI", "ab"},
        {"YQ", "a"},
        {"Y", std::nullopt},
        {"====", std::nullopt},
        {"", std::nullopt},
        {"!!??", std::nullopt},
        {"Y\xc3\xa9WJj", "abc"},  // characters outside ASCII are skipped
    };
    for (const auto& c : cases) {
        const auto decoded = QVDataUtil::dataWithBase64EncodedString(c.text);
        if (!c.bytes) {
            EXPECT_FALSE(decoded.has_value()) << c.text;
        } else {
            ASSERT_TRUE(decoded.has_value()) << c.text;
            EXPECT_EQ(std::string(decoded->begin(), decoded->end()), *c.bytes) << c.text;
        }
        EXPECT_EQ(QVStringUtil::base64DecodedData(c.text), decoded);
    }
}

TEST(QVDataUtilAes, DecryptsWhatOpensslEncrypted) {
    struct Case {
        std::string plain;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"correct horse battery", "correct horse battery"},
        {"sixteen bytes!!!", "sixteen bytes!!!"},  // a whole block of padding follows
        {std::string("abc\0\0\0", 6), "abc"},       // trailing zero bytes are removed
        {std::string("\0\0", 2), ""},
        {"p\xc3\xa4sswort", "p\xc3\xa4sswort"},
        {"bad \xff utf8", std::nullopt},
    };
    for (const auto& c : cases) {
        const std::string cipher = opensslEncrypt(c.plain, kKey);
        EXPECT_EQ(QVStringUtil::aes256Base64Decrypt(cipher, kKey), c.expected) << cipher;
    }
}

TEST(QVDataUtilAes, FailuresGiveEmptyOrNone) {
    const std::string cipher = opensslEncrypt("a stored password", kKey);
    // A wrong key fails the padding check (empty text) or yields bytes that are not UTF-8 (none);
    // it never yields the plain text.
    const auto wrong = QVStringUtil::aes256Base64Decrypt(cipher, kOtherKey);
    EXPECT_TRUE(!wrong.has_value() || wrong->empty());

    // Bad padding: one block whose last byte is 0 was encrypted without padding.
    const std::string badPadding = opensslEncrypt(std::string("fifteen bytes..") + '\0', kKey, false);
    EXPECT_EQ(QVStringUtil::aes256Base64Decrypt(badPadding, kKey), std::string());
    EXPECT_EQ(QVStringUtil::aes256Base64Decrypt("!!!", kKey), std::string());  // nothing decodes
    EXPECT_EQ(QVStringUtil::aes256Base64Decrypt(cipher.substr(0, 10), kKey), std::string());  // not whole blocks

    const auto bytes = *QVDataUtil::dataWithBase64EncodedString(cipher);
    EXPECT_FALSE(QVDataUtil::aes256Decrypt(bytes, Bytes(kKey.begin(), kKey.begin() + 16)).has_value());
    EXPECT_TRUE(QVDataUtil::aes256Decrypt(bytes, kKey).has_value());
    Bytes longer = kKey;
    longer.push_back('x');  // only the first 32 bytes count
    EXPECT_TRUE(QVDataUtil::aes256Decrypt(bytes, longer).has_value());
}

TEST(QVDataUtilAes, PreviousVersionKeyIsASetting) {
    const std::string cipher = opensslEncrypt("old password", kKey);
    EXPECT_FALSE(QVStringUtil::hasPreviousVersionKey());
    EXPECT_EQ(QVStringUtil::aes256Base64Decrypt(cipher), std::string());  // no key: empty text
    EXPECT_EQ(QVStringUtil::aes256Base64Decrypt(""), std::string());
    EXPECT_FALSE(QVStringUtil::setPreviousVersionKey(Bytes(31, 'a')));
    EXPECT_FALSE(QVStringUtil::hasPreviousVersionKey());
    ASSERT_TRUE(QVStringUtil::setPreviousVersionKey(kKey));
    EXPECT_EQ(QVStringUtil::aes256Base64Decrypt(cipher), std::string("old password"));
    EXPECT_EQ(QVStringUtil::aes256Base64Decrypt(""), std::string());
    // The key is process-wide: the test leaves none behind.
    EXPECT_TRUE(QVStringUtil::setPreviousVersionKey({}));
    EXPECT_FALSE(QVStringUtil::hasPreviousVersionKey());
}
