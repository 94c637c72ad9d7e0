/*
 * Turns events of the core chat manager into public message, error and conversation objects and
 * passes them to the registered delegates. Message events run through two shared helpers, which
 * wrap the payload once and send it to the method the callback names, then to an older method for
 * the same event if there is one. Conversation lists are wrapped in their own callback. An atomic
 * flag, raised when the first delegate is added, lets earlier events return before any wrapping.
 * Adding and removing delegates take the mutex; the event callbacks read only the flag.
 */
#include "api/ChatManager/QVChatManagerListener.h"

#include "api/ChatManager/QVMessageSeam.h"
#include "api/Helper/QVErrorSeam.h"
#include "src/message/qvconversation.h"
#include "src/message/qvmessage.h"
#include "src/runtime/qverror.h"

namespace qvsdk {

QVChatManagerListener::QVChatManagerListener() : _delegates(std::make_unique<Delegates>()) {}

QVChatManagerListener::~QVChatManagerListener() = default;

void QVChatManagerListener::addDelegate(const std::shared_ptr<QVChatManagerDelegate>& delegate,
                                        quorvel::platform::DispatchQueuePtr queue) {
    if (!delegate) return;
    std::lock_guard<std::mutex> lock(_lock);
    _delegates->addDelegate(delegate, queue ? std::move(queue) : quorvel::platform::DispatchQueue::main());
    // Raised after the entry is in: an event thread that reads true through the acquire load in
    // active() also sees the added delegate. Nothing lowers the flag again, so events are still
    // wrapped after the last delegate is removed.
    _active.store(true, std::memory_order_release);
}

void QVChatManagerListener::removeDelegate(const std::shared_ptr<QVChatManagerDelegate>& delegate) {
    // While the flag is down no delegate has been added, so there is nothing to remove and the
    // lock is not taken.
    if (!delegate || !active()) return;
    std::lock_guard<std::mutex> lock(_lock);
    _delegates->removeDelegate(delegate);
}

// Both callbacks get the same list and so share one set of wrapped messages. `older` may be null,
// `current` must not be.
void QVChatManagerListener::sendList(const MessageList& messages,
                                     void (QVChatManagerDelegate::*current)(const QVChatManagerDelegate::MessageList&),
                                     void (QVChatManagerDelegate::*older)(const QVChatManagerDelegate::MessageList&)) {
    if (messages.empty() || !active()) return;
    QVChatManagerDelegate::MessageList list;
    list.reserve(messages.size());
    for (const auto& message : messages) {
        // Null entries are left out, so three entries with one null reach the delegates as two
        // messages.
        if (message) list.push_back(qvsdk::QVMessageSeam::initWithCoreMessage(message));
    }
    _delegates->send(current, list);
    if (older) _delegates->send(older, list);
}

// Unlike in sendList, both method pointers must be set, since neither is tested before the send.
void QVChatManagerListener::sendStatus(
    const std::shared_ptr<quorvel::QVMessage>& message, const std::shared_ptr<quorvel::QVError>& error,
    void (QVChatManagerDelegate::*current)(const std::shared_ptr<QVMessage>&, const std::shared_ptr<QVError>&),
    void (QVChatManagerDelegate::*older)(const std::shared_ptr<QVMessage>&, const std::shared_ptr<QVError>&)) {
    if (!message || !active()) return;
    const auto wrapped = qvsdk::QVMessageSeam::initWithCoreMessage(message);
    const auto publicError = qvsdk::errorWithCoreError(error.get());
    _delegates->send(current, wrapped, publicError);
    _delegates->send(older, wrapped, publicError);
}

void QVChatManagerListener::onReceiveMessages(const MessageList& messages) {
    sendList(messages, &QVChatManagerDelegate::messagesDidReceive, &QVChatManagerDelegate::didReceiveMessages);
}

void QVChatManagerListener::onReceiveCmdMessages(const MessageList& messages) {
    sendList(messages, &QVChatManagerDelegate::cmdMessagesDidReceive, &QVChatManagerDelegate::didReceiveCmdMessages);
}

void QVChatManagerListener::onMessageStatusChanged(const std::shared_ptr<quorvel::QVMessage>& message,
                                                   const std::shared_ptr<quorvel::QVError>& error) {
    sendStatus(message, error, &QVChatManagerDelegate::messageStatusDidChange,
               &QVChatManagerDelegate::didMessageStatusChanged);
}

void QVChatManagerListener::onMessageAttachmentsStatusChanged(const std::shared_ptr<quorvel::QVMessage>& message,
                                                              const std::shared_ptr<quorvel::QVError>& error) {
    sendStatus(message, error, &QVChatManagerDelegate::messageAttachmentStatusDidChange,
               &QVChatManagerDelegate::didMessageAttachmentsStatusChanged);
}

void QVChatManagerListener::onReceiveHasReadAcks(const MessageList& messages) {
    sendList(messages, &QVChatManagerDelegate::messagesDidRead, &QVChatManagerDelegate::didReceiveHasReadAcks);
}

void QVChatManagerListener::onReceiveHasDeliveredAcks(const MessageList& messages) {
    sendList(messages, &QVChatManagerDelegate::messagesDidDeliver, &QVChatManagerDelegate::didReceiveHasDeliveredAcks);
}

void QVChatManagerListener::onReceiveRecallMessages(const MessageList& messages) {
    sendList(messages, &QVChatManagerDelegate::messagesDidRecall, nullptr);
}

void QVChatManagerListener::onUpdateConversationList(const ConversationList& conversations) {
    // An empty list is not dropped here as it is in sendList: delegates are still told when no
    // conversation is left.
    if (!active()) return;
    QVChatManagerDelegate::ConversationList list;
    list.reserve(conversations.size());
    for (const auto& conversation : conversations) {
        if (!conversation) continue;
        // Without a maker the object gets no login test of its own, so its message operations
        // answer "Not login" unless the seam's replacement test says otherwise.
        list.push_back(_conversationMaker ? _conversationMaker(conversation)
                                          : QVConversation::initWithCoreConversation(conversation));
    }
    _delegates->send(&QVChatManagerDelegate::conversationListDidUpdate, list);
    _delegates->send(&QVChatManagerDelegate::didUpdateConversationList, list);
}

}  // namespace qvsdk
