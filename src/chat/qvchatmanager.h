#pragma once
// The chat manager: the one object of the core that plays every chat role. It holds the
// application's chat listeners and delivers every chat event to them on the session's callback
// thread, owns the conversations of the logged-in user, and runs the send pipeline: messages are
// filed in their conversation and the in-flight pool, sent as CHAT items on the fast (text,
// location, command) or slow (attachments) queue, and finished by the server's answer, which
// replaces the local id by the server's.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "protocol/chatclient.h"
#include "protocol/handlers.h"
#include "src/chat/qvanswerwaits.h"
#include "src/chat/qvchatmanagerlistener.h"
#include "src/chat/qvconversation_manager.h"
#include "src/chat/qvroamingmessageobject.h"
#include "src/core/qvmanagerinterfaces.h"
#include "src/runtime/qvcallback.h"
#include "src/runtime/qvresult.h"
#include "src/runtime/qvstlbase.h"
#include "src/runtime/qvtaskqueue.h"

namespace quorvel {

class QVConfigManager;
class QVDatabase;
class QVHttpRequest;
class QVSessionManager;

class QVTimer;

class QVChatManager : public QVCoreChatManager,
                      public QVConversationManagerListener,
                      public protocol::SyncTrackHandler,
                      public protocol::ChatHandler {
public:
    using MessagePtr = std::shared_ptr<QVMessage>;
    using MessageList = std::vector<MessagePtr>;
    using ConversationList = std::vector<std::shared_ptr<QVConversation>>;

    QVChatManager(std::shared_ptr<QVConfigManager> configManager, std::shared_ptr<QVSessionManager> sessionManager,
                  std::shared_ptr<QVDatabase> database);
    ~QVChatManager() override;
    QVChatManager(const QVChatManager&) = delete;
    QVChatManager& operator=(const QVChatManager&) = delete;

    // --- life cycle and connection events ---

    void onInit() override;
    // Logout: conversations forgotten, answer waits cancelled, sends still running failed (each
    // send's completion still hears its outcome, from its own task).
    void onDestroy() override;
    void onConnect() override;
    void onDisconnect(std::shared_ptr<QVError> error) override;
    void setGroupManager(QVGroupManagerInterface* groupManager) override;
    void onUpdateMyChatroomList(const std::vector<std::shared_ptr<QVChatroom>>& chatrooms) override;
    void onUpdateMyGroupList(const std::vector<GroupPtr>& groups) override;

    // --- listeners ---

    void addListener(QVChatManagerListener* listener) override;
    void removeListener(QVChatManagerListener* listener) override;
    void clearListeners() override;

    // --- conversations ---

    void removeConversation(const std::string& conversationId, bool isRemoveMessages) override;
    void removeConversations(const ConversationList& conversations, bool isRemoveMessages) override;
    std::shared_ptr<QVConversation> conversationWithType(const std::string& conversationId,
                                                         QVConversation::QVConversationType type,
                                                         bool createIfNotExist) override;
    ConversationList getConversations(std::string* failure = nullptr) override;
    ConversationList loadAllConversationsFromDB() override;
    void onUpdateConversationList(const ConversationList& conversations) override;

    // --- messages ---

    bool insertMessages(const MessageList& messages) override;
    void updateParticipant(const std::string& from, const std::string& to) override;
    // The chat manager owns the provider; no operation reads it.
    void setEncryptProvider(QVEncryptProviderInterface* provider) override;
    QVEncryptProviderInterface* getEncryptProvider(bool create) override;

    // --- sending ---

    // Files the message (conversation, database row, in-flight pool) and queues its send; the
    // outcome arrives through the message's callback or the listeners.
    void sendMessage(MessagePtr message) override;
    // Sends a message again that failed before; it is not filed in its conversation again.
    void resendMessage(MessagePtr message) override;
    StoreBeforeLogin storeBeforeLogin(MessagePtr message, const std::string& user) override;
    void failStoredBeforeLogin(MessagePtr message, const std::string& user) override;
    // The stored message of that id.
    MessagePtr getMessage(const std::string& msgId) override;
    // The message being sent under that id, else the stored one.
    MessagePtr findMessage(const std::string& msgId);
    // The answer to an item sent with this manager as handler (connection worker; never blocks):
    // a send's answer (no tag), a recall's verdict or a history answer (their tags).
    bool handleSync(const protocol::SyncDL& answer) override;
    bool handleSync(const protocol::SyncDL& answer, int tag) override;
    // Fills the item's body from the message; an empty `from` becomes the login user's name.
    void translateMessage(const MessagePtr& message, protocol::Message& item, const std::string& unused);
    // True when logged in as `user` (compared without letter case).
    bool isLoginUser(const std::string& user) const;
    static bool isCommandMessage(const QVMessage& message);

    // --- receipts and recall ---

    enum AckType : int {
        ACK_TYPE_READ = 0,
        ACK_TYPE_DELIVERY = 1,
    };
    // Queues a read receipt for a received one-to-one message; sent at most once per message.
    void sendReadAckForMessage(MessagePtr message) override;
    // Sends a receipt at once, without waiting for an answer; false when none went out.
    bool sendMessageAck(const MessagePtr& message, AckType type);
    // Withdraws a message the user sent; blocks until the server's verdict (or the time limit).
    // On success the message is gone from its conversation and the database.
    void recallMessage(MessagePtr message, QVError& error) override;
    void asyncRecallMessage(const MessagePtr& message, QVError& error);

    // --- receiving ---

    // The chat items of one received frame (live, on the connection worker), or of one history
    // answer (`roaming` true, with the history request's conversation id). False when a message
    // of a live pass could not be stored: it was not reported, and the page is not confirmed.
    bool handleMessageList(const std::vector<protocol::Message*>& items, bool roaming,
                           std::string conversationId) override;
    // A live pass: receipts and recalls applied, messages stored once (a recall of a message of
    // the same pass drops it), commands run once per user, delivery receipts sent for committed
    // rows, and everything reported in per-conversation batches in arrival order of their kinds.
    // False when a message could not be stored.
    bool handleLivePass(const std::vector<protocol::Message*>& items);
    // A history pass only fills the conversation's history cache: it runs no command, and the
    // receipts and recalls among old messages are not applied (they would change today's state
    // from old data).
    void handleHistoryPass(const std::vector<protocol::Message*>& items, const std::string& conversationId);
    // The message a received chat item carries; empty for any other item.
    MessagePtr translateMessage(const protocol::Message* item);
    bool isAutoDownloadMessage(const MessagePtr& message);
    // Whether received messages of this message's conversation open or update a conversation and
    // are reported; may ask the group manager (blocking).
    bool shouldCreateConversationForMessage(const MessagePtr& message);
    // A group message of a group not known as joined (nor a joined chat room's).
    bool needsGroupLookup(const MessagePtr& message);
    // The callback-thread half of callbackReceivedBatches, once the groups are known: opens or
    // updates the conversations (the new ones made together) and reports the messages. True when
    // it made a conversation (the caller reports the list). `storedAs`: the store's number of the
    // write that stored the batches' rows (0: none), so that a conversation whose totals were
    // read after that write does not count them again.
    // `login`: the login the batches were received under; nothing is filed once it ended.
    bool deliverReceivedBatches(const std::vector<MessageList>& batches, bool roaming, uint64_t storedAs,
                                uint64_t login);
    void callbackReceievedMessages(const MessageList& messages, bool roaming);
    // The message batches of one flush of a pass of login `login`, each of one conversation: new
    // conversations are made together and marked in `newConversations` (the pass reports the
    // list once, at its end). `storedAs` as for deliverReceivedBatches.
    void callbackReceivedBatches(std::vector<MessageList> batches, bool roaming, uint64_t login,
                                 std::shared_ptr<std::atomic<bool>> newConversations, uint64_t storedAs = 0);
    void callbackMessageDeliveryReceipts(const MessageList& messages);
    void callbackMessageHasReadReceipts(const MessageList& messages);
    void callbackReceievedRecallMessages(const MessageList& messages);
    void callbackReceievedCmdMessages(const MessageList& messages);

    // --- server history ---

    // One page of the conversation's server history, older than `startMsgId` (the newest when
    // empty), oldest first; the cursor names where the next page starts, empty at the end.
    std::shared_ptr<QVCursorResultRaw<MessagePtr>> fetchHistoryMessages(const std::string& conversationId,
                                                       QVConversation::QVConversationType type, QVError& error,
                                                       int pageSize, const std::string& startMsgId) override;
    std::shared_ptr<QVRoamingMessageObject> getRoamingMessageObjectWithConversationId(const std::string& conversationId,
                                                                                      bool create);
    void getHistoryFromRoamingCache(const std::shared_ptr<QVRoamingMessageObject>& object, MessageList& out,
                                    int count);
    void fetchHistoryFromServer(const std::shared_ptr<QVRoamingMessageObject>& object,
                                const std::string& conversationId, QVConversation::QVConversationType type,
                                QVError& error, int pageSize, std::string startKey,
                                const std::string& lastFullRoamKey, MessageList& out, std::string& cursor);
    void sendRoamingRequest(const MessagePtr& request, const std::string& startKey,
                            const std::string& lastFullRoamKey, QVError& error);
    // A history answer (connection worker).
    void processRoamingSync(const protocol::SyncDL& answer);

    // --- remote debug commands and log upload ---

    // Consumes a received command message whose action is a reserved debug command; acts on it
    // only when `trusted` (sent by the service address or a configured sender). True when consumed.
    bool handleDebugCommand(const MessagePtr& message, bool trusted);
    // Packs the log files, uploads them and sends the upload's record. 0 after both went through,
    // else the code of the failure.
    std::shared_ptr<QVError> uploadLog() override;
    std::shared_ptr<QVError> uploadLogUUID(const std::string& uuid);
    void uploadDNS();
    // Whether the command of that id was seen before by this login (and remembers it when not).
    bool commandSeenBefore(const std::string& msgId);
    // Tests: waits until the debug-command worker ran everything queued so far.
    void drainDebugCommands();
    // Tests: waits (nominal milliseconds) until no delayed reconnect of a server-list refresh is
    // pending; true when none is.
    bool waitForDebugReconnect(int64_t timeoutMs);

    // Reports an outcome to the message's callback, or to the listeners when there is none or
    // it leaves the outcome to them.
    void callbackError(std::shared_ptr<QVCallback> callback, const MessagePtr& message,
                       std::shared_ptr<QVError> error, bool attachment);
    void callbackSuccess(std::shared_ptr<QVCallback> callback, const MessagePtr& message, bool attachment);
    void callbackProgress(std::shared_ptr<QVCallback> callback, const MessagePtr& message, int percentage);
    void callbackMessageStatusChanged(const MessagePtr& message, std::shared_ptr<QVError> error);
    void callbackMessageAttachmentsStatusChanged(const MessagePtr& message, std::shared_ptr<QVError> error);

    QVConversationManager* conversationManager() const { return mConversationManager.get(); }
    // The groups and chat rooms the user belongs to, as last reported (id order).
    std::vector<std::shared_ptr<QVGroup>> joinedGroups() const { return mJoinedGroups.values(); }
    std::vector<std::shared_ptr<QVChatroom>> joinedChatrooms() const { return mJoinedChatrooms.values(); }
    // Messages being sent (tests and diagnostics).
    size_t inFlightCount() const { return mPool.size(); }
    size_t pendingAnswerCount() { return mWaits.count(); }

    // --- attachment transfer ---

    // Where one transfer of a body goes: the file's URL, its access secret and the local path
    // (each empty when the body has nothing of that kind), and the length the sender announced
    // for the file (0: none; a thumbnail is made by the server, its length is never announced).
    struct AttachmentDownloadParam {
        std::string url;
        std::string secret;
        std::string localPath;
        int64_t length = 0;
    };
    // Downloads every attachment (or thumbnail) of the message into the local paths its bodies
    // name; `notify` reports the outcome of each body to `callback`, this request's own
    // completion (none: to the listeners). Blocks for the transfers. A file or thumbnail that was
    // downloaded already (its status reads succeeded and the file is there) is not fetched again:
    // a request completes with it at once, an `automatic` download (the receive road's) leaves it
    // alone. A request the end of its login ends completes with 201; one whose message was
    // deleted while its file came fails with 403 and keeps no file.
    void downloadAttachments(const MessagePtr& message, bool thumbnail, bool notify,
                             std::shared_ptr<QVCallback> callback = nullptr, bool automatic = false);
    // Queue a thumbnail or attachment download (nothing when automatic transfer is off).
    void downloadMessageThumbnail(MessagePtr message, std::shared_ptr<QVCallback> callback) override;
    void downloadMessageAttachments(MessagePtr message, std::shared_ptr<QVCallback> callback) override;
    // Gives a received message's attachments their local paths below the user's folder for the
    // conversation; names from the sender are made safe path components first.
    void updateMessageLocalPath(const MessagePtr& message);
    // The local paths an upload reads; false for bodies without a file.
    bool attachmentLocalPathFromBody(const std::shared_ptr<QVMessageBody>& body, std::string& localPath,
                                     std::string& thumbnailLocalPath);
    AttachmentDownloadParam attachmentDownloadParamFromBody(const std::shared_ptr<QVMessageBody>& body,
                                                            bool thumbnail);
    void updateMessageBodyDownloadStatus(const std::shared_ptr<QVMessageBody>& body, int status, bool thumbnail);
    void updateMessageBodyDownloadPath(const std::shared_ptr<QVMessageBody>& body, const std::string& path,
                                       bool thumbnail);
    // Sent outcomes kept for another write (tests and diagnostics).
    size_t unstoredOutcomeCount() const {
        std::lock_guard<std::mutex> g(mUnstoredLock);
        return mUnstoredOutcomes.size();
    }
    // Downloads running now (tests and diagnostics).
    size_t activeDownloadCount() const {
        std::lock_guard<std::mutex> g(mDownloadsLock);
        return mActiveDownloads.size();
    }
    // Moves a finished download into place; replaceable by tests to make the move fail.
    using FileMover = std::function<bool(const std::string& from, const std::string& to)>;
    static void setFileMoverForTesting(FileMover mover);
    // Tests: asked by every live pass before it writes its rows; true ends the pass there as a
    // process dying at that point would (nothing more stored, reported or confirmed).
    using ReceiveCrash = std::function<bool(const QVChatManager& manager)>;
    static void setReceiveCrashForTesting(ReceiveCrash crash);
    // Tests: told of an answered send's way to its row. ANSWER_TAKEN on the connection thread once
    // it took an OK that came after its send ended (it must not block there); STORING on the
    // thread that stores the re-key of a send the server took, just before the statement (it may
    // hold that thread there); ANSWER_CAME on the send's thread as its wait ends answered, before
    // it applies the answer (it may hold the send there).
    enum class SendStoreStep { ANSWER_TAKEN, ANSWER_APPLIED, STORING, ANSWER_CAME };
    using SendStoreHook =
        std::function<void(const QVChatManager& manager, SendStoreStep step, const std::string& localId)>;
    static void setSendStoreHookForTesting(SendStoreHook hook);
    // Tests: told on the transfer thread when a download task of a message (its attachments, or
    // its thumbnails) begins, before it does anything, and when it has ended: its outcome is
    // posted by then, or, for a request left to a download under way, that download will tell it.
    // It may hold the task at either step.
    enum class DownloadStep { STARTING, ENDED };
    using DownloadHook = std::function<void(const QVChatManager& manager, DownloadStep step, const std::string& msgId,
                                            bool thumbnail)>;
    static void setDownloadHookForTesting(DownloadHook hook);

    // --- the login every task belongs to ---

    // The number of the login served now; a logout (and the destructor) ends it.
    uint64_t currentLogin() const { return mGate->login.load(); }
    bool isCurrentLogin(uint64_t login) const { return mGate->login.load() == login; }
    // Post for this login: runs `task` on the callback thread only while login `login` (the
    // current one when omitted) is still current and this object lives. Every event and task of
    // the chat manager goes through here, so one user's work never reaches the next user.
    void postForLogin(std::function<void()> task);
    void postForLogin(uint64_t login, std::function<void()> task);
    // The same on one of this object's own queues (which it drains before it goes).
    void queueForLogin(const std::shared_ptr<QVTaskQueue>& queue, std::function<void()> task);

private:
    // The one gate of tasks on shared threads: the login they were posted for must still be
    // current, and this object alive. The destructor takes `running`, so it waits for a task that
    // runs, and then no task runs any more.
    struct LoginGate {
        std::mutex running;
        std::atomic<uint64_t> login{0};
        bool gone = false;  // under `running`
    };
    // Whether the sender of an item may steer this client with debug commands.
    bool isTrustedCommandSender(const protocol::Message& item) const;
    // Whether a received chat item is one this device sent (this user, this device's resource on
    // the link), handed back by a server: its row is the one sendMessage stored.
    bool isOwnDevicesItem(const protocol::Message& item) const;
    void retrieveDns();
    void delayConnectCommand(const MessagePtr& message);
    // The receipt item for the message, after the checks of sendMessageAck (a delivery receipt
    // marks the message as acknowledged); empty when none is due.
    std::unique_ptr<protocol::Message> messageAckItem(const MessagePtr& message, AckType type);
    // The delivery receipts of several received messages, each as sendMessageAck would send it
    // and in its own frame, written together. The number of receipts written.
    size_t sendDeliveryAcks(const MessageList& messages);
    // Receipts owed while a login waits to complete (its link already up and storing the server's
    // page): they go out when a login of the same user completes, and are forgotten at logout.
    void sendOwedDeliveryAcks();
    // An automatic download asked for while a login waits to complete is owed to it (true) rather
    // than refused for a login not yet standing.
    bool oweAutomaticDownload(const MessagePtr& message, bool notify);
    // The login completed: the automatic downloads owed to it go to the thumbnail queue.
    void queueOwedDownloads();
    // Attachment folders a receive pass has named, by conversation id: each conversation's folder
    // is worked out and checked once per pass instead of once per message (it is made only when
    // a file is stored in it).
    using AttachmentFolders = std::map<std::string, std::string>;
    MessagePtr translateMessage(const protocol::Message* item, AttachmentFolders* folders);
    void updateMessageLocalPath(const MessagePtr& message, AttachmentFolders* folders);

    // Listeners shared with the event tasks, which may run after the manager is gone.
    struct ListenerSet {
        std::recursive_mutex lock;
        std::set<QVChatManagerListener*> listeners;
    };

    // Posts one event for this login (or login `login`) to the callback thread: it walks a copy of
    // the listeners taken under the lock and skips every listener removed since (also by a
    // listener during this event).
    void postEvent(std::function<void(QVChatManagerListener*)> event);
    void postEvent(uint64_t login, std::function<void(QVChatManagerListener*)> event);
    // Calls `event` for each listener of a copy of the set, skipping those removed meanwhile;
    // holds the set's lock throughout.
    static void walkListeners(ListenerSet& set, const std::function<void(QVChatManagerListener*)>& event);

    // Where sendMessage stored a message's row: the conversation and local time it wrote. The
    // answered send's statement leaves those columns alone while the message still has them.
    struct StoredPlace {
        std::string conversationId;
        long long localTime = 0;
    };
    bool checkSendable(const MessagePtr& message);
    // `generation`: the login the send was made in; `place`: where this send's sendMessage stored
    // the row (empty when it did not store it).
    void queueSend(const MessagePtr& message, uint64_t generation, std::optional<StoredPlace> place = std::nullopt);
    // True when this call stored the message's row (it was not stored before).
    bool insertMessageToConversation(const MessagePtr& message, bool create);
    void insertMessageToPool(const MessagePtr& message);
    // The send task; `generation` is the login it was filed under.
    void asyncSendMessage(const MessagePtr& message, uint64_t generation, const std::optional<StoredPlace>& place);
    // `wentOut` is set once the item was handed to the link: from then on the server may have it.
    void sendPhase(const MessagePtr& message, const std::string& localId, const std::string& sender,
                   const std::string& domain, uint64_t generation, std::optional<int>& result, bool& wentOut);
    // Ends a send: the pool entry goes, the row and the conversation are updated, and then the
    // outcome (`uploadFailure` when an attachment could not be uploaded; else `result`: 0
    // success, else a code; empty when there is nothing to report) is reported. A send whose
    // login ended reports too: `wentOut` tells whether its item may have reached the server.
    void finishSend(const MessagePtr& message, const std::string& localId, uint64_t generation,
                    std::optional<int> result, const std::shared_ptr<QVError>& uploadFailure,
                    const std::optional<StoredPlace>& place, bool wentOut);
    // Ends a pooled message of a login that ends, as the logout does (under the pool's lock):
    // a message still under way is failed, an answered one keeps its re-key; both in the row.
    void endWithLogin(const std::string& key, const MessagePtr& message);
    // The outcome of a send for its completion (`error` empty: success). The completion hears it
    // even when its login has ended since (the call that began the send waits for it); the
    // listeners hear it, when the completion leaves it to them, only while login `login` lasts.
    void reportSendOutcome(const MessagePtr& message, std::shared_ptr<QVError> error, uint64_t login);
    bool stillSending(uint64_t generation) const;
    int waitConnected(bool mayReconnect, uint64_t login);
    // Waits up to the send pipeline's connection wait; ends early when the login ends.
    int waitForConnection(uint64_t login);
    // The answers, each kind by its own handler.
    void handleSendAnswer(const protocol::SyncDL& answer);
    void handleRecallAnswer(const protocol::SyncDL& answer);
    void handleHistoryAnswer(const protocol::SyncDL& answer);
    // A send's OK that came after its send ended failed (its wait was cut): the send completes
    // as sent. False when no such send is known.
    bool completeLateSend(const std::string& localId, const protocol::SyncDL& answer);
    // Stores the late answers of login `login` taken so far (re-key, status, conversation), then
    // reports them; those of another login are dropped. Runs on the send queue, and once more in
    // a logout and in the destructor, so that none is lost with a task that never ran.
    void storeLateSends(uint64_t login);
    // A send's outcome whose write the store refused (another process held the file's lock past
    // its wait): `tries` writes were tried so far. `withdrawn`: the message was recalled since,
    // and its row is to be removed instead.
    struct UnstoredOutcome {
        std::string localId;
        MessagePtr message;
        uint64_t login = 0;
        bool placeUnchanged = false;
        int tries = 1;
        bool withdrawn = false;
    };
    // Keeps the outcome for another write, on the send queue after chat::SENT_OUTCOME_RETRY_DELAY_MS;
    // one entry per message (a later outcome of the same send replaces the kept one). Until it is
    // written, a receipt for the server id finds the message in memory, and the store finds its
    // row (still under the local id) by the server id.
    void keepUnstoredOutcome(UnstoredOutcome outcome);
    void scheduleUnstoredOutcomes(uint64_t login);
    // Writes the kept outcomes of login `login` again, oldest first, for as long as the login
    // lasts: the first the store refuses ends the try (the lock is still held; each of the others
    // would wait for it in turn), and it and those after it are kept for the next try, unless this
    // is the `last` one (a logout, the destructor), when they are given up with an error line
    // each. Those of another login are dropped (their file may be closed).
    void storeUnstoredOutcomes(uint64_t login, bool last);
    // Whether outcomes of login `login` wait for a retry (a send's outcome then joins them
    // instead of waiting for the lock on its own).
    bool hasUnstoredOutcomes(uint64_t login);
    // A recall of the message with server id `msgId` was granted: a kept outcome of it removes
    // its row instead of writing it.
    void withdrawUnstoredOutcome(const std::string& msgId);
    // Removes a withdrawn outcome's row; true when it is gone (false: the store refused).
    bool removeWithdrawnRow(const UnstoredOutcome& kept);
    std::unique_ptr<protocol::Message> buildSendItem(const MessagePtr& message, const std::string& localId,
                                                     const std::string& sender, const std::string& domain);
    int codeOfAnswer(const protocol::Status& status, const std::string& key);
    // Uploads the message's attachments; `fileInvalid` tells a file that can never be sent. When
    // no retry follows (or the file is invalid), a failure marks the message failed and leaves
    // its error in `failure` (reported once the row holds the outcome).
    bool uploadAttachments(const MessagePtr& message, bool retryFollows, bool& fileInvalid,
                           std::shared_ptr<QVError>& failure);

    // The session manager's protocol session, shared with the session manager that owns it
    // (asked for at each use, never cached).
    std::shared_ptr<protocol::ChatClient> chatClient() const;
    // One transfer of the upload loop: true with the remote path and secret on success.
    bool uploadFile(const MessagePtr& message, const std::string& path, const std::string& fileName, bool thumbnail,
                    uint64_t generation, std::string& remotePath, std::string& secret, std::string& description);
    // The download of one body for one request (`callback` its completion); `generation` is the
    // login it belongs to. False when the end of that login ended it before it reported anything
    // to the request (a request left to a download under way is told by that download).
    bool downloadBody(const MessagePtr& message, const std::shared_ptr<QVMessageBody>& body, size_t index,
                      bool thumbnail, bool notify, const std::shared_ptr<QVCallback>& callback, bool automatic,
                      const std::string& user, uint64_t generation);
    // A download's outcome (`error` empty: success) for one request: its completion hears it even
    // when the request's login has ended since, as a send's does; the listeners hear it (no
    // completion, or one that leaves it to them) only while login `login` lasts.
    void reportDownloadOutcome(const std::shared_ptr<QVCallback>& callback, const MessagePtr& message,
                               std::shared_ptr<QVError> error, uint64_t login);
    // Queues an application's download request; one that the end of its login drops before it
    // begins completes with 201.
    void queueDownload(const std::shared_ptr<QVTaskQueue>& queue, const MessagePtr& message, bool thumbnail,
                       std::shared_ptr<QVCallback> callback);
    bool stillLoggedIn(const std::string& user, uint64_t generation) const;
    // Cancels every upload and download running now.
    void cancelTransfers();

    std::shared_ptr<ListenerSet> mListeners;
    QVAnswerWaits mWaits;
    std::shared_ptr<LoginGate> mGate = std::make_shared<LoginGate>();
    QVMap<std::string, MessagePtr> mPool;
    // Under the pool's lock: the login whose pooled sends the logout has not ended yet. A send
    // task of another login finds its message failed (or stored as answered) by that logout.
    uint64_t mPoolLogin = 0;
    // Sent messages the server answered, by their server id, until their send task stored the
    // new id: a receipt for the server id that overtakes the re-key finds its message here.
    QVMap<std::string, MessagePtr> mAnsweredSends;
    std::unique_ptr<QVConversationManager> mConversationManager;
    std::atomic<QVGroupManagerInterface*> mGroupManager{nullptr};
    QVMap<std::string, std::shared_ptr<QVGroup>> mJoinedGroups;
    QVMap<std::string, std::shared_ptr<QVChatroom>> mJoinedChatrooms;
    std::shared_ptr<QVConfigManager> mConfigManager;
    std::shared_ptr<QVSessionManager> mSessionManager;
    std::mutex mOwedAcksLock;
    std::vector<std::pair<std::string, MessagePtr>> mOwedDeliveryAcks;  // the user, the message
    // Automatic downloads of messages read while a login waits to complete: queued when a login
    // of the same user completes, forgotten at logout.
    struct OwedDownload {
        std::string user;
        MessagePtr message;
        bool notify = false;
        uint64_t login = 0;
    };
    std::mutex mOwedDownloadsLock;
    std::vector<OwedDownload> mOwedDownloads;
    std::shared_ptr<QVDatabase> mDatabase;
    std::string mGroupDomain;
    std::shared_ptr<QVTaskQueue::QVTaskQueueThread> mCallbackThread;
    std::shared_ptr<QVTaskQueue> mFastQueue;
    std::shared_ptr<QVTaskQueue> mSlowQueue;
    std::shared_ptr<QVTaskQueue> mDownloadQueue;
    std::shared_ptr<QVTaskQueue> mThumbnailQueue;
    // The downloads running now by key (message, body, thumbnail), each with the requests that
    // came while it ran: they are told its outcome when it ends, their own message object (it may
    // be another object of the same message) carrying the download's status and file by then.
    struct DownloadWaiter {
        std::shared_ptr<QVCallback> callback;
        MessagePtr message;
        std::shared_ptr<QVMessageBody> body;
    };
    mutable std::mutex mDownloadsLock;
    std::unordered_map<std::string, std::vector<DownloadWaiter>> mActiveDownloads;
    // Uploads and downloads running now; a logout or the destructor cancels them.
    friend class QVTransferRegistration;
    std::mutex mTransferLock;
    std::set<QVHttpRequest*> mTransfers;
    std::mutex mProviderLock;
    std::unique_ptr<QVEncryptProviderInterface> mEncryptProvider;
    // Command ids this login has seen, oldest first, at most chat::MAX_REMEMBERED_COMMAND_IDS.
    std::mutex mCommandIdsLock;
    std::set<std::string> mCommandIds;
    std::deque<std::string> mCommandIdOrder;
    // Sends that ended failed without a verdict (their wait was cut), by local id, oldest first,
    // at most chat::MAX_UNANSWERED_SENDS: a late OK still completes them.
    std::mutex mUnansweredLock;
    std::map<std::string, MessagePtr> mUnanswered;
    std::deque<std::string> mUnansweredOrder;
    // Late answers taken on the connection thread and not stored yet (the local id, the message
    // already under its server id, and the login), in the order they came; `mLateStoring` is held
    // while a batch of them is written, so a logout waits for the write under way.
    struct LateSend {
        std::string localId;
        MessagePtr message;
        uint64_t login = 0;
    };
    std::mutex mLateSendsLock;
    std::vector<LateSend> mLateSends;
    bool mLateQueuesClosed = false;  // under mLateSendsLock: the destructor is taking the queues down
    std::mutex mLateStoring;
    // Outcomes the store refused, oldest first; `mUnstoredStoring` is held while they are written.
    mutable std::mutex mUnstoredLock;
    std::vector<UnstoredOutcome> mUnstoredOutcomes;
    std::optional<uint64_t> mUnstoredTryFor;  // under mUnstoredLock: the login a try is pending for
    std::mutex mUnstoredStoring;
    QVMap<std::string, std::shared_ptr<QVRoamingMessageObject>> mRoamingObjects;
    std::shared_ptr<QVTaskQueue> mDebugQueue;
    std::mutex mDebugTimerLock;
    std::unique_ptr<QVTimer> mDebugTimer;
};

}  // namespace quorvel
