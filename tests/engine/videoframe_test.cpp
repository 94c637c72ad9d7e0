/*
 * Checks that a picture with padded rows and a separate chroma plane is packed into one block,
 * that plane buffers refuse bad sizes and round odd chroma up, and that a manual clock moves wall
 * and steady time together.
 */
#include "engine/base/videoframe.h"

#include <gtest/gtest.h>

#include "engine/base/mediaclock.h"

namespace quorvel::engine {
namespace {

TEST(VideoFrame, PixelBufferWithSeparateChromaPlaneIsCopiedIntoOneBlock) {
    // Luma 6x4 at stride 8, chroma plane elsewhere at stride 10.
    std::vector<uint8_t> luma(8 * 4, 0), chroma(10 * 2, 0);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 6; ++x) luma[y * 8 + x] = static_cast<uint8_t>(10 * y + x);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 6; ++x) chroma[y * 10 + x] = static_cast<uint8_t>(100 + 10 * y + x);
    PixelBuffer p;
    p.width = 6;
    p.height = 4;
    p.planeY = luma.data();
    p.strideY = 8;
    p.planeUV = chroma.data();
    p.strideUV = 10;
    ASSERT_TRUE(p.valid());
    EXPECT_FALSE(p.contiguous());
    std::vector<uint8_t> block;
    p.copyToBlock(block);
    // Row padding is left out, so 24 luma and 12 chroma bytes remain; with the stride of 8 kept,
    // index 11 would hold 13, not 15.
    ASSERT_EQ(block.size(), 6u * 4 + 6u * 2);
    EXPECT_EQ(block[0], 0);
    EXPECT_EQ(block[6 + 5], 15);        // row 1, column 5
    EXPECT_EQ(block[24], 100);          // chroma right after luma
    EXPECT_EQ(block[24 + 6 + 5], 115);  // chroma row 1

    auto nv12 = NV12Buffer::create(6, 4);
    PixelBuffer own = nv12->pixelBuffer(nv12);
    EXPECT_TRUE(own.contiguous());
    EXPECT_EQ(own.blockSize(), 36u);
    EXPECT_FALSE(NV12Buffer::create(0, 4));
    EXPECT_FALSE(I420Buffer::create(8193, 4));
    auto i420 = I420Buffer::create(5, 3);
    // Odd sizes round up: 5x3 gives 3x2 chroma planes, so V starts 6 bytes after U.
    EXPECT_EQ(i420->strideU(), 3);
    EXPECT_EQ(i420->dataV() - i420->dataU(), 3 * 2);
}

TEST(MediaClockTest, ManualClockDrivesWallAndSteadyTime) {
    ScopedManualMediaClock clock(5000);
    EXPECT_EQ(MediaClock::wallMs(), 5000);
    int64_t steady = MediaClock::steadyNs();
    // Neither step alone reaches a millisecond, but together they make 1.1 ms: wall time shows
    // 5001 only if fractions carry over between calls.
    clock->advanceNs(400000);
    clock->advanceNs(700000);
    EXPECT_EQ(MediaClock::wallMs(), 5001);
    EXPECT_EQ(MediaClock::steadyNs(), steady + 1100000);
    clock->advanceMs(2500);
    EXPECT_EQ(MediaClock::wallMs(), 7501);
}

}  // namespace
}  // namespace quorvel::engine
