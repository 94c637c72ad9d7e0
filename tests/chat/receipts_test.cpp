// Read receipts and recalls on the wire through the local server.

#include <gtest/gtest.h>

#include "src/message/qvtextmessagebody.h"
#include "tests/chat/chat_link_util.h"
#include "tests/support/test_env.h"

namespace quorvel::test {
namespace {

// Builds an incoming message by hand: it does not pass through the server and is in no store until
// a test inserts it. The caller picks the id, so a test can try ids of different forms.
std::shared_ptr<QVMessage> received(const std::string& from, const std::string& to, const std::string& id,
                                    QVMessage::QVChatType chatType = QVMessage::CHAT_TYPE_CHAT) {
    auto m = QVMessage::createReceiveMessage(from, to, std::make_shared<QVTextMessageBody>("in"), chatType, id);
    return m;
}

// Sends from alice to bob and blocks until the outcome is in, so by the time it returns the
// message carries the server's id and can be recalled. The check is an EXPECT because gtest's
// ASSERT macros cannot be used in a function that returns a value.
std::shared_ptr<QVMessage> sent(Pair& p, const std::string& text) {
    SendOutcome outcome;
    auto m = QVMessage::createSendMessage("", "bob", std::make_shared<QVTextMessageBody>(text),
                                          QVMessage::CHAT_TYPE_CHAT);
    m->setCallback(outcome.callback());
    p.alice.chat().sendMessage(m);
    EXPECT_EQ(outcome.wait(), 0);
    return m;
}

TEST(Receipts, AReadReceiptGoesOutOnceToTheSenderOrItsDevice) {
    Pair p;
    auto& bob = p.bob.chat();
    auto m = received("alice", "bob", "123456789");
    ASSERT_TRUE(p.bob.client->impl() != nullptr);

    // Refused at once: outgoing, group, no number id.
    auto outgoing = QVMessage::createSendMessage("bob", "alice", std::make_shared<QVTextMessageBody>("o"),
                                                 QVMessage::CHAT_TYPE_CHAT);
    EXPECT_FALSE(bob.sendMessageAck(outgoing, QVChatManager::ACK_TYPE_READ));
    // The id "5" is a number, so the group chat type is what gets this one refused; the next call
    // keeps m's sender and chat type and changes only the id.
    EXPECT_FALSE(bob.sendMessageAck(received("alice", "1234", "5", QVMessage::CHAT_TYPE_GROUP_CHAT),
                                    QVChatManager::ACK_TYPE_READ));
    EXPECT_FALSE(bob.sendMessageAck(received("alice", "bob", "x1"), QVChatManager::ACK_TYPE_READ));

    // The message was made by hand, so it has to be put into bob's store for the row query below
    // to find it.
    ASSERT_TRUE(bob.insertMessages({m}));
    bob.sendReadAckForMessage(m);
    // Had one of the three refused calls gone out, it would stand ahead of this receipt and
    // items[0] would not carry 123456789.
    auto items = p.waitForItems(1);
    ASSERT_EQ(items.size(), 1u);
    const std::string decoded = protocDecode("quorvel.pb.MessageBody", items[0].payload());
    EXPECT_NE(decoded.find("type: READ_ACK"), std::string::npos) << decoded;
    EXPECT_NE(decoded.find("ack_message_id: 123456789"), std::string::npos) << decoded;
    EXPECT_EQ(items[0].to().name(), "alice");
    EXPECT_FALSE(items[0].to().has_client_resource());
    // Marked and stored once it went out; a second one is refused.
    EXPECT_EQ(sqliteWait(p.bob.databaseFile("bob"), "SELECT count(*) FROM message WHERE msgid='123456789';"), "1");
    // The mark can come after the server has the item, so it is polled for up to 20 s. The refusal
    // checked next depends on the mark being set.
    const auto deadline = platform::Clock::deadlineAfterMs(20000);
    while (!m->isReadAcked() && platform::Clock::now() < deadline) platform::Clock::sleepMs(5);
    EXPECT_TRUE(m->isReadAcked());
    EXPECT_FALSE(bob.sendMessageAck(m, QVChatManager::ACK_TYPE_READ));

    // Between two devices of one user the receipt goes to the device the message came from.
    auto own = received("bob", "bob", "987654321");
    // The conversation id is what names the device: "bob/phone" becomes the name "bob" and the
    // client resource "phone" in the receipt's address.
    own->setConversationId("bob/phone");
    EXPECT_TRUE(bob.sendMessageAck(own, QVChatManager::ACK_TYPE_READ));
    // The count runs from the start of the test: the first receipt is items[0] and this one
    // items[1]. A size of exactly 2 also shows that the repeated receipt for m added nothing.
    items = p.waitForItems(2);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[1].to().name(), "bob");
    EXPECT_EQ(items[1].to().client_resource(), "phone");
}

TEST(Recall, GrantedRecallRemovesTheMessageAndItsRow) {
    Pair p;
    auto m = sent(p, "oops");
    const std::string id = m->msgId();
    // Items from the send may already be counted here, so the recall is expected at one more than
    // this rather than at a fixed position.
    const size_t before = p.received().size();
    QVError error;
    p.alice.chat().recallMessage(m, error);
    EXPECT_EQ(error.mErrorCode, 0);
    EXPECT_EQ(p.aliceRow("SELECT count(*) FROM message WHERE msgid='" + id + "';"), "0");
    EXPECT_EQ(p.alice.chat().getMessage(id), nullptr);
    auto conversation = p.alice.chat().conversationWithType("bob", QVConversation::CONVERSATION_TYPE_CHAT, false);
    ASSERT_TRUE(conversation);
    EXPECT_EQ(conversation->messagesCount(), 0);
    // The recall was relayed to the receiver.
    const auto items = p.waitForItems(before + 1);
    ASSERT_EQ(items.size(), before + 1);
    const std::string decoded = protocDecode("quorvel.pb.MessageBody", items.back().payload());
    EXPECT_NE(decoded.find("type: RECALL"), std::string::npos) << decoded;
    EXPECT_NE(decoded.find("ack_message_id: " + id), std::string::npos) << decoded;
}

// One sent message goes through two refusals in turn, first by the time limit and then by a
// scripted answer, and its row must outlive both. The messages made by hand afterwards are refused
// without reaching the server.
TEST(Recall, RefusedRecallsKeepTheMessage) {
    // A limit already passed: every recall is too late.
    Pair p(-1);
    auto m = sent(p, "kept");
    const std::string id = m->msgId();
    QVError error;
    p.alice.chat().recallMessage(m, error);
    EXPECT_EQ(error.mErrorCode, QVError::MESSAGE_RECALL_TIME_LIMIT);
    EXPECT_EQ(p.aliceRow("SELECT count(*) FROM message WHERE msgid='" + id + "';"), "1");

    // "blocked" for a recall of a one-to-one message is an error, never a success.
    p.server->chat().setAnswerScript([](const ChatService::Sender&, const pb::Meta&) {
        // The script is set only after the text was sent, since it would answer that send with
        // FAIL too. It also takes the place of the time limit, which is still passed: the error is
        // now USER_PERMISSION_DENIED.
        return std::optional<ChatService::ScriptedAnswer>(ChatService::ScriptedAnswer{false, pb::Status::FAIL, "blocked"});
    });
    QVError blocked;
    p.alice.chat().recallMessage(m, blocked);
    EXPECT_EQ(blocked.mErrorCode, QVError::USER_PERMISSION_DENIED);
    EXPECT_EQ(p.aliceRow("SELECT count(*) FROM message WHERE msgid='" + id + "';"), "1");
    p.server->chat().setAnswerScript(nullptr);

    // Messages that cannot be recalled: nothing goes out.
    const size_t before = p.received().size();
    auto failed = QVMessage::createSendMessage("alice", "bob", std::make_shared<QVTextMessageBody>("f"),
                                               QVMessage::CHAT_TYPE_CHAT);
    failed->setStatus(QVMessage::MESSAGE_STATUS_FAILED);
    QVError invalid;
    p.alice.chat().recallMessage(failed, invalid);
    EXPECT_EQ(invalid.mErrorCode, QVError::MESSAGE_INVALID);
    QVError incoming;
    // The id "42" is a number, so it is the direction that rules this message out.
    p.alice.chat().recallMessage(received("bob", "alice", "42"), incoming);
    EXPECT_EQ(incoming.mErrorCode, QVError::MESSAGE_INVALID);
    // The count was taken after the two earlier recalls, so whatever they sent is already in it
    // and any growth would come from the last two calls.
    EXPECT_EQ(p.received().size(), before);
}

}  // namespace
}  // namespace quorvel::test
