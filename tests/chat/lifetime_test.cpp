// The chat manager going away while a send task waits for the server's answer: its destructor
// ends the wait instead of sitting it out, and the device's session goes on working.

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "src/database/qvdatabase.h"
#include "src/message/qvtextmessagebody.h"
#include "tests/chat/chat_link_util.h"

namespace quorvel::test {
namespace {

// A second chat manager over a logged-in device's session, configuration and database.
std::unique_ptr<QVChatManager> extraManager(ChatDevice& device) {
    auto impl = device.client->impl();
    return std::make_unique<QVChatManager>(impl->getConfigManager(), impl->sessionManager(),
                                           std::dynamic_pointer_cast<QVDatabase>(impl->getDatabase()));
}

// Destroys the manager on another thread; true when that returned within `ms` real milliseconds
// (the waits it must end last 30 s).
bool destroyedPromptly(std::unique_ptr<QVChatManager> manager, int64_t ms) {
    auto done = std::async(std::launch::async, [m = std::move(manager)]() mutable { m.reset(); });
    return done.wait_for(std::chrono::milliseconds(ms)) == std::future_status::ready;
}

TEST(ChatManagerLifetime, TheDestructorEndsASendWaitingForItsAnswer) {
    Pair p;
    std::promise<void> seen;
    std::atomic<bool> once{false};
    // The server keeps every answer to itself.
    p.server->chat().setAnswerScript([&](const ChatService::Sender&, const pb::Meta&) {
        if (!once.exchange(true)) seen.set_value();
        return std::optional<ChatService::ScriptedAnswer>(ChatService::ScriptedAnswer{true, 0, ""});
    });
    auto manager = extraManager(p.alice);
    SendOutcome outcome;
    auto m = QVMessage::createSendMessage("", "bob", std::make_shared<QVTextMessageBody>("x"),
                                          QVMessage::CHAT_TYPE_CHAT);
    m->setCallback(outcome.callback());
    manager->sendMessage(m);
    seen.get_future().wait();  // the item is out: its task waits for the answer
    EXPECT_TRUE(destroyedPromptly(std::move(manager), 10000));
    // The device's own manager and session go on working.
    p.server->chat().setAnswerScript(nullptr);
    SendOutcome next;
    auto n = QVMessage::createSendMessage("", "bob", std::make_shared<QVTextMessageBody>("y"),
                                          QVMessage::CHAT_TYPE_CHAT);
    n->setCallback(next.callback());
    p.alice.chat().sendMessage(n);
    EXPECT_EQ(next.wait(), 0);
}

}  // namespace
}  // namespace quorvel::test
