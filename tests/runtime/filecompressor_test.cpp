/*
 * Bundles real files from a temporary folder with QVFileCompressor and reads the result back
 * through zlib, so the checks compare uncompressed bytes and not the compressor's own report. A
 * bundle is opened, filled by addFileToGZ or write, and closed before it is read, because closing
 * writes out the remaining data and the gzip trailer. The remaining cases cover refused inputs,
 * calls without an open bundle, and reopening.
 */
#include "src/utils/qvfilecompressor.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <zlib.h>

#include "tests/support/test_env.h"

using namespace quorvel;
using quorvel::test::readFile;
using quorvel::test::runCommand;
using quorvel::test::TempDir;
using quorvel::test::writeFile;

namespace {

// The uncompressed content of a gzip file, read with zlib; "<error>" when it is not valid.
std::string gunzip(const std::string& path) {
    gzFile in = gzopen(path.c_str(), "rb");
    if (!in) return "<error>";
    std::string out;
    char buffer[4096];
    int n;
    while ((n = gzread(in, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
    // A truncated stream can end with gzread returning 0, so the stored error is checked too,
    // before gzclose frees the handle.
    int err = 0;
    gzerror(in, &err);
    gzclose(in);
    if (n < 0 || err != Z_OK) return "<error>";
    return out;
}

std::string pattern(size_t size) {
    std::string s(size, '\0');
    // i * 7 alone repeats every 256 bytes; i / 251 shifts it, so byte 0 is 0 but byte 256 is 1 and
    // a lost or repeated block shows.
    for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    return s;
}

}  // namespace

TEST(QVFileCompressor, BannersAndBytesInCallOrder) {
    TempDir dir;
    const std::string a = dir.file("one.log");
    const std::string b = dir.file("two.bin");
    const std::string c = dir.file("empty");
    const std::string d = dir.file("chunk");
    const std::string e = dir.file("chunk+1");
    ASSERT_TRUE(writeFile(a, "first file\nline two\r\n"));
    // The explicit length keeps all 8 bytes; without it the string would end at the zero byte,
    // after "bin".
    ASSERT_TRUE(writeFile(b, std::string("bin\0ary\xff", 8)));
    ASSERT_TRUE(writeFile(c, ""));
    ASSERT_TRUE(writeFile(d, pattern(10240)));
    ASSERT_TRUE(writeFile(e, pattern(10241)));

    const std::string bundle = dir.file("bundle.gz");
    QVFileCompressor compressor;
    ASSERT_TRUE(compressor.createGZFile(bundle));
    std::string expected;
    for (const auto& path : {a, b, c, d, e}) {
        EXPECT_TRUE(compressor.addFileToGZ(path)) << path;
        // The banner is spelled out here instead of calling banner(), so a change of its format
        // fails the test. The empty file still adds its banner.
        expected += "\n\n<<<<<<<<<<File: " + path + " >>>>>>>>>>\n\n" + readFile(path);
    }
    EXPECT_EQ(compressor.closeGZFile(), Z_OK);

    EXPECT_EQ(gunzip(bundle), expected);
    // zlib also reads a file without a gzip header as plain bytes, so the external tool confirms
    // the format.
    EXPECT_EQ(runCommand("gzip -t '" + bundle + "'"), 0);
    struct stat st;
    ASSERT_EQ(stat(bundle.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(QVFileCompressor, RefusedInputsAddNothing) {
    TempDir dir;
    ASSERT_TRUE(writeFile(dir.file("ok"), "ok"));
    const std::string bundle = dir.file("b.gz");
    QVFileCompressor compressor;
    ASSERT_TRUE(compressor.createGZFile(bundle));
    EXPECT_FALSE(compressor.addFileToGZ(dir.file("missing")));
    EXPECT_FALSE(compressor.addFileToGZ(dir.path()));  // a folder is never bundled
    EXPECT_FALSE(compressor.addFileToGZ(""));
    EXPECT_TRUE(compressor.addFileToGZ(dir.file("ok")));
    compressor.closeGZFile();
    // An exact match also proves that the refused paths left no banner behind.
    EXPECT_EQ(gunzip(bundle), QVFileCompressor::banner(dir.file("ok")) + "ok");
}

TEST(QVFileCompressor, WithoutOpenBundle) {
    TempDir dir;
    ASSERT_TRUE(writeFile(dir.file("data"), "data"));
    ASSERT_TRUE(writeFile(dir.file("empty"), ""));
    QVFileCompressor compressor;
    EXPECT_FALSE(compressor.addFileToGZ(dir.file("data")));
    EXPECT_TRUE(compressor.addFileToGZ(dir.file("empty")));
    EXPECT_EQ(compressor.write("abc", 3), 0);
    // Z_OK is 0 as well, so closing with nothing open looks the same as a successful close.
    EXPECT_EQ(compressor.closeGZFile(), 0);
    EXPECT_FALSE(compressor.createGZFile(dir.file("no/such/folder.gz")));
    EXPECT_FALSE(compressor.createGZFile(""));
}

TEST(QVFileCompressor, RawWritesAndReopening) {
    TempDir dir;
    const std::string first = dir.file("first.gz");
    const std::string second = dir.file("second.gz");
    QVFileCompressor compressor;
    ASSERT_TRUE(compressor.createGZFile(first));
    EXPECT_EQ(compressor.write("hello ", 6), 6);
    // Opening the next bundle finishes the first one.
    ASSERT_TRUE(compressor.createGZFile(second));
    EXPECT_EQ(compressor.write("world", 5), 5);
    EXPECT_EQ(compressor.closeGZFile(), Z_OK);
    EXPECT_EQ(compressor.closeGZFile(), 0);
    EXPECT_EQ(gunzip(first), "hello ");
    EXPECT_EQ(gunzip(second), "world");

    // The destructor closes a bundle left open; an existing file is emptied by createGZFile.
    {
        QVFileCompressor scoped;
        ASSERT_TRUE(scoped.createGZFile(first));
        EXPECT_EQ(scoped.write("again", 5), 5);
    }
    // The file held "hello " before, so "again" alone shows it was emptied, not appended to.
    EXPECT_EQ(gunzip(first), "again");
}
