// What the library makes of a send the local server refuses for one of its bounds (a receiver's
// full queue, an item too large once inflated): the send completes with an error and the message
// reads failed; nothing reaches the receiver.

#include <gtest/gtest.h>

#include "src/core/qvmanagerinterfaces.h"
#include "src/message/qvtextmessagebody.h"
#include "src/runtime/qverror.h"
#include "tests/chat/chat_link_util.h"
#include "tests/support/test_env.h"
#include "tools/localserver/mailboxes.h"
#include "tools/localserver/serverconstants.h"

namespace quorvel::test {
namespace {

// Sends a text and waits for its completion; the code it completed with (-2: none came).
int sendText(ChatDevice& from, const std::string& to, const std::string& words, std::shared_ptr<QVMessage>& made) {
    SendOutcome outcome;
    made = QVMessage::createSendMessage("", to, std::make_shared<QVTextMessageBody>(words), QVMessage::CHAT_TYPE_CHAT);
    made->setCallback(outcome.callback());
    from.chat().sendMessage(made);
    return outcome.wait().value_or(-2);
}

TEST(ServerBounds, ASendTheServerCannotTakeCompletesWithAnErrorAndReadsFailed) {
    auto server = startChatServer();
    ASSERT_TRUE(server->createAccount(kChatApp, "alice", "a-pw"));
    ASSERT_TRUE(server->createAccount(kChatApp, "bob", "b-pw"));
    ASSERT_TRUE(server->createAccount(kChatApp, "carol", "c-pw"));
    ChatDevice desk{*server, "uuid-desk"};
    ASSERT_EQ(desk.client->login("alice", "a-pw")->mErrorCode, 0);

    // Carol, who never logged in, has as many items waiting as her queue holds.
    pb::Meta waiting;
    waiting.set_payload("waiting");
    for (size_t key = 1; key <= localserver::kMaxMailboxItems; ++key) {
        ASSERT_TRUE(server->mailboxes().store(kChatApp, "carol", key, waiting));
    }
    struct Case {
        const char* name;
        std::string to;
        std::string words;
    } cases[] = {
        {"the receiver's queue is full", "carol", "to a full queue"},
        {"the text is too large", "bob", std::string(localserver::kMaxItemBytes, 'x')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::shared_ptr<QVMessage> message;
        EXPECT_EQ(sendText(desk, c.to, c.words, message), QVError::SERVER_UNKNOWN_ERROR);
        EXPECT_EQ(message->status(), QVMessage::MESSAGE_STATUS_FAILED);
    }
    EXPECT_EQ(server->queuedItems(kChatApp, "carol"), localserver::kMaxMailboxItems);
    EXPECT_EQ(server->queuedItems(kChatApp, "bob"), 0u);

    // The same text once the queue has room goes through.
    server->mailboxes().removeUser(kChatApp, "carol");
    std::shared_ptr<QVMessage> later;
    EXPECT_EQ(sendText(desk, "carol", "to a full queue", later), 0);
    EXPECT_EQ(later->status(), QVMessage::MESSAGE_STATUS_SUCCEEDED);
}

}  // namespace
}  // namespace quorvel::test
