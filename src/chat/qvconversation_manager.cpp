#include "src/chat/qvconversation_manager.h"

#include <map>
#include <set>

#include "src/chat/qvchatconstants.h"
#include "src/database/qvdatabase.h"
#include "src/runtime/qvcollector.h"
#include "src/runtime/qvtaskqueue.h"
#include "src/utils/qvlog.h"
#include "src/utils/qvutil.h"

namespace quorvel {

namespace {

std::mutex gLoadHookLock;
QVConversationManager::LoadHook& gLoadHook = *new QVConversationManager::LoadHook;  // never destroyed

void loadRead(const QVConversationManager& manager) {
    QVConversationManager::LoadHook hook;
    {
        std::lock_guard<std::mutex> g(gLoadHookLock);
        hook = gLoadHook;
    }
    if (hook) hook(manager);  // called without the lock: it may hold the load
}

}  // namespace

void QVConversationManager::setLoadHookForTesting(LoadHook hook) {
    std::lock_guard<std::mutex> g(gLoadHookLock);
    gLoadHook = std::move(hook);
}

QVConversationManager::QVConversationManager(QVConversationManagerListener* listener,
                                             std::shared_ptr<QVDatabase> database)
    : mListener(listener),
      mDatabase(std::move(database)),
      mTaskQueue(QVTaskQueue::create(chat::CONVERSATION_QUEUE_THREADS, chat::CONVERSATION_QUEUE)) {}

QVConversationManager::~QVConversationManager() = default;

std::shared_ptr<QVConversation> QVConversationManager::conversationWithType(const std::string& conversationId,
                                                                            QVConversation::QVConversationType type,
                                                                            bool createIfNotExist, bool persist) {
    const std::string key = QVStringUtil::lowercaseString(conversationId);
    std::shared_ptr<QVConversation> found;
    if (mConversations.get(key, found) && found) return found;
    if (!createIfNotExist || key.empty()) return nullptr;

    auto conversation = std::make_shared<QVConversation>(conversationId, type, "");
    conversation->privatePart()->setDatabase(mDatabase);
    conversation->privatePart()->setTaskQueue(mTaskQueue);
    if (mDatabase) mDatabase->loadConversationInfo(conversation);
    if (!persist) return conversation;

    if (mDatabase) mDatabase->insertConversation(conversation);
    bool filed = false;
    {
        std::lock_guard<std::recursive_mutex> g(mConversations.mutex());
        auto& map = mConversations.unsafe();
        auto it = map.find(key);
        if (it != map.end() && it->second) {
            // Another caller filed this id meanwhile: everyone shares the object filed first.
            conversation = it->second;
        } else {
            map[key] = conversation;
            filed = true;
        }
    }
    if (filed && mAllConversationsLoaded.load()) callbackUpdateConversationList();
    return conversation;
}

std::shared_ptr<QVConversation> QVConversationManager::storedConversationWithType(
    const std::string& conversationId, QVConversation::QVConversationType type) {
    if (auto found = conversationWithType(conversationId, type, false, true)) return found;
    const int stored = mDatabase ? mDatabase->storedConversationType(QVStringUtil::lowercaseString(conversationId)) : -1;
    if (stored < 0) return nullptr;
    return conversationWithType(conversationId, static_cast<QVConversation::QVConversationType>(stored), true, true);
}

std::set<std::string> QVConversationManager::createConversations(
    const std::vector<std::pair<std::string, QVConversation::QVConversationType>>& wanted,
    const std::function<bool()>& stillCurrent) {
    std::vector<std::pair<std::string, std::shared_ptr<QVConversation>>> made;
    std::set<std::string> seen;
    for (const auto& [conversationId, type] : wanted) {
        std::string key = QVStringUtil::lowercaseString(conversationId);
        std::shared_ptr<QVConversation> found;
        if (key.empty() || (mConversations.get(key, found) && found) || !seen.insert(key).second) continue;
        auto conversation = std::make_shared<QVConversation>(conversationId, type, "");
        conversation->privatePart()->setDatabase(mDatabase);
        conversation->privatePart()->setTaskQueue(mTaskQueue);
        if (mDatabase) mDatabase->loadConversationInfo(conversation);
        made.emplace_back(std::move(key), std::move(conversation));
    }
    std::set<std::string> filedKeys;
    if (made.empty()) return filedKeys;
    if (mDatabase) {
        QVDatabase::ConversationList rows;
        rows.reserve(made.size());
        for (const auto& entry : made) rows.push_back(entry.second);
        mDatabase->insertConversations(rows);
    }
    std::lock_guard<std::recursive_mutex> g(mConversations.mutex());
    if (stillCurrent && !stillCurrent()) return filedKeys;
    auto& map = mConversations.unsafe();
    for (auto& [key, conversation] : made) {
        auto& slot = map[key];
        if (slot) continue;  // filed meanwhile by another caller: its object stays
        slot = conversation;
        filedKeys.insert(key);
    }
    return filedKeys;
}

QVConversationManager::ConversationList QVConversationManager::loadAllConversationsFromDB() {
    std::lock_guard<std::mutex> serial(mLoadMutex);
    return loadAllWithLoadLock();
}

QVConversationManager::ConversationList QVConversationManager::loadAllWithLoadLock(std::string* failure) {
    QVTimeTag tag;
    tag.start = QVTimeUtil::intTimestamp();
    const uint64_t generation = mGeneration.load();
    const uint64_t file = mDatabase ? mDatabase->openSerial() : 0;
    // What the cache held before this load read: an object filed after that, while the load
    // read, is one the load may not have read.
    std::set<const QVConversation*> filedBefore;
    mConversations.with([&](auto& map) {
        for (const auto& entry : map) filedBefore.insert(entry.second.get());
    });
    ConversationList list;
    std::string readFailure;
    if (mDatabase) list = mDatabase->loadAllConversationsFromDB(mConversations, &readFailure);
    if (failure && !readFailure.empty()) *failure = readFailure;
    std::map<std::string, std::shared_ptr<QVConversation>> fresh;
    long long messages = 0;
    for (const auto& conversation : list) {
        if (!conversation) continue;
        conversation->privatePart()->setDatabase(mDatabase);
        conversation->privatePart()->setTaskQueue(mTaskQueue);
        fresh.emplace(conversation->conversationId(), conversation);
        messages += conversation->messagesCount();
    }
    loadRead(*this);
    // The cache takes the list only when it is the whole of one open file read within this
    // login: a load that ran while no file was open, across a reopen or past a logout leaves the
    // cache to the next load.
    // A read that failed part-way is not the whole file either.
    const bool wholeFile = !mDatabase || (file != 0 && readFailure.empty() && mDatabase->openSerial() == file);
    mConversations.with([&](auto& map) {
        if (!wholeFile || generation != mGeneration.load()) return;
        // A conversation filed while the load read (a received page's report makes one, with
        // rows the load may not have read) stays the object it is: its holders keep it, and it
        // counted what it was given since its own read of the store. One without messages is
        // not listed, as the load lists none. One the cache held before the load read and the
        // load did not find in the store goes: the store is what lists it (an object filed
        // after the last login ended must not reach the next one).
        for (const auto& [key, conversation] : map) {
            if (!conversation) continue;
            const auto read = fresh.find(key);
            if (read != fresh.end()) {
                read->second = conversation;
            } else if (conversation->messagesCount() > 0 && filedBefore.count(conversation.get()) == 0) {
                fresh.emplace(key, conversation);
            }
        }
        map = fresh;
        list.clear();
        for (const auto& entry : fresh) list.push_back(entry.second);
        mAllConversationsLoaded.store(true);
    });
    tag.end = QVTimeUtil::intTimestamp();
    QVCollector::collectLoadingAllConversations(tag, static_cast<int>(list.size()), static_cast<int>(messages));
    return list;
}

QVConversationManager::ConversationList QVConversationManager::getConversations(std::string* failure) {
    if (!mAllConversationsLoaded.load()) {
        // One load at a time: a caller that comes while another loads (the login's preload)
        // waits for it and takes its result from the cache.
        std::lock_guard<std::mutex> serial(mLoadMutex);
        if (!mAllConversationsLoaded.load()) return loadAllWithLoadLock(failure);
    }
    return mConversations.values();
}

void QVConversationManager::removeConversation(const std::string& conversationId, bool isRemoveMessages) {
    QVLog::getInstance()->getLogStream() << "QVConversationManager::removeConversation: " << conversationId
                                         << " isRemoveMessages: " << (isRemoveMessages ? 1 : 0);
    // Conversations are filed, stored and foldered under the lower-cased id.
    const std::string key = QVStringUtil::lowercaseString(conversationId);
    if (mDatabase) mDatabase->removeConversation(key, isRemoveMessages);
    if (mConversations.erase(key) > 0) callbackUpdateConversationList();
}

void QVConversationManager::removeConversations(const ConversationList& conversations, bool isRemoveMessages) {
    for (const auto& conversation : conversations) {
        if (!conversation) continue;
        const std::string& id = conversation->conversationId();
        QVLog::getInstance()->getLogStream() << "QVConversationManager::removeConversation: " << id
                                             << " isRemoveMessages: " << (isRemoveMessages ? 1 : 0);
        if (mDatabase) mDatabase->removeConversation(id, isRemoveMessages);
        mConversations.erase(id);
    }
    if (!conversations.empty()) callbackUpdateConversationList();
}

void QVConversationManager::clearCachedConversations() {
    mTaskQueue->clearTask();
    mConversations.with([&](auto& map) {
        ++mGeneration;  // a load still running belongs to the ended login
        map.clear();
        mAllConversationsLoaded.store(false);
    });
}

void QVConversationManager::callbackUpdateConversationListIfLoaded() {
    if (mAllConversationsLoaded.load()) callbackUpdateConversationList();
}

void QVConversationManager::callbackUpdateConversationList() {
    if (!mListener) return;
    const ConversationList list = mConversations.values();
    mListener->onUpdateConversationList(list);
}

}  // namespace quorvel
