#include "src/chat/qvchatmanager.h"

#include <map>

#include "src/chat/qvchatconstants.h"
#include "src/core/qvconfigmanager.h"
#include "src/core/qvsessionmanager.h"
#include "src/database/qvdatabase.h"
#include "src/muc/qvgroup.h"
#include "src/muc/qvmuc.h"
#include "src/utils/qvlog.h"
#include "src/utils/qvtimer.h"

namespace quorvel {

QVChatManager::QVChatManager(std::shared_ptr<QVConfigManager> configManager,
                             std::shared_ptr<QVSessionManager> sessionManager, std::shared_ptr<QVDatabase> database)
    : mListeners(std::make_shared<ListenerSet>()),
      mConfigManager(std::move(configManager)),
      mSessionManager(std::move(sessionManager)),
      mDatabase(std::move(database)) {
    if (mSessionManager) {
        mCallbackThread = mSessionManager->callbackThread();
        // Before the managers' start: the connection thread may store the first page (and owe its
        // receipts) before the login completes.
        mSessionManager->setLoginCompletedHandler([this] {
            sendOwedDeliveryAcks();
            queueOwedDownloads();
        });
    }
    mFastQueue = QVTaskQueue::create(chat::FAST_MESSAGE_QUEUE_THREADS, chat::FAST_MESSAGE_QUEUE);
    mSlowQueue = QVTaskQueue::create(chat::SLOW_MESSAGE_QUEUE_THREADS, chat::SLOW_MESSAGE_QUEUE);
    mDownloadQueue = QVTaskQueue::create(chat::DOWNLOAD_QUEUE_THREADS, chat::DOWNLOAD_QUEUE);
    mThumbnailQueue = QVTaskQueue::create(chat::THUMBNAIL_QUEUE_THREADS, chat::THUMBNAIL_QUEUE);
    mDebugQueue = QVTaskQueue::create(chat::DEBUG_COMMAND_QUEUE_THREADS, chat::DEBUG_COMMAND_QUEUE);
    mConversationManager = std::make_unique<QVConversationManager>(this, mDatabase);
    if (mConfigManager) mGroupDomain = mConfigManager->groupDomain();
    // Received chat items come in from here on.
    if (auto client = chatClient()) client->registerChatHandler(this);
}

QVChatManager::~QVChatManager() {
    const uint64_t login = currentLogin();
    // No received item comes in any more (a pass that runs is waited for), and no task of this
    // object runs on the callback thread from here on.
    if (auto client = chatClient()) client->removeChatHandler(this);
    {
        // The login ends for good; a task running on the callback thread is waited for.
        std::lock_guard<std::mutex> g(mGate->running);
        mGate->gone = true;
        mGate->login.fetch_add(1);
    }
    // Queued send tasks hold this object: end their waits (also those armed from now on), drop
    // them and wait for running ones before anything goes.
    mWaits.close(chat::WAIT_CANCELLED_LOGOUT);
    if (mSessionManager) mSessionManager->setLoginCompletedHandler(nullptr);
    cancelTransfers();
    {
        // A late answer taken from here on queues nothing (the connection thread reads the queues).
        std::lock_guard<std::mutex> g(mLateSendsLock);
        mLateQueuesClosed = true;
    }
    mFastQueue.reset();
    mSlowQueue.reset();
    mDownloadQueue.reset();
    mThumbnailQueue.reset();
    mDebugQueue.reset();
    {
        std::lock_guard<std::mutex> g(mDebugTimerLock);
        mDebugTimer.reset();
    }
    clearListeners();
    // Waits for an answer being handled; none comes after it.
    if (auto client = chatClient()) client->removeSyncHandler(this);
    // Late answers whose task was dropped with the queues are stored here, on this thread, and so
    // are outcomes the store refused before.
    storeLateSends(login);
    storeUnstoredOutcomes(login, true);
    mConversationManager.reset();
}

// --- life cycle ---

void QVChatManager::onInit() {}

std::shared_ptr<protocol::ChatClient> QVChatManager::chatClient() const {
    // The session manager owns its protocol session for its whole life; the handle shares the
    // session manager, so the protocol session cannot go while a sender still uses it.
    auto owner = mSessionManager;
    protocol::ChatClient* client = owner ? owner->chatClient() : nullptr;
    if (!client) return nullptr;
    return std::shared_ptr<protocol::ChatClient>(std::move(owner), client);
}

void QVChatManager::onDestroy() {
    // Late answers taken so far are stored before their tasks are dropped (one being stored on
    // the send queue is waited for); one taken from here on belongs to the ended login.
    storeLateSends(currentLogin());
    // The last try of outcomes the store refused before, while the file is still this user's.
    storeUnstoredOutcomes(currentLogin(), true);
    // Every task and event posted for the ended login is dropped from here on.
    mGate->login.fetch_add(1);
    {
        std::lock_guard<std::mutex> g(mOwedAcksLock);
        mOwedDeliveryAcks.clear();
    }
    {
        std::lock_guard<std::mutex> g(mOwedDownloadsLock);
        mOwedDownloads.clear();
    }
    {
        std::lock_guard<std::mutex> g(mCommandIdsLock);
        mCommandIds.clear();
        mCommandIdOrder.clear();
    }
    {
        std::lock_guard<std::mutex> g(mUnansweredLock);
        mUnanswered.clear();
        mUnansweredOrder.clear();
    }
    // Transfers of the ended login stop; their temporary files go as they end.
    cancelTransfers();
    mConversationManager->clearCachedConversations();
    mWaits.cancelAll(chat::WAIT_CANCELLED_LOGOUT);
    mJoinedGroups.clear();
    mJoinedChatrooms.clear();
    // The history caches hold the ended user's messages: the next user starts without them.
    mRoamingObjects.clear();
    std::lock_guard<std::recursive_mutex> g(mPool.mutex());
    for (auto& [id, message] : mPool.unsafe()) {
        if (message) endWithLogin(id, message);
    }
    mPool.unsafe().clear();
    // Send tasks of the ended login find their messages ended here: they only report.
    mPoolLogin = currentLogin();
    mAnsweredSends.clear();
}

void QVChatManager::endWithLogin(const std::string& key, const MessagePtr& message) {
    const auto status = message->status();
    if (status == QVMessage::MESSAGE_STATUS_NEW || status == QVMessage::MESSAGE_STATUS_DELIVERING) {
        message->setStatus(QVMessage::MESSAGE_STATUS_FAILED);
        if (mDatabase) mDatabase->updateMessage(message);
    } else if (message->msgId() != key && !isCommandMessage(*message)) {
        // Answered, but its task had not stored the server's id yet (and will not: the login
        // ended): the row is re-keyed here, before the database goes.
        if (mDatabase && !mDatabase->updateSentMessage(key, message) && mDatabase->isMessageAlreadyExist(key)) {
            QVLog::getInstance()->getErrorLogStream()
                << "send " << key << " (" << message->msgId()
                << ") ended with its login but its row could not be written; it reads failed from the next start";
        }
    }
}

void QVChatManager::onConnect() {
    // Waits for items written on an earlier link end; those written on this link (a resend that
    // went out right after the login) keep waiting for their answers.
    auto client = chatClient();
    mWaits.cancelBeforeLink(chat::WAIT_CANCELLED_CONNECTED, client ? client->linkNumber() : 0);
}

void QVChatManager::onDisconnect(std::shared_ptr<QVError> error) {
    // A session ended because the user is no longer logged in keeps its waits: the logout ends them.
    if (!error || error->mErrorCode != QVError::USER_NOT_LOGIN) mWaits.cancelAll(chat::WAIT_CANCELLED_DISCONNECTED);
}

void QVChatManager::setGroupManager(QVGroupManagerInterface* groupManager) { mGroupManager.store(groupManager); }

namespace {

// A fresh map from the list, keyed by id; the first of two equal ids wins.
template <class T, class Id>
std::map<std::string, std::shared_ptr<T>> keyed(const std::vector<std::shared_ptr<T>>& list, Id id) {
    std::map<std::string, std::shared_ptr<T>> map;
    for (const auto& item : list) {
        if (item) map.emplace(id(*item), item);
    }
    return map;
}

}  // namespace

void QVChatManager::onUpdateMyChatroomList(const std::vector<std::shared_ptr<QVChatroom>>& chatrooms) {
    auto fresh = keyed(chatrooms, [](const QVChatroom& room) { return room.chatroomId(); });
    mJoinedChatrooms.with([&](auto& map) { map = std::move(fresh); });
}

void QVChatManager::onUpdateMyGroupList(const std::vector<GroupPtr>& groups) {
    auto fresh = keyed(groups, [](const QVGroup& group) { return group.groupId(); });
    mJoinedGroups.with([&](auto& map) { map = std::move(fresh); });
}

// --- listeners ---

void QVChatManager::addListener(QVChatManagerListener* listener) {
    if (!listener) return;
    std::lock_guard<std::recursive_mutex> g(mListeners->lock);
    mListeners->listeners.insert(listener);
}

void QVChatManager::removeListener(QVChatManagerListener* listener) {
    std::lock_guard<std::recursive_mutex> g(mListeners->lock);
    mListeners->listeners.erase(listener);
}

void QVChatManager::clearListeners() {
    std::lock_guard<std::recursive_mutex> g(mListeners->lock);
    mListeners->listeners.clear();
}

void QVChatManager::postForLogin(std::function<void()> task) { postForLogin(currentLogin(), std::move(task)); }

void QVChatManager::postForLogin(uint64_t login, std::function<void()> task) {
    if (!mCallbackThread) return;
    mCallbackThread->executeTask([gate = mGate, login, task = std::move(task)] {
        std::lock_guard<std::mutex> g(gate->running);
        if (!gate->gone && gate->login.load() == login) task();
    });
}

void QVChatManager::queueForLogin(const std::shared_ptr<QVTaskQueue>& queue, std::function<void()> task) {
    if (!queue) return;
    queue->addTask([this, login = currentLogin(), task = std::move(task)] {
        if (isCurrentLogin(login)) task();
    });
}

void QVChatManager::postEvent(std::function<void(QVChatManagerListener*)> event) {
    postEvent(currentLogin(), std::move(event));
}

void QVChatManager::postEvent(uint64_t login, std::function<void(QVChatManagerListener*)> event) {
    postForLogin(login, [set = mListeners, event = std::move(event)] { walkListeners(*set, event); });
}

void QVChatManager::walkListeners(ListenerSet& set, const std::function<void(QVChatManagerListener*)>& event) {
    std::lock_guard<std::recursive_mutex> g(set.lock);
    const std::set<QVChatManagerListener*> walk = set.listeners;
    for (QVChatManagerListener* listener : walk) {
        if (set.listeners.count(listener) == 0) continue;  // removed during this event
        event(listener);
    }
}

// --- conversations ---

void QVChatManager::removeConversation(const std::string& conversationId, bool isRemoveMessages) {
    QVLog::getInstance()->getLogStream() << "QVChatManager::removeConversation: " << conversationId
                                         << " isRemoveMessages: " << (isRemoveMessages ? 1 : 0);
    mConversationManager->removeConversation(conversationId, isRemoveMessages);
}

void QVChatManager::removeConversations(const ConversationList& conversations, bool isRemoveMessages) {
    mConversationManager->removeConversations(conversations, isRemoveMessages);
}

std::shared_ptr<QVConversation> QVChatManager::conversationWithType(const std::string& conversationId,
                                                                    QVConversation::QVConversationType type,
                                                                    bool createIfNotExist) {
    // A conversation whose row was written past the cache (a send of the start-up window, an
    // import) is found as well: the row is what makes a conversation exist.
    if (!createIfNotExist) return mConversationManager->storedConversationWithType(conversationId, type);
    return mConversationManager->conversationWithType(conversationId, type, true, true);
}

QVChatManager::ConversationList QVChatManager::getConversations(std::string* failure) {
    return mConversationManager->getConversations(failure);
}

QVChatManager::ConversationList QVChatManager::loadAllConversationsFromDB() {
    return mConversationManager->loadAllConversationsFromDB();
}

void QVChatManager::onUpdateConversationList(const ConversationList& conversations) {
    postEvent([conversations](QVChatManagerListener* l) { l->onUpdateConversationList(conversations); });
}

// --- messages ---

bool QVChatManager::insertMessages(const MessageList& messages) {
    return mDatabase && mDatabase->insertMessages(messages, true);
}

void QVChatManager::updateParticipant(const std::string& from, const std::string& to) {
    if (mDatabase) mDatabase->updateParticipant(from, to);
}

void QVChatManager::setEncryptProvider(QVEncryptProviderInterface* provider) {
    std::lock_guard<std::mutex> g(mProviderLock);
    if (mEncryptProvider.get() == provider) return;
    mEncryptProvider.reset(provider);
}

QVEncryptProviderInterface* QVChatManager::getEncryptProvider(bool) { return nullptr; }

}  // namespace quorvel
