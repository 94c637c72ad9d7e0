#include "api/ChatManager/QVMessageSeam.h"
#include "api/ChatManager/QVMessage.h"
#include "api/ChatManager/QVMessageBody.h"
#include "api/ChatManager/QVMessageBodyPrivate.h"
#include "api/Helper/Util/QVStringUtil.h"
#include "src/message/qvcmdmessagebody.h"
#include "src/message/qvfilemessagebody.h"
#include "src/message/qvimagemessagebody.h"
#include "src/message/qvlocationmessagebody.h"
#include "src/message/qvmessage.h"
#include "src/message/qvtextmessagebody.h"
#include "src/message/qvvideomessagebody.h"
#include "src/message/qvvoicemessagebody.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <sys/stat.h>
#include <thread>

namespace {

class BodyTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/qvbodyXXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
        work_ = root_ + "/work";
        QVStringUtil::setWorkPath(work_);
        QVStringUtil::setHomePath(root_ + "/home");
    }
    void TearDown() override {
        std::system(("rm -rf '" + root_ + "'").c_str());
        QVStringUtil::setWorkPath("");
        QVStringUtil::setHomePath("");
    }
    std::string buffer() const { return work_ + "/chatbuffer"; }
    std::string writeFile(const std::string& name, const std::string& content) const {
        const std::string path = root_ + "/" + name;
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
    static std::string readFile(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    static bool exists(const std::string& path) {
        struct stat info{};
        return ::stat(path.c_str(), &info) == 0;
    }
    // Names of the files in the buffer folder.
    std::set<std::string> bufferFiles() const {
        std::set<std::string> names;
        if (DIR* dir = ::opendir(buffer().c_str())) {
            while (auto* entry = ::readdir(dir)) {
                const std::string name = entry->d_name;
                if (name != "." && name != "..") names.insert(name);
            }
            ::closedir(dir);
        }
        return names;
    }
    std::string root_;
    std::string work_;
};

std::vector<uint8_t> bytes(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

}  // namespace

// Every kind: built by its initializer, attached to a message, its type and its properties
// read back through the public object and through the core body the message carries.
TEST_F(BodyTest, SevenKindsThroughApiAndCore) {
    const std::string file = writeFile("report.pdf", "0123456789");
    struct Case {
        const char* name;
        std::function<std::shared_ptr<QVMessageBody>()> make;
        int apiType;
        quorvel::QVMessageBody::QVMessageBodyType coreType;
        std::function<void(QVMessageBody&, quorvel::QVMessageBody&)> check;
    };
    const std::vector<Case> cases = {
        {"text", [] { return QVTextMessageBody::initWithText("héllo"); }, 1, quorvel::QVMessageBody::TEXT,
         [](QVMessageBody& api, quorvel::QVMessageBody& core) {
             EXPECT_EQ(static_cast<QVTextMessageBody&>(api).text(), "héllo");
             EXPECT_EQ(static_cast<quorvel::QVTextMessageBody&>(core).text(), "héllo");
         }},
        {"image", [&] { return QVImageMessageBody::initWithLocalPath(file, "pic.png"); }, 2,
         quorvel::QVMessageBody::IMAGE,
         [&](QVMessageBody& api, quorvel::QVMessageBody& core) {
             auto& image = static_cast<QVImageMessageBody&>(api);
             auto& coreImage = static_cast<quorvel::QVImageMessageBody&>(core);
             EXPECT_EQ(image.localPath(), file);
             EXPECT_EQ(image.displayName(), "pic.png");
             EXPECT_EQ(image.downloadStatus(), DOWNLOAD_STATUS_PENDING);
             EXPECT_EQ(image.fileLength(), 0);
             image.setSize({640, 480});
             image.setThumbnailSize({64, 48});
             image.setThumbnailDisplayName("t.png");
             image.setThumbnailRemotePath("https://h/t");
             image.setThumbnailSecretKey("tk");
             image.setThumbnailFileLength(77);
             image.setThumbnailDownloadStatus(DOWNLOAD_STATUS_FAILED);
             image.setThumbnailLocalPath(root_ + "/t.png");
             EXPECT_EQ(coreImage.size().width, 640);
             EXPECT_EQ(coreImage.size().height, 480);
             EXPECT_EQ(image.thumbnailSize().width, 64);
             EXPECT_EQ(coreImage.thumbnailSize().height, 48);
             EXPECT_EQ(coreImage.thumbnailDisplayName(), "t.png");
             EXPECT_EQ(coreImage.thumbnailRemotePath(), "https://h/t");
             EXPECT_EQ(image.thumbnailSecretKey(), "tk");
             EXPECT_EQ(coreImage.thumbnailFileLength(), 77);
             EXPECT_EQ(image.thumbnailDownloadStatus(), DOWNLOAD_STATUS_FAILED);
             EXPECT_EQ(coreImage.thumbnailLocalPath(), root_ + "/t.png");
         }},
        {"video", [&] { return QVVideoMessageBody::initWithLocalPath(file, "clip.mp4"); }, 3,
         quorvel::QVMessageBody::VIDEO,
         [&](QVMessageBody& api, quorvel::QVMessageBody& core) {
             auto& video = static_cast<QVVideoMessageBody&>(api);
             auto& coreVideo = static_cast<quorvel::QVVideoMessageBody&>(core);
             EXPECT_EQ(video.localPath(), file);
             EXPECT_EQ(coreVideo.displayName(), "clip.mp4");
             video.setDuration(12);
             video.setThumbnailSize({320, 240});
             video.setThumbnailRemotePath("https://h/v");
             video.setThumbnailSecretKey("vk");
             video.setThumbnailDownloadStatus(DOWNLOAD_STATUS_SUCCEEDED);
             EXPECT_EQ(coreVideo.duration(), 12);
             EXPECT_EQ(coreVideo.size().width, 320);
             EXPECT_EQ(video.thumbnailSize().height, 240);
             EXPECT_EQ(coreVideo.thumbnailRemotePath(), "https://h/v");
             EXPECT_EQ(coreVideo.thumbnailSecretKey(), "vk");
             EXPECT_EQ(video.thumbnailDownloadStatus(), DOWNLOAD_STATUS_SUCCEEDED);
             EXPECT_EQ(video.thumbnailLocalPath(), coreVideo.thumbnailLocalPath());
             EXPECT_EQ(video.thumbnailLocalPath().rfind(buffer() + "/thumb_", 0), 0u);
         }},
        {"location", [] { return QVLocationMessageBody::initWithLatitude(48.5, -2.25, "Quai 3"); }, 4,
         quorvel::QVMessageBody::LOCATION,
         [](QVMessageBody& api, quorvel::QVMessageBody& core) {
             auto& location = static_cast<QVLocationMessageBody&>(api);
             EXPECT_EQ(location.latitude(), 48.5);
             EXPECT_EQ(location.longitude(), -2.25);
             EXPECT_EQ(location.address(), "Quai 3");
             location.setLatitude(1.5);
             location.setLongitude(2.5);
             location.setAddress("Pier");
             auto& coreLocation = static_cast<quorvel::QVLocationMessageBody&>(core);
             EXPECT_EQ(coreLocation.latitude(), 1.5);
             EXPECT_EQ(coreLocation.longitude(), 2.5);
             EXPECT_EQ(coreLocation.address(), "Pier");
         }},
        {"voice", [&] { return QVVoiceMessageBody::initWithLocalPath(file, "memo.amr"); }, 5,
         quorvel::QVMessageBody::VOICE,
         [&](QVMessageBody& api, quorvel::QVMessageBody& core) {
             auto& voice = static_cast<QVVoiceMessageBody&>(api);
             EXPECT_EQ(voice.duration(), 0);
             EXPECT_EQ(voice.fileLength(), 10);
             EXPECT_EQ(voice.downloadStatus(), DOWNLOAD_STATUS_SUCCEEDED);
             EXPECT_EQ(voice.displayName(), "memo.amr");
             voice.setDuration(7);
             EXPECT_EQ(static_cast<quorvel::QVVoiceMessageBody&>(core).duration(), 7);
         }},
        {"file", [&] { return QVFileMessageBody::initWithLocalPath(file, "Report"); }, 6, quorvel::QVMessageBody::FILE,
         [&](QVMessageBody& api, quorvel::QVMessageBody& core) {
             auto& body = static_cast<QVFileMessageBody&>(api);
             auto& coreFile = static_cast<quorvel::QVFileMessageBody&>(core);
             EXPECT_EQ(body.displayName(), "Report");
             EXPECT_EQ(body.localPath(), file);
             EXPECT_EQ(body.fileLength(), 10);
             EXPECT_EQ(body.downloadStatus(), DOWNLOAD_STATUS_SUCCEEDED);
             body.setRemotePath("https://h/f");
             body.setSecretKey("fk");
             body.setFileLength(99);
             body.setDisplayName("Other");
             EXPECT_EQ(coreFile.remotePath(), "https://h/f");
             EXPECT_EQ(coreFile.secretKey(), "fk");
             EXPECT_EQ(coreFile.fileLength(), 99);
             EXPECT_EQ(coreFile.displayName(), "Other");
             // Succeeded with no length reads the length from the file.
             body.setFileLength(0);
             body.setDownloadStatus(DOWNLOAD_STATUS_FAILED);
             body.setDownloadStatus(DOWNLOAD_STATUS_SUCCEEDED);
             EXPECT_EQ(coreFile.fileLength(), 10);
         }},
        {"command", [] { return QVCmdMessageBody::initWithAction("wave"); }, 7, quorvel::QVMessageBody::COMMAND,
         [](QVMessageBody& api, quorvel::QVMessageBody& core) {
             auto& cmd = static_cast<QVCmdMessageBody&>(api);
             auto& coreCmd = static_cast<quorvel::QVCmdMessageBody&>(core);
             EXPECT_EQ(cmd.action(), "wave");
             EXPECT_FALSE(cmd.isDeliverOnlineOnly());
             EXPECT_FALSE(cmd.params().has_value());
             cmd.setIsDeliverOnlineOnly(true);
             cmd.setAction("nod");
             EXPECT_TRUE(coreCmd.isDeliverOnlineOnly());
             EXPECT_EQ(coreCmd.action(), "nod");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto body = c.make();
        ASSERT_TRUE(body);
        EXPECT_EQ(body->type(), c.apiType);
        auto message = QVMessage::initWithConversationID("", "me", "you", body, std::nullopt);
        auto core = qvsdk::QVMessageSeam::getCoreMessage(*message);
        ASSERT_EQ(core->bodies().size(), 1u);
        ASSERT_EQ(core->bodies().front(), QVMessageBodyPrivate::coreBody(*body));
        EXPECT_EQ(core->bodies().front()->type(), c.coreType);
        EXPECT_EQ(c.apiType, static_cast<int>(c.coreType) + 1);
        c.check(*body, *core->bodies().front());
        // A second view of the same core message wraps the body in the same kind.
        auto view = qvsdk::QVMessageSeam::initWithCoreMessage(core);
        ASSERT_TRUE(view->body());
        EXPECT_EQ(view->body()->type(), c.apiType);
        EXPECT_EQ(QVMessageBodyPrivate::coreBody(*view->body()), QVMessageBodyPrivate::coreBody(*body));
    }
}

// A body over no core body, or over a core body of another kind, reads zero values and "" and
// ignores its setters; its type is still the constant of its class.
TEST_F(BodyTest, BodiesWithoutCoreBodyReadEmpty) {
    auto text = std::make_shared<quorvel::QVTextMessageBody>("x");
    auto image = QVMessageBodyPrivate::bodyOfKind<QVImageMessageBody>(text);
    EXPECT_EQ(image->type(), QVMessageBodyTypeImage);
    EXPECT_FALSE(QVMessageBodyPrivate::coreBody(*image));
    EXPECT_EQ(image->localPath(), "");
    EXPECT_EQ(image->thumbnailLocalPath(), "");
    EXPECT_EQ(image->size().width, 0);
    image->setThumbnailLocalPath("/x");
    EXPECT_EQ(image->thumbnailLocalPath(), "");
    auto cmd = QVMessageBodyPrivate::bodyOfKind<QVCmdMessageBody>(nullptr);
    EXPECT_FALSE(cmd->isDeliverOnlineOnly());
    cmd->setIsDeliverOnlineOnly(true);
    EXPECT_FALSE(cmd->isDeliverOnlineOnly());
    EXPECT_EQ(QVMessageBodyPrivate::bodyOfKind<QVTextMessageBody>(nullptr)->text(), "");
    EXPECT_EQ(QVMessageBodyPrivate::bodyOfKind<QVVoiceMessageBody>(nullptr)->duration(), 0);
    EXPECT_EQ(QVMessageBodyPrivate::bodyOfKind<QVFileMessageBody>(nullptr)->fileLength(), 0);
    EXPECT_EQ(QVMessageBodyPrivate::bodyOfKind<QVLocationMessageBody>(nullptr)->address(), "");
    EXPECT_FALSE(QVMessageBodyPrivate::bodyWithCoreBody(nullptr));
}

TEST_F(BodyTest, CompressionRatioClamps) {
    auto image = QVImageMessageBody::initWithLocalPath("", "");
    EXPECT_DOUBLE_EQ(image->compressionRatio(), 0.6);
    const std::vector<std::pair<double, double>> cases = {{1.5, 1.0}, {-1, 0.6}, {0.3, 0.3}, {1.0, 1.0}, {0, 0.6}};
    for (const auto& [set, read] : cases) {
        image->setCompressionRatio(set);
        EXPECT_DOUBLE_EQ(image->compressionRatio(), read) << set;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        EXPECT_DOUBLE_EQ(image->compressRatio(), read) << set;
        image->setCompressRatio(set);
#pragma GCC diagnostic pop
        EXPECT_DOUBLE_EQ(image->compressionRatio(), read) << set;
    }
}

TEST_F(BodyTest, CommandParamsKeepTextPairsOnly) {
    auto cmd = QVCmdMessageBody::initWithAction("a");
    QVValue::Dictionary textPair{{"a", QVValue("1")}};
    QVValue::Dictionary numberPair{{"b", QVValue::int32(2)}};
    cmd->setParams(QVValue::Array{QVValue(textPair), QVValue(numberPair), QVValue("plain")});
    auto core = std::static_pointer_cast<quorvel::QVCmdMessageBody>(QVMessageBodyPrivate::coreBody(*cmd));
    ASSERT_EQ(core->params().size(), 1u);
    EXPECT_EQ(core->params()[0], (std::pair<std::string, std::string>("a", "1")));
    auto params = cmd->params();
    ASSERT_TRUE(params);
    ASSERT_EQ(params->size(), 1u);
    EXPECT_EQ((*params)[0], QVValue(textPair));
    // Invalid UTF-8 from the core reads as "".
    core->setParams({{"k", std::string("\xff\xfe")}});
    EXPECT_EQ(cmd->params()->at(0).dictionary().at("k").text(), "");
    cmd->setParams(std::nullopt);
    EXPECT_TRUE(core->params().empty());
    EXPECT_FALSE(cmd->params());
}

// The buffer file of a file body made from data takes the display name's extension only when
// it is 1-10 ASCII letters and digits after the last dot; a hostile name gives none and the
// file stays in the buffer folder.
TEST_F(BodyTest, DataFileExtensionFromDisplayName) {
    const std::string forty(40, 'a');
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"report.pdf", ".pdf"},   {"archive.tar.gz", ".gz"}, {"README", ""},      {"../../x.p/df", ""},
        {"a.jpg/..", ""},         {"x." + forty, ""},        {"x.", ""},          {"x.p df", ""},
        {"x.\xc3\xa9t\xc3\xa9", ""}, {"dir/clip.MP4", ".MP4"}, {"x.abcdefghij", ".abcdefghij"}, {"", ""},
    };
    for (const auto& [name, extension] : cases) {
        SCOPED_TRACE(name);
        auto body = QVFileMessageBody::initWithData(bytes("payload"), name);
        const std::string path = body->localPath();
        ASSERT_EQ(path.rfind(buffer() + "/", 0), 0u);
        const std::string file = path.substr(buffer().size() + 1);
        EXPECT_EQ(file.find('/'), std::string::npos);
        const size_t dot = file.find('.');
        EXPECT_EQ(dot == std::string::npos ? std::string() : file.substr(dot), extension);
        EXPECT_EQ(readFile(path), "payload");
        EXPECT_EQ(body->fileLength(), 7);
        EXPECT_EQ(body->displayName(), name);
        EXPECT_EQ(body->downloadStatus(), DOWNLOAD_STATUS_SUCCEEDED);
    }
    // Every body has its own file, and no reserved or temporary name is left behind.
    EXPECT_EQ(bufferFiles().size(), cases.size());
}

TEST_F(BodyTest, EmptyDataWritesNothing) {
    auto file = QVFileMessageBody::initWithData({}, "a.pdf");
    EXPECT_EQ(file->localPath(), "");
    auto image = QVImageMessageBody::initWithData({});
    EXPECT_EQ(image->localPath(), "");
    // The thumbnail path is set although no thumbnail file exists.
    EXPECT_EQ(image->thumbnailLocalPath().rfind(buffer() + "/thumb_", 0), 0u);
    EXPECT_FALSE(exists(image->thumbnailLocalPath()));
    auto video = QVVideoMessageBody::initWithLocalPath("", "");
    EXPECT_EQ(video->thumbnailLocalPath().rfind(buffer() + "/thumb_", 0), 0u);
    EXPECT_FALSE(exists(video->thumbnailLocalPath()));
    EXPECT_EQ(video->thumbnailSize().width, 0);
    EXPECT_EQ(video->thumbnailSize().height, 0);
    EXPECT_TRUE(bufferFiles().empty());
}

TEST_F(BodyTest, ImageFromDataAndThumbnailData) {
    auto image = QVImageMessageBody::initWithData(bytes("IMG"), bytes("TH"));
    EXPECT_EQ(readFile(image->localPath()), "IMG");
    EXPECT_EQ(readFile(image->thumbnailLocalPath()), "TH");
    EXPECT_EQ(image->displayName(), "");
    EXPECT_NE(image->localPath(), image->thumbnailLocalPath());
    struct stat info{};
    ASSERT_EQ(::stat(image->localPath().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// Bodies made from data on 8 threads at once (most within one millisecond) get 8 files.
TEST_F(BodyTest, DataBodiesOnEightThreadsGetDistinctFiles) {
    std::vector<std::shared_ptr<QVFileMessageBody>> bodies(8);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] { bodies[i] = QVFileMessageBody::initWithData(bytes(std::to_string(i)), "n.txt"); });
    }
    for (auto& thread : threads) thread.join();
    std::set<std::string> paths;
    for (int i = 0; i < 8; ++i) {
        paths.insert(bodies[i]->localPath());
        EXPECT_EQ(readFile(bodies[i]->localPath()), std::to_string(i));
    }
    EXPECT_EQ(paths.size(), 8u);
    EXPECT_EQ(bufferFiles().size(), 8u);
}

TEST_F(BodyTest, DisplayNameDefaultsPerKind) {
    const std::string file = writeFile("data.bin", "abc");
    EXPECT_EQ(QVFileMessageBody::initWithLocalPath(file, "")->displayName(), "");
    EXPECT_EQ(QVVoiceMessageBody::initWithLocalPath(file, "")->displayName(), "");
    EXPECT_EQ(QVImageMessageBody::initWithLocalPath(file, "")->displayName(), "");
    EXPECT_EQ(QVImageMessageBody::initWithLocalPath(file, "")->fileLength(), 0);
}

// Paths stored under an earlier home's "/Documents/" read under the current home and are
// written back into the core body; later core changes are not seen through the same object.
TEST_F(BodyTest, CachedPathsAreRerootedAndWrittenBack) {
    const std::string home = root_ + "/home";
    auto core = std::make_shared<quorvel::QVImageMessageBody>();
    core->setLocalPath("/var/old-app/Documents/att/a.jpg");
    core->setThumbnailLocalPath("/var/old-app/Library/att/t.jpg");
    auto image = QVMessageBodyPrivate::bodyOfKind<QVImageMessageBody>(core);
    EXPECT_EQ(core->localPath(), home + "/Documents/att/a.jpg");
    EXPECT_EQ(core->thumbnailLocalPath(), home + "/Library/att/t.jpg");
    EXPECT_EQ(image->localPath(), home + "/Documents/att/a.jpg");
    core->setLocalPath("/elsewhere/b.jpg");
    EXPECT_EQ(image->localPath(), home + "/Documents/att/a.jpg");
    // Setting the cached value again does not touch the core body.
    image->setLocalPath(home + "/Documents/att/a.jpg");
    EXPECT_EQ(core->localPath(), "/elsewhere/b.jpg");
    image->setLocalPath("/new/c.jpg");
    EXPECT_EQ(core->localPath(), "/new/c.jpg");

    auto video = std::make_shared<quorvel::QVVideoMessageBody>();
    video->setThumbnailLocalPath("/var/old/Documents/v.jpg");
    QVMessageBodyPrivate::bodyOfKind<QVVideoMessageBody>(video);
    EXPECT_EQ(video->thumbnailLocalPath(), home + "/Documents/v.jpg");
    // A path inside the current work folder stays as it is.
    auto inside = std::make_shared<quorvel::QVFileMessageBody>(quorvel::QVMessageBody::FILE);
    inside->setLocalPath(work_ + "/Documents/x");
    EXPECT_EQ(QVMessageBodyPrivate::bodyOfKind<QVFileMessageBody>(inside)->localPath(), work_ + "/Documents/x");
}

// The fixture tests/data/video/rotated-2s.mp4: 64 x 32 pixels, 2 s at 10 frames per second,
// displayed turned by a quarter, made with
//   ffmpeg -f lavfi -i testsrc=size=64x32:rate=10 -t 2 -c:v mpeg4 -q:v 10 -pix_fmt yuv420p
//          -fflags +bitexact -flags:v +bitexact plain.mp4   (one command)
//   ffmpeg -i plain.mp4 -c copy -metadata:s:v:0 rotate=90 -fflags +bitexact rotated-2s.mp4
namespace {
const std::string kRotatedVideo = std::string(LUMATRINE_TEST_DATA_DIR) + "/video/rotated-2s.mp4";

// The width and height djpeg reads from a JPEG file ("P6\n<w> <h>\n..."); 0 x 0 when it fails.
std::pair<int, int> djpegSize(const std::string& path) {
    std::string header;
    if (FILE* pipe = ::popen(("djpeg -pnm '" + path + "' 2>/dev/null | head -c 32").c_str(), "r")) {
        char buffer[64];
        size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) header.append(buffer, n);
        ::pclose(pipe);
    }
    int width = 0, height = 0;
    if (std::sscanf(header.c_str(), "P6 %d %d", &width, &height) != 2) return {0, 0};
    return {width, height};
}
}  // namespace

TEST_F(BodyTest, VideoThumbnailIsTheRotatedFrameAsJpeg) {
    auto video = QVVideoMessageBody::initWithLocalPath(kRotatedVideo, "clip.mp4");
    const std::string thumbnail = video->thumbnailLocalPath();
    ASSERT_EQ(thumbnail.rfind(buffer() + "/thumb_", 0), 0u);
    ASSERT_TRUE(exists(thumbnail));
    EXPECT_EQ(djpegSize(thumbnail), (std::pair<int, int>{32, 64}));
    EXPECT_EQ(video->thumbnailSize().width, 32);
    EXPECT_EQ(video->thumbnailSize().height, 64);
    EXPECT_EQ(video->localPath(), kRotatedVideo);
    EXPECT_EQ(video->fileLength(), 0);  // an empty video body: the length is set by its user
    EXPECT_EQ(bufferFiles().size(), 1u);
}

// Files that give no frame: a thumbnail path, no file, 0 x 0, and no crash.
TEST_F(BodyTest, VideoWithoutFrame) {
    const std::string whole = readFile(kRotatedVideo);
    ASSERT_GT(whole.size(), 1000u);
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"empty path", ""},
        {"missing file", root_ + "/absent.mp4"},
        {"truncated", writeFile("truncated.mp4", whole.substr(0, whole.size() / 2))},
        {"header only", writeFile("header.mp4", whole.substr(0, 64))},
        {"not a video", writeFile("text.mp4", "just some text, no video at all")},
        {"network address", "http://127.0.0.1:9/x.mp4"},
    };
    for (const auto& [name, path] : cases) {
        SCOPED_TRACE(name);
        auto video = QVVideoMessageBody::initWithLocalPath(path, "");
        EXPECT_EQ(video->thumbnailLocalPath().rfind(buffer() + "/thumb_", 0), 0u);
        EXPECT_FALSE(exists(video->thumbnailLocalPath()));
        EXPECT_EQ(video->thumbnailSize().width, 0);
        EXPECT_EQ(video->thumbnailSize().height, 0);
    }
    EXPECT_TRUE(bufferFiles().empty());
}
