#pragma once
// Keeps one live conversation object per conversation id for the logged-in user, loads every
// conversation from the database, creates and removes conversations, and reports each change of
// the list to its one listener (the chat manager). Conversation ids are compared lower-cased.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "src/message/qvconversation.h"
#include "src/runtime/qvstlbase.h"

namespace quorvel {

class QVDatabase;
class QVTaskQueue;

class QVConversationManagerListener {
public:
    virtual void onUpdateConversationList(const std::vector<std::shared_ptr<QVConversation>>& conversations) = 0;

protected:
    ~QVConversationManagerListener() = default;
};

class QVConversationManager {
public:
    using ConversationList = std::vector<std::shared_ptr<QVConversation>>;

    // `listener` is not owned and may be null. Creates the one-thread "ConversationTaskQueue".
    QVConversationManager(QVConversationManagerListener* listener, std::shared_ptr<QVDatabase> database);
    virtual ~QVConversationManager();
    QVConversationManager(const QVConversationManager&) = delete;
    QVConversationManager& operator=(const QVConversationManager&) = delete;

    // The cached conversation of that id, else (when asked to) a new one filled from the
    // database; with `persist` it is stored and cached, else handed out alone. Concurrent
    // creations of one id all receive the object that was cached first.
    std::shared_ptr<QVConversation> conversationWithType(const std::string& conversationId,
                                                         QVConversation::QVConversationType type,
                                                         bool createIfNotExist, bool persist);
    // The cached conversation of that id; else, when the store holds a conversation row of it
    // that this cache never filed (a send made while the automatic login of start-up ran, an
    // import), a conversation made from the store and filed as conversationWithType(id, type,
    // true, true) would file it (of the row's type); else null.
    std::shared_ptr<QVConversation> storedConversationWithType(const std::string& conversationId,
                                                               QVConversation::QVConversationType type);
    // Makes and files the conversations of these ids that do not exist yet (as
    // conversationWithType(id, type, true, true) would), their rows written in one transaction.
    // No list event: the caller reports the list once (callbackUpdateConversationListIfLoaded).
    // The (lower-cased) ids it created and filed. With `stillCurrent` given, nothing is filed
    // unless it holds when the cache is changed (under the cache's lock, which a logout's clearing
    // takes too): a report of a login that ended files nothing for the next one.
    std::set<std::string> createConversations(
        const std::vector<std::pair<std::string, QVConversation::QVConversationType>>& wanted,
        const std::function<bool()>& stillCurrent = {});
    // The cached conversations in id order once everything was loaded; before that, the full load.
    // A load the store could not read whole (`failure` receives the store's error text) files
    // nothing and leaves the list unloaded: the next call reads it again.
    ConversationList getConversations(std::string* failure = nullptr);
    ConversationList loadAllConversationsFromDB();
    void removeConversation(const std::string& conversationId, bool isRemoveMessages);
    void removeConversations(const ConversationList& conversations, bool isRemoveMessages);
    // Logout: drops queued writes (waiting for a running one) and forgets every conversation.
    void clearCachedConversations();
    void callbackUpdateConversationList();
    // The list event, unless the list was never loaded (then nobody holds a list to update).
    void callbackUpdateConversationListIfLoaded();

    std::shared_ptr<QVTaskQueue> taskQueue() const { return mTaskQueue; }

    // Tests: called by every full load once it read the store, before it files what it read
    // (the load lock held); it may hold the load there.
    using LoadHook = std::function<void(const QVConversationManager& manager)>;
    static void setLoadHookForTesting(LoadHook hook);

private:
    QVConversationManagerListener* const mListener;
    QVMap<std::string, std::shared_ptr<QVConversation>> mConversations;
    const std::shared_ptr<QVDatabase> mDatabase;
    const std::shared_ptr<QVTaskQueue> mTaskQueue;
    std::atomic<bool> mAllConversationsLoaded{false};
    // Serializes full loads; held across the database read, never by the cache's users.
    std::mutex mLoadMutex;
    // Counts logouts: a load publishes into the cache only within the login it started in.
    std::atomic<uint64_t> mGeneration{0};
    ConversationList loadAllWithLoadLock(std::string* failure = nullptr);
};

}  // namespace quorvel
