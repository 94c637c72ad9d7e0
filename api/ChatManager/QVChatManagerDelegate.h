#pragma once
// QVChatManagerDelegate: what the application hears of messaging. Every operation has an empty
// default body; each runs on the queue the delegate was added with (the main queue when none).
// Each event comes under its current name first and then under its older name (a recall only
// under its current name), so a delegate implements one of the two.

#include <memory>
#include <vector>

#include "api/ChatManager/QVConversation.h"
#include "api/ChatManager/QVMessage.h"
#include "api/Helper/QVError.h"
#include "include/lumatrine/export.h"

class QV_EXPORT QVChatManagerDelegate {
public:
    using MessageList = std::vector<std::shared_ptr<QVMessage>>;
    using ConversationList = std::vector<std::shared_ptr<QVConversation>>;

    virtual ~QVChatManagerDelegate() = default;

    virtual void messagesDidReceive(const MessageList& messages) { (void)messages; }
    virtual void cmdMessagesDidReceive(const MessageList& messages) { (void)messages; }
    // The error is null on success.
    virtual void messageStatusDidChange(const std::shared_ptr<QVMessage>& message,
                                        const std::shared_ptr<QVError>& error) {
        (void)message;
        (void)error;
    }
    virtual void messageAttachmentStatusDidChange(const std::shared_ptr<QVMessage>& message,
                                                  const std::shared_ptr<QVError>& error) {
        (void)message;
        (void)error;
    }
    virtual void messagesDidRead(const MessageList& messages) { (void)messages; }
    virtual void messagesDidDeliver(const MessageList& messages) { (void)messages; }
    virtual void messagesDidRecall(const MessageList& messages) { (void)messages; }
    virtual void conversationListDidUpdate(const ConversationList& conversations) { (void)conversations; }

    // Older names of the same events.
    virtual void didReceiveMessages(const MessageList& messages) { (void)messages; }
    virtual void didReceiveCmdMessages(const MessageList& messages) { (void)messages; }
    virtual void didMessageStatusChanged(const std::shared_ptr<QVMessage>& message,
                                         const std::shared_ptr<QVError>& error) {
        (void)message;
        (void)error;
    }
    virtual void didMessageAttachmentsStatusChanged(const std::shared_ptr<QVMessage>& message,
                                                    const std::shared_ptr<QVError>& error) {
        (void)message;
        (void)error;
    }
    virtual void didReceiveHasReadAcks(const MessageList& messages) { (void)messages; }
    virtual void didReceiveHasDeliveredAcks(const MessageList& messages) { (void)messages; }
    virtual void didUpdateConversationList(const ConversationList& conversations) { (void)conversations; }
};
