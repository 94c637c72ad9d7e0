// The send road's picture files: the size read from a picture's header alone is the size its full
// decode gives, for the JPEG and PNG kinds a sender meets; a damaged or absurd header gives none.

#include "api/ChatManager/QVImageFile.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "api/Helper/QVApiConstants.h"
#include "tests/api/picture_files.h"
#include "tests/support/test_env.h"

namespace {

// Gives "17 x 9" or "none", so a size and its absence can be compared in one EXPECT_EQ. QVSize
// holds floating-point sides: without the casts std::to_string would print "17.000000", and the
// casts also drop any fraction.
std::string sizeOf(const std::optional<QVSize>& size) {
    if (!size) return "none";
    return std::to_string(static_cast<long long>(size->width)) + " x " +
           std::to_string(static_cast<long long>(size->height));
}

// The header read and the full decode are each compared with the row's own numbers, not with each
// other, so an error that both share still fails.
TEST(ImageFileSize, TheHeaderGivesTheSizeTheDecodeGives) {
    struct Row {
        const char* name;
        // A function, not the bytes, so a picture is built only when its row is reached, inside
        // that row's trace.
        std::function<std::string()> bytes;
        int width, height;
    };
    const Row rows[] = {
        {"JPEG 1 x 1", [] { return picturefiles::jpeg(1, 1); }, 1, 1},
        {"JPEG 17 x 9", [] { return picturefiles::jpeg(17, 9); }, 17, 9},
        {"progressive JPEG 641 x 479", [] { return picturefiles::jpeg(641, 479, true); }, 641, 479},
        // Neither the header read nor the decode turns the picture: both give the stored size.
        {"JPEG 33 x 65 with EXIF orientation 6", [] { return picturefiles::withExifOrientation6(picturefiles::jpeg(33, 65)); },
         33, 65},
        {"PNG 1 x 1", [] { return picturefiles::png(1, 1); }, 1, 1},
        {"PNG 333 x 77", [] { return picturefiles::png(333, 77); }, 333, 77},
        {"grey PNG 20 x 300", [] { return picturefiles::png(20, 300, 0); }, 20, 300},
        {"RGBA PNG 40 x 30", [] { return picturefiles::png(40, 30, 6); }, 40, 30},
        {"16-bit PNG 31 x 7", [] { return picturefiles::png(31, 7, 2, 16); }, 31, 7},
    };
    quorvel::test::TempDir dir;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string bytes = row.bytes();
        ASSERT_FALSE(bytes.empty());
        // The name has no extension, so neither reader can tell the kind of picture from it. The
        // same path serves one row after another.
        const std::string path = dir.file("picture");
        ASSERT_TRUE(quorvel::test::writeFile(path, bytes));
        const std::string expected = std::to_string(row.width) + " x " + std::to_string(row.height);
        EXPECT_EQ(sizeOf(qvsdk::readImageFileSize(path)), expected);
        auto decoded = qvsdk::loadImageFile(path);
        // Fatal, because the next line reads through the pointer.
        ASSERT_NE(decoded, nullptr);
        EXPECT_EQ(std::to_string(decoded->width) + " x " + std::to_string(decoded->height), expected);
    }
}

// Two headers patched to the largest side allowed are read first and must succeed. Only then do
// the rows show that the value written, and not the patching, is what makes a header fail.
TEST(ImageFileSize, ADamagedOrAbsurdHeaderGivesNoSize) {
    const std::string jpeg = picturefiles::jpeg(64, 48);
    const std::string png = picturefiles::png(64, 48);
    ASSERT_FALSE(jpeg.empty());
    ASSERT_FALSE(png.empty());
    // The cuts below are counted from this offset. Were it npos, substr(0, frame) would return the
    // whole JPEG and frame + 6 would wrap round to 5, so the rows would test other things than
    // they name.
    const size_t frame = picturefiles::jpegFrameHeader(jpeg);
    ASSERT_NE(frame, std::string::npos);
    // The first side that is refused; tooLong - 1 is the limit itself and is still accepted.
    const int tooLong = qvsdk::kImageMaxSide + 1;
    quorvel::test::TempDir dir;
    const std::string path = dir.file("picture");
    // The surgery below keeps a header readable when the values it writes are sane: each row
    // fails for the reason it names.
    ASSERT_TRUE(quorvel::test::writeFile(path, picturefiles::jpegDeclaring(jpeg, tooLong - 1, 48)));
    // The picture was made as 64 x 48, so this answer can only come from the patched header.
    EXPECT_EQ(sizeOf(qvsdk::readImageFileSize(path)), std::to_string(tooLong - 1) + " x 48");
    ASSERT_TRUE(quorvel::test::writeFile(path, picturefiles::pngDeclaring(png, 65, tooLong - 1, true)));
    // The same for the height of a PNG. The CRC row below also declares a width of 65 but passes
    // false as the last argument, and must give no size.
    EXPECT_EQ(sizeOf(qvsdk::readImageFileSize(path)), "65 x " + std::to_string(tooLong - 1));
    struct Row {
        const char* name;
        std::string bytes;
    };
    const Row rows[] = {
        {"an empty file", ""},
        {"a text file", "just some words, no picture"},
        {"a GIF", std::string("GIF89a\x01\x00\x01\x00\x00\x00\x00", 13)},
        {"the JPEG start marker alone", std::string("\xFF\xD8\xFF", 3)},
        {"a JPEG start followed by noise", std::string("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00\x01\x01") + std::string(40, '\x5A')},
        {"a JPEG cut before its frame header", jpeg.substr(0, frame)},
        {"a JPEG cut inside its frame header", jpeg.substr(0, frame + 6)},
        {"a JPEG declaring a width of 0", picturefiles::jpegDeclaring(jpeg, 0, 48)},
        {"a JPEG declaring a side above the limit", picturefiles::jpegDeclaring(jpeg, tooLong, 48)},
        {"the PNG signature alone", png.substr(0, 8)},
        {"a PNG cut inside its IHDR", png.substr(0, 20)},
        {"a PNG whose IHDR fails its CRC", picturefiles::pngDeclaring(png, 65, 48, false)},
        {"a PNG declaring a width of 0", picturefiles::pngDeclaring(png, 0, 48, true)},
        {"a PNG declaring a side above the limit", picturefiles::pngDeclaring(png, 64, tooLong, true)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Only the first row may be empty. A cut or a patch that returned nothing would otherwise
        // read as "none" and pass without testing the damage its row names.
        ASSERT_TRUE(row.bytes.empty() == (std::string(row.name) == "an empty file"));
        ASSERT_TRUE(quorvel::test::writeFile(path, row.bytes));
        EXPECT_EQ(sizeOf(qvsdk::readImageFileSize(path)), "none");
    }
    // Paths with no picture file behind them, namely a name never written, an empty path and a
    // folder, must answer like a damaged header, with no size.
    EXPECT_EQ(sizeOf(qvsdk::readImageFileSize(dir.file("missing"))), "none");
    EXPECT_EQ(sizeOf(qvsdk::readImageFileSize("")), "none");
    EXPECT_EQ(sizeOf(qvsdk::readImageFileSize(dir.path())), "none");  // a folder
}

}  // namespace
