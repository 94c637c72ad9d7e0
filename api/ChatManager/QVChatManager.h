#pragma once
// QVChatManager: the application's manager of messages and conversations.
//
// Sending, resending and the two attachment downloads share one road: the status of an outgoing
// message reads delivering at once, on the caller's thread; the rest runs on the global queue
// (login check, staging of the attachment files into the conversation's folder, the core call)
// and the outcome comes back to the caller's blocks on the main queue. Without blocks it reaches
// the delegates as a status event.
//
// The other operations: delegates, the conversation list (read, fetch or create, delete, load,
// import), receipts, recall, message update and import, and the server history. Completion forms
// run on the global queue and complete on the main queue; synchronous forms block the caller.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/ChatManager/QVChatManagerDelegate.h"
#include "api/ChatManager/QVConversation.h"
#include "api/ChatManager/QVMessage.h"
#include "api/Helper/QVCursorResult.h"
#include "api/Helper/QVError.h"
#include "api/Helper/QVManager.h"
#include "include/lumatrine/export.h"
#include "platform/dispatch.h"

template <class Delegate>
class QVMulticastDelegate;

namespace qvsdk {
struct QVClientView;
class QVChatManagerListener;
}
namespace quorvel {
class QVCallback;
class QVCallbackObserverHandle;
class QVChatManagerInterface;
class QVMessage;
}  // namespace quorvel

// What the client object hands out as its chat manager.
class QV_EXPORT IQVChatManager {
public:
    using MessagePtr = std::shared_ptr<QVMessage>;
    using MessageList = std::vector<MessagePtr>;
    using ConversationList = std::vector<std::shared_ptr<QVConversation>>;
    using ErrorOut = std::shared_ptr<QVError>*;
    // The transfer progress the core reports (main queue).
    using Progress = std::function<void(int progress)>;
    // (the message passed in, or null; error or null) on the main queue.
    using MessageCompletion = std::function<void(MessagePtr message, std::shared_ptr<QVError> error)>;
    using ErrorCompletion = std::function<void(std::shared_ptr<QVError> error)>;
    // (the conversation id as passed; error or null)
    using ConversationIdCompletion = std::function<void(std::string conversationId, std::shared_ptr<QVError> error)>;
    using HistoryResult = QVCursorResult<MessagePtr>;
    using HistoryCompletion = std::function<void(std::shared_ptr<HistoryResult> result, std::shared_ptr<QVError> error)>;

    virtual ~IQVChatManager() = default;

    // --- delegates ---
    // A null delegate is ignored; a null queue means the main queue.
    virtual void addDelegate(const std::shared_ptr<QVChatManagerDelegate>& delegate,
                             quorvel::platform::DispatchQueuePtr delegateQueue) = 0;
    void addDelegate(const std::shared_ptr<QVChatManagerDelegate>& delegate) { addDelegate(delegate, nullptr); }
    virtual void removeDelegate(const std::shared_ptr<QVChatManagerDelegate>& delegate) = 0;

    // --- the send road ---
    // sendMessage checks and stores the message on the caller's thread (a picture to re-encode is
    // re-encoded there first; one sent as it is, at ratio 1, is not decoded: only its header is
    // read, for its size): when it returns, the message is in its conversation, delivering,
    // unless the completion reports a refusal. The send itself goes on in the background.
    // The completion runs exactly once, on the main queue; the message then reads
    // MESSAGE_STATUS_SUCCEEDED (no error) or MESSAGE_STATUS_FAILED. A logout (or a forced end of
    // the login) while a send is under way ends it with an error:
    // - 201 (USER_NOT_LOGIN): its item never went out; the server has nothing of it.
    // - 301 (SERVER_TIMEOUT): its item went out and no verdict came; the server may have taken it
    //   and the receiver may have it. 300 (SERVER_NOT_REACHABLE) after a send's tries ran out
    //   leaves the same open when the item went out (an OK that comes later still marks it sent).
    // resendMessage sends such a message under the same id, which the server drops as a
    // duplicate when it has the first one: the resend then succeeds and the text is not repeated.
    // A sent message that reads MESSAGE_STATUS_SUCCEEDED is not sent again: resendMessage
    // completes at once without an error (nothing goes to the delegates), and the message stays
    // as it is.
    virtual void sendMessage(const MessagePtr& message, Progress progress, MessageCompletion completion) = 0;
    virtual void resendMessage(const MessagePtr& message, Progress progress, MessageCompletion completion) = 0;
    virtual void downloadMessageThumbnail(const MessagePtr& message, Progress progress,
                                          MessageCompletion completion) = 0;
    virtual void downloadMessageAttachment(const MessagePtr& message, Progress progress,
                                           MessageCompletion completion) = 0;
    // The conversation's attachment folder, created when missing; empty for an empty id or
    // while no user is logged in.
    virtual std::string getMessageAttachmentPath(const std::string& conversationId) = 0;

    // --- conversations ---
    // None while no user is logged in, and when the user's store could not read the list whole
    // (a damaged file).
    virtual std::optional<ConversationList> getAllConversations() = 0;
    virtual ConversationList loadAllConversationsFromDB() = 0;
    // `type`: 1 group, 2 chat room, anything else one-to-one. Null for an empty id, or when the
    // conversation does not exist and is not to be created.
    virtual std::shared_ptr<QVConversation> getConversation(const std::string& conversationId, int type,
                                                            bool createIfNotExist) = 0;
    virtual void deleteConversation(const std::string& conversationId, bool isDeleteMessages,
                                    ConversationIdCompletion completion) = 0;
    // Null entries and conversations that wrap no core conversation are skipped.
    virtual void deleteConversations(const ConversationList& conversations, bool isDeleteMessages,
                                     ErrorCompletion completion) = 0;
    virtual void importConversations(const ConversationList& conversations, ErrorCompletion completion) = 0;

    // --- messages ---
    // Null entries and messages that wrap no core message are skipped.
    virtual void importMessages(const MessageList& messages, ErrorCompletion completion) = 0;
    virtual void updateMessage(const MessagePtr& message, MessageCompletion completion) = 0;
    // Only a received message gets a read receipt; for any other nothing is sent and no error.
    virtual void sendMessageReadAck(const MessagePtr& message, MessageCompletion completion) = 0;
    virtual void recallMessage(const MessagePtr& message, MessageCompletion completion) = 0;

    // --- server history ---
    // One page older than `startMessageId` (the newest when empty); null and the error on failure.
    virtual std::shared_ptr<HistoryResult> fetchHistoryMessagesFromServer(const std::string& conversationId,
                                                                          int conversationType,
                                                                          const std::string& startMessageId,
                                                                          int pageSize, ErrorOut error = nullptr) = 0;
    virtual void asyncFetchHistoryMessagesFromServer(const std::string& conversationId, int conversationType,
                                                     const std::string& startMessageId, int pageSize,
                                                     HistoryCompletion completion) = 0;

    // --- older names ---
    // Removes the conversation at once (no login check); always true.
    [[deprecated("use deleteConversation with a completion")]] virtual bool deleteConversation(
        const std::string& conversationId, bool deleteMessages) = 0;
    // Starts the completion form without a completion; false while no user is logged in.
    [[deprecated("use deleteConversations with a completion")]] virtual bool deleteConversations(
        const ConversationList& conversations, bool deleteMessages) = 0;
    [[deprecated("use importConversations with a completion")]] virtual bool importConversations(
        const ConversationList& conversations) = 0;
    [[deprecated("use importMessages with a completion")]] virtual bool importMessages(const MessageList& messages) = 0;
    // False for null and for a message that wraps no core message.
    [[deprecated("use updateMessage with a completion")]] virtual bool updateMessage(const MessagePtr& message) = 0;
    [[deprecated("use sendMessageReadAck")]] void asyncSendReadAckForMessage(const MessagePtr& message) {
        sendMessageReadAck(message, nullptr);
    }
    [[deprecated("use sendMessage")]] void asyncSendMessage(const MessagePtr& message, Progress progress,
                                                            MessageCompletion completion) {
        sendMessage(message, std::move(progress), std::move(completion));
    }
    [[deprecated("use resendMessage")]] void asyncResendMessage(const MessagePtr& message, Progress progress,
                                                                MessageCompletion completion) {
        resendMessage(message, std::move(progress), std::move(completion));
    }
    [[deprecated("use downloadMessageThumbnail")]] void asyncDownloadMessageThumbnail(const MessagePtr& message,
                                                                                      Progress progress,
                                                                                      MessageCompletion completion) {
        downloadMessageThumbnail(message, std::move(progress), std::move(completion));
    }
    [[deprecated("use downloadMessageAttachment")]] void asyncDownloadMessageAttachments(
        const MessagePtr& message, Progress progress, MessageCompletion completion) {
        downloadMessageAttachment(message, std::move(progress), std::move(completion));
    }
};

class QV_EXPORT QVChatManager : public QVManager,
                                public IQVChatManager,
                                public std::enable_shared_from_this<QVChatManager> {
public:
    // Unregisters the event bridge when it is still registered, then deletes it. Completion
    // objects this manager made fall silent; their outcomes go to the core's listeners.
    ~QVChatManager() override;
    QVChatManager(const QVChatManager&) = delete;
    QVChatManager& operator=(const QVChatManager&) = delete;

    // Unregisters the event bridge from the core (the bridge itself stays). The client object
    // calls it before it releases the core client.
    void removeChatListener();
    // Null until the first delegate was added; lives as long as the manager.
    QVMulticastDelegate<QVChatManagerDelegate>* delegates() const;

    using IQVChatManager::addDelegate;
    using IQVChatManager::deleteConversation;
    using IQVChatManager::deleteConversations;
    using IQVChatManager::importConversations;
    using IQVChatManager::importMessages;
    using IQVChatManager::updateMessage;

    void addDelegate(const std::shared_ptr<QVChatManagerDelegate>& delegate,
                     quorvel::platform::DispatchQueuePtr delegateQueue) override;
    void removeDelegate(const std::shared_ptr<QVChatManagerDelegate>& delegate) override;

    void sendMessage(const MessagePtr& message, Progress progress, MessageCompletion completion) override;
    void resendMessage(const MessagePtr& message, Progress progress, MessageCompletion completion) override;
    void downloadMessageThumbnail(const MessagePtr& message, Progress progress, MessageCompletion completion) override;
    void downloadMessageAttachment(const MessagePtr& message, Progress progress,
                                   MessageCompletion completion) override;
    std::string getMessageAttachmentPath(const std::string& conversationId) override;

    std::optional<ConversationList> getAllConversations() override;
    ConversationList loadAllConversationsFromDB() override;
    std::shared_ptr<QVConversation> getConversation(const std::string& conversationId, int type,
                                                    bool createIfNotExist) override;
    void deleteConversation(const std::string& conversationId, bool isDeleteMessages,
                            ConversationIdCompletion completion) override;
    void deleteConversations(const ConversationList& conversations, bool isDeleteMessages,
                             ErrorCompletion completion) override;
    void importConversations(const ConversationList& conversations, ErrorCompletion completion) override;
    void importMessages(const MessageList& messages, ErrorCompletion completion) override;
    void updateMessage(const MessagePtr& message, MessageCompletion completion) override;
    void sendMessageReadAck(const MessagePtr& message, MessageCompletion completion) override;
    void recallMessage(const MessagePtr& message, MessageCompletion completion) override;

    std::shared_ptr<HistoryResult> fetchHistoryMessagesFromServer(const std::string& conversationId,
                                                                  int conversationType,
                                                                  const std::string& startMessageId, int pageSize,
                                                                  ErrorOut error = nullptr) override;
    void asyncFetchHistoryMessagesFromServer(const std::string& conversationId, int conversationType,
                                             const std::string& startMessageId, int pageSize,
                                             HistoryCompletion completion) override;

    [[deprecated]] bool deleteConversation(const std::string& conversationId, bool deleteMessages) override;
    [[deprecated]] bool deleteConversations(const ConversationList& conversations, bool deleteMessages) override;
    [[deprecated]] bool importConversations(const ConversationList& conversations) override;
    [[deprecated]] bool importMessages(const MessageList& messages) override;
    [[deprecated]] bool updateMessage(const MessagePtr& message) override;

    // --- internal (shared by the operations; public for the tests) ---

    // The message's core message; null (and 500 "Message invalid") for null or a message
    // without one.
    static std::shared_ptr<quorvel::QVMessage> _getCorePtrWithMessage(const MessagePtr& message,
                                                                      ErrorOut error = nullptr);
    // Stages an outgoing message: read, direction send, attachment files of the buffer folder
    // moved into the conversation's folder (a picture re-encoded as JPEG).
    void _checkMessageBeforeSend(const MessagePtr& message);
    // 1 group, 2 chat room, everything else 0 (one-to-one).
    static int _typeForCore(int64_t type);
    // The observer handle every completion object of this manager shares.
    const quorvel::QVCallbackObserverHandle& observerHandle() const { return *handle_; }

private:
    // Made by the client object (qvsdk::QVManagerSeam) over its core client: creates the event
    // bridge and registers it with the core manager.
    friend class qvsdk::QVManagerSeam;
    QVChatManager(quorvel::QVChatClient* client, std::shared_ptr<QVReachability> reachability);
    // What the client object that made this manager tells of itself.
    std::shared_ptr<const qvsdk::QVClientView> _clientView;
    using Handler = std::function<void(quorvel::QVChatManagerInterface&, const std::shared_ptr<quorvel::QVMessage>&)>;

    // A send or resend: claimed, checked and handed to the core on the caller's thread (held for
    // the automatic login of start-up while it runs). Not exported.
    QV_HIDDEN void handleSend(const MessagePtr& message, Handler handler, Progress progress,
                              MessageCompletion completion);
    // A download: `handler` hands the core the request with its own completion object (none when
    // the caller gave neither a completion nor a progress block). Not exported.
    using DownloadHandler = std::function<void(quorvel::QVChatManagerInterface&,
                                               const std::shared_ptr<quorvel::QVMessage>&,
                                               std::shared_ptr<quorvel::QVCallback>)>;
    QV_HIDDEN void handleDownload(const MessagePtr& message, DownloadHandler handler, Progress progress,
                                  MessageCompletion completion);
    std::shared_ptr<quorvel::QVCallback> makeCallback(const MessagePtr& message,
                                                      const std::shared_ptr<quorvel::QVMessage>& core,
                                                      Progress progress, MessageCompletion completion,
                                                      std::function<void()> release) const;
    // The messages with a send under way (opaque).
    struct Operations;
    quorvel::QVChatManagerInterface* core() const;
    // The user whose folders the attachments go to; empty while there is none.
    std::string attachmentUser() const;
    // The conversation objects this manager hands out learn from it (held weakly) whether a
    // user is logged in.
    std::shared_ptr<QVConversation> makeConversation(std::shared_ptr<quorvel::QVConversation> conversation) const;

    // Its flag goes down with the manager, which silences every completion object made here.
    const std::unique_ptr<quorvel::QVCallbackObserverHandle> handle_;
    std::unique_ptr<qvsdk::QVChatManagerListener> chatListener_;
    std::atomic<bool> listenerRegistered_{false};
    std::atomic<bool> delegateAdded_{false};
    const std::shared_ptr<Operations> operations_;
};
