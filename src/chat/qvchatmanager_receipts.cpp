// Receipts and recall of the chat manager: read and delivery receipts go out without waiting for
// any answer; a recall waits for the server's verdict and removes the message when it is granted.

#include "protocol/chatclient.h"
#include "protocol/messagebody.h"
#include "src/chat/qvchatconstants.h"
#include "src/chat/qvchatmanager.h"
#include "src/core/qvconfigmanager.h"
#include "src/core/qvjidutil.h"
#include "src/core/qvsessionmanager.h"
#include "src/database/qvdatabase.h"
#include "src/utils/qvlog.h"
#include "src/utils/qvutil.h"

namespace quorvel {

namespace {

unsigned long long ackId(const std::string& msgId) {
    const int64_t value = QVTimeUtil::intTimestamp(msgId);
    return value > 0 ? static_cast<unsigned long long>(value) : 0;
}

}  // namespace

std::unique_ptr<protocol::Message> QVChatManager::messageAckItem(const MessagePtr& message, AckType type) {
    if (!message || message->msgDirection() == QVMessage::DIRECTION_SEND) return nullptr;
    if (type == ACK_TYPE_DELIVERY && message->isDeliverAcked()) return nullptr;
    if (type == ACK_TYPE_READ && message->isReadAcked()) return nullptr;
    const unsigned long long acknowledged = ackId(message->msgId());
    if (acknowledged == 0) return nullptr;
    if (message->chatType() != QVMessage::CHAT_TYPE_CHAT || !mSessionManager ||
        mSessionManager->loginState() != 2 || mSessionManager->connectState() != 2) {
        return nullptr;
    }
    if (type == ACK_TYPE_DELIVERY) message->setIsDeliverAcked(true);
    const auto bodyType = type == ACK_TYPE_READ ? protocol::MessageBody::READ_ACK : protocol::MessageBody::DELIVER_ACK;
    const std::string from = message->from();
    const std::string to = message->to();
    auto* body = new protocol::MessageBody(bodyType, protocol::JID(to), protocol::JID(from), acknowledged);
    // A message between two devices of the same user is acknowledged to the device it came from.
    std::string resource;
    if (to == from) {
        const std::string appKey = mConfigManager ? mConfigManager->appKey() : std::string();
        resource = QVJidUtil::jidFromFullString(message->conversationId(), appKey, "").clientResource();
    }
    return std::make_unique<protocol::Message>(protocol::JID(from, "", "", resource), body, 0);
}

bool QVChatManager::sendMessageAck(const MessagePtr& message, AckType type) {
    auto item = messageAckItem(message, type);
    if (!item) return false;
    auto client = chatClient();
    return client && client->send(*item, nullptr, -1, true);
}

size_t QVChatManager::sendDeliveryAcks(const MessageList& messages) {
    std::vector<std::unique_ptr<protocol::Message>> items;
    std::vector<protocol::Meta*> metas;
    {
        // Decided under the lock the completing login takes to send what is owed, so that a
        // receipt refused for a login in progress is either sent here or found there.
        std::lock_guard<std::mutex> g(mOwedAcksLock);
        const bool loginPending = mSessionManager && mSessionManager->loginState() == 1;
        const std::string user = loginPending ? mSessionManager->currentUser() : std::string();
        for (const auto& message : messages) {
            if (auto item = messageAckItem(message, ACK_TYPE_DELIVERY)) {
                metas.push_back(item.get());
                items.push_back(std::move(item));
            } else if (loginPending && message && message->msgDirection() != QVMessage::DIRECTION_SEND &&
                       !message->isDeliverAcked() && message->chatType() == QVMessage::CHAT_TYPE_CHAT &&
                       ackId(message->msgId()) != 0) {
                mOwedDeliveryAcks.emplace_back(user, message);
            }
        }
    }
    if (metas.empty()) return 0;
    auto client = chatClient();
    return client ? client->sendUnanswered(metas) : 0;
}

void QVChatManager::sendOwedDeliveryAcks() {
    MessageList owed;
    {
        std::lock_guard<std::mutex> g(mOwedAcksLock);
        // Only the user now logged in owes them: a login that failed left its user's behind.
        const std::string user = mSessionManager ? mSessionManager->currentUser() : std::string();
        for (auto& [owner, message] : mOwedDeliveryAcks) {
            if (owner == user) owed.push_back(std::move(message));
        }
        mOwedDeliveryAcks.clear();
    }
    if (owed.empty()) return;
    QVLog::getInstance()->getLogStream() << "login completed: sending " << owed.size() << " delivery receipts it owed";
    sendDeliveryAcks(owed);
}

void QVChatManager::sendReadAckForMessage(MessagePtr message) {
    if (!message) return;
    // Queued behind uploads: it goes only while the login that asked for it lasts, never over the
    // next user's link.
    queueForLogin(mSlowQueue, [this, message] {
        if (!sendMessageAck(message, ACK_TYPE_READ)) return;
        message->setIsReadAcked(true);
        if (mDatabase) mDatabase->updateMessage(message);
    });
}

void QVChatManager::recallMessage(MessagePtr message, QVError& error) { asyncRecallMessage(message, error); }

void QVChatManager::asyncRecallMessage(const MessagePtr& message, QVError& error) {
    if (!message || message->msgDirection() == QVMessage::DIRECTION_RECEIVE || message->msgId().empty() ||
        message->status() != QVMessage::MESSAGE_STATUS_SUCCEEDED || ackId(message->msgId()) == 0) {
        error.setErrorCode(QVError::MESSAGE_INVALID, "");
        return;
    }
    if (!mSessionManager || mSessionManager->loginState() != 2) {
        error.setErrorCode(QVError::USER_NOT_LOGIN, "");
        return;
    }
    if (mSessionManager->connectState() != 2) {
        error.setErrorCode(QVError::SERVER_NOT_REACHABLE, "");
        return;
    }
    const std::string domain = message->chatType() != QVMessage::CHAT_TYPE_CHAT ? mGroupDomain : std::string();
    auto* body = new protocol::MessageBody(protocol::MessageBody::RECALL, protocol::JID(message->from()),
                                           protocol::JID(message->to()), ackId(message->msgId()));
    protocol::Message item(protocol::JID(message->to(), "", domain, ""), body, 0);
    const std::string key = std::to_string(item.messageId());

    // Armed before the item leaves, with the recalled message's chat type for the verdict.
    auto client = chatClient();
    auto ticket = mWaits.arm(key, message->chatType(), client ? client->linkNumber() : 0);
    const bool sent = client && client->send(item, this, chat::ANSWER_TAG_RECALL, true);
    int code = 0;
    int outcome = QVAnswerWaits::CANCELLED;
    if (sent) {
        outcome = mWaits.wait(ticket, chat::SEND_ANSWER_WAIT_MS, code);
    } else {
        mWaits.disarm(ticket);
    }
    if (outcome != QVAnswerWaits::ANSWERED) {
        if (client) client->removePendingAnswer(item.messageId(), this);
        QVLog::getInstance()->getLogStream() << "asyncRecallMessage failed, error: " << code << " result:" << outcome;
        error.setErrorCode(QVError::SERVER_NOT_REACHABLE, "");
        return;
    }
    if (code >= 1) {
        QVLog::getInstance()->getLogStream() << "asyncRecallMessage failed, error: " << code << " result:" << 0;
        error.setErrorCode(code, "");
        return;
    }
    QVConversation::QVConversationType type = QVConversation::CONVERSATION_TYPE_CHAT;
    if (message->chatType() == QVMessage::CHAT_TYPE_GROUP_CHAT) type = QVConversation::CONVERSATION_TYPE_GROUP_CHAT;
    if (message->chatType() == QVMessage::CHAT_TYPE_CHAT_ROOM) type = QVConversation::CONVERSATION_TYPE_CHAT_ROOM;
    // An outcome of it that waits for a retry removes its row instead of writing it back.
    withdrawUnstoredOutcome(message->msgId());
    auto conversation = mConversationManager->conversationWithType(message->conversationId(), type, true, true);
    if (conversation) conversation->removeMessage(message);
    error.setErrorCode(0, "");
}

}  // namespace quorvel
