/*
 * Checks CompressionZlib against zlib itself in both directions: what compress writes is read back
 * with plain uncompress, and what decompress reads comes from zlibOf. Both calls report success as
 * a bool and, in the refused cases tested here, leave the caller's output string as it was. The
 * size given to the constructor caps the inflated size, and kMaxInflatedPayload applies when none
 * is given.
 */
#include "protocol/compression.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "tests/protocol/frame_test_util.h"

namespace quorvel::protocol {
namespace {

using quorvel::protocol::testing::zlibOf;

// mt19937 gives the same sequence for the same seed on every platform, so the bytes repeat from
// run to run.
std::string randomBytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string out(n, '\0');
    for (char& c : out) c = static_cast<char>(rng());
    return out;
}

std::string inflateWithZlib(const std::string& in, size_t expected) {
    std::string out(expected, '\0');
    uLongf length = static_cast<uLongf>(out.size());
    // length goes in as the room in out and comes back as the bytes written, so a stream longer
    // than expected fails instead of overrunning.
    if (::uncompress(reinterpret_cast<Bytef*>(out.data()), &length, reinterpret_cast<const Bytef*>(in.data()),
                     static_cast<uLong>(in.size())) != Z_OK) {
        return "<failed>";
    }
    out.resize(length);
    return out;
}

TEST(CompressionZlibTest, CompressesOnlyWhenTheStreamIsNotLonger) {
    CompressionZlib zlib;
    EXPECT_TRUE(zlib.init());
    struct Case {
        const char* name;
        std::string input;
        bool compresses;
    };
    // A zlib stream carries a 2-byte header and a 4-byte checksum, so empty and one-byte inputs
    // would grow and are refused. Random bytes do not shrink either.
    const Case cases[] = {
        {"empty", "", false},
        {"one byte", "a", false},
        {"random", randomBytes(4096, 1), false},
        {"text", std::string(5000, 'z') + "tail", true},
    };
    for (const Case& c : cases) {
        std::string out = "untouched";
        EXPECT_EQ(zlib.compress(c.input, out), c.compresses) << c.name;
        if (c.compresses) {
            EXPECT_LE(out.size(), c.input.size()) << c.name;
            // A standard zlib stream: another inflater reads it back.
            EXPECT_EQ(inflateWithZlib(out, c.input.size()), c.input) << c.name;
        } else {
            EXPECT_EQ(out, "untouched") << c.name;
        }
    }
}

TEST(CompressionZlibTest, InflatesAnyRatioUpToTheCap) {
    // The last two sizes sit one below the cap and exactly on it: 100000 bytes are still accepted.
    CompressionZlib zlib(100000);
    for (size_t size : {1u, 10u, 300u, 4096u, 99999u, 100000u}) {
        const std::string plain(size, 'q');
        std::string out;
        ASSERT_TRUE(zlib.decompress(zlibOf(plain), out)) << size;
        EXPECT_EQ(out, plain) << size;
    }
    // Expanding 10-fold and random data (no expansion) both come back whole.
    std::string tenfold;
    for (int i = 0; i < 2000; ++i) tenfold += std::to_string(i % 10) + "abcdefghi";
    const std::string random = randomBytes(50000, 7);
    std::string out;
    ASSERT_TRUE(zlib.decompress(zlibOf(tenfold), out));
    EXPECT_EQ(out, tenfold);
    ASSERT_TRUE(zlib.decompress(zlibOf(random), out));
    EXPECT_EQ(out, random);
}

TEST(CompressionZlibTest, RefusesBadStreamsAndBombs) {
    CompressionZlib small(1000);
    // 800 bytes fit the cap of 1000, so the streams cut from good fail for their damage and not
    // for their size. Dropping 3 bytes leaves one of the four checksum bytes, and substr(2)
    // removes just the zlib header.
    const std::string good = zlibOf(std::string(800, 'x'));
    struct Case {
        const char* name;
        std::string input;
    };
    const Case cases[] = {
        {"empty", ""},
        {"one past the cap", zlibOf(std::string(1001, 'x'))},
        {"far past the cap", zlibOf(std::string(10u << 20, 'x'))},
        {"truncated", good.substr(0, good.size() - 3)},
        {"bad checksum", good.substr(0, good.size() - 1) + static_cast<char>(good.back() ^ 1)},
        {"not zlib", "plain text, not a stream"},
        {"raw deflate without header", good.substr(2)},
    };
    for (const Case& c : cases) {
        std::string out = "untouched";
        EXPECT_FALSE(small.decompress(c.input, out)) << c.name;
        EXPECT_EQ(out, "untouched") << c.name;
    }
    // The default cap: a bomb of 64 MiB of zeros (about 64 KiB compressed) is refused.
    CompressionZlib zlib;
    EXPECT_EQ(zlib.maxInflated(), kMaxInflatedPayload);
    std::string out;
    EXPECT_FALSE(zlib.decompress(zlibOf(std::string(64u << 20, '\0')), out));
    EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace quorvel::protocol
