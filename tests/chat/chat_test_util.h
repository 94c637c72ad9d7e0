#pragma once
// A chat manager over a real per-user database in a temporary work folder, with helpers that wait
// for its queues to drain and a listener that records every event.

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "src/chat/qvchatmanager.h"
#include "src/core/qvsessionmanager.h"
#include "src/message/qvtextmessagebody.h"
#include "src/runtime/qvtaskqueue.h"
#include "tests/database/db_test_util.h"
#include "tests/support/chat_recorder.h"

namespace quorvel::test {

// Waits until every task queued on the thread before this call has run.
inline void drain(const std::shared_ptr<QVTaskQueue::QVTaskQueueThread>& thread) {
    std::promise<void> done;
    thread->executeTask([&done] { done.set_value(); });
    done.get_future().wait();
}

// The same for a one-thread pool.
inline void drain(const std::shared_ptr<QVTaskQueue>& queue) {
    std::promise<void> done;
    queue->addTask([&done] { done.set_value(); });
    done.get_future().wait();
}

struct ChatEnv : DatabaseEnv {
    ChatEnv() {
        session = std::make_shared<QVSessionManager>(configManager);
        chat = std::make_unique<QVChatManager>(configManager, session, database);
    }
    ~ChatEnv() { chat.reset(); }

    void drainConversations() { drain(chat->conversationManager()->taskQueue()); }
    void drainEvents() { drain(session->callbackThread()); }

    std::shared_ptr<QVSessionManager> session;
    std::unique_ptr<QVChatManager> chat;
};

inline std::shared_ptr<QVMessage> textMessage(const std::string& id, const std::string& conversation, long long time,
                                              QVMessage::QVMessageDirection direction, bool read) {
    auto m = std::make_shared<QVMessage>(id, QVMessage::CHAT_TYPE_CHAT);
    m->setConversationId(conversation);
    m->setTimestamp(time);
    m->setLocalTime(time);
    m->setMsgDirection(direction);
    m->setIsRead(read);
    m->addBody(std::make_shared<QVTextMessageBody>("text " + id));
    return m;
}

}  // namespace quorvel::test
