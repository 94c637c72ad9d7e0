// Bodies rebuilt from the previous version's body dictionaries.

#include "api/ChatManager/QVMessageBodyPrivate.h"
#include "api/ChatManager/QVMessageUtil.h"
#include "api/Helper/Util/QVStringUtil.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

using Dict = QVValue::Dictionary;

QVValue num(double v) { return QVValue::float64(v); }
QVValue integer(int64_t v) { return QVValue::int64(v); }

class MessageUtilTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/qvmsgutilXXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
        QVStringUtil::setWorkPath(root_ + "/work");
        file_ = root_ + "/work/a.bin";
        std::system(("mkdir -p '" + root_ + "/work'").c_str());
        std::ofstream(file_, std::ios::binary) << "0123456789abc";  // 13 bytes
    }
    void TearDown() override {
        std::system(("rm -rf '" + root_ + "'").c_str());
        QVStringUtil::setWorkPath("");
    }
    std::string root_;
    std::string file_;
};

}  // namespace

TEST_F(MessageUtilTest, TypesAndEmptyInput) {
    EXPECT_FALSE(QVMessageUtil::bodyWithDictionary({}));
    EXPECT_FALSE(QVMessageUtil::bodyWithDictionary(Dict{{"text", QVValue("no type")}}));
    for (int64_t type : std::vector<int64_t>{0, 8, -1, int64_t{1} << 40}) {
        EXPECT_FALSE(QVMessageUtil::bodyWithDictionary(Dict{{"messageBodyType", integer(type)}})) << type;
    }
    for (int type = 1; type <= 7; ++type) {
        auto body = QVMessageUtil::bodyWithDictionary(Dict{{"messageBodyType", integer(type)}});
        ASSERT_TRUE(body) << type;
        EXPECT_EQ(body->type(), type);
        EXPECT_TRUE(QVMessageBodyPrivate::coreBody(*body));
    }
    // The type as text and as null.
    EXPECT_EQ(QVMessageUtil::bodyWithDictionary(Dict{{"messageBodyType", QVValue("4")}})->type(), 4);
    EXPECT_FALSE(QVMessageUtil::bodyWithDictionary(Dict{{"messageBodyType", QVValue()}}));
    auto text = std::static_pointer_cast<QVTextMessageBody>(
        QVMessageUtil::bodyWithDictionary(Dict{{"messageBodyType", integer(1)}}));
    EXPECT_EQ(text->text(), "");
}

// The whole key table, one kind at a time.
TEST_F(MessageUtilTest, KeyTable) {
    auto text = std::static_pointer_cast<QVTextMessageBody>(
        QVMessageUtil::bodyWithDictionary(Dict{{"messageBodyType", integer(1)}, {"text", QVValue("hello")}}));
    EXPECT_EQ(text->text(), "hello");

    auto location = std::static_pointer_cast<QVLocationMessageBody>(QVMessageUtil::bodyWithDictionary(
        Dict{{"messageBodyType", integer(4)}, {"latitude", num(1.25)}, {"longitude", QVValue("-3.5")},
             {"address", QVValue("Dock")}}));
    EXPECT_EQ(location->latitude(), 1.25);
    EXPECT_EQ(location->longitude(), -3.5);
    EXPECT_EQ(location->address(), "Dock");

    auto cmd = std::static_pointer_cast<QVCmdMessageBody>(
        QVMessageUtil::bodyWithDictionary(Dict{{"messageBodyType", integer(7)}, {"action", QVValue("go")}}));
    EXPECT_EQ(cmd->action(), "go");

    auto image = std::static_pointer_cast<QVImageMessageBody>(QVMessageUtil::bodyWithDictionary(Dict{
        {"messageBodyType", integer(2)},
        {"localPath", QVValue(file_)},
        {"filename", QVValue("a.jpg")},
        {"length", integer(42)},
        {"url", QVValue("https://h/i")},
        {"attachmentDownloadStatus", integer(2)},
        {"size", QVValue(Dict{{"width", num(640)}, {"height", num(480)}})},
        {"secret", QVValue("s")},
        {"thumbFilename", QVValue("t.jpg")},
        {"thumbLocalPath", QVValue(root_ + "/work/t.jpg")},
        {"thumbUrl", QVValue("https://h/t")},
        {"thumbFileLength", integer(7)},
        {"thumbnailDownloadStatus", integer(1)},
        {"thumbSecret", QVValue("ts")},
        {"thumbSize", QVValue(Dict{{"thumbWidth", num(64)}, {"thumbHeight", num(48)}})},
    }));
    EXPECT_EQ(image->localPath(), file_);
    EXPECT_EQ(image->displayName(), "a.jpg");
    EXPECT_EQ(image->fileLength(), 42);
    EXPECT_EQ(image->remotePath(), "https://h/i");
    EXPECT_EQ(image->downloadStatus(), DOWNLOAD_STATUS_FAILED);
    EXPECT_EQ(image->size().width, 640);
    EXPECT_EQ(image->size().height, 480);
    EXPECT_EQ(image->secretKey(), "s");
    EXPECT_EQ(image->thumbnailDisplayName(), "t.jpg");
    EXPECT_EQ(image->thumbnailLocalPath(), root_ + "/work/t.jpg");
    EXPECT_EQ(image->thumbnailRemotePath(), "https://h/t");
    EXPECT_EQ(image->thumbnailFileLength(), 7);
    EXPECT_EQ(image->thumbnailDownloadStatus(), DOWNLOAD_STATUS_SUCCEEDED);
    EXPECT_EQ(image->thumbnailSecretKey(), "ts");
    EXPECT_EQ(image->thumbnailSize().width, 64);
    EXPECT_EQ(image->thumbnailSize().height, 48);

    auto video = std::static_pointer_cast<QVVideoMessageBody>(QVMessageUtil::bodyWithDictionary(Dict{
        {"messageBodyType", integer(3)},
        {"localPath", QVValue("")},
        {"filename", QVValue("v.mp4")},
        {"secret", QVValue("vs")},
        {"url", QVValue("https://h/v")},
        {"length", QVValue("900")},
        {"duration", integer(12)},
        {"attachmentDownloadStatus", integer(0)},
        {"size", QVValue(Dict{{"width", num(320)}, {"height", num(240)}})},
        {"thumbLocalPath", QVValue(root_ + "/work/vt.jpg")},
        {"thumbUrl", QVValue("https://h/vt")},
        {"thumbSecret", QVValue("vts")},
        {"thumbnailDownloadStatus", integer(3)},
    }));
    EXPECT_EQ(video->displayName(), "v.mp4");
    EXPECT_EQ(video->secretKey(), "vs");
    EXPECT_EQ(video->remotePath(), "https://h/v");
    EXPECT_EQ(video->fileLength(), 900);
    EXPECT_EQ(video->duration(), 12);
    EXPECT_EQ(video->downloadStatus(), DOWNLOAD_STATUS_DOWNLOADING);
    // "size" of a video is its thumbnail's size.
    EXPECT_EQ(video->thumbnailSize().width, 320);
    EXPECT_EQ(video->thumbnailSize().height, 240);
    EXPECT_EQ(video->thumbnailLocalPath(), root_ + "/work/vt.jpg");
    EXPECT_EQ(video->thumbnailRemotePath(), "https://h/vt");
    EXPECT_EQ(video->thumbnailSecretKey(), "vts");
    EXPECT_EQ(video->thumbnailDownloadStatus(), DOWNLOAD_STATUS_PENDING);

    auto voice = std::static_pointer_cast<QVVoiceMessageBody>(QVMessageUtil::bodyWithDictionary(Dict{
        {"messageBodyType", integer(5)},
        {"localPath", QVValue(file_)},
        {"filename", QVValue("m.amr")},
        {"url", QVValue("https://h/a")},
        {"duration", QVValue("8")},
        {"length", integer(5)},
        {"attachmentDownloadStatus", integer(2)},
        {"secret", QVValue("as")},
    }));
    EXPECT_EQ(voice->localPath(), file_);
    EXPECT_EQ(voice->displayName(), "m.amr");
    EXPECT_EQ(voice->remotePath(), "https://h/a");
    EXPECT_EQ(voice->duration(), 8);
    EXPECT_EQ(voice->fileLength(), 5);
    EXPECT_EQ(voice->downloadStatus(), DOWNLOAD_STATUS_FAILED);
    EXPECT_EQ(voice->secretKey(), "as");
}

// A file's "length" as text and as a number; the download status is the initializer's.
TEST_F(MessageUtilTest, FileLengthAsTextAndNumber) {
    const std::vector<std::pair<QVValue, int64_t>> cases = {
        {QVValue("12345"), 12345}, {integer(12345), 12345}, {num(2048.0), 2048},
        {QVValue(" 77 bytes"), 77}, {QVValue("x"), 0},      {QVValue(), 0},
    };
    for (const auto& [length, expected] : cases) {
        auto file = std::static_pointer_cast<QVFileMessageBody>(QVMessageUtil::bodyWithDictionary(
            Dict{{"messageBodyType", integer(6)}, {"localPath", QVValue(file_)}, {"filename", QVValue("a.bin")},
                 {"url", QVValue("https://h/f")}, {"secret", QVValue("fs")}, {"length", length},
                 {"attachmentDownloadStatus", integer(2)}}));
        EXPECT_EQ(file->fileLength(), expected);
        EXPECT_EQ(file->downloadStatus(), DOWNLOAD_STATUS_SUCCEEDED);
        EXPECT_EQ(file->remotePath(), "https://h/f");
        EXPECT_EQ(file->secretKey(), "fs");
        EXPECT_EQ(file->displayName(), "a.bin");
    }
}

// An image stored with length 0 and status succeeded takes its file's length; without "size"
// its size is 0 x 0.
TEST_F(MessageUtilTest, ImageLengthZeroTakesTheFilesLength) {
    auto image = std::static_pointer_cast<QVImageMessageBody>(QVMessageUtil::bodyWithDictionary(
        Dict{{"messageBodyType", integer(2)}, {"localPath", QVValue(file_)}, {"length", integer(0)},
             {"attachmentDownloadStatus", integer(1)}}));
    EXPECT_EQ(image->fileLength(), 13);
    EXPECT_EQ(image->downloadStatus(), DOWNLOAD_STATUS_SUCCEEDED);
    EXPECT_EQ(image->size().width, 0);
    EXPECT_EQ(image->size().height, 0);
    EXPECT_EQ(image->displayName(), "");
}
