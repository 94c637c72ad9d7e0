#pragma once
// What the chat manager reports to the application layer. Every event runs on the session's
// callback thread ("CallbackTaskQueue"), one at a time, in the order the events were raised.

#include <memory>
#include <vector>

#include "src/message/qvconversation.h"
#include "src/message/qvmessage.h"
#include "src/runtime/qverror.h"

namespace quorvel {

class QVChatManagerListener {
public:
    using MessageList = std::vector<std::shared_ptr<QVMessage>>;
    using ConversationList = std::vector<std::shared_ptr<QVConversation>>;

    virtual ~QVChatManagerListener() = default;

    virtual void onReceiveMessages(const MessageList& messages) { (void)messages; }
    virtual void onReceiveCmdMessages(const MessageList& messages) { (void)messages; }
    virtual void onMessageStatusChanged(const std::shared_ptr<QVMessage>& message,
                                        const std::shared_ptr<QVError>& error) {
        (void)message;
        (void)error;
    }
    virtual void onMessageAttachmentsStatusChanged(const std::shared_ptr<QVMessage>& message,
                                                   const std::shared_ptr<QVError>& error) {
        (void)message;
        (void)error;
    }
    virtual void onReceiveHasReadAcks(const MessageList& messages) { (void)messages; }
    virtual void onReceiveHasDeliveredAcks(const MessageList& messages) { (void)messages; }
    virtual void onReceiveRecallMessages(const MessageList& messages) { (void)messages; }
    virtual void onUpdateConversationList(const ConversationList& conversations) { (void)conversations; }
};

// Set by the application; no operation of the chat layer uses it.
class QVEncryptProviderInterface {
public:
    virtual ~QVEncryptProviderInterface() = default;
};

}  // namespace quorvel
