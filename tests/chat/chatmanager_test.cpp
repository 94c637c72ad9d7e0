// The chat manager's life cycle and event delivery: listeners, events on the callback thread in
// posting order, listeners that change the set from inside an event, and logout.

#include <gtest/gtest.h>

#include "src/muc/qvgroup.h"
#include "src/muc/qvmuc.h"
#include "src/utils/qvlog.h"
#include "tests/chat/chat_test_util.h"
#include "tests/support/core_test_env.h"

namespace quorvel::test {
namespace {

constexpr auto CHAT = QVConversation::CONVERSATION_TYPE_CHAT;

// Changes the listener set from inside the event it receives.
class MeddlingListener : public EventRecorder {
public:
    explicit MeddlingListener(QVChatManager* chat) : mChat(chat) {}
    void onUpdateConversationList(const ConversationList& list) override {
        EventRecorder::onUpdateConversationList(list);
        if (removeSelf) mChat->removeListener(this);
        if (removeOther) mChat->removeListener(removeOther);
        if (addOther) mChat->addListener(addOther);
    }
    bool removeSelf = false;
    QVChatManagerListener* removeOther = nullptr;
    QVChatManagerListener* addOther = nullptr;

private:
    QVChatManager* mChat;
};

TEST(ChatManagerListeners, ListenersThatChangeTheSetMidEventAreSafe) {
    ChatEnv env;
    ASSERT_TRUE(env.open());
    env.chat->getConversations();  // events from now on

    // Two meddlers, so that both address orders are exercised: each removes itself and the other,
    // and adds a third one.
    auto a = std::make_unique<MeddlingListener>(env.chat.get());
    auto b = std::make_unique<MeddlingListener>(env.chat.get());
    EventRecorder late;
    a->removeSelf = b->removeSelf = true;
    a->removeOther = b.get();
    b->removeOther = a.get();
    a->addOther = b->addOther = &late;
    env.chat->addListener(a.get());
    env.chat->addListener(b.get());
    env.chat->conversationWithType("x", CHAT, true);
    env.chat->conversationWithType("y", CHAT, true);
    env.drainEvents();

    // Exactly one of the two saw the first event (it removed the other before its turn); the
    // listener added during the first event joins from the next event on.
    EXPECT_EQ(a->events().size() + b->events().size(), 1u);
    EXPECT_EQ(late.events(), std::vector<std::string>{"conversations:x,y"});

    // Removed listeners get nothing more, even when destroyed.
    a.reset();
    b.reset();
    env.chat->removeListener(&late);
    env.chat->removeListener(&late);  // absent: no error
    env.chat->conversationWithType("z", CHAT, true);
    env.drainEvents();
    EXPECT_EQ(late.events().back(), "conversations:x,y");
}

TEST(ChatManagerListeners, EventsQueuedBeforeDestructionDoNotReachAGoneManager) {
    ChatEnv env;
    ASSERT_TRUE(env.open());
    EventRecorder recorder;
    env.chat->addListener(&recorder);
    env.chat->getConversations();
    // Hold the callback thread so that the event is still queued when the manager goes.
    std::promise<void> release;
    std::shared_future<void> held = release.get_future().share();
    env.session->callbackThread()->executeTask([held] { held.wait(); });
    env.chat->conversationWithType("x", CHAT, true);
    env.chat.reset();
    release.set_value();
    env.drainEvents();
    EXPECT_TRUE(recorder.events().empty());  // the destructor cleared the listeners first
}

TEST(ChatManagerLifecycle, RemoveConversationLogsOneLine) {
    ChatEnv env;
    ASSERT_TRUE(env.open());
    LogLines lines;
    env.chat->removeConversation("abc", true);
    EXPECT_EQ(lines.count("QVChatManager::removeConversation: abc isRemoveMessages: 1"), 1);
}

TEST(ChatManagerLifecycle, EncryptProviderIsKeptButNeverHandedOut) {
    ChatEnv env;
    struct Provider : QVEncryptProviderInterface {
        explicit Provider(bool* gone) : mGone(gone) {}
        ~Provider() override { *mGone = true; }
        bool* mGone;
    };
    bool gone = false;
    env.chat->setEncryptProvider(new Provider(&gone));
    EXPECT_EQ(env.chat->getEncryptProvider(true), nullptr);
    EXPECT_EQ(env.chat->getEncryptProvider(false), nullptr);
    env.chat.reset();
    EXPECT_TRUE(gone);
}

TEST(ChatManagerLifecycle, MembershipCachesKeepTheFirstOfEqualIdsAndEmptyAtLogout) {
    ChatEnv env;
    auto g1 = std::make_shared<QVGroup>("g1");
    auto g1b = std::make_shared<QVGroup>("g1");
    auto g2 = std::make_shared<QVGroup>("g2");
    env.chat->onUpdateMyGroupList({g2, g1, g1b});
    const auto groups = env.chat->joinedGroups();
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[0], g1);
    EXPECT_EQ(groups[1], g2);
    env.chat->onUpdateMyChatroomList({std::make_shared<QVChatroom>("r1")});
    EXPECT_EQ(env.chat->joinedChatrooms().size(), 1u);
    env.chat->onUpdateMyGroupList({});
    EXPECT_TRUE(env.chat->joinedGroups().empty());
    env.chat->onUpdateMyGroupList({g2});
    env.chat->onDestroy();
    EXPECT_TRUE(env.chat->joinedGroups().empty());
    EXPECT_TRUE(env.chat->joinedChatrooms().empty());
}

TEST(ChatManagerLifecycle, LogoutForgetsTheUsersConversations) {
    ChatEnv env;
    ASSERT_TRUE(env.open("alice"));
    auto c = env.chat->conversationWithType("bob", CHAT, true);
    c->insertMessage(textMessage("1", "bob", 1, QVMessage::DIRECTION_RECEIVE, false));
    env.chat->getConversations();
    env.chat->onDestroy();
    env.database->close();
    ASSERT_TRUE(env.open("carol"));
    EXPECT_TRUE(env.chat->getConversations().empty());
    EXPECT_EQ(env.chat->conversationWithType("bob", CHAT, false), nullptr);
}

}  // namespace
}  // namespace quorvel::test
