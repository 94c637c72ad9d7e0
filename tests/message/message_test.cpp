// Messages: ids, factories, attributes; bodies: constructors, download statuses, and reads
// racing transfer-style writes.

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <set>
#include <thread>
#include <unordered_set>

#include "src/message/qvcmdmessagebody.h"
#include "src/message/qvimagemessagebody.h"
#include "src/message/qvlocationmessagebody.h"
#include "src/message/qvmessageencoder.h"
#include "src/message/qvtextmessagebody.h"
#include "src/message/qvvideomessagebody.h"
#include "src/message/qvvoicemessagebody.h"
#include "src/utils/qvutil.h"
#include "tests/support/test_env.h"

namespace quorvel::test {
namespace {

// Each thread fills only its own inner vector, and the outer one gets its full size before any
// thread starts, so the threads share no container and need no lock. What they do share is
// whatever state generateMessageId keeps, which is what this test puts under load.
TEST(MessageId, EightThreadsGetDistinctIdsInTheFormat) {
    constexpr int kThreads = 8;
    constexpr int kPerThread = 125000;
    std::vector<std::vector<std::string>> ids(kThreads);
    // Taken before any thread starts, so the time part of an id can't lawfully be earlier than
    // this.
    const long long before = QVTimeUtil::intTimestamp();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&ids, t] {
            ids[t].reserve(kPerThread);
            for (int i = 0; i < kPerThread; ++i) ids[t].push_back(QVMessagePrivate::generateMessageId());
        });
    }
    for (auto& thread : threads) thread.join();
    // Merged only after all joins. A duplicate collapses in the set, so one repeated id leaves it
    // below 8 × 125000 = 1000000 entries.
    std::unordered_set<std::string> all;
    all.reserve(kThreads * kPerThread);
    for (const auto& list : ids) {
        for (const auto& id : list) all.insert(id);
    }
    EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kPerThread));
    // Decimal text of ms × 10000 + sequence × 10 + digit, from no earlier than the start.
    const std::string& first = ids[0].front();
    EXPECT_EQ(first.find_first_not_of("0123456789"), std::string::npos);
    // Dividing by 10000 drops the sequence and the last digit: 50123 gives 5. Should the sequence
    // carry into the time part, the result only grows, so the check still holds.
    EXPECT_GE(std::stoll(first) / 10000, before);
}

TEST(Message, FactoriesSetDirectionStatusAndConversation) {
    auto sent = QVMessage::createSendMessage("alice", "Bob", std::make_shared<QVTextMessageBody>("x"),
                                             QVMessage::CHAT_TYPE_GROUP_CHAT);
    EXPECT_TRUE(sent->isRead());
    EXPECT_EQ(sent->msgDirection(), QVMessage::DIRECTION_SEND);
    EXPECT_EQ(sent->status(), QVMessage::MESSAGE_STATUS_NEW);
    EXPECT_EQ(sent->to(), "Bob");              // addresses keep their case
    EXPECT_EQ(sent->conversationId(), "bob");  // conversations file ids lower-cased
    EXPECT_EQ(sent->chatType(), QVMessage::CHAT_TYPE_GROUP_CHAT);
    EXPECT_EQ(sent->localTime(), sent->timestamp());
    EXPECT_FALSE(sent->msgId().empty());

    // For a received message the conversation comes from the sender, not the recipient as above.
    // The empty id asks the factory to generate one.
    auto received = QVMessage::createReceiveMessage("Carol", "alice", std::make_shared<QVTextMessageBody>("y"),
                                                    QVMessage::CHAT_TYPE_CHAT, "");
    EXPECT_FALSE(received->isRead());
    EXPECT_EQ(received->msgDirection(), QVMessage::DIRECTION_RECEIVE);
    EXPECT_EQ(received->status(), QVMessage::MESSAGE_STATUS_SUCCEEDED);
    EXPECT_EQ(received->conversationId(), "carol");
    EXPECT_FALSE(received->msgId().empty());
    // A null body is accepted here, and an id that is passed in is kept as it is.
    EXPECT_EQ(QVMessage::createReceiveMessage("c", "a", nullptr, QVMessage::CHAT_TYPE_CHAT, "42")->msgId(), "42");

    // Adding null is ignored, so the count stays at the one body given to the factory.
    received->addBody(nullptr);
    EXPECT_EQ(received->bodies().size(), 1u);
}

TEST(Message, AttributesChangeTypeInPlaceAndShareValueObjects) {
    QVMessage m("1", QVMessage::CHAT_TYPE_CHAT);
    m.setAttribute("k", "12");
    // Holds the value object itself, so the checks below can tell an update in place from a
    // replacement.
    auto shared = m.ext()["k"];
    m.setAttribute("k", 34);
    EXPECT_EQ(shared->type(), ATTR_INT);  // the same value object, now an int
    std::string text;
    EXPECT_TRUE(m.getAttribute("k", text));
    // Reading an int through the string overload converts it to decimal text.
    EXPECT_EQ(text, "34");
    // A value no lookup would produce by default, to show that a missing key leaves the output
    // argument untouched.
    int missing = 7;
    EXPECT_FALSE(m.getAttribute("nope", missing));
    EXPECT_EQ(missing, 7);
    // Writing through the held object changes what the message returns, since both refer to one
    // value.
    shared->setValue(std::string("changed"));
    EXPECT_TRUE(m.getAttribute("k", text));
    EXPECT_EQ(text, "changed");
    // The map itself is a copy, although its values are shared: erasing a key here leaves the
    // message's own map with its one entry.
    auto copy = m.ext();
    copy.erase("k");
    EXPECT_EQ(m.ext().size(), 1u);
    m.removeAttribute("k");
    EXPECT_TRUE(m.ext().empty());
}

TEST(MessageBody, ConstructorsFromLocalFiles) {
    TempDir dir;
    ASSERT_TRUE(writeFile(dir.file("pic.jpg"), "123456"));
    // The path mixes both separators, and the display name starts after the last one of either
    // kind. A file that doesn't exist gives length 0 but still counts as downloaded.
    QVFileMessageBody missing("/no/such\\dir\\f.txt", QVMessageBody::FILE);
    EXPECT_EQ(missing.displayName(), "f.txt");
    EXPECT_EQ(missing.fileLength(), 0);
    EXPECT_EQ(missing.downloadStatus(), QVFileMessageBody::DOWNLOAD_STATUS_SUCCEEDED);

    // With an empty thumbnail path the picture serves as its own thumbnail, so path, name and the
    // 6-byte length all come from pic.jpg.
    QVImageMessageBody selfThumb(dir.file("pic.jpg"), "");
    EXPECT_EQ(selfThumb.thumbnailLocalPath(), dir.file("pic.jpg"));
    EXPECT_EQ(selfThumb.thumbnailDisplayName(), "pic.jpg");
    EXPECT_EQ(selfThumb.thumbnailFileLength(), 6);
    EXPECT_EQ(selfThumb.type(), QVMessageBody::IMAGE);

    QVVideoMessageBody video(dir.file("pic.jpg"), "/t.jpg");
    EXPECT_EQ(video.fileLength(), 6);
    EXPECT_EQ(video.thumbnailDownloadStatus(), QVFileMessageBody::DOWNLOAD_STATUS_SUCCEEDED);
    QVLocationMessageBody location;
    // Outside the range of real coordinates, so an unset location can't be confused with the valid
    // point 0, 0.
    EXPECT_EQ(location.latitude(), -999.0);
    EXPECT_EQ(location.longitude(), -999.0);
}

TEST(MessageBody, SucceededStatusFillsAMissingLengthOnly) {
    TempDir dir;
    ASSERT_TRUE(writeFile(dir.file("f"), "abc"));
    QVFileMessageBody body(QVMessageBody::FILE);
    body.setLocalPath(dir.file("f"));
    // The file is already in place with 3 bytes, yet a failed status must not read its length.
    body.setDownloadStatus(QVFileMessageBody::DOWNLOAD_STATUS_FAILED);
    EXPECT_EQ(body.fileLength(), 0);
    body.setDownloadStatus(QVFileMessageBody::DOWNLOAD_STATUS_SUCCEEDED);
    EXPECT_EQ(body.fileLength(), 3);
    // Differs from the real 3 bytes on purpose: if success measured the file again, the 10 would
    // be lost.
    body.setFileLength(10);
    body.setDownloadStatus(QVFileMessageBody::DOWNLOAD_STATUS_SUCCEEDED);
    EXPECT_EQ(body.fileLength(), 10);
    QVVideoMessageBody video;
    video.setThumbnailLocalPath(dir.file("f"));
    video.setThumbnailDownloadStatus(QVFileMessageBody::DOWNLOAD_STATUS_SUCCEEDED);
    // The thumbnail's success must not fill in the length of the video itself.
    EXPECT_EQ(video.fileLength(), 0);
}

// Transfer-style writers change paths, secrets, lengths and statuses while readers encode the
// message; under the thread sanitizer this must report nothing, and every document read must
// be whole.
TEST(MessageBody, EncodingRacesTransferWrites) {
    auto image = std::make_shared<QVImageMessageBody>();
    auto message = QVMessage::createSendMessage("a", "b", image, QVMessage::CHAT_TYPE_CHAT);
    // Writers and the reader each run a fixed number of rounds from one start gate, so the reader
    // runs whatever the scheduler does (two busy cores may run the writers to their end first).
    constexpr int kWriterRounds = 20000;
    constexpr int kReaderRounds = 2000;
    // Counts two writers and one reader. It must match the number of threads started below, or
    // they would wait at the gate forever.
    std::latch start(3);
    std::vector<std::thread> threads;
    for (int w = 0; w < 2; ++w) {
        // The writer number is captured by value because the loop variable changes while the
        // thread runs. Everything else is by reference and outlives the threads, which are joined
        // below.
        threads.emplace_back([&, w] {
            start.arrive_and_wait();
            for (int i = 0; i < kWriterRounds; ++i) {
                image->setLocalPath("/p/" + std::to_string(w) + "/" + std::to_string(i));
                image->setRemotePath("https://h/" + std::to_string(i));
                // Lengths cycle from 0 to 49, so the string's storage changes size as well as its
                // content while the reader copies it.
                image->setSecretKey(std::string(static_cast<size_t>(i % 50), 's'));
                image->setFileLength(i);
                image->setDownloadStatus(i % 2 ? QVFileMessageBody::DOWNLOAD_STATUS_SUCCEEDED
                                               : QVFileMessageBody::DOWNLOAD_STATUS_DOWNLOADING);
                image->setThumbnailLocalPath("/t/" + std::to_string(i));
                image->setThumbnailDownloadStatus(QVFileMessageBody::DOWNLOAD_STATUS_FAILED);
                message->setProgress(static_cast<float>(i % 100));
            }
        });
    }
    // Needs no atomic: only the reader thread changes it, and the test looks at it after the join.
    int decoded = 0;
    threads.emplace_back([&] {
        start.arrive_and_wait();
        for (int i = 0; i < kReaderRounds; ++i) {
            const std::string text = QVMessageEncoder::encodeToJson(*message, true);
            if (QVMessageEncoder::decodeFromJson(text)) ++decoded;
            (void)image->localPath();
            (void)image->thumbnailFileLength();
        }
    });
    for (auto& thread : threads) thread.join();
    // Every document written in the middle of the writes is whole.
    EXPECT_EQ(decoded, kReaderRounds);
    // Both writers set 19999 as their last length, so whichever finishes second, that value stays.
    // The success status that follows finds a length already set and keeps it.
    EXPECT_EQ(image->fileLength(), kWriterRounds - 1);
}

}  // namespace
}  // namespace quorvel::test
