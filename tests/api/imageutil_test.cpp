/*
 * Checks resizing and JPEG compression on pictures whose colour is known at each point. `halves`
 * builds a two-coloured image and `pixel` reads single points of a result, which is enough to tell
 * cropping, shrinking and stretching apart. Compressed files are decoded by the external djpeg
 * command, which must be installed, so what was written is judged by another decoder than the code
 * under test. The tests that write files run in the ImageFolder fixture, which makes a new folder
 * for each and removes it afterwards.
 */
#include "api/Helper/Util/QVImageUtil.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// An image whose left half is red and right half blue (or top/bottom when `vertical`).
std::shared_ptr<QVImage> halves(int width, int height, bool vertical = false) {
    auto image = QVImage::imageWithSize(width, height);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // Four bytes a pixel, rows without padding: in an image 200 wide, the point (5, 1)
            // starts at (200 + 5) * 4 = 820.
            uint8_t* p = image->rgba.data() + (static_cast<size_t>(y) * width + x) * 4;
            // The halving is in whole pixels: at width 10, columns 0 to 4 are red and 5 to 9 blue.
            // An odd middle column counts as blue.
            const bool first = vertical ? y < height / 2 : x < width / 2;
            p[0] = first ? 255 : 0;
            p[1] = 0;
            p[2] = first ? 0 : 255;
            p[3] = 255;
        }
    }
    return image;
}

// Points into the image's own buffer, so it holds only while the image lives and its buffer is not
// resized. The point must lie inside the image.
const uint8_t* pixel(const QVImage& image, int x, int y) {
    return image.rgba.data() + (static_cast<size_t>(y) * image.width + x) * 4;
}

// Decodes a JPEG with djpeg into PPM; returns the header size fields and the pixel bytes.
bool djpeg(const std::string& path, int& width, int& height, std::string& pixels) {
    FILE* pipe = ::popen(("djpeg -pnm '" + path + "'").c_str(), "r");
    if (!pipe) return false;
    std::string out;
    char buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    // The output has been read to its end before this, so djpeg is not cut off while writing. A
    // non-zero status, which the shell also gives when it finds no djpeg, counts as a failure.
    if (::pclose(pipe) != 0) return false;
    int maxValue = 0, consumed = 0;
    // %n stores how many characters were read but does not add to sscanf's result, hence 3. A grey
    // JPEG comes out of djpeg as P5 and is refused here.
    if (std::sscanf(out.c_str(), "P6 %d %d %d%n", &width, &height, &maxValue, &consumed) != 3) return false;
    // One whitespace byte separates the header from the pixels. For "P6\n32 32\n255\n" consumed is
    // 12, so the pixels start at byte 13.
    pixels = out.substr(static_cast<size_t>(consumed) + 1);
    return true;
}

class ImageFolder : public ::testing::Test {
protected:
    void SetUp() override {
        // A writable array, because mkdtemp puts the folder's real name in place of the X's.
        char pattern[] = "/tmp/qvimageXXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
    }
    // Runs even when SetUp failed; root_ is then empty and nothing is removed.
    void TearDown() override { std::system(("rm -rf '" + root_ + "'").c_str()); }
    std::string root_;
};

}  // namespace

TEST(QVImageUtil, ResizeCases) {
    struct Case {
        int w, h;
        double W, H;
        bool preserve, trim;
        int outW, outH;
        // Colour (R channel 255 = red) at the sampled points.
        int x1, y1;
        bool red1;
        int x2, y2;
        bool red2;
    };
    const Case cases[] = {
        // 200x100 into 100x100, fill and crop: drawn 200 wide at x = -50, so the middle shows.
        {200, 100, 100, 100, true, true, 100, 100, 10, 50, true, 90, 50, false},
        // The same without trimming: the canvas shrinks to 100x50.
        {200, 100, 100, 100, true, false, 100, 50, 10, 25, true, 90, 25, false},
        // Tall image into a square, fill and crop: drawn 200 high at y = -50.
        {100, 200, 100, 100, true, true, 100, 100, 50, 10, true, 50, 90, false},
        // Without preservation the image is stretched over the whole canvas.
        {200, 100, 40, 80, false, false, 40, 80, 5, 40, true, 35, 40, false},
        // Fractional targets are rounded outward.
        {200, 100, 99.5, 10.2, false, false, 100, 11, 5, 5, true, 95, 5, false},
    };
    for (const auto& c : cases) {
        // The image is split across its longer side, the one that cropping shortens, so both
        // colours must remain after a centred crop.
        auto result = QVImageUtil::resizeImage(halves(c.w, c.h, c.h > c.w), QVSize{c.W, c.H}, c.preserve, c.trim);
        ASSERT_NE(result, nullptr);
        EXPECT_EQ(result->width, c.outW);
        EXPECT_EQ(result->height, c.outH);
        // In the first case column 10 of the result shows column 60 of the source, left of the
        // border at 100 and so red; column 90 shows column 140, which is blue.
        EXPECT_EQ(pixel(*result, c.x1, c.y1)[0] > 200, c.red1) << c.w << "x" << c.h << " -> " << c.W << "x" << c.H;
        EXPECT_EQ(pixel(*result, c.x2, c.y2)[0] > 200, c.red2) << c.w << "x" << c.h << " -> " << c.W << "x" << c.H;
        EXPECT_GE(pixel(*result, c.x2, c.y2)[3], 250);  // opaque (box filtering may round a little)
    }
    // Fractions are rounded up above, yet a width of 0.5 is refused and not raised to 1.
    EXPECT_EQ(QVImageUtil::resizeImage(halves(10, 10), QVSize{0.5, 10}, true, true), nullptr);
    EXPECT_EQ(QVImageUtil::resizeImage(halves(10, 10), QVSize{10, 0}, false, false), nullptr);
    EXPECT_EQ(QVImageUtil::resizeImage(nullptr, QVSize{10, 10}, false, false), nullptr);
    // A 10 x 10 image needs 400 bytes; with 399 it must be refused.
    auto malformed = halves(10, 10);
    malformed->rgba.pop_back();
    EXPECT_EQ(QVImageUtil::resizeImage(malformed, QVSize{10, 10}, false, false), nullptr);
}

TEST_F(ImageFolder, LargeImageIsCappedAt3840Square) {
    auto image = QVImage::imageWithSize(4000, 4000);
    std::fill(image->rgba.begin(), image->rgba.end(), 128);
    const std::string path = root_ + "/big.jpg";
    QVSize size;
    // The ratio alone would give 4000 * 0.99 = 3960, still above 3840, so it is the cap that sets
    // the size.
    ASSERT_TRUE(QVImageUtil::compressImage(image, path, 0.99, &size));
    EXPECT_EQ(size.width, 3840);
    EXPECT_EQ(size.height, 3840);
    int width = 0, height = 0;
    std::string pixels;
    ASSERT_TRUE(djpeg(path, width, height, pixels));
    EXPECT_EQ(width, 3840);
    EXPECT_EQ(height, 3840);
    struct stat info{};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // The mask drops the file type bits; what remains lets only the owner read and write the
    // picture.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(ImageFolder, CompressionWritesTheColoursAndRefusesBadRatios) {
    const std::string path = root_ + "/small.jpg";
    QVSize size;
    ASSERT_TRUE(QVImageUtil::compressImage(halves(64, 64), path, 0.5, &size));
    EXPECT_EQ(size.width, 32);
    int width = 0, height = 0;
    std::string pixels;
    ASSERT_TRUE(djpeg(path, width, height, pixels));
    ASSERT_EQ(width, 32);
    ASSERT_EQ(height, 32);
    // Checked first because the lambda below indexes the bytes without a bounds check.
    ASSERT_GE(pixels.size(), 32u * 32u * 3u);
    auto rgb = [&](int x, int y) { return reinterpret_cast<const uint8_t*>(pixels.data()) + (y * 32 + x) * 3; };
    // Halved, the border between the colours lies at column 16. Both samples are 12 columns from
    // it, and the bounds of 200 and 60 leave room for JPEG's losses.
    EXPECT_GT(rgb(4, 16)[0], 200);  // red on the left
    EXPECT_LT(rgb(4, 16)[2], 60);
    EXPECT_GT(rgb(28, 16)[2], 200);  // blue on the right
    EXPECT_LT(rgb(28, 16)[0], 60);

    // Both ends of the range are refused too: a ratio must lie strictly between 0 and 1. A refusal
    // must also leave no file behind.
    for (double ratio : {0.0, 1.0, -0.5, 1.5}) {
        const std::string refused = root_ + "/refused.jpg";
        EXPECT_FALSE(QVImageUtil::compressImage(halves(8, 8), refused, ratio)) << ratio;
        EXPECT_NE(::access(refused.c_str(), F_OK), 0) << ratio;
    }
    EXPECT_FALSE(QVImageUtil::compressImage(nullptr, path, 0.5));
    EXPECT_FALSE(QVImageUtil::compressImage(halves(8, 8), "", 0.5));
    // Missing folders are not created on the way; the call fails.
    EXPECT_FALSE(QVImageUtil::compressImage(halves(8, 8), root_ + "/missing/folder/x.jpg", 0.5));
}
