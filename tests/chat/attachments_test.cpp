// Attachment transfer against the in-process local server: uploads before a send (what the
// server receives, token refresh, failures that keep the message unsent), downloads of received
// attachments (byte-identical, never overwriting, chunked answers, failures that leave nothing
// behind), the local names of received files from hostile texts, and a logout during a download.

#include <gtest/gtest.h>

#include <filesystem>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <future>
#include <thread>

#include "src/core/qvconfigmanager.h"
#include "src/message/qvfilemessagebody.h"
#include "src/message/qvimagemessagebody.h"
#include "src/message/qvvideomessagebody.h"
#include "src/message/qvvoicemessagebody.h"
#include "statisticsbody.pb.h"
#include "tests/chat/chat_link_util.h"
#include "tests/chat/chat_test_util.h"
#include "tools/localserver/accounts.h"
#include "tools/localserver/fileservice.h"

namespace quorvel::test {
namespace {

namespace fs = std::filesystem;
using localserver::FileRequest;

// A file of `size` pseudo-random bytes.
std::string makeFile(const std::string& path, size_t size, unsigned seed = 1) {
    fs::create_directories(fs::path(path).parent_path());
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (auto& c : bytes) c = static_cast<char>(random() & 0xff);
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

bool sameBytes(const std::string& a, const std::string& b) {
    return runCommand("cmp -s " + shellQuote(a) + " " + shellQuote(b)) == 0;
}

// Files whose name starts with "tmp_" anywhere below `folder`.
std::vector<std::string> temporaries(const std::string& folder) {
    std::vector<std::string> found;
    if (!fs::exists(folder)) return found;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.path().filename().string().rfind("tmp_", 0) == 0) found.push_back(entry.path().string());
    }
    return found;
}

std::vector<FileRequest> uploads(localserver::LocalServer& server) {
    std::vector<FileRequest> out;
    for (const auto& r : server.files().requests()) {
        if (r.method == "POST") out.push_back(r);
    }
    return out;
}

struct AttachmentPair : Pair {
    std::string downloadFolder() { return bob.client->impl()->getConfigManager()->pathUtil()->downloadPath(); }

    // Alice sends a file; returns her message after the send succeeded.
    std::shared_ptr<QVMessage> sendFile(const std::string& path, const std::string& displayName) {
        auto body = std::make_shared<QVFileMessageBody>(path, QVMessageBody::FILE);
        body->setDisplayName(displayName);
        SendOutcome outcome;
        auto m = QVMessage::createSendMessage("", "bob", body, QVMessage::CHAT_TYPE_CHAT);
        m->setCallback(outcome.callback());
        alice.chat().sendMessage(m);
        EXPECT_EQ(outcome.wait(), 0);
        return m;
    }

    // The message as Bob would have received it, with its local path assigned.
    std::shared_ptr<QVMessage> incoming(const std::string& remotePath, const std::string& secret,
                                        const std::string& displayName, const std::string& conversation = "alice",
                                        QVMessageBody::QVMessageBodyType type = QVMessageBody::FILE) {
        std::shared_ptr<QVFileMessageBody> body;
        if (type == QVMessageBody::VOICE) {
            body = std::make_shared<QVVoiceMessageBody>();
        } else if (type == QVMessageBody::IMAGE) {
            auto image = std::make_shared<QVImageMessageBody>();
            // As the receive road fills it: the thumbnail is asked for at the file's address.
            image->setThumbnailRemotePath(remotePath);
            image->setThumbnailSecretKey(secret);
            body = image;
        } else {
            body = std::make_shared<QVFileMessageBody>(QVMessageBody::FILE);
        }
        body->setRemotePath(remotePath);
        body->setSecretKey(secret);
        body->setDisplayName(displayName);
        auto m = QVMessage::createReceiveMessage("alice", "bob", body, QVMessage::CHAT_TYPE_CHAT, "");
        m->setConversationId(conversation);
        bob.chat().updateMessageLocalPath(m);
        bob.chat().insertMessages({m});
        return m;
    }
};

std::shared_ptr<QVFileMessageBody> fileBody(const std::shared_ptr<QVMessage>& m, size_t i = 0) {
    return std::dynamic_pointer_cast<QVFileMessageBody>(m->bodies().at(i));
}

// The body's file, or its thumbnail when `thumbnail` (a picture's): the path and the status.
std::string pathOf(const std::shared_ptr<QVFileMessageBody>& body, bool thumbnail) {
    if (thumbnail) return std::static_pointer_cast<QVImageMessageBody>(body)->thumbnailLocalPath();
    return body->localPath();
}
int statusOf(const std::shared_ptr<QVFileMessageBody>& body, bool thumbnail) {
    if (thumbnail) return std::static_pointer_cast<QVImageMessageBody>(body)->thumbnailDownloadStatus();
    return body->downloadStatus();
}

// A download request's completion that notes, each time it runs, its code and what the body read
// then: the status and whether a file was at the path.
class DownloadOutcome {
public:
    struct Seen {
        int code = -1;
        int status = -1;
        bool fileThere = false;
    };
    DownloadOutcome(std::shared_ptr<QVFileMessageBody> body, bool thumbnail)
        : mBody(std::move(body)), mThumbnail(thumbnail) {}
    std::shared_ptr<QVCallback> callback() {
        return std::make_shared<QVCallback>(
            mHandle, [this] { return note(0); },
            [this](std::shared_ptr<QVError> error) { return note(error ? error->mErrorCode : -2); }, [](int) {});
    }
    // Every report so far, after waiting (nominal ms) for the first.
    std::vector<Seen> wait(int64_t ms = 20000) {
        std::unique_lock<std::mutex> lock(mMutex);
        platform::Clock::waitForMs(mChanged, lock, ms, [&] { return !mSeen.empty(); });
        return mSeen;
    }

private:
    bool note(int code) {
        Seen seen{code, statusOf(mBody, mThumbnail), fs::exists(pathOf(mBody, mThumbnail))};
        std::lock_guard<std::mutex> g(mMutex);
        mSeen.push_back(seen);
        mChanged.notify_all();
        return true;
    }
    QVCallbackObserverHandle mHandle;
    std::shared_ptr<QVFileMessageBody> mBody;
    bool mThumbnail;
    std::mutex mMutex;
    std::condition_variable mChanged;
    std::vector<Seen> mSeen;
};

// Counts the download tasks that ended, by message and kind, through the manager's test hook
// (set for the object's lifetime).
class EndedDownloads {
public:
    EndedDownloads() {
        QVChatManager::setDownloadHookForTesting(
            [this](const QVChatManager&, QVChatManager::DownloadStep step, const std::string& id, bool thumbnail) {
                if (step != QVChatManager::DownloadStep::ENDED) return;
                std::lock_guard<std::mutex> g(mMutex);
                ++mEnded[id + (thumbnail ? "/thumbnail" : "/file")];
                mChanged.notify_all();
            });
    }
    ~EndedDownloads() { QVChatManager::setDownloadHookForTesting(nullptr); }
    // Waits (nominal ms) until `count` tasks of the kind for the message ended.
    bool waitFor(const std::string& id, bool thumbnail, int count, int64_t ms = 20000) {
        std::unique_lock<std::mutex> lock(mMutex);
        return platform::Clock::waitForMs(mChanged, lock, ms, [&] {
            return mEnded[id + (thumbnail ? "/thumbnail" : "/file")] >= count;
        });
    }

private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    std::map<std::string, int> mEnded;
};

TEST(Attachments, UploadsCarryTheFileAndTheItemNamesIt) {
    AttachmentPair p;
    const std::string dir = p.alice.dir.path() + "/files/";
    struct Case {
        std::shared_ptr<QVMessageBody> body;
        std::string type;
        size_t uploads;  // requests the send makes
    };
    auto image = std::make_shared<QVImageMessageBody>(makeFile(dir + "photo.jpg", 40000, 2), "");
    auto voice = std::make_shared<QVVoiceMessageBody>(makeFile(dir + "voice.amr", 7, 3), 3);
    auto video = std::make_shared<QVVideoMessageBody>(makeFile(dir + "clip.mp4", 90000, 4),
                                                      makeFile(dir + "clip.jpg", 500, 5));
    auto file = std::make_shared<QVFileMessageBody>(makeFile(dir + "report.bin", 300000, 6), QVMessageBody::FILE);
    file->setDisplayName("Quarterly report \"final\".pdf");
    const std::vector<Case> cases = {
        {image, "IMAGE", 1}, {voice, "VOICE", 1}, {video, "VIDEO", 2}, {file, "FILE", 1}};
    size_t seen = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        SendOutcome outcome;
        auto m = QVMessage::createSendMessage("", "bob", c.body, QVMessage::CHAT_TYPE_CHAT);
        m->setCallback(outcome.callback());
        p.alice.chat().sendMessage(m);
        ASSERT_EQ(outcome.wait(), 0);
        EXPECT_EQ(m->status(), QVMessage::MESSAGE_STATUS_SUCCEEDED);
        EXPECT_EQ(outcome.thread(), "CallbackTaskQue");
        EXPECT_EQ(p.aliceRow("SELECT status FROM message WHERE msgid='" + m->msgId() + "';"), "2");

        const auto posts = uploads(*p.server);
        ASSERT_EQ(posts.size(), seen + c.uploads);
        auto b = fileBody(m);
        const auto& main = posts.back();
        seen = posts.size();
        // The main file goes last, in part "file" with the display name; the token and the
        // restricted access are there.
        EXPECT_EQ(main.partName, "file");
        EXPECT_EQ(main.fileName, b->displayName());
        EXPECT_TRUE(main.validToken);
        EXPECT_EQ(main.restrictAccess, "true");
        EXPECT_EQ(main.status, 200);
        // The body names the stored file, which is the sent file byte for byte.
        const std::string uuid = b->remotePath().substr(b->remotePath().rfind('/') + 1);
        EXPECT_EQ(b->remotePath(), p.server->restUrl() + "/org/app/chatfiles/" + uuid);
        EXPECT_FALSE(b->secretKey().empty());
        EXPECT_TRUE(sameBytes(b->localPath(), p.server->files().storedPath(uuid)));
        if (c.type == "VIDEO") {
            auto v = std::static_pointer_cast<QVVideoMessageBody>(c.body);
            const std::string thumbUuid = v->thumbnailRemotePath().substr(v->thumbnailRemotePath().rfind('/') + 1);
            EXPECT_TRUE(sameBytes(v->thumbnailLocalPath(), p.server->files().storedPath(thumbUuid)));
            EXPECT_FALSE(v->thumbnailSecretKey().empty());
        }
        // The item carries remote path, secret and display name.
        const auto items = p.received();
        ASSERT_FALSE(items.empty());
        const std::string decoded = protocDecode("quorvel.pb.MessageBody", items.back().payload());
        EXPECT_NE(decoded.find("type: " + c.type), std::string::npos) << decoded;
        EXPECT_NE(decoded.find("remote_path: \"" + b->remotePath() + "\""), std::string::npos) << decoded;
        EXPECT_NE(decoded.find("secret_key: \"" + b->secretKey() + "\""), std::string::npos) << decoded;
        // Progress of the main file: whole percentages, rising, ending at 100.
        const auto progress = outcome.progress();
        ASSERT_FALSE(progress.empty());
        EXPECT_EQ(progress.back(), 100);
        for (size_t i = 1; i < progress.size(); ++i) EXPECT_LT(progress[i - 1], progress[i]);
    }
}

TEST(Attachments, InvalidFilesFailWith401AndAreNeverSent) {
    AttachmentPair p;
    const std::string dir = p.alice.dir.path() + "/files/";
    struct Case {
        std::shared_ptr<QVMessageBody> body;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {std::make_shared<QVVoiceMessageBody>(makeFile(dir + "short.amr", 6), 1), " is too small"},
        {std::make_shared<QVFileMessageBody>(makeFile(dir + "empty.txt", 0), QVMessageBody::FILE), " is empty"},
        {std::make_shared<QVFileMessageBody>(dir + "missing.txt", QVMessageBody::FILE), " not exist"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        SendOutcome outcome;
        auto m = QVMessage::createSendMessage("", "bob", c.body, QVMessage::CHAT_TYPE_CHAT);
        m->setCallback(outcome.callback());
        p.alice.chat().sendMessage(m);
        ASSERT_EQ(outcome.wait(), QVError::FILE_INVALID);
        EXPECT_EQ(m->status(), QVMessage::MESSAGE_STATUS_FAILED);
    }
    // A file body of 6 bytes is fine.
    SendOutcome small;
    auto m = QVMessage::createSendMessage(
        "", "bob", std::make_shared<QVFileMessageBody>(makeFile(dir + "six.txt", 6), QVMessageBody::FILE),
        QVMessage::CHAT_TYPE_CHAT);
    m->setCallback(small.callback());
    p.alice.chat().sendMessage(m);
    EXPECT_EQ(small.wait(), 0);
    EXPECT_EQ(uploads(*p.server).size(), 1u);
    EXPECT_EQ(p.received().size(), 1u);
}

TEST(Attachments, A401IsRetriedOnceWithARefreshedToken) {
    AttachmentPair p;
    const std::string path = makeFile(p.alice.dir.path() + "/files/a.bin", 5000);
    // The server forgets every token of Alice's (same password): the first upload hears 401.
    ASSERT_TRUE(p.server->accounts().setPassword(kChatApp, "alice", "a-pw"));
    p.sendFile(path, "a.bin");
    auto posts = uploads(*p.server);
    ASSERT_EQ(posts.size(), 2u);
    EXPECT_FALSE(posts[0].validToken);
    EXPECT_EQ(posts[0].status, 401);
    EXPECT_TRUE(posts[1].validToken);
    EXPECT_EQ(posts[1].status, 200);

    // 401 on every request: two requests per attempt of the send task, then 402 and no item.
    p.server->files().setScript([](const FileRequest& r) {
        return r.method == "POST" ? std::optional<int>(401) : std::nullopt;
    });
    const size_t items = p.received().size();
    auto m = QVMessage::createSendMessage("", "bob", std::make_shared<QVFileMessageBody>(path, QVMessageBody::FILE),
                                          QVMessage::CHAT_TYPE_CHAT);
    // The row holds the failure before the completion hears of it.
    const std::string statusQuery = "SELECT status FROM message WHERE msgid='" + m->msgId() + "';";
    QVCallbackObserverHandle handle;
    std::atomic<int> reports{0};
    std::promise<std::pair<int, std::string>> reported;
    m->setCallback(std::make_shared<QVCallback>(
        handle, [] { return true; },
        [&](std::shared_ptr<QVError> error) {
            if (reports.fetch_add(1) == 0) reported.set_value({error ? error->mErrorCode : -1, p.aliceRow(statusQuery)});
            return true;
        },
        [](int) {}));
    p.alice.chat().sendMessage(m);
    auto outcome = reported.get_future();
    ASSERT_EQ(outcome.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    const auto [code, rowAtReport] = outcome.get();
    EXPECT_EQ(code, QVError::FILE_UPLOAD_FAILED);
    EXPECT_EQ(rowAtReport, "3");
    p.alice.drainCallbacks();
    EXPECT_EQ(reports.load(), 1);
    EXPECT_EQ(uploads(*p.server).size(), 2u + 4u);
    EXPECT_EQ(m->status(), QVMessage::MESSAGE_STATUS_FAILED);
    EXPECT_EQ(p.received().size(), items);
    p.server->files().setScript(nullptr);
}

TEST(Attachments, AFailedFirstAttachmentLeavesTheMessageUnsent) {
    AttachmentPair p;
    const std::string dir = p.alice.dir.path() + "/files/";
    p.server->files().setScript([](const FileRequest& r) {
        return r.method == "POST" && r.fileName == "first.txt" ? std::optional<int>(500) : std::nullopt;
    });
    auto m = QVMessage::createSendMessage(
        "", "bob", std::make_shared<QVFileMessageBody>(makeFile(dir + "first.txt", 100), QVMessageBody::FILE),
        QVMessage::CHAT_TYPE_CHAT);
    m->addBody(std::make_shared<QVFileMessageBody>(makeFile(dir + "second.txt", 100), QVMessageBody::FILE));
    SendOutcome outcome;
    m->setCallback(outcome.callback());
    p.alice.chat().sendMessage(m);
    EXPECT_EQ(outcome.wait(), QVError::FILE_UPLOAD_FAILED);
    EXPECT_EQ(m->status(), QVMessage::MESSAGE_STATUS_FAILED);
    EXPECT_TRUE(p.received().empty());
    for (const auto& r : uploads(*p.server)) EXPECT_EQ(r.fileName, "first.txt");
    EXPECT_TRUE(fileBody(m, 1)->remotePath().empty());
    p.server->files().setScript(nullptr);
}

TEST(Attachments, DownloadsAreByteIdenticalAndNeverReplaceAFile) {
    AttachmentPair p;
    const std::string source = makeFile(p.alice.dir.path() + "/files/doc.pdf", 700000, 9);
    auto sent = p.sendFile(source, "Doc.pdf");
    auto m = p.incoming(fileBody(sent)->remotePath(), fileBody(sent)->secretKey(), "Doc.pdf");
    auto body = fileBody(m);
    const std::string first = body->localPath();
    const std::string uuid = first.substr(first.rfind('/') + 1, first.size() - first.rfind('/') - 5);
    EXPECT_EQ(first, p.downloadFolder() + "/bob/alice/" + uuid + ".pdf");
    EXPECT_FALSE(fs::exists(p.downloadFolder() + "/bob/alice")) << "naming the file makes no folder; storing it does";

    ChatRecorder events(ChatRecorder::kState);
    p.bob.chat().addListener(&events);
    SendOutcome outcome;
    p.bob.chat().downloadAttachments(m, false, true, outcome.callback());
    ASSERT_EQ(outcome.wait(), 0);
    EXPECT_TRUE(sameBytes(source, first));
    EXPECT_EQ(body->downloadStatus(), QVFileMessageBody::DOWNLOAD_STATUS_SUCCEEDED);
    EXPECT_EQ(outcome.progress().back(), 100);

    // Asked for again, the file on disk and its status succeeded: the request completes with
    // that file and fetches nothing.
    const size_t fetched = p.server->files().requests().size();
    SendOutcome again;
    p.bob.chat().downloadAttachments(m, false, true, again.callback());
    ASSERT_EQ(again.wait(), 0);
    EXPECT_EQ(p.server->files().requests().size(), fetched);
    EXPECT_EQ(body->localPath(), first);
    EXPECT_EQ(body->downloadStatus(), QVFileMessageBody::DOWNLOAD_STATUS_SUCCEEDED);
    EXPECT_FALSE(fs::exists(p.downloadFolder() + "/bob/alice/" + uuid + "(1).pdf"));

    // Another message naming the same file (the name is the file's on the server): its download
    // lands beside the file there as "(1)", the body records it, and an attachment event follows
    // the success report. Chunked answers arrive the same.
    p.server->files().setChunkedDownloads(true);
    auto other = p.incoming(fileBody(sent)->remotePath(), fileBody(sent)->secretKey(), "Doc.pdf");
    ASSERT_EQ(fileBody(other)->localPath(), first);
    SendOutcome beside;
    p.bob.chat().downloadAttachments(other, false, true, beside.callback());
    ASSERT_EQ(beside.wait(), 0);
    // Without a length nothing but the end is known.
    EXPECT_EQ(beside.progress(), std::vector<int>{100});
    const std::string second = p.downloadFolder() + "/bob/alice/" + uuid + "(1).pdf";
    EXPECT_EQ(fileBody(other)->localPath(), second);
    EXPECT_TRUE(sameBytes(source, second));
    EXPECT_TRUE(sameBytes(source, first));
    p.bob.drainCallbacks();
    const auto seen = events.events();
    EXPECT_NE(std::find(seen.begin(), seen.end(), "attachments:" + other->msgId() + ":0"), seen.end());

    // Without notify the body still records the file it got (the next free variant).
    auto third = p.incoming(fileBody(sent)->remotePath(), fileBody(sent)->secretKey(), "Doc.pdf");
    p.bob.chat().downloadAttachments(third, false, false);
    EXPECT_EQ(fileBody(third)->localPath(), p.downloadFolder() + "/bob/alice/" + uuid + "(2).pdf");
    EXPECT_TRUE(sameBytes(source, fileBody(third)->localPath()));
    // The row holds that path.
    EXPECT_NE(sqliteWait(p.bob.databaseFile("bob"), "SELECT msgbody FROM message WHERE msgid='" + third->msgId() + "';")
                  .find(uuid + "(2).pdf"),
              std::string::npos);
    EXPECT_TRUE(temporaries(p.downloadFolder()).empty());
    p.bob.chat().removeListener(&events);
    p.server->files().setChunkedDownloads(false);
}

TEST(Attachments, FailedDownloadsReport403AndLeaveNothingBehind) {
    AttachmentPair p;
    const std::string source = makeFile(p.alice.dir.path() + "/files/x.txt", 20000, 4);
    auto sent = p.sendFile(source, "x.txt");
    const std::string remote = fileBody(sent)->remotePath();
    const std::string secret = fileBody(sent)->secretKey();
    const std::string uuid = remote.substr(remote.rfind('/') + 1);
    struct Case {
        std::string name;
        std::string remote;
        std::string secret;
        std::function<void()> arrange;
        size_t requests;  // download requests the server sees
        int64_t announced = 0;  // the file length the message gives
    };
    const std::vector<Case> cases = {
        {"wrong secret", remote, "nope", nullptr, 1},
        {"not http", "ftp://127.0.0.1/org/app/chatfiles/" + uuid, secret, nullptr, 0},
        {"no scheme", "/org/app/chatfiles/" + uuid, secret, nullptr, 0},
        {"401 twice", remote, secret,
         [&] {
             p.server->files().setScript([](const FileRequest& r) {
                 return r.method == "GET" ? std::optional<int>(401) : std::nullopt;
             });
         },
         2},
        {"move fails", remote, secret,
         [] { QVChatManager::setFileMoverForTesting([](const std::string&, const std::string&) { return false; }); },
         1},
        {"longer than announced", remote, secret, nullptr, 1, 19999},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.arrange) c.arrange();
        auto m = p.incoming(c.remote, c.secret, "x.txt");
        if (c.announced > 0) fileBody(m)->setFileLength(c.announced);
        const size_t before = p.server->files().requests().size();
        SendOutcome outcome;
        p.bob.chat().downloadAttachments(m, false, true, outcome.callback());
        ASSERT_EQ(outcome.wait(), QVError::FILE_DOWNLOAD_FAILED);
        EXPECT_EQ(fileBody(m)->downloadStatus(), QVFileMessageBody::DOWNLOAD_STATUS_FAILED);
        EXPECT_EQ(p.server->files().requests().size() - before, c.requests);
        EXPECT_FALSE(fs::exists(fileBody(m)->localPath()));
        EXPECT_TRUE(temporaries(p.downloadFolder()).empty());
        p.server->files().setScript(nullptr);
        QVChatManager::setFileMoverForTesting(nullptr);
    }
    // A 401 once: the token is refreshed and the second request succeeds.
    ASSERT_TRUE(p.server->accounts().setPassword(kChatApp, "bob", "b-pw"));
    auto m = p.incoming(remote, secret, "x.txt");
    fileBody(m)->setFileLength(20000);  // exactly the announced length
    SendOutcome outcome;
    p.bob.chat().downloadAttachments(m, false, true, outcome.callback());
    EXPECT_EQ(outcome.wait(), 0);
    EXPECT_TRUE(sameBytes(source, fileBody(m)->localPath()));
}

TEST(Attachments, HostileNamesStayInsideTheUsersFolder) {
    AttachmentPair p;
    const std::string source = makeFile(p.alice.dir.path() + "/files/h.txt", 3000, 7);
    auto sent = p.sendFile(source, "h.txt");
    const std::string good = fileBody(sent)->remotePath();
    const std::string secret = fileBody(sent)->secretKey();
    struct Case {
        std::string remote;
        std::string displayName;
        std::string conversation;
        std::string expectedName;  // the file name made, empty: not checked
    };
    const std::vector<Case> cases = {
        {"http://h/org/app/chatfiles/..", "a.txt", "alice", "%2E%2E.txt"},
        {"http://h/org/app/chatfiles/../../../../etc/passwd", "x", "alice", "passwd"},
        {"http://h/a%2F..%2F..%2Fb", "report.pdf/../../x", "alice", "a%252F..%252F..%252Fb"},
        {"http://h/org/app/chatfiles/x", "evil.p\x01" "df", "../../../outside", "x"},
        {"http://h/org/app/chatfiles/y", "name.abcdefghijk", "..", "y"},
        {"http://h/org/app/chatfiles/z", "name.t%2Fx", "a\\b/c", "z"},
        {"http://h/org/app/chatfiles/", "name.", "alice", "attachment"},
        {"http://h/" + std::string(300, 'n'), "n.txt", "alice", ""},
    };
    const fs::path userFolder = fs::weakly_canonical(p.downloadFolder() + "/bob");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.remote + " | " + c.displayName + " | " + c.conversation);
        auto m = p.incoming(c.remote, secret, c.displayName, c.conversation);
        const fs::path local = fs::weakly_canonical(fileBody(m)->localPath());
        ASSERT_FALSE(fileBody(m)->localPath().empty());
        // A direct child of a direct child of the user's folder.
        EXPECT_EQ(local.parent_path().parent_path(), userFolder);
        if (!c.expectedName.empty()) {
            EXPECT_EQ(local.filename().string(), c.expectedName);
        }
        EXPECT_LE(local.filename().string().size(), 255u);
    }
    EXPECT_FALSE(fs::exists(p.downloadFolder() + "/outside"));
    EXPECT_FALSE(fs::exists(fs::path(p.downloadFolder()).parent_path() / "outside"));
    // A hostile conversation id still gets its file, inside the folder.
    auto m = p.incoming(good, secret, "../../h.txt", "../../escape");
    SendOutcome outcome;
    p.bob.chat().downloadAttachments(m, false, true, outcome.callback());
    ASSERT_EQ(outcome.wait(), 0);
    EXPECT_EQ(fs::weakly_canonical(fileBody(m)->localPath()).parent_path().parent_path(), userFolder);
    EXPECT_TRUE(sameBytes(source, fileBody(m)->localPath()));
}

// A second request for a body that is being downloaded fetches nothing itself: it is told how
// the running download ended, success or failure, once.
TEST(Attachments, ARequestForADownloadUnderWayIsToldItsOutcome) {
    AttachmentPair p;
    const std::string source = makeFile(p.alice.dir.path() + "/files/w.txt", 20000, 5);
    auto sent = p.sendFile(source, "w.txt");
    for (int status : {200, 500}) {
        SCOPED_TRACE(status);
        p.server->files().setScript([status](const FileRequest& r) {
            return r.method == "GET" && status != 200 ? std::optional<int>(status) : std::nullopt;
        });
        auto m = p.incoming(fileBody(sent)->remotePath(), fileBody(sent)->secretKey(), "w.txt");
        SendOutcome first, second;
        const size_t before = p.server->files().requests().size();
        p.server->files().holdDownloads(true);
        auto download = std::async(std::launch::async,
                                   [&] { p.bob.chat().downloadAttachments(m, false, true, first.callback()); });
        ASSERT_TRUE(p.server->files().waitForRequests(before + 1, 20000));
        p.bob.chat().downloadAttachments(m, false, true, second.callback());  // left to the running one
        p.server->files().releaseHeld();
        p.server->files().holdDownloads(false);
        download.get();
        p.bob.drainCallbacks();
        const int expected = status == 200 ? 0 : QVError::FILE_DOWNLOAD_FAILED;
        EXPECT_EQ(first.wait(), expected);
        EXPECT_EQ(second.wait(), expected);
        EXPECT_EQ(first.reports(), 1);
        EXPECT_EQ(second.reports(), 1);
        EXPECT_EQ(p.server->files().requests().size(), before + 1) << "the second request fetched nothing";
        EXPECT_EQ(p.bob.chat().activeDownloadCount(), 0u);
        if (status == 200) {
            EXPECT_TRUE(sameBytes(source, fileBody(m)->localPath()));
        }
    }
    p.server->files().setScript(nullptr);
}

// The receive road's automatic download and the application's request for the same file (a
// voice message's, which the automatic download fetches, or a picture's thumbnail) are one
// download, whichever comes first: one request reaches the server, the file keeps its name, the
// application's completion runs once, after the file is in place, and the listeners hear of the
// automatic one.
TEST(Attachments, TheAutomaticDownloadAndARequestForTheSameFileAreOneDownload) {
    AttachmentPair p;
    struct Case {
        std::string name;
        QVMessageBody::QVMessageBodyType type;
        bool automaticFirst;
    };
    const std::vector<Case> cases = {
        {"voice, the automatic download first", QVMessageBody::VOICE, true},
        {"voice, the application's request first", QVMessageBody::VOICE, false},
        {"picture's thumbnail, the automatic download first", QVMessageBody::IMAGE, true},
        {"picture's thumbnail, the application's request first", QVMessageBody::IMAGE, false},
    };
    unsigned seed = 11;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A file of its own: the names made for it are free.
        const std::string source = makeFile(p.alice.dir.path() + "/files/v.amr", 30000, ++seed);
        auto sent = p.sendFile(source, "v.amr");
        auto m = p.incoming(fileBody(sent)->remotePath(), fileBody(sent)->secretKey(), "v.amr", "alice", c.type);
        const bool thumbnail = c.type == QVMessageBody::IMAGE;  // what the application asks for
        const std::string named = pathOf(fileBody(m), thumbnail);
        ChatRecorder events(ChatRecorder::kState);
        p.bob.chat().addListener(&events);
        EndedDownloads ended;
        DownloadOutcome outcome(fileBody(m), thumbnail);
        // The automatic download is always a thumbnail task; the application's asks for the file
        // of a voice message.
        std::function<void()> automatic = [&] { p.bob.chat().downloadAttachments(m, true, true, nullptr, true); };
        std::function<void()> requested = [&] {
            p.bob.chat().downloadAttachments(m, thumbnail, true, outcome.callback());
        };
        const size_t before = p.server->files().requests().size();
        p.server->files().holdDownloads(true);
        auto first = std::async(std::launch::async, c.automaticFirst ? automatic : requested);
        ASSERT_TRUE(p.server->files().waitForRequests(before + 1, 20000));
        auto second = std::async(std::launch::async, c.automaticFirst ? requested : automatic);
        // The second one is left to the running download: its task ends at once.
        const bool secondEnded = ended.waitFor(m->msgId(), c.automaticFirst ? thumbnail : true, 1);
        p.server->files().releaseHeld();
        p.server->files().holdDownloads(false);
        first.get();
        second.get();
        p.bob.drainCallbacks();
        p.bob.chat().removeListener(&events);
        EXPECT_TRUE(secondEnded);
        EXPECT_EQ(p.server->files().requests().size(), before + 1);
        const auto seen = outcome.wait();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].code, 0);
        EXPECT_EQ(seen[0].status, QVFileMessageBody::DOWNLOAD_STATUS_SUCCEEDED);
        EXPECT_TRUE(seen[0].fileThere);
        EXPECT_EQ(pathOf(fileBody(m), thumbnail), named);
        EXPECT_TRUE(sameBytes(source, named));
        const auto heard = events.events();
        EXPECT_NE(std::find(heard.begin(), heard.end(), "attachments:" + m->msgId() + ":0"), heard.end());
        EXPECT_EQ(p.bob.chat().activeDownloadCount(), 0u);
    }
}

// A file (or thumbnail) the application downloaded already is left alone by an automatic
// download that comes later: no request, the same name, the status still succeeded. One that is
// gone from the disk is fetched again.
// A voice message read in a login's first sync while the login's own thread has not yet returned
// (held here until the automatic download's task for it has run): its file is fetched once the
// login stands, not dropped because the login was still in progress.
TEST(Attachments, TheAutomaticDownloadOfAMessageReadBeforeTheLoginReturnsRunsOnceItDoes) {
    AttachmentPair p;
    p.bob.client->getChatConfigs()->isAutoDownloadThumbnail = true;
    p.bob.client->logout();
    const std::string source = makeFile(p.alice.dir.path() + "/files/away.amr", 20000, 31);
    SendOutcome outcome;
    auto sent = QVMessage::createSendMessage("", "bob", std::make_shared<QVVoiceMessageBody>(source, 2),
                                             QVMessage::CHAT_TYPE_CHAT);
    sent->setCallback(outcome.callback());
    p.alice.chat().sendMessage(sent);
    ASSERT_EQ(outcome.wait(), 0);
    EndedDownloads ended;
    bool held = false;
    p.bob.session()->setLoginAnsweredHookForTesting([&] { held = ended.waitFor(sent->msgId(), true, 1); });
    ASSERT_EQ(p.bob.client->login("bob", "b-pw")->mErrorCode, 0);
    p.bob.session()->setLoginAnsweredHookForTesting(nullptr);
    ASSERT_TRUE(held) << "the automatic download did not run while the login was held";
    const std::string row = "SELECT count(*) FROM message WHERE msgid='" + sent->msgId() + "';";
    ASSERT_EQ(sqliteWait(p.bob.databaseFile("bob"), row), "1");
    // The task that runs once the login stands.
    EXPECT_TRUE(ended.waitFor(sent->msgId(), true, 2));
    auto stored = p.bob.chat().getMessage(sent->msgId());
    ASSERT_TRUE(stored);
    auto body = fileBody(stored);
    EXPECT_EQ(body->downloadStatus(), QVFileMessageBody::DOWNLOAD_STATUS_SUCCEEDED);
    EXPECT_TRUE(sameBytes(source, body->localPath()));
}

TEST(Attachments, TheAutomaticDownloadLeavesADownloadedFileAlone) {
    AttachmentPair p;
    for (auto type : {QVMessageBody::VOICE, QVMessageBody::IMAGE}) {
        SCOPED_TRACE(type == QVMessageBody::VOICE ? "voice" : "picture's thumbnail");
        const bool thumbnail = type == QVMessageBody::IMAGE;
        const std::string source = makeFile(p.alice.dir.path() + "/files/d.amr", 12000, thumbnail ? 21 : 22);
        auto sent = p.sendFile(source, "d.amr");
        auto m = p.incoming(fileBody(sent)->remotePath(), fileBody(sent)->secretKey(), "d.amr", "alice", type);
        auto body = fileBody(m);
        DownloadOutcome outcome(body, thumbnail);
        p.bob.chat().downloadAttachments(m, thumbnail, true, outcome.callback());
        const auto seen = outcome.wait();
        ASSERT_EQ(seen.size(), 1u);
        ASSERT_EQ(seen[0].code, 0);
        const std::string path = pathOf(body, thumbnail);
        const size_t before = p.server->files().requests().size();

        p.bob.chat().downloadAttachments(m, true, true, nullptr, true);
        EXPECT_EQ(p.server->files().requests().size(), before);
        EXPECT_EQ(pathOf(body, thumbnail), path);
        EXPECT_EQ(statusOf(body, thumbnail), QVFileMessageBody::DOWNLOAD_STATUS_SUCCEEDED);

        ASSERT_TRUE(fs::remove(path));
        p.bob.chat().downloadAttachments(m, true, true, nullptr, true);
        EXPECT_EQ(p.server->files().requests().size(), before + 1);
        EXPECT_TRUE(sameBytes(source, path));
        EXPECT_EQ(statusOf(body, thumbnail), QVFileMessageBody::DOWNLOAD_STATUS_SUCCEEDED);
        p.bob.drainCallbacks();
        EXPECT_EQ(outcome.wait().size(), 1u) << "the application's completion ran again";
    }
}

// A request for a file that was downloaded already (its status reads succeeded, the file is on
// disk) completes with that file and fetches nothing, whoever fetched it: the application's
// request, the receive road's automatic download of a voice message, or a request made back to
// back with it through the download queue (then the two are one download). Each request
// completes once, finding the status succeeded and the file there; no "(1)" copy is made.
TEST(Attachments, ARequestForADownloadedFileCompletesWithItAndFetchesNothing) {
    AttachmentPair p;
    enum class First { REQUEST, AUTOMATIC, BACK_TO_BACK };
    struct Case {
        std::string name;
        QVMessageBody::QVMessageBodyType type;
        First first;
    };
    const std::vector<Case> cases = {
        {"a file asked for again after its download completed", QVMessageBody::FILE, First::REQUEST},
        {"a voice file the automatic download fetched", QVMessageBody::VOICE, First::AUTOMATIC},
        {"a file asked for twice back to back", QVMessageBody::FILE, First::BACK_TO_BACK},
    };
    unsigned seed = 31;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string source = makeFile(p.alice.dir.path() + "/files/r.amr", 25000, ++seed);
        auto sent = p.sendFile(source, "r.amr");
        auto m = p.incoming(fileBody(sent)->remotePath(), fileBody(sent)->secretKey(), "r.amr", "alice", c.type);
        auto body = fileBody(m);
        const std::string named = body->localPath();
        const size_t before = p.server->files().requests().size();
        DownloadOutcome firstOutcome(body, false);
        DownloadOutcome secondOutcome(body, false);
        switch (c.first) {
            case First::REQUEST:
                p.bob.chat().downloadAttachments(m, false, true, firstOutcome.callback());
                ASSERT_EQ(firstOutcome.wait().size(), 1u);
                p.bob.chat().downloadAttachments(m, false, true, secondOutcome.callback());
                break;
            case First::AUTOMATIC:
                p.bob.chat().downloadAttachments(m, true, true, nullptr, true);
                ASSERT_EQ(body->downloadStatus(), QVFileMessageBody::DOWNLOAD_STATUS_SUCCEEDED);
                p.bob.chat().downloadAttachments(m, false, true, secondOutcome.callback());
                break;
            case First::BACK_TO_BACK:
                p.bob.chat().downloadMessageAttachments(m, firstOutcome.callback());
                p.bob.chat().downloadMessageAttachments(m, secondOutcome.callback());
                ASSERT_EQ(firstOutcome.wait().size(), 1u);
                break;
        }
        ASSERT_FALSE(secondOutcome.wait().empty());
        p.bob.drainCallbacks();
        std::vector<DownloadOutcome*> requests{&secondOutcome};
        if (c.first != First::AUTOMATIC) requests.push_back(&firstOutcome);
        for (DownloadOutcome* outcome : requests) {
            const auto seen = outcome->wait();
            ASSERT_EQ(seen.size(), 1u);
            EXPECT_EQ(seen[0].code, 0);
            EXPECT_EQ(seen[0].status, QVFileMessageBody::DOWNLOAD_STATUS_SUCCEEDED);
            EXPECT_TRUE(seen[0].fileThere);
        }
        EXPECT_EQ(p.server->files().requests().size(), before + 1);
        EXPECT_EQ(body->localPath(), named);
        EXPECT_TRUE(sameBytes(source, named));
        const std::string copy = named.substr(0, named.rfind('.')) + "(1)" + named.substr(named.rfind('.'));
        EXPECT_FALSE(fs::exists(copy)) << copy;
        EXPECT_EQ(p.bob.chat().activeDownloadCount(), 0u);
    }
}

// A message deleted while its file comes (alone, or with its conversation): the download fails
// with 403 once, and neither the file nor a temporary one is left, nor a row.
TEST(Attachments, ADownloadWhoseMessageIsDeletedMeanwhileFailsAndKeepsNoFile) {
    AttachmentPair p;
    const std::string source = makeFile(p.alice.dir.path() + "/files/g.txt", 40000, 41);
    auto sent = p.sendFile(source, "g.txt");
    struct Case {
        std::string name;
        std::function<void(const std::shared_ptr<QVMessage>&)> remove;
    };
    const std::vector<Case> cases = {
        {"the message deleted",
         [&](const std::shared_ptr<QVMessage>& m) {
             auto conversation = p.bob.chat().conversationWithType("alice", QVConversation::CONVERSATION_TYPE_CHAT, true);
             ASSERT_TRUE(conversation);
             ASSERT_TRUE(conversation->removeMessage(m->msgId()));
         }},
        {"its conversation deleted with its messages",
         [&](const std::shared_ptr<QVMessage>&) { p.bob.chat().removeConversation("alice", true); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = p.incoming(fileBody(sent)->remotePath(), fileBody(sent)->secretKey(), "g.txt");
        SendOutcome outcome;
        const size_t before = p.server->files().requests().size();
        p.server->files().holdDownloads(true);
        auto download = std::async(std::launch::async,
                                   [&] { p.bob.chat().downloadAttachments(m, false, true, outcome.callback()); });
        ASSERT_TRUE(p.server->files().waitForRequests(before + 1, 20000));
        c.remove(m);
        p.server->files().releaseHeld();
        p.server->files().holdDownloads(false);
        download.get();
        EXPECT_EQ(outcome.wait(), std::optional<int>(QVError::FILE_DOWNLOAD_FAILED));
        p.bob.drainCallbacks();
        EXPECT_EQ(outcome.reports(), 1);
        EXPECT_EQ(fileBody(m)->downloadStatus(), QVFileMessageBody::DOWNLOAD_STATUS_FAILED);
        EXPECT_FALSE(fs::exists(fileBody(m)->localPath()));
        EXPECT_TRUE(temporaries(p.downloadFolder()).empty());
        EXPECT_EQ(sqliteWait(p.bob.databaseFile("bob"), "SELECT count(*) FROM message WHERE msgid='" + m->msgId() + "';"),
                  "0");
        EXPECT_EQ(p.bob.chat().activeDownloadCount(), 0u);
    }
}

// The message is deleted (or its conversation with its messages) before its attachment is asked
// for: the request ends with 403 and fetches nothing, and no file is left. A message that was
// never stored is downloaded as before.
TEST(Attachments, ADownloadOfAMessageDeletedBeforeTheRequestFailsAndKeepsNoFile) {
    AttachmentPair p;
    const std::string source = makeFile(p.alice.dir.path() + "/files/d.txt", 30000, 17);
    auto sent = p.sendFile(source, "d.txt");
    struct Case {
        std::string name;
        std::function<void(const std::shared_ptr<QVMessage>&)> remove;
    };
    const std::vector<Case> cases = {
        {"the message deleted",
         [&](const std::shared_ptr<QVMessage>& m) {
             auto conversation = p.bob.chat().conversationWithType("alice", QVConversation::CONVERSATION_TYPE_CHAT, true);
             ASSERT_TRUE(conversation);
             ASSERT_TRUE(conversation->removeMessage(m->msgId()));
         }},
        {"its conversation deleted with its messages",
         [&](const std::shared_ptr<QVMessage>&) { p.bob.chat().removeConversation("alice", true); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = p.incoming(fileBody(sent)->remotePath(), fileBody(sent)->secretKey(), "d.txt");
        c.remove(m);
        ASSERT_EQ(p.bob.chat().getMessage(m->msgId()), nullptr);
        const size_t before = p.server->files().requests().size();
        SendOutcome outcome;
        p.bob.chat().downloadMessageAttachments(m, outcome.callback());
        EXPECT_EQ(outcome.wait(), std::optional<int>(QVError::FILE_DOWNLOAD_FAILED));
        p.bob.drainCallbacks();
        EXPECT_EQ(outcome.reports(), 1);
        EXPECT_EQ(fileBody(m)->downloadStatus(), QVFileMessageBody::DOWNLOAD_STATUS_FAILED);
        EXPECT_FALSE(fs::exists(fileBody(m)->localPath()));
        EXPECT_TRUE(temporaries(p.downloadFolder()).empty());
        EXPECT_EQ(p.server->files().requests().size(), before) << "the file was fetched";
        EXPECT_EQ(sqliteWait(p.bob.databaseFile("bob"), "SELECT count(*) FROM message WHERE msgid='" + m->msgId() + "';"),
                  "0");
        EXPECT_EQ(p.bob.chat().activeDownloadCount(), 0u);
    }
    // Never stored: it has no row, and its file comes all the same.
    auto body = std::make_shared<QVFileMessageBody>(QVMessageBody::FILE);
    body->setRemotePath(fileBody(sent)->remotePath());
    body->setSecretKey(fileBody(sent)->secretKey());
    body->setDisplayName("d.txt");
    auto unstored = QVMessage::createReceiveMessage("alice", "bob", body, QVMessage::CHAT_TYPE_CHAT, "");
    unstored->setConversationId("alice");
    p.bob.chat().updateMessageLocalPath(unstored);
    SendOutcome outcome;
    p.bob.chat().downloadMessageAttachments(unstored, outcome.callback());
    ASSERT_EQ(outcome.wait(), std::optional<int>(0));
    EXPECT_TRUE(sameBytes(source, body->localPath()));
}

// A logout, or the server's end of the login, during downloads: each request completes once,
// with 201, as a send does, whether its transfer was under way or its task still waited in the
// download queue; no file is left, and the next user inherits nothing.
TEST(Attachments, ALogoutDuringDownloadsCompletesEachOnceWith201AndLeavesNothing) {
    AttachmentPair p;
    ASSERT_TRUE(p.server->createAccount(kChatApp, "carol", "c-pw"));
    const std::string source = makeFile(p.alice.dir.path() + "/files/l.txt", 50000, 8);
    auto sent = p.sendFile(source, "l.txt");
    for (bool forced : {false, true}) {
        SCOPED_TRACE(forced ? "forced out" : "logout");
        if (forced) {
            ASSERT_EQ(p.bob.client->login("bob", "b-pw")->mErrorCode, 0);
        }
        // Two transfers fill the download queue's two workers; the third request waits behind them.
        std::vector<std::shared_ptr<QVMessage>> messages;
        for (int i = 0; i < 3; ++i) {
            messages.push_back(p.incoming(fileBody(sent)->remotePath(), fileBody(sent)->secretKey(), "l.txt"));
        }
        SendOutcome outcomes[3];
        const size_t before = p.server->files().requests().size();
        p.server->files().holdDownloads(true);
        for (int i = 0; i < 2; ++i) p.bob.chat().downloadMessageAttachments(messages[i], outcomes[i].callback());
        ASSERT_TRUE(p.server->files().waitForRequests(before + 2, 20000));
        p.bob.chat().downloadMessageAttachments(messages[2], outcomes[2].callback());
        EXPECT_EQ(p.bob.chat().activeDownloadCount(), 2u);
        if (forced) {
            // The server ends the session; the transfers end with the server's answers.
            EXPECT_EQ(p.server->chat().endSessions(kChatApp, "bob", "", pb::StatisticsBody::USER_REMOVED), 1);
            const auto deadline = platform::Clock::deadlineAfterMs(20000);
            while (p.bob.client->isLoggedIn() && platform::Clock::now() < deadline) platform::Clock::sleepMs(5);
            ASSERT_FALSE(p.bob.client->isLoggedIn());
            p.server->files().releaseHeld();
        } else {
            // The logout cancels the transfers: they end while the server still holds its answers.
            p.bob.client->logout();
        }
        for (auto& outcome : outcomes) EXPECT_EQ(outcome.wait(), std::optional<int>(QVError::USER_NOT_LOGIN));
        p.server->files().releaseHeld();
        p.server->files().holdDownloads(false);
        p.bob.drainCallbacks();
        for (int i = 0; i < 3; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(outcomes[i].reports(), 1);
            // The two under way read failed, no longer downloading; the queued one never began.
            EXPECT_EQ(fileBody(messages[i])->downloadStatus(), i < 2 ? QVFileMessageBody::DOWNLOAD_STATUS_FAILED
                                                                     : QVFileMessageBody::DOWNLOAD_STATUS_PENDING);
        }
        EXPECT_FALSE(fs::exists(fileBody(messages[0])->localPath()));
        EXPECT_TRUE(temporaries(p.downloadFolder()).empty());
        EXPECT_EQ(p.bob.chat().activeDownloadCount(), 0u);

        // The next user of the device inherits none of it.
        ASSERT_EQ(p.bob.client->login("carol", "c-pw")->mErrorCode, 0);
        EXPECT_TRUE(p.bob.chat().getConversations().empty());
        EXPECT_EQ(p.bob.chat().inFlightCount(), 0u);
        EXPECT_EQ(p.bob.chat().pendingAnswerCount(), 0u);
        EXPECT_EQ(p.bob.chat().activeDownloadCount(), 0u);
        p.bob.client->logout();
    }
}

}  // namespace
}  // namespace quorvel::test
