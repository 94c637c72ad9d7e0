// The message store: rows, the identity cache, attachment clean-up and participant rename.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "src/message/qvimagemessagebody.h"
#include "src/message/qvtextmessagebody.h"
#include "tests/database/db_test_util.h"

namespace quorvel::test {
namespace {

std::shared_ptr<QVMessage> text(const std::string& id, const std::string& conversation, const std::string& words) {
    auto m = std::make_shared<QVMessage>(id, QVMessage::CHAT_TYPE_CHAT);
    m->setFrom(conversation);
    m->setTo("alice");
    m->setConversationId(conversation);
    m->setMsgDirection(QVMessage::DIRECTION_RECEIVE);
    m->addBody(std::make_shared<QVTextMessageBody>(words));
    return m;
}

TEST(MessageStore, RowsHoldTheDocumentAndColumns) {
    DatabaseEnv env;
    ASSERT_TRUE(env.open());
    auto m = text("m1", "bob", "hello");
    m->setStatus(QVMessage::MESSAGE_STATUS_DELIVERING);
    m->setTimestamp(20);
    m->setLocalTime(10);
    m->setIsRead(true);
    ASSERT_TRUE(env.database->insertMessage(m, true));
    auto empty = std::make_shared<QVMessage>("m2", QVMessage::CHAT_TYPE_GROUP_CHAT);
    empty->setConversationId("grp");
    ASSERT_TRUE(env.database->insertMessage(empty, false));
    // Delivering is stored as new; a message without bodies has body type 0.
    EXPECT_EQ(env.cli("SELECT msgid, msgtime, msgdirection, conversation, isread, status, msgtype, bodytype, "
                      "servertime FROM message ORDER BY rowid;"),
              "m1|10|1|bob|1|0|0|0|20\nm2|" + std::to_string(empty->localTime()) + "|0|grp|0|0|1|0|" +
                  std::to_string(empty->timestamp()));
    EXPECT_EQ(env.cli("SELECT json_valid(msgbody), json_extract(msgbody,'$.bodies[0].msg') FROM message WHERE "
                      "msgid='m1';"),
              "1|hello");
    // Inserting a stored id changes nothing and reports success.
    ASSERT_TRUE(env.database->insertMessage(text("m1", "bob", "other"), true));
    EXPECT_EQ(env.cli("SELECT json_extract(msgbody,'$.bodies[0].msg') FROM message WHERE msgid='m1';"), "hello");
    EXPECT_EQ(env.database->loadMessage("m1"), m);  // the first object stays the cached one

    ASSERT_TRUE(env.database->updateMessage(m));
    EXPECT_EQ(env.cli("SELECT status FROM message WHERE msgid='m1';"), "1");
    m.reset();
    auto reloaded = env.database->loadMessage("m1");
    ASSERT_TRUE(reloaded);
    EXPECT_EQ(reloaded->status(), QVMessage::MESSAGE_STATUS_DELIVERING);
    EXPECT_EQ(reloaded->timestamp(), 20);
    EXPECT_EQ(reloaded->localTime(), 10);
    EXPECT_TRUE(reloaded->isRead());
    EXPECT_EQ(reloaded->conversationId(), "bob");
    EXPECT_EQ(reloaded->msgDirection(), QVMessage::DIRECTION_RECEIVE);

    sqliteCli(env.file(), "INSERT INTO message (msgid, conversation, msgbody) VALUES ('broken', 'bob', 'not json');");
    EXPECT_EQ(env.database->loadMessage("broken"), nullptr);
    EXPECT_TRUE(env.database->isMessageAlreadyExist("broken"));
}

TEST(MessageStore, ExistingIdsAreLookedUpTogether) {
    DatabaseEnv env;
    ASSERT_TRUE(env.open());
    ASSERT_TRUE(env.database->insertMessage(text("stored", "bob", "a"), false));
    auto live = text("live", "bob", "b");  // in the identity cache only
    env.database->insertMessageToCache(live);
    const std::vector<std::string> ids{"stored", "unknown", "", "live", "stored"};
    EXPECT_EQ(env.database->existingMessageIds(ids), (std::set<std::string>{"live", "stored"}));
    for (const auto& id : ids) {
        EXPECT_EQ(env.database->existingMessageIds({id}).count(id) != 0, env.database->isMessageAlreadyExist(id)) << id;
    }
    EXPECT_TRUE(env.database->existingMessageIds({}).empty());
    // The look-up leaves no transaction open: the next write commits on its own.
    ASSERT_TRUE(env.database->insertMessage(text("later", "bob", "c"), false));
    EXPECT_EQ(env.cli("SELECT count(*) FROM message WHERE msgid='later';"), "1");
}

TEST(MessageStore, OneLiveObjectPerIdWhileHeld) {
    DatabaseEnv env;
    ASSERT_TRUE(env.open());
    ASSERT_TRUE(env.database->insertMessage(text("m1", "bob", "a"), false));
    auto first = env.database->loadMessage("m1");
    auto second = env.database->loadMessage("m1");
    ASSERT_TRUE(first);
    EXPECT_EQ(first, second);
    first->setIsListened(true);  // the in-memory state wins while the object lives
    EXPECT_TRUE(env.database->loadMessage("m1")->isListened());
    std::weak_ptr<QVMessage> watch = first;
    first.reset();
    second.reset();
    EXPECT_TRUE(watch.expired());
    auto third = env.database->loadMessage("m1");
    ASSERT_TRUE(third);
    EXPECT_FALSE(third->isListened());  // built again from the row

    // A new id moves the cache entry with the row.
    ASSERT_TRUE(env.database->updateMessageId("m1", "s1"));
    EXPECT_EQ(env.database->loadMessage("s1"), third);
    EXPECT_EQ(env.database->loadMessage("m1"), nullptr);
    // Renaming onto a stored id fails and changes nothing.
    ASSERT_TRUE(env.database->insertMessage(text("m2", "bob", "b"), true));
    EXPECT_FALSE(env.database->updateMessageId("s1", "m2"));
    EXPECT_EQ(env.database->loadMessage("s1"), third);
}

// An answered send: the row under the local id takes the server id, the server time and the
// outcome in one statement; the cache entry follows. A server id already stored fails the whole
// statement and leaves the row as it was.
TEST(MessageStore, ASentMessageTakesItsServerIdAndOutcomeTogether) {
    DatabaseEnv env;
    ASSERT_TRUE(env.open());
    auto sent = text("101", "bob", "hello");
    sent->setStatus(QVMessage::MESSAGE_STATUS_DELIVERING);
    ASSERT_TRUE(env.database->insertMessage(sent, true));
    EXPECT_EQ(env.cli("SELECT msgid, status FROM message;"), "101|" + std::to_string(QVMessage::MESSAGE_STATUS_NEW));

    sent->setMsgId("9001");
    sent->setTimestamp(777);
    sent->setStatus(QVMessage::MESSAGE_STATUS_SUCCEEDED);
    ASSERT_TRUE(env.database->updateSentMessage("101", sent));
    EXPECT_EQ(env.cli("SELECT msgid, status, servertime FROM message;"),
              "9001|" + std::to_string(QVMessage::MESSAGE_STATUS_SUCCEEDED) + "|777");
    EXPECT_EQ(env.database->loadMessage("9001"), sent);
    EXPECT_EQ(env.database->loadMessage("101"), nullptr);

    // A failed send keeps its local id and records the failure.
    auto failed = text("102", "bob", "lost");
    ASSERT_TRUE(env.database->insertMessage(failed, true));
    failed->setStatus(QVMessage::MESSAGE_STATUS_FAILED);
    ASSERT_TRUE(env.database->updateSentMessage("102", failed));
    EXPECT_EQ(env.cli("SELECT status FROM message WHERE msgid='102';"),
              std::to_string(QVMessage::MESSAGE_STATUS_FAILED));

    // Onto an id already stored: nothing changes.
    failed->setMsgId("9001");
    failed->setStatus(QVMessage::MESSAGE_STATUS_SUCCEEDED);
    EXPECT_FALSE(env.database->updateSentMessage("102", failed));
    EXPECT_EQ(env.cli("SELECT msgid, status FROM message ORDER BY msgid;"),
              "102|" + std::to_string(QVMessage::MESSAGE_STATUS_FAILED) + "\n9001|" +
                  std::to_string(QVMessage::MESSAGE_STATUS_SUCCEEDED));
    EXPECT_EQ(env.database->loadMessage("9001"), sent);

    // No row under the local id (removed while it was sent): false, nothing written, in place as
    // in full.
    auto removed = text("103", "carol", "gone");
    removed->setMsgId("9003");
    EXPECT_FALSE(env.database->updateSentMessage("103", removed));
    EXPECT_FALSE(env.database->updateSentMessage("103", removed, true));
    EXPECT_EQ(env.cli("SELECT count(*) FROM message;"), "2");
    EXPECT_EQ(env.database->loadMessage("9003"), nullptr);
}

// The answered send whose row the sender stored itself: the re-key, the outcome, the server time
// and the document are written; the conversation and local time are the caller's word and stay
// as stored (the statement leaves their index alone). Read back through the conversation's page.
TEST(MessageStore, AnAnsweredSendStoredInPlaceKeepsItsConversationAndLocalTime) {
    DatabaseEnv env;
    ASSERT_TRUE(env.open());
    auto sent = text("201", "bob", "hello");
    sent->setLocalTime(1000);
    sent->setTimestamp(1000);
    sent->setStatus(QVMessage::MESSAGE_STATUS_DELIVERING);
    ASSERT_TRUE(env.database->insertMessage(sent, true));

    sent->setMsgId("9201");
    sent->setTimestamp(5555);
    sent->setStatus(QVMessage::MESSAGE_STATUS_SUCCEEDED);
    sent->setIsReadAcked(true);
    // Not written in place: the caller vouched that these did not change.
    sent->setLocalTime(42);
    sent->setConversationId("carol");
    ASSERT_TRUE(env.database->updateSentMessage("201", sent, true));
    EXPECT_EQ(env.cli("SELECT msgid, msgtime, conversation, status, isacked, servertime FROM message;"),
              "9201|1000|bob|" + std::to_string(QVMessage::MESSAGE_STATUS_SUCCEEDED) + "|1|5555");
    EXPECT_EQ(env.database->loadMessage("9201"), sent);
    EXPECT_EQ(env.database->loadMessage("201"), nullptr);
    EXPECT_EQ(env.cli("SELECT count(*) FROM message WHERE conversation='bob' AND msgtime=1000;"), "1");
    EXPECT_EQ(env.cli("SELECT count(*) FROM message WHERE msgbody LIKE '%hello%' AND msgid='9201';"), "1");

    // Onto an id already stored: nothing changes, in place as in full.
    auto other = text("202", "bob", "second");
    ASSERT_TRUE(env.database->insertMessage(other, true));
    other->setMsgId("9201");
    EXPECT_FALSE(env.database->updateSentMessage("202", other, true));
    EXPECT_EQ(env.cli("SELECT msgid FROM message ORDER BY msgid;"), "202\n9201");
}

TEST(MessageStore, SweepsOfExpiredEntriesKeepLiveOnes) {
    DatabaseEnv env;
    ASSERT_TRUE(env.open());
    QVDatabase::MessageList batch;
    for (int i = 0; i < 5000; ++i) batch.push_back(text("m" + std::to_string(i), "bob", "x"));
    ASSERT_TRUE(env.database->insertMessages(batch, true));
    auto held = batch[17];
    batch.clear();  // all but one expire; later inserts sweep them
    for (int round = 0; round < 3; ++round) {
        auto page = env.database->loadMoreConversationMessages("bob", "", -1, QVConversation::SEARCH_DIRECTION_UP);
        ASSERT_EQ(page.size(), 5000u);
        EXPECT_EQ(page[17], held);
    }
    EXPECT_EQ(env.database->loadMessage("m17"), held);
}

// A message dropped from the store keeps its completion object, and the store reports nothing to
// it: an operation still under way on the message (a send the server has taken) reports its own
// outcome there, which the message's status agrees with.
TEST(MessageStore, RemoveAndClearDropLiveMessagesAndLeaveTheirCompletionsToTheirOperations) {
    DatabaseEnv env;
    ASSERT_TRUE(env.open());
    auto a = text("a", "bob", "1");
    auto b = text("b", "bob", "2");
    auto c = text("c", "carol", "3");
    ASSERT_TRUE(env.database->insertMessages({a, b, c}, true));
    QVCallbackObserverHandle handle;
    int successes = 0;
    std::vector<int> failures;
    auto callback = std::make_shared<QVCallback>(
        handle, [&] { ++successes; return false; },
        [&](std::shared_ptr<QVError> e) { failures.push_back(e ? e->mErrorCode : 0); return false; });
    a->setCallback(callback);
    ASSERT_TRUE(env.database->removeMessage("a"));
    EXPECT_EQ(a->callback(), callback);
    EXPECT_EQ(successes, 0);
    EXPECT_TRUE(failures.empty());
    EXPECT_EQ(env.database->loadMessage("a"), nullptr);

    ASSERT_TRUE(env.database->markConversationAllMessagesAsRead("bob", true));
    EXPECT_TRUE(b->isRead());
    EXPECT_FALSE(c->isRead());
    EXPECT_EQ(env.cli("SELECT msgid, isread FROM message ORDER BY msgid;"), "b|1\nc|0");

    b->setCallback(callback);
    ASSERT_TRUE(env.database->clearAllConversationMessages("bob"));
    EXPECT_EQ(b->callback(), callback);
    EXPECT_EQ(successes, 0);
    EXPECT_TRUE(failures.empty());
    EXPECT_EQ(env.database->loadMessage("b"), nullptr);
    EXPECT_EQ(env.database->loadMessage("c"), c);  // other conversations stay cached
    EXPECT_EQ(env.cli("SELECT msgid FROM message;"), "c");
}

TEST(MessageStore, ParticipantRenameIsAllOrNothing) {
    DatabaseEnv env;
    ASSERT_TRUE(env.open());
    ASSERT_TRUE(env.database->insertMessage(text("m1", "old", "x"), false));
    ASSERT_TRUE(env.database->insertConversation(std::make_shared<QVConversation>("old", QVConversation::CONVERSATION_TYPE_CHAT, "")));
    ASSERT_TRUE(env.database->insertConversation(std::make_shared<QVConversation>("new", QVConversation::CONVERSATION_TYPE_CHAT, "")));
    env.database->saveContact("old");
    // The conversation "new" exists: that statement fails, and nothing is renamed.
    EXPECT_FALSE(env.database->updateParticipant("old", "new"));
    EXPECT_EQ(env.cli("SELECT conversation FROM message; SELECT username FROM contact;"), "old\nold");
    sqliteCli(env.file(), "DELETE FROM conversation WHERE id='new';");
    EXPECT_TRUE(env.database->updateParticipant("old", "new"));
    EXPECT_EQ(env.cli("SELECT conversation FROM message; SELECT id FROM conversation; SELECT username FROM contact;"),
              "new\nnew\nnew");
    EXPECT_EQ(env.cli("PRAGMA integrity_check;"), "ok");
}

// Attachment files: only what lies inside the conversation's own folder is deleted, whatever
// the message's paths or the conversation id say, and no symbolic link is followed.
TEST(MessageStore, AttachmentRemovalStaysInsideTheConversationFolder) {
    DatabaseEnv env;
    ASSERT_TRUE(env.open());
    const std::string download = env.paths->downloadPath();
    const std::string mine = download + "/alice/bob";
    const std::string sibling = download + "/alice/bob2";
    const std::string outside = env.dir.path() + "/outside";
    for (const auto& folder : {mine, sibling, outside, mine + "/sub"}) std::filesystem::create_directories(folder);
    for (const auto& f : {mine + "/in.jpg", mine + "/thumb.jpg", sibling + "/x", outside + "/secret",
                          mine + "/sub/deep"}) {
        ASSERT_TRUE(writeFile(f, "data"));
    }
    ASSERT_EQ(symlink(outside.c_str(), (mine + "/link").c_str()), 0);

    auto image = [&](const std::string& path, const std::string& thumb) {
        auto body = std::make_shared<QVImageMessageBody>();
        body->setLocalPath(path);
        body->setThumbnailLocalPath(thumb);
        auto m = std::make_shared<QVMessage>("m", QVMessage::CHAT_TYPE_CHAT);
        m->setConversationId("bob");
        m->addBody(body);
        return m;
    };
    // Paths that leave the folder by prefix, by "..", or through the link.
    for (const auto& path : {download + "/alice/bob2/x", mine + "/../bob2/x", mine + "/../../../outside/secret",
                             mine + "/link/secret", mine, mine + "/"}) {
        env.database->removeMessageAttachments(image(path, ""));
    }
    EXPECT_TRUE(std::filesystem::exists(sibling + "/x"));
    EXPECT_TRUE(std::filesystem::exists(outside + "/secret"));
    EXPECT_TRUE(std::filesystem::exists(mine + "/in.jpg"));
    // The message's own files go, "." and ".." inside the folder allowed.
    env.database->removeMessageAttachments(image(mine + "/./in.jpg", mine + "/sub/../thumb.jpg"));
    EXPECT_FALSE(std::filesystem::exists(mine + "/in.jpg"));
    EXPECT_FALSE(std::filesystem::exists(mine + "/thumb.jpg"));
    // The link itself is inside: it is removed as a link, its target stays.
    env.database->removeMessageAttachments(image(mine + "/link", ""));
    EXPECT_FALSE(std::filesystem::is_symlink(mine + "/link"));
    EXPECT_TRUE(std::filesystem::exists(outside + "/secret"));

    // Clearing conversations with hostile ids deletes no folder but the conversation's own.
    ASSERT_EQ(symlink(outside.c_str(), (download + "/alice/lnk").c_str()), 0);
    for (const char* id : {"..", "../x", "bob/../alice", "", ".", "lnk/"}) env.database->clearAllConversationMessages(id);
    EXPECT_TRUE(std::filesystem::exists(sibling + "/x"));
    EXPECT_TRUE(std::filesystem::exists(outside + "/secret"));
    EXPECT_TRUE(std::filesystem::exists(mine + "/sub/deep"));
    env.database->clearAllConversationMessages("lnk");  // the link goes, not what it points to
    EXPECT_TRUE(std::filesystem::exists(outside + "/secret"));
    ASSERT_TRUE(env.database->clearAllConversationMessages("bob"));
    EXPECT_FALSE(std::filesystem::exists(mine));
    EXPECT_TRUE(std::filesystem::exists(sibling + "/x"));
}

}  // namespace
}  // namespace quorvel::test
