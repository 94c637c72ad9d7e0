#pragma once
// The chat event bridge (internal): registered with the core chat manager, it turns every core
// chat event into public objects on the core's callback thread and hands it to the delegates,
// each on its own queue. Events before the first delegate was added are dropped unconverted.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "api/ChatManager/QVChatManagerDelegate.h"
#include "api/Helper/MulticastDelegate/QVMulticastDelegate.h"
#include "platform/dispatch.h"
#include "src/chat/qvchatmanagerlistener.h"

namespace qvsdk {

class QVChatManagerListener : public quorvel::QVChatManagerListener {
public:
    using Delegates = QVMulticastDelegate<QVChatManagerDelegate>;

    QVChatManagerListener();
    ~QVChatManagerListener() override;

    void onReceiveMessages(const MessageList& messages) override;
    void onReceiveCmdMessages(const MessageList& messages) override;
    void onMessageStatusChanged(const std::shared_ptr<quorvel::QVMessage>& message,
                                const std::shared_ptr<quorvel::QVError>& error) override;
    void onMessageAttachmentsStatusChanged(const std::shared_ptr<quorvel::QVMessage>& message,
                                           const std::shared_ptr<quorvel::QVError>& error) override;
    void onReceiveHasReadAcks(const MessageList& messages) override;
    void onReceiveHasDeliveredAcks(const MessageList& messages) override;
    void onReceiveRecallMessages(const MessageList& messages) override;
    void onUpdateConversationList(const ConversationList& conversations) override;

    // A null delegate is ignored; a null queue means the main queue. The same delegate may be
    // added more than once and then hears every event once per entry.
    void addDelegate(const std::shared_ptr<QVChatManagerDelegate>& delegate,
                     quorvel::platform::DispatchQueuePtr queue);
    // Removes every entry of the delegate, whatever its queue.
    void removeDelegate(const std::shared_ptr<QVChatManagerDelegate>& delegate);
    Delegates& delegates() { return *_delegates; }
    // How the bridge makes the application's conversation objects; set before the bridge is
    // registered with the core.
    using ConversationMaker =
        std::function<std::shared_ptr<QVConversation>(std::shared_ptr<quorvel::QVConversation>)>;
    void setConversationMaker(ConversationMaker maker) { _conversationMaker = std::move(maker); }

private:
    // Null until the first delegate is added (the event operations read it without the lock).
    bool active() const { return _active.load(std::memory_order_acquire); }
    void sendList(const MessageList& messages, void (QVChatManagerDelegate::*current)(const QVChatManagerDelegate::MessageList&),
                  void (QVChatManagerDelegate::*older)(const QVChatManagerDelegate::MessageList&));
    void sendStatus(const std::shared_ptr<quorvel::QVMessage>& message, const std::shared_ptr<quorvel::QVError>& error,
                    void (QVChatManagerDelegate::*current)(const std::shared_ptr<QVMessage>&,
                                                           const std::shared_ptr<QVError>&),
                    void (QVChatManagerDelegate::*older)(const std::shared_ptr<QVMessage>&,
                                                         const std::shared_ptr<QVError>&));

    const std::unique_ptr<Delegates> _delegates;
    ConversationMaker _conversationMaker;
    std::atomic<bool> _active{false};
    std::mutex _lock;
};

}  // namespace qvsdk
