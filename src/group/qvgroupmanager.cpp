/*
 * Keeps the login user's joined groups in step between server, memory and database, and runs the
 * group operations the application asks for. A changing operation checks the id and session, takes
 * a ticket from mGate, lets mMucManager work on the group's record, confirms the login is still
 * the same, then writes the row. mAllGroups hands out the object for an id, while mMyGroup holds
 * the joined ones under its own mutex. Listener events run on the callback thread, the library's
 * own fetches on a details queue. onLoginBegin, onInit and onDestroy frame each login.
 */
#include "src/group/qvgroupmanager.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <utility>

#include "src/core/qvconfigmanager.h"
#include "src/core/qvsessionmanager.h"
#include "src/database/qvdatabase.h"
#include "src/muc/qvgroupconstants.h"
#include "src/muc/qvmucchecks.h"
#include "src/message/qvmessage.h"
#include "src/runtime/qvcollector.h"
#include "src/utils/qvlog.h"
#include "src/utils/qvutil.h"

namespace quorvel {

namespace {

Logstream logLine() { return QVLog::getInstance()->getLogStream(); }

// Microseconds of the system clock, which can be set back while a span is measured; that will do
// for the time tags given to the collector, not for deadlines.
int64_t wallClockUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

bool failed(const QVError& error) { return error.mErrorCode != QVError::EM_NO_ERROR; }

// Runs `end` when the scope ends, on every return.
template <class End>
struct AtScopeEnd {
    End end;
    ~AtScopeEnd() { end(); }
};
// This guide lets a scope guard be written as AtScopeEnd fetchEnds{lambda}: the type of a lambda
// cannot be spelled out as a template argument.
template <class End>
AtScopeEnd(End) -> AtScopeEnd<End>;

// No fetch began after every join: nothing counts as filed since.
constexpr uint64_t kNoListFetch = UINT64_MAX;

}  // namespace

// The config manager, session manager and chat client may each be absent, and the steps that need
// them are then skipped. Without a session manager there is no callback thread, so postTask drops
// what it is given.
QVGroupManager::QVGroupManager(std::shared_ptr<QVConfigManager> configManager,
                               std::shared_ptr<QVSessionManager> sessionManager, std::shared_ptr<QVDatabase> database,
                               QVChatManagerInterface* chatManager)
    : mConfigManager(std::move(configManager)),
      mSessionManager(std::move(sessionManager)),
      mDatabase(std::move(database)),
      mChatManager(chatManager) {
    if (mConfigManager) {
        mChatDomain = mConfigManager->chatDomain();
        mGroupDomain = mConfigManager->groupDomain();
    }
    if (mSessionManager) {
        mCallbackThread = mSessionManager->callbackThread();
        // Keeps the address of the session manager's owning pointer, not of the client itself, so
        // the destructor can look again and unregister only when a client is still there.
        mChatClient = &mSessionManager->chatClientOwner();
        if (*mChatClient) {
            (*mChatClient)->registerMucHandler(this);
            (*mChatClient)->registerMultiDevicesHandler(this);
        }
    }
    mMucManager = std::make_unique<QVMucManager>(mConfigManager, false, this);
    // The server helper works with this manager's own gate by address, so both see the same login
    // open and close.
    mMucManager->setSessionGate(&mGate);
    // Fetches run here because they wait for the server; on the callback thread they would hold up
    // the listeners' events.
    mDetailsThread = std::make_unique<QVTaskQueue::QVTaskQueueThread>(kGroupDetailsQueueName);
}

// The order matters. The handlers go first so that the chat client brings no new events, then the
// gate closes, then both kinds of queued work are brought to an end, and the members they use are
// released after that.
QVGroupManager::~QVGroupManager() {
    if (mChatClient && *mChatClient) {
        (*mChatClient)->removeMucHandler(this);
        (*mChatClient)->removeMultiDevicesHandler(this);
    }
    {
        // A running multi-device callback holds this mutex, so the destructor waits for it here;
        // tasks that come later find the pointer null and call nobody.
        std::lock_guard<std::recursive_mutex> g(mMultiDevicesMutex);
        mMultiDevicesCallback = nullptr;
    }
    mGate.close();
    // The details queue stops first (it waits for a running fetch); queued callback tasks find
    // the manager gone, and a running one is waited for.
    mDetailsThread.reset();
    {
        // The exclusive lock waits for the shared one a callback task holds while it runs. The
        // manager must therefore not be destroyed from inside such a task, which would wait for
        // itself.
        std::unique_lock<std::shared_mutex> g(mLife->lock);
        mLife->alive = false;
    }
    // Released after the queues are done, since a fetch on the details queue calls through it
    // until it returns.
    mMucManager.reset();
}

// --- listeners ---

void QVGroupManager::addListener(QVGroupManagerListener* listener) {
    // A null listener is turned away here because fanOut hands the stored pointers to code that
    // calls them without a check.
    if (listener) mListeners.add(listener);
}

void QVGroupManager::removeListener(QVGroupManagerListener* listener) { mListeners.remove(listener); }

void QVGroupManager::clearListeners() { mListeners.clear(); }

// Queues work for the callback thread and binds it to the login of this moment: a task queued
// before a logout does not run in the login that follows.
void QVGroupManager::postTask(std::function<void()> task) {
    if (!mCallbackThread) return;
    // life is captured as a shared pointer, so its lock still exists when the task runs after the
    // manager is gone. Nothing may touch this until alive has been read under that lock.
    mCallbackThread->executeTask([this, life = mLife, ticket = mGate.ticket(), task = std::move(task)] {
        std::shared_lock<std::shared_mutex> g(life->lock);
        if (!life->alive) return;
        // Work of an ended session must not reach the next session's groups.
        if (!mGate.current(ticket)) return;
        // Its events belong to the login the work was queued under.
        QVEventLogin scope(ticket->session());
        // Runs with the shared lock still held, which is what makes the destructor wait for it.
        task();
    });
}

// Needs no alive check, unlike postTask: the destructor ends the details queue while the members
// are still there. The ticket taken here drops work whose login has ended by the time its turn
// comes.
void QVGroupManager::postDetailsTask(std::function<void()> task) {
    if (!mDetailsThread) return;
    mDetailsThread->executeTask([this, ticket = mGate.ticket(), task = std::move(task)] {
        if (mGate.current(ticket)) task();
    });
}

void QVGroupManager::postDetailsTaskOnceLoggedIn(std::function<void()> task) {
    {
        // The flag is read and the task stored under one lock. Otherwise onInit could empty the
        // list in between, and the task would stay behind in it.
        std::lock_guard<std::mutex> g(mHeldMutex);
        if (!mLoginStands) {
            // The ticket is taken now, so that onInit can tell a task of this login from one of a
            // login that failed.
            mHeldUntilLogin.emplace_back(mGate.ticket(), std::move(task));
            return;
        }
    }
    // Called after mHeldMutex is released, so queueing never happens under that lock.
    postDetailsTask(std::move(task));
}

void QVGroupManager::fanOut(const std::function<void(QVGroupManagerListener*)>& event) {
    mListeners.forEach([&](QVGroupManagerListener* listener) { event(listener); });
}

// --- small helpers ---

std::string QVGroupManager::loginUser() const {
    return mConfigManager ? mConfigManager->loginInfo().loginUser() : std::string();
}

// The ticket has to be taken before the server call it guards. Taken afterwards it would belong to
// the new login, and the answer to the old user's request would be filed for the next one.
bool QVGroupManager::sameLogin(const Ticket& ticket, QVError& error) const {
    return mGate.check(ticket, error, "QVGroupManager");
}

// Deletes the conversation of a group that was left, unless the database knows that id as another
// kind of chat.
void QVGroupManager::removeGroupConversation(const std::string& groupId) {
    if (!mChatManager || groupId.empty()) return;
    // A negative type, as used here when there is no database, does not hold the removal back;
    // only a known type other than group chat does.
    const int type = mDatabase ? mDatabase->conversationChatType(QVStringUtil::lowercaseString(groupId)) : -1;
    if (type >= 0 && type != QVMessage::CHAT_TYPE_GROUP_CHAT) {
        logLine() << "QVGroupManager: conversation " << groupId << " is no group conversation; it stays";
        return;
    }
    mChatManager->removeConversation(groupId, true);
}

bool QVGroupManager::deleteMessagesWhenExitGroup() const {
    auto configs = mConfigManager ? mConfigManager->getChatConfigs() : nullptr;
    // Without a configuration the answer is yes: messages go with the group.
    return !configs || configs->isDeleteMessagesWhenExitGroup.load();
}

void QVGroupManager::storeGroup(const GroupPtr& group) {
    if (mDatabase && group) mDatabase->updateGroup(group);
}

// Keeps the first occurrence of each name in the given order, compared exactly, case included. For
// the login user ann, the names bob, ann, bob, cy become bob, cy.
QVGroupManager::Names QVGroupManager::removeLoginUserAndDuplicate(const Names& names) const {
    // Read once before the loop, so the whole list is compared with one name even if the login
    // changes meanwhile.
    const std::string me = loginUser();
    Names out;
    std::set<std::string> seen;
    for (const auto& name : names) {
        if (name == me || !seen.insert(name).second) continue;
        out.push_back(name);
    }
    return out;
}

// --- the group cache ---

QVGroupManager::GroupPtr QVGroupManager::groupWithId(const std::string& groupId) { return mAllGroups.get(groupId); }

// The same cache lookup as groupWithId: nothing is asked of the server and the group is not filed
// as joined. createGroup is the call that makes a group.
std::shared_ptr<QVGroup> QVGroupManager::createGroupWithId(const std::string& groupId) { return groupWithId(groupId); }

// Read and filed under the cache's lock, and merged into what the cache holds: a group filed
// while the store was read (a join reported meanwhile, whose row may not be written yet) stays.
QVGroupManager::GroupList QVGroupManager::loadAllMyGroupsFromDB() {
    // The measured span includes the wait for the cache's lock as well as the read itself.
    QVTimeTag tag;
    tag.start = wallClockUs();
    GroupList result;
    size_t read = 0;
    {
        std::lock_guard<std::recursive_mutex> g(mMyGroup.mutex());
        GroupList loaded = mDatabase ? mDatabase->loadAllGroupsFromDB(mAllGroups.map()) : GroupList();
        read = loaded.size();
        // The hook is taken out before it is called, so it runs once, between the read of the
        // store and the merge, with the cache's lock held.
        if (auto hook = std::exchange(mLoadHook, nullptr)) hook();
        auto& map = mMyGroup.unsafe();
        for (const auto& group : loaded) {
            // emplace leaves an existing entry alone, so a group already in the cache wins over
            // the object loaded for the same id.
            if (group) map.emplace(group->groupId(), group);
        }
        // Set before the lock is released: a thread waiting in joinedGroupById then finds the flag
        // up and does not read the store again.
        mMyGroupsLoaded.store(true);
        result = mMyGroup.values();
    }
    tag.end = wallClockUs();
    // Reports the number of groups read from the store, which can be smaller than the result when
    // the cache already held others.
    QVCollector::collectLoadAllLocalGroups(tag, static_cast<int>(read));
    return result;
}

// Gives the local view without asking the server: the first call of a login reads the store, later
// ones copy the cache. Any login state but 2 is refused with USER_NOT_LOGIN and an empty list.
QVGroupManager::GroupList QVGroupManager::allMyGroups(QVError& error) {
    if (!mSessionManager || mSessionManager->loginState() != 2) {
        error.setErrorCode(QVError::USER_NOT_LOGIN, "");
        return {};
    }
    // The flag is read without the cache's lock, so two threads may both load. That costs a second
    // read but changes nothing, because the merge keeps the entries already there.
    if (!mMyGroupsLoaded.load()) return loadAllMyGroupsFromDB();
    return mMyGroup.values();
}

// Answers null for a group the user is not in. The lock spans the check, the load and the lookup;
// loadAllMyGroupsFromDB takes it again, which works because the mutex is recursive.
QVGroupManager::GroupPtr QVGroupManager::joinedGroupById(const std::string& groupId) {
    std::lock_guard<std::recursive_mutex> g(mMyGroup.mutex());
    if (!mMyGroupsLoaded.load()) loadAllMyGroupsFromDB();
    return mMyGroup.value(groupId, nullptr);
}

// Finds the group that owns this very record, compared by address and not by id. It searches the
// cache as it stands and does not load the store first.
QVGroupManager::GroupPtr QVGroupManager::joinedGroup(const QVMucPrivate* record) {
    std::lock_guard<std::recursive_mutex> g(mMyGroup.mutex());
    for (const auto& [id, group] : mMyGroup.unsafe()) {
        if (group && group->mucPrivate() == record) return group;
    }
    return nullptr;
}

// Reads the joined groups page by page and files them in one go at the end. Until updateMyGroups
// runs, cache and rows are untouched, so a failure on page 3 returns the groups of pages 1 and 2
// but changes nothing stored.
QVGroupManager::GroupList QVGroupManager::fetchAllMyGroups(QVError& error) {
    const Ticket ticket = mGate.ticket();
    // Taken before the first request: a join filed from here on may be missing from the server's
    // answer and must not be mistaken for a group that was left.
    const uint64_t mark = beginListFetch();
    // Ends the fetch on every return, and only after updateMyGroups has used the marks. A missed
    // end would keep mListFetches above zero, and mFiledAt would not be emptied again.
    AtScopeEnd fetchEnds{[this] { endListFetch(); }};
    GroupList result;
    std::set<std::string> seen;
    // Reaching a page shorter than a full one is the only end that lets groups not listed count
    // as left; a repeated page, an unreadable element or the page cap end the fetch without it.
    bool reachedEnd = false;
    int lastPage = kGroupFetchMaxPages;
    for (int page = 1; page <= lastPage; ++page) {
        std::vector<std::shared_ptr<QVBaseObject>> items;
        int total = -1;
        QVMucManager::ListReading reading;
        mMucManager->fetchMucsByPage(page, kGroupFetchPageSize, false, items, total, error, &reading);
        if (failed(error)) return result;
        if (reading.unreadable > 0) {
            logLine() << "fetchAllMyGroups: page " << page << " holds " << reading.unreadable
                      << " unreadable groups; the list is not trusted";
            // One unreadable element spoils the whole fetch: the unread group would look like one
            // the user has left, and its row and messages would be deleted.
            error.setErrorCode(QVError::SERVER_UNKNOWN_ERROR, "the joined-group list holds an unreadable element");
            return {};
        }
        // The limit is taken from the first page alone, so a total that changes during the fetch
        // cannot move it. A total still at -1 leaves the limit at kGroupFetchMaxPages.
        if (page == 1 && total >= 0) {
            // One page after the announced count, at most.
            const int64_t announced = static_cast<int64_t>(total) / kGroupFetchPageSize + 1;
            // With a page size of 20, a total of 45 gives 45 / 20 + 1 = 3 pages. A total of 40
            // gives 3 as well: the third, empty page is what proves the end, since both pages
            // before it are full.
            lastPage = static_cast<int>(std::min<int64_t>(announced, kGroupFetchMaxPages));
        }
        size_t added = 0;
        for (const auto& item : items) {
            auto group = std::dynamic_pointer_cast<QVGroup>(item);
            // Groups can move between pages while they are read, so an id seen before is skipped
            // and does not count as added.
            if (!group || !seen.insert(group->groupId()).second) continue;
            result.push_back(group);
            ++added;
        }
        // Counts the elements the page held, not those that were added: a full page with
        // duplicates is still full, and another may follow.
        if (reading.elements < static_cast<size_t>(kGroupFetchPageSize)) {
            reachedEnd = true;
            break;
        }
        // A full page without a new id means the server repeats itself; going on would ask for the
        // same page up to the limit.
        if (added == 0) {
            logLine() << "fetchAllMyGroups: page " << page << " adds no new group; the fetch ends there";
            break;
        }
    }
    if (!reachedEnd) {
        logLine() << "fetchAllMyGroups: the list did not reach its end; no group counts as left";
    }
    // The requests may have outlived the login. The groups then belong to the former user and are
    // returned without being filed.
    if (!sameLogin(ticket, error)) return result;
    updateMyGroups(result, reachedEnd, mark);
    clearReleasedGroups();
    return result;
}

// Takes the list as complete, so a joined group it does not name counts as left and is removed
// with its row.
void QVGroupManager::updateMyGroups(const GroupList& groups) { updateMyGroups(groups, true); }

void QVGroupManager::updateMyGroups(const GroupList& groups, bool complete) {
    // With kNoListFetch as the mark, filedSince is false for each id, and no join is spared as
    // being newer than the list.
    updateMyGroups(groups, complete, kNoListFetch);
}

// Makes the cache and the rows follow the list. With a, b and c in the cache and a complete list
// of a and d, where c was filed after the mark, the cache ends as a, c, d, and b is removed as
// left. With an incomplete list b stays too.
void QVGroupManager::updateMyGroups(const GroupList& groups, bool complete, uint64_t mark) {
    std::map<std::string, GroupPtr> old;
    {
        std::lock_guard<std::recursive_mutex> g(mMyGroup.mutex());
        // Swapping moves the former entries out in one step; whatever is still in old after both
        // loops is what the user has left.
        old.swap(mMyGroup.unsafe());
        for (const auto& group : groups) {
            if (!group) continue;
            old.erase(group->groupId());
            // When the list names an id twice, the first object stays, because emplace does not
            // replace.
            mMyGroup.unsafe().emplace(group->groupId(), group);
        }
        for (auto it = old.begin(); it != old.end();) {
            // Groups the partial list did not name stay joined; so does a join filed since the
            // fetch began, which the server's list may have been read before.
            if (!complete || filedSince(it->first, mark)) {
                // Put back with the object the cache held before, so code that already works with
                // that object stays on the filed one.
                mMyGroup.unsafe().emplace(it->first, it->second);
                it = old.erase(it);
            } else {
                ++it;
            }
        }
        // The cache now stands for the joined groups, and joinedGroupById need not read the store.
        mMyGroupsLoaded.store(true);
    }
    // Groups the user no longer belongs to go as a leave does: the row, then, when so configured,
    // the conversation with its messages.
    const bool removeMessages = deleteMessagesWhenExitGroup();
    // Runs after the cache's lock is released, so the removal of conversations does not hold up
    // other users of the cache.
    for (const auto& [id, group] : old) {
        if (mDatabase) mDatabase->removeGroup(id, false);
        if (removeMessages) removeGroupConversation(id);
    }
    if (mDatabase) {
        QVVector<GroupPtr> copy;
        copy.assign(groups);
        if (complete) {
            // Replacing also drops rows the list does not name, which is right for a complete list
            // alone; a partial one goes through insertGroups below.
            mDatabase->replaceAllGroups(copy);
            // The rows of joins filed since the fetch began, which the replacement may have taken,
            // are written again; under the cache's lock, so that a leave meanwhile stays a leave.
            std::lock_guard<std::recursive_mutex> g(mMyGroup.mutex());
            for (const auto& [id, group] : mMyGroup.unsafe()) {
                if (group && filedSince(id, mark)) mDatabase->insertGroup(group);
            }
        } else {
            mDatabase->insertGroups(copy);
        }
    }
    // Listeners get the list even when nothing in it changed.
    callbackMyGroupListUpdate();
}

// Fetches a single page for a caller that does its own paging. Unlike fetchAllMyGroups it changes
// the cache alone: no row is written and no listener is told.
QVGroupManager::GroupList QVGroupManager::fetchAllMyGroupsWithPage(int pageNum, int pageSize, QVError& error) {
    if (!mSessionManager || mSessionManager->loginState() != 2) {
        error.setErrorCode(QVError::USER_NOT_LOGIN, "");
        return {};
    }
    if (mSessionManager->networkType() == 0) {
        // Without a network the caller gets both the error and the locally known groups, so a
        // non-empty result does not mean success.
        error.setErrorCode(QVError::SERVER_NOT_REACHABLE, "");
        return allMyGroups(error);
    }
    const Ticket ticket = mGate.ticket();
    const uint64_t mark = beginListFetch();
    AtScopeEnd fetchEnds{[this] { endListFetch(); }};
    std::vector<std::shared_ptr<QVBaseObject>> items;
    int total = 0;
    mMucManager->fetchMucsByPage(pageNum, pageSize, false, items, total, error);
    if (failed(error) || !sameLogin(ticket, error)) return {};
    GroupList result;
    // Held from the clearing to the last insertion, so no other thread sees the cache emptied but
    // not yet filled.
    std::lock_guard<std::recursive_mutex> g(mMyGroup.mutex());
    if (pageNum == 1 && pageSize > 0) {
        // The first page starts the list anew: what the cache held when the fetch began goes
        // unless a page names it; a join filed since stays (the page may have been read before).
        auto& map = mMyGroup.unsafe();
        // erase returns the next iterator; incrementing an erased one would be undefined.
        for (auto it = map.begin(); it != map.end();) {
            if (filedSince(it->first, mark)) {
                ++it;
            } else {
                it = map.erase(it);
            }
        }
    }
    for (const auto& item : items) {
        auto group = std::dynamic_pointer_cast<QVGroup>(item);
        if (!group) continue;
        result.push_back(group);
        // An id that is already filed keeps its cached object, while the result carries the one
        // from the page.
        mMyGroup.unsafe().emplace(group->groupId(), group);
    }
    return result;
}

// Always returns a result object, never null. On failure it holds no groups and an empty cursor,
// and the reason is in error. The login is checked before the network, so a logged-out user
// without network sees USER_NOT_LOGIN.
std::shared_ptr<QVGroupManager::ObjectCursorResult> QVGroupManager::fetchPublicGroupsWithCursor(
    const std::string& cursor, int pageSize, QVError& error) {
    std::vector<std::shared_ptr<QVBaseObject>> items;
    std::string next;
    if (!mSessionManager || mSessionManager->loginState() != 2) {
        error.setErrorCode(QVError::USER_NOT_LOGIN, "");
    } else if (mSessionManager->networkType() == 0) {
        error.setErrorCode(QVError::SERVER_NOT_REACHABLE, "");
    } else {
        mMucManager->fetchMucsByCursor(cursor, pageSize, true, items, next, error);
        if (failed(error)) {
            // Drops whatever was read before the failure, so the caller cannot carry on from a
            // half-read answer.
            items.clear();
            next.clear();
        }
    }
    return std::make_shared<ObjectCursorResult>(items, next);
}

// The page-number counterpart of the cursor fetch. A failure gives an empty page with a total of
// 0, which only error tells apart from a server without public groups.
std::shared_ptr<QVGroupManager::ObjectPageResult> QVGroupManager::fetchPublicGroupsWithPage(int pageNum, int pageSize,
                                                                                           QVError& error) {
    std::vector<std::shared_ptr<QVBaseObject>> items;
    int total = 0;
    if (!mSessionManager || mSessionManager->loginState() != 2) {
        error.setErrorCode(QVError::USER_NOT_LOGIN, "");
    } else if (mSessionManager->networkType() == 0) {
        error.setErrorCode(QVError::SERVER_NOT_REACHABLE, "");
    } else {
        mMucManager->fetchMucsByPage(pageNum, pageSize, true, items, total, error);
        if (failed(error)) {
            items.clear();
            total = 0;
        } else {
            // Browsing public groups brings in many objects the user never joins, so the cache of
            // all groups is swept after each page that succeeds.
            clearReleasedGroups();
        }
    }
    return std::make_shared<ObjectPageResult>(items, total);
}

void QVGroupManager::clearReleasedGroups() {
    mAllGroups.sweep();
}

// Files a join once. True means this call filed it, wrote the row and told the listeners; a null
// group or one already filed gives false and does none of that.
bool QVGroupManager::insertMyGroupIfNew(const GroupPtr& group) {
    if (!group) return false;
    {
        std::lock_guard<std::recursive_mutex> g(mMyGroup.mutex());
        if (!mMyGroup.insert(group->groupId(), group)) return false;
        // Noted under the same lock as the insertion: a list fetch ending in between would see the
        // new group without its mark and take it for one that was left.
        noteJoinFiled(group->groupId());
    }
    // Written outside the cache's lock, so for a moment the group is cached without a row;
    // loadAllMyGroupsFromDB merges for that reason.
    if (mDatabase) mDatabase->insertGroup(group);
    callbackMyGroupListUpdate();
    return true;
}

void QVGroupManager::insertMyGroup(GroupPtr group) { insertMyGroupIfNew(group); }

// Announces a list fetch and returns the number of joins filed so far as its mark. With 7 joins
// filed the mark is 7; a join during the fetch gets 8, and filedSince finds 8 > 7.
uint64_t QVGroupManager::beginListFetch() {
    std::lock_guard<std::recursive_mutex> g(mMyGroup.mutex());
    ++mListFetches;
    return mJoinsFiled;
}

void QVGroupManager::endListFetch() {
    std::lock_guard<std::recursive_mutex> g(mMyGroup.mutex());
    // Fetches can overlap, so the marks go only when the last one ends; cleared earlier, they
    // would be missing for a fetch still running.
    if (--mListFetches == 0) mFiledAt.clear();
}

// Callers already hold this lock and take it again here, which the recursive mutex permits.
void QVGroupManager::noteJoinFiled(const std::string& groupId) {
    std::lock_guard<std::recursive_mutex> g(mMyGroup.mutex());
    ++mJoinsFiled;
    // Without a running fetch nobody asks for the mark, so only the counter moves and the map
    // stays empty.
    if (mListFetches > 0) mFiledAt[groupId] = mJoinsFiled;
}

// Takes no lock itself: the caller must hold the mutex of mMyGroup, which guards mFiledAt too. An
// id without a mark was filed before any running fetch and gives false.
bool QVGroupManager::filedSince(const std::string& groupId, uint64_t mark) const {
    auto it = mFiledAt.find(groupId);
    return it != mFiledAt.end() && it->second > mark;
}

// The local end of leaving or destroying a group, reached after the server has agreed or when
// another device of the user reports it.
void QVGroupManager::removeMyGroup(const std::string& groupId) {
    const bool removeMessages = deleteMessagesWhenExitGroup();
    // A group the user is not in deletes nothing: its id may name another user's chat.
    GroupPtr group = joinedGroupById(groupId);
    if (!group) return;
    const std::string me = loginUser();
    // The object can outlive its entry, in a caller's hands for one, so the user's name is taken
    // out of its record as well.
    group->mucPrivate()->removeMember(me);
    group->mucPrivate()->removeAdmin(me);
    {
        // The entry and its row go together: a load in between would file the group again.
        std::lock_guard<std::recursive_mutex> g(mMyGroup.mutex());
        // Erased before the conversation is removed and the list reported, so what listeners
        // receive no longer holds the group.
        mMyGroup.erase(groupId);
        if (mDatabase) mDatabase->removeGroup(groupId, false);
    }
    if (removeMessages) removeGroupConversation(groupId);
    callbackMyGroupListUpdate();
}

void QVGroupManager::callbackMyGroupListUpdate() {
    // The list is copied now, not when the task runs: each event shows the groups as they were at
    // its own change, even if others follow before it is delivered.
    GroupList list = mMyGroup.values();
    postTask([this, list = std::move(list)] {
        fanOut([&](QVGroupManagerListener* listener) { listener->onUpdateMyGroupList(list); });
    });
}

// The gate opens with the login's token before its session starts: events of the first sync are
// posted under it, and onInit keeps the same ticket.
void QVGroupManager::onLoginBegin() {
    {
        std::lock_guard<std::mutex> g(mHeldMutex);
        // From here until onInit, postDetailsTaskOnceLoggedIn holds its tasks back. What an
        // earlier login attempt left in the list is dropped unrun.
        mLoginStands = false;
        mHeldUntilLogin.clear();
    }
    mGate.open(mSessionManager ? mSessionManager->sessionToken() : nullptr);
}

// The login stands: what the first sync asked of the library by itself goes to work now, in the
// order it was read.
void QVGroupManager::onInit() {
    mGate.open(mSessionManager ? mSessionManager->sessionToken() : nullptr);
    std::vector<std::pair<Ticket, std::function<void()>>> held;
    {
        std::lock_guard<std::mutex> g(mHeldMutex);
        mLoginStands = true;
        // The list is moved out under the lock and queued after it is released, since
        // postDetailsTask has no need of mHeldMutex.
        held.swap(mHeldUntilLogin);
    }
    if (!held.empty()) logLine() << "QVGroupManager: the login stands; " << held.size() << " held tasks are queued";
    for (auto& [ticket, task] : held) {
        // postDetailsTask takes a fresh ticket, so the old one is checked first; otherwise a task
        // held for a former login would pass as current.
        if (mGate.current(ticket)) postDetailsTask(std::move(task));
    }
}

// Empties everything that belongs to the ended login. The gate closes first, so that tasks still
// queued do not fill the caches again while they are cleared.
void QVGroupManager::onDestroy() {
    mGate.close();
    {
        std::lock_guard<std::mutex> g(mHeldMutex);
        mLoginStands = false;
        mHeldUntilLogin.clear();
    }
    {
        // Rows of the ended session that were not written yet are not the next session's.
        std::lock_guard<std::mutex> g(mPendingRowsMutex);
        mPendingRows.clear();
    }
    auto taken = mAllGroups.take();
    std::map<std::string, GroupPtr> joined;
    {
        std::lock_guard<std::recursive_mutex> g(mMyGroup.mutex());
        joined.swap(mMyGroup.unsafe());
        // Makes the next login read its own store instead of taking the emptied cache for a user
        // without groups.
        mMyGroupsLoaded.store(false);
    }
    // `taken` and `joined` are released here, outside the locks.
}

void QVGroupManager::setMultiDevicesCallback(QVMultiDevicesCallbackInterface* callback) {
    // The same mutex is held while a callback runs, so a caller on another thread waits until it
    // returns, and the old object is not called after that. Being recursive, it also lets a
    // callback replace itself.
    std::lock_guard<std::recursive_mutex> g(mMultiDevicesMutex);
    mMultiDevicesCallback = callback;
}

// --- checks ---

QVGroupManager::GroupPtr QVGroupManager::getValidJoinedGroupById(const std::string& groupId, QVError& error) {
    // validJoinedMuc gets its three means as functions: the lookup, the session check and a fetch
    // from the server. The fetch passes false for the members: with true, fetchGroupSpecification
    // would call fetchGroupMembers, which checks through this method again and could go round
    // without end for a group that is not filed.
    return validJoinedMuc<QVGroup>(
        groupId, kGroupCheckCodes, error, [this](const std::string& id) { return joinedGroupById(id); },
        [this](QVError& e) {
            if (mSessionManager) {
                mSessionManager->checkSessionStatusValid(e);
            } else {
                e.setErrorCode(QVError::USER_NOT_LOGIN, "");
            }
        },
        [this](const std::string& id, QVError& e) { return fetchGroupSpecification(id, e, false); });
}

// Success is a null result without an error. A group comes back only with GROUP_ALREADY_JOINED, so
// callers must look at error and not at the pointer.
QVGroupManager::GroupPtr QVGroupManager::getValidNotJoinedGroupById(const std::string& groupId, QVError& error) {
    if (groupId.empty()) {
        error.setErrorCode(QVError::GROUP_INVALID_ID, "");
        return nullptr;
    }
    if (GroupPtr group = joinedGroupById(groupId)) {
        // Set before the session is looked at, so a joined group is reported as such even when the
        // session is not valid.
        error.setErrorCode(QVError::GROUP_ALREADY_JOINED, "");
        return group;
    }
    if (mSessionManager) {
        mSessionManager->checkSessionStatusValid(error);
    } else {
        error.setErrorCode(QVError::USER_NOT_LOGIN, "");
    }
    return nullptr;
}

// --- operations ---

QVGroupManager::GroupPtr QVGroupManager::createGroup(const std::string& subject, const std::string& description,
                                                     const std::string& message, const QVMucSetting& setting,
                                                     const Names& members, QVError& error) {
    if (!mSessionManager || !mSessionManager->checkSessionStatusValid(error)) return nullptr;
    const Ticket ticket = mGate.ticket();
    std::string newId;
    // The login user is left out of the invited members, and a name given twice is sent once.
    mMucManager->mucCreate(subject, description, setting, removeLoginUserAndDuplicate(members), message, newId, error);
    if (failed(error) || !sameLogin(ticket, error)) return nullptr;
    // Fetching the details also files the new group as joined, through insertMyGroup. If this step
    // fails the caller gets null and the error, although mucCreate has succeeded.
    GroupPtr group = fetchGroupSpecification(newId, error, false);
    return failed(error) ? nullptr : group;
}

// Serves both a direct join and an application. An open group is joined at once either way; a
// group that needs approval takes only the application and is not filed here.
QVGroupManager::GroupPtr QVGroupManager::joinOrApply(const std::string& groupId, bool apply,
                                                     const std::string& nickname, const std::string& message,
                                                     QVError& error) {
    GroupPtr joined = getValidNotJoinedGroupById(groupId, error);
    // For a group already joined, this returns the group together with GROUP_ALREADY_JOINED.
    if (failed(error)) return joined;
    const Ticket ticket = mGate.ticket();
    GroupPtr group = groupWithId(groupId);
    // Asked anew even when the object is known, because member count, limit and style decide below
    // and may have changed on the server.
    mMucManager->fetchMucSpecification(group->mucPrivate(), error);
    if (failed(error)) return nullptr;
    auto setting = group->groupSetting();
    if (!setting) {
        // An answer without settings cannot tell whether the group may be joined.
        error.setErrorCode(QVError::SERVER_UNKNOWN_ERROR, "");
        return nullptr;
    }
    // Reaching the limit already counts as full: 200 members of 200 is full, 199 still leaves one
    // place.
    const bool full = group->groupMembersCount() >= setting->maxUsers();
    const auto style = setting->style();
    // The two branches check in a different order, which shows in the error: for a private group
    // that is full, a direct join reports GROUP_MEMBERS_FULL and an application
    // GROUP_PERMISSION_DENIED.
    if (!apply) {
        if (full) {
            error.setErrorCode(QVError::GROUP_MEMBERS_FULL, "");
            return nullptr;
        }
        if (style != QVMucSetting::STYLE_PUBLIC_OPEN_JOIN) {
            error.setErrorCode(QVError::GROUP_PERMISSION_DENIED, "");
            return nullptr;
        }
    } else {
        if (style != QVMucSetting::STYLE_PUBLIC_OPEN_JOIN && style != QVMucSetting::STYLE_PUBLIC_JOIN_APPROVAL) {
            error.setErrorCode(QVError::GROUP_PERMISSION_DENIED, "");
            return nullptr;
        }
        if (full) {
            error.setErrorCode(QVError::GROUP_MEMBERS_FULL, "");
            return nullptr;
        }
    }
    const std::string me = loginUser();
    if (style == QVMucSetting::STYLE_PUBLIC_OPEN_JOIN) {
        // An open group uses the same request as an application, with the user's own name and no
        // message; nickname and message of the caller are not sent.
        mMucManager->mucApply(group->mucPrivate(), me, "", error);
        if (failed(error) || !sameLogin(ticket, error)) return nullptr;
        {
            // One lock over both steps, so no other thread finds the user among the members with
            // the member type still unset.
            std::lock_guard<std::recursive_mutex> g(group->mucPrivate()->mutex());
            group->mucPrivate()->addMember(me, true);
            // A negative type means the server named no role for the user; a role it did name is
            // kept.
            if (group->groupMemberType() < 0) group->mucPrivate()->setMemberType(QVMuc::MEMBER_TYPE_MEMBER);
        }
        insertMyGroup(group);
        return group;
    }
    // The group is returned although the user is not in it yet, so a non-null result here means
    // that the application was sent. An empty nickname falls back to the login name.
    mMucManager->mucApply(group->mucPrivate(), nickname.empty() ? me : nickname, message, error);
    return failed(error) ? nullptr : group;
}

QVGroupManager::GroupPtr QVGroupManager::joinPublicGroup(const std::string& groupId, QVError& error) {
    return joinOrApply(groupId, false, std::string(), std::string(), error);
}

QVGroupManager::GroupPtr QVGroupManager::applyJoinPublicGroup(const std::string& groupId, const std::string& nickname,
                                                              const std::string& message, QVError& error) {
    return joinOrApply(groupId, true, nickname, message, error);
}

void QVGroupManager::leaveGroup(const std::string& groupId, QVError& error) {
    GroupPtr group = getValidJoinedGroupById(groupId, error);
    if (failed(error) || !group) return;
    // The owner cannot leave: the group has to be handed on with transferGroupOwner or destroyed.
    // The owner's name is lowered before it is compared with the login name.
    if (QVStringUtil::lowercaseString(group->groupOwner()) == loginUser()) {
        error.setErrorCode(QVError::GROUP_PERMISSION_DENIED, "");
        return;
    }
    const Ticket ticket = mGate.ticket();
    mMucManager->mucQuit(group->mucPrivate(), error);
    if (failed(error) || !sameLogin(ticket, error)) return;
    // The local copy goes only after the server has confirmed and the login is unchanged; a
    // refused request leaves group and messages in place.
    removeMyGroup(groupId);
}

void QVGroupManager::destroyGroup(const std::string& groupId, QVError& error) {
    GroupPtr group = getValidJoinedGroupById(groupId, error);
    if (failed(error) || !group) return;
    const Ticket ticket = mGate.ticket();
    // Ownership is not checked here, so a refusal comes back through error from this call.
    mMucManager->mucDestroy(group->mucPrivate(), error);
    if (failed(error) || !sameLogin(ticket, error)) return;
    removeMyGroup(groupId);
}

// Shared path for adding, removing, blocking, unblocking and unmuting members. The group is
// returned even when the operation fails, so the outcome is in error.
QVGroupManager::GroupPtr QVGroupManager::groupListOperation(const std::string& groupId,
                                                            QVMucManager::MucListOperationType operation,
                                                            const Names& names, QVError& error,
                                                            const std::string& text) {
    GroupPtr group = getValidJoinedGroupById(groupId, error);
    // An empty list ends here without a request or an error. The wrappers strip the login user
    // first, so adding nobody but oneself does nothing.
    if (failed(error) || !group || names.empty()) return group;
    if (operation == QVMucManager::MUC_LIST_ADD) {
        auto setting = group->groupSetting();
        // With a limit of 200 and 198 members, 3 names give 201 and are refused, 2 names give 200
        // and pass. Names that are members already count as well, and without settings the check
        // is left to the server.
        if (setting && setting->maxUsers() < group->groupMembersCount() + static_cast<int32_t>(names.size())) {
            error.setErrorCode(QVError::GROUP_MEMBERS_FULL, "");
            return group;
        }
    }
    const Ticket ticket = mGate.ticket();
    mMucManager->mucProcessOccupants(group->mucPrivate(), names, operation, error, text);
    // The helper has updated the record in memory; the row follows only if the login is still the
    // one the request was made for.
    if (!failed(error) && sameLogin(ticket, error)) storeGroup(group);
    return group;
}

QVGroupManager::GroupPtr QVGroupManager::addGroupMembers(const std::string& groupId, const Names& members,
                                                         const std::string& message, QVError& error) {
    return groupListOperation(groupId, QVMucManager::MUC_LIST_ADD, removeLoginUserAndDuplicate(members), error,
                              message);
}

QVGroupManager::GroupPtr QVGroupManager::removeGroupMembers(const std::string& groupId, const Names& members,
                                                            QVError& error) {
    return groupListOperation(groupId, QVMucManager::MUC_LIST_REMOVE, removeLoginUserAndDuplicate(members), error,
                              std::string());
}

QVGroupManager::GroupPtr QVGroupManager::blockGroupMembers(const std::string& groupId, const Names& members,
                                                           QVError& error, const std::string&) {
    return groupListOperation(groupId, QVMucManager::MUC_LIST_BLOCK, removeLoginUserAndDuplicate(members), error,
                              std::string());
}

QVGroupManager::GroupPtr QVGroupManager::unblockGroupMembers(const std::string& groupId, const Names& members,
                                                             QVError& error) {
    return groupListOperation(groupId, QVMucManager::MUC_LIST_UNBLOCK, removeLoginUserAndDuplicate(members), error,
                              std::string());
}

QVGroupManager::GroupPtr QVGroupManager::unmuteGroupMembers(const std::string& groupId, const Names& members,
                                                            QVError& error) {
    // The names go on as given: unlike the other wrappers, this one removes neither the login user
    // nor duplicates.
    return groupListOperation(groupId, QVMucManager::MUC_LIST_UNMUTE, members, error, std::string());
}

// Changes subject, description or extension, chosen by attribute, and asks the server only when
// the value differs from the local copy.
QVGroupManager::GroupPtr QVGroupManager::changeGroupAttribute(const std::string& groupId, int attribute,
                                                              const std::string& value, QVError& error) {
    GroupPtr group = getValidJoinedGroupById(groupId, error);
    if (failed(error) || !group) return group;
    std::string current;
    switch (attribute) {
        case QVMucManager::MUC_ATTRIBUTE_SUBJECT:
            current = group->groupSubject();
            break;
        case QVMucManager::MUC_ATTRIBUTE_DESCRIPTION:
            current = group->groupDescription();
            break;
        case QVMucManager::MUC_ATTRIBUTE_EXTENSION: {
            auto setting = group->groupSetting();
            // Missing settings count as an empty extension, so setting an empty one then sends
            // nothing.
            current = setting ? setting->extension() : std::string();
            break;
        }
        default:
            // Also protects the cast further down: a number that passes the switch is one of the
            // three known attributes.
            error.setErrorCode(QVError::USER_ILLEGAL_ARGUMENT, "");
            return group;
    }
    // The comparison is with the local record, not with the server; an equal value returns without
    // an error.
    if (value == current) return group;
    const Ticket ticket = mGate.ticket();
    mMucManager->changeMucAttribute(group->mucPrivate(), static_cast<QVMucManager::MucAttributeType>(attribute), value,
                                    error);
    if (!failed(error) && sameLogin(ticket, error)) storeGroup(group);
    return group;
}

QVGroupManager::GroupPtr QVGroupManager::changeGroupSubject(const std::string& groupId, const std::string& subject,
                                                            QVError& error) {
    return changeGroupAttribute(groupId, QVMucManager::MUC_ATTRIBUTE_SUBJECT, subject, error);
}

QVGroupManager::GroupPtr QVGroupManager::changeGroupDescription(const std::string& groupId,
                                                                const std::string& description, QVError& error) {
    return changeGroupAttribute(groupId, QVMucManager::MUC_ATTRIBUTE_DESCRIPTION, description, error);
}

QVGroupManager::GroupPtr QVGroupManager::changeGroupExtension(const std::string& groupId, const std::string& extension,
                                                              QVError& error) {
    return changeGroupAttribute(groupId, QVMucManager::MUC_ATTRIBUTE_EXTENSION, extension, error);
}

// Shared path for handing on ownership and for adding or removing an admin. Naming oneself changes
// nothing and is no error.
QVGroupManager::GroupPtr QVGroupManager::groupRoleOperation(const std::string& groupId,
                                                            QVMucManager::MucRoleOperationType operation,
                                                            const std::string& user, QVError& error) {
    GroupPtr group = getValidJoinedGroupById(groupId, error);
    if (failed(error) || !group) return group;
    const std::string me = loginUser();
    if (user == me) return group;
    const Ticket ticket = mGate.ticket();
    // Read before the request, because the helper works on the same record and the owner may be
    // another name afterwards.
    const bool wasOwner = group->groupOwner() == me;
    mMucManager->mucRoleOperation(group->mucPrivate(), operation, user, error);
    if (failed(error) || !sameLogin(ticket, error)) return group;
    // The owner who hands the group on stays as a plain member.
    if (operation == QVMucManager::MUC_ROLE_TRANSFER_OWNER && wasOwner) {
        group->mucPrivate()->setMemberType(QVMuc::MEMBER_TYPE_MEMBER);
    }
    storeGroup(group);
    return group;
}

QVGroupManager::GroupPtr QVGroupManager::transferGroupOwner(const std::string& groupId, const std::string& newOwner,
                                                            QVError& error) {
    return groupRoleOperation(groupId, QVMucManager::MUC_ROLE_TRANSFER_OWNER, newOwner, error);
}

QVGroupManager::GroupPtr QVGroupManager::addGroupAdmin(const std::string& groupId, const std::string& admin,
                                                       QVError& error) {
    return groupRoleOperation(groupId, QVMucManager::MUC_ROLE_ADD_ADMIN, admin, error);
}

QVGroupManager::GroupPtr QVGroupManager::removeGroupAdmin(const std::string& groupId, const std::string& admin,
                                                          QVError& error) {
    return groupRoleOperation(groupId, QVMucManager::MUC_ROLE_REMOVE_ADMIN, admin, error);
}

// Fetches a group's details and files the group when they show the user in it. Only an empty id
// gives null; a failed check or request still returns the cached object, so callers must look at
// error.
QVGroupManager::GroupPtr QVGroupManager::fetchGroupSpecification(const std::string& groupId, QVError& error,
                                                                 bool fetchMembers) {
    if (groupId.empty()) {
        error.setErrorCode(QVError::GROUP_INVALID_ID, "");
        return nullptr;
    }
    GroupPtr group = groupWithId(groupId);
    if (!mSessionManager || !mSessionManager->checkSessionStatusValid(error)) return group;
    const Ticket ticket = mGate.ticket();
    QVTimeTag tag;
    tag.start = wallClockUs();
    mMucManager->fetchMucSpecification(group->mucPrivate(), error);
    tag.end = wallClockUs();
    // Reported before the error is examined, so failed requests are measured too.
    QVCollector::collectRetrieveGroupFromServer(tag, groupId);
    if (failed(error) || !sameLogin(ticket, error)) return group;
    // A member type of 0 or more says the user has a role in the group, which makes it a joined
    // one. A group of others keeps its object but does not enter mMyGroup.
    if (group->groupMemberType() >= 0) insertMyGroup(group);
    if (fetchMembers) {
        // Reads the first page of members, from an empty cursor; fetchGroupMembers stores the
        // group itself, so the other branch does that only when it is not called.
        fetchGroupMembers(groupId, std::string(), kGroupMembersPageSize, error);
    } else {
        storeGroup(group);
    }
    return group;
}

std::shared_ptr<QVGroupManager::NameCursorResult> QVGroupManager::fetchGroupMembers(const std::string& groupId,
                                                                                    const std::string& cursor,
                                                                                    int pageSize, QVError& error) {
    GroupPtr group = getValidJoinedGroupById(groupId, error);
    // The result is never null: no group gives an empty page, a failed check on a known group
    // gives the locally known members with the error set, and a failed request gives an empty
    // page.
    if (!group) return std::make_shared<NameCursorResult>(Names(), std::string());
    if (failed(error)) return std::make_shared<NameCursorResult>(group->groupMembers(), std::string());
    const Ticket ticket = mGate.ticket();
    // Goes in as the place to read from and comes out as the place of the next page, hence the
    // copy of the caller's constant cursor.
    std::string next = cursor;
    Names names;
    mMucManager->fetchMucMembersWithCursor(group->mucPrivate(), next, pageSize, names, error);
    if (failed(error)) return std::make_shared<NameCursorResult>(Names(), std::string());
    if (sameLogin(ticket, error)) storeGroup(group);
    return std::make_shared<NameCursorResult>(names, next);
}

QVGroupManager::Names QVGroupManager::fetchGroupBans(const std::string& groupId, int pageNum, int pageSize,
                                                     QVError& error) {
    GroupPtr group = getValidJoinedGroupById(groupId, error);
    if (!group) return {};
    // The check failed but the group is known, so the bans in the record are returned beside the
    // error.
    if (failed(error)) return group->groupBans();
    const Ticket ticket = mGate.ticket();
    Names names;
    mMucManager->fetchMucBans(group->mucPrivate(), pageNum, pageSize, names, error);
    if (failed(error)) return {};
    // The names are returned in either case; only the row depends on the login being the same.
    if (sameLogin(ticket, error)) storeGroup(group);
    return names;
}

std::vector<QVGroupManager::Mute> QVGroupManager::fetchGroupMutes(const std::string& groupId, int pageNum,
                                                                  int pageSize, QVError& error) {
    GroupPtr group = getValidJoinedGroupById(groupId, error);
    if (!group) return {};
    // As with the bans, a failed check falls back to the locally known mutes, while a failed
    // request gives an empty list.
    if (failed(error)) return group->groupMutes();
    const Ticket ticket = mGate.ticket();
    std::vector<QVMucMute> mutes;
    mMucManager->fetchMucMutes(group->mucPrivate(), pageNum, pageSize, mutes, error);
    if (failed(error)) return {};
    if (sameLogin(ticket, error)) storeGroup(group);
    return mutes;
}

// Takes no ticket, unlike the member, ban and mute lists, because this method writes nothing to
// the store.
std::vector<QVGroupManager::SharedFilePtr> QVGroupManager::fetchGroupSharedFiles(const std::string& groupId,
                                                                                 int pageNum, int pageSize,
                                                                                 QVError& error) {
    GroupPtr group = getValidJoinedGroupById(groupId, error);
    if (!group) return {};
    if (failed(error)) return group->groupSharedFiles();
    std::vector<SharedFilePtr> files;
    mMucManager->fetchMucSharedFiles(group->mucPrivate(), pageNum, pageSize, files, error);
    if (failed(error)) return {};
    return files;
}

// Looks a group up by its id and returns it only if it is one of the two public styles.
QVGroupManager::GroupPtr QVGroupManager::searchPublicGroup(const std::string& groupId, QVError& error) {
    if (groupId.empty()) {
        error.setErrorCode(QVError::GROUP_INVALID_ID, "");
        return nullptr;
    }
    GroupPtr group = groupWithId(groupId);
    if (!mSessionManager || !mSessionManager->checkSessionStatusValid(error)) return group;
    // Settings already known are used without a request, so the answer can rest on an earlier
    // fetch.
    if (!group->groupSetting()) {
        mMucManager->fetchMucSpecification(group->mucPrivate(), error);
        if (failed(error)) return nullptr;
    }
    auto setting = group->groupSetting();
    // A group without settings is treated as private and so is not found.
    const auto style = setting ? setting->style() : QVMucSetting::STYLE_PRIVATE_OWNER_INVITE;
    if (style == QVMucSetting::STYLE_PUBLIC_JOIN_APPROVAL || style == QVMucSetting::STYLE_PUBLIC_OPEN_JOIN) {
        return group;
    }
    // The same code whether the group is private or has told nothing about itself; the caller
    // cannot tell the two apart.
    error.setErrorCode(QVError::GROUP_NOT_EXIST, "");
    return nullptr;
}

QVGroupManager::GroupPtr QVGroupManager::blockGroupMessage(const std::string& groupId, QVError& error) {
    GroupPtr group = getValidJoinedGroupById(groupId, error);
    if (failed(error) || !group) return group;
    const Ticket ticket = mGate.ticket();
    // This concerns the messages of the whole group for the login user, not a member as
    // blockGroupMembers does.
    mMucManager->mucBlockMessageOperation(group->mucPrivate(), true, error);
    if (!failed(error) && sameLogin(ticket, error)) storeGroup(group);
    return group;
}

QVGroupManager::GroupPtr QVGroupManager::unblockGroupMessage(const std::string& groupId, QVError& error) {
    GroupPtr group = getValidJoinedGroupById(groupId, error);
    if (failed(error) || !group) return group;
    const Ticket ticket = mGate.ticket();
    mMucManager->mucBlockMessageOperation(group->mucPrivate(), false, error);
    // The row is written so that the lifted block is still known after the store is loaded again.
    if (!failed(error) && sameLogin(ticket, error)) storeGroup(group);
    return group;
}

QVGroupManager::GroupPtr QVGroupManager::acceptJoinGroupApplication(const std::string& groupId,
                                                                    const std::string& applicant, QVError& error) {
    GroupPtr group = getValidJoinedGroupById(groupId, error);
    if (failed(error) || !group) return group;
    if (applicant.empty()) {
        error.setErrorCode(QVError::INVALID_USER_NAME, "");
        return group;
    }
    const Ticket ticket = mGate.ticket();
    // The member count is refreshed first, because people may have joined since the group was last
    // read.
    mMucManager->fetchMucSpecification(group->mucPrivate(), error);
    if (failed(error)) return group;
    auto setting = group->groupSetting();
    if (!setting) return group;
    // The applicant needs a free place: with a limit of 200, 199 members pass and 200 are refused
    // before the request is sent.
    if (group->groupMembersCount() >= setting->maxUsers()) {
        error.setErrorCode(QVError::GROUP_MEMBERS_FULL, "");
        return group;
    }
    mMucManager->mucJoinApplicationOperation(group->mucPrivate(), applicant, true, error, std::string());
    if (!failed(error) && sameLogin(ticket, error)) storeGroup(group);
    return group;
}

QVGroupManager::GroupPtr QVGroupManager::declineJoinGroupApplication(const std::string& groupId,
                                                                     const std::string& applicant,
                                                                     const std::string& reason, QVError& error) {
    GroupPtr group = getValidJoinedGroupById(groupId, error);
    if (failed(error) || !group) return group;
    if (applicant.empty()) {
        error.setErrorCode(QVError::INVALID_USER_NAME, "");
        return group;
    }
    // Declining adds no member, so there is no row to write and no ticket to take; the reason goes
    // to the server with the refusal.
    mMucManager->mucJoinApplicationOperation(group->mucPrivate(), applicant, false, error, reason);
    return group;
}

QVGroupManager::GroupPtr QVGroupManager::acceptInvitationFromGroup(const std::string& groupId, const std::string&,
                                                                   QVError& error) {
    GroupPtr group = acceptInvitation(groupId, error);
    // acceptInvitation does not file the group, so it is done here. For a group that was joined
    // before, it returns that group with an error, and the insertion finds the entry and changes
    // nothing.
    if (group) insertMyGroup(group);
    return group;
}

// Accepts on the server and brings the details, but leaves the filing to the caller.
QVGroupManager::GroupPtr QVGroupManager::acceptInvitation(const std::string& groupId, QVError& error) {
    GroupPtr joined = getValidNotJoinedGroupById(groupId, error);
    if (failed(error)) return joined;
    const Ticket ticket = mGate.ticket();
    GroupPtr group = groupWithId(groupId);
    mMucManager->mucInviteDisposeOperation(group->mucPrivate(), true, error, std::string());
    if (failed(error) || !sameLogin(ticket, error)) return nullptr;
    // The refresh has its own error object: the invitation is accepted by now, and failing to read
    // the details must not report it as failed.
    QVError refresh;
    mMucManager->fetchMucSpecification(group->mucPrivate(), refresh);
    // Checked a second time because the refresh is another wait for the server, during which the
    // login may have ended.
    if (!sameLogin(ticket, error)) return nullptr;
    // If the refresh brought no role, the user counts as a plain member.
    if (group->groupMemberType() < 0) group->mucPrivate()->setMemberType(QVMuc::MEMBER_TYPE_MEMBER);
    return group;
}

void QVGroupManager::declineInvitationFromGroup(const std::string& groupId, const std::string&,
                                                const std::string& reason, QVError& error) {
    // Only error matters here: it is set when the id is empty, the group is already joined or the
    // session is not valid.
    getValidNotJoinedGroupById(groupId, error);
    if (failed(error)) return;
    GroupPtr group = groupWithId(groupId);
    mMucManager->mucInviteDisposeOperation(group->mucPrivate(), false, error, reason);
}

QVGroupManager::GroupPtr QVGroupManager::muteGroupMembers(const std::string& groupId, const Names& members,
                                                          int64_t muteMilliseconds, QVError& error) {
    GroupPtr group = getValidJoinedGroupById(groupId, error);
    if (failed(error) || !group) return group;
    const Ticket ticket = mGate.ticket();
    // The duration is passed on in milliseconds, and the names as given, the login user and
    // duplicates included.
    mMucManager->muteOccupants(group->mucPrivate(), members, muteMilliseconds, error);
    if (!failed(error) && sameLogin(ticket, error)) storeGroup(group);
    return group;
}

QVGroupManager::SharedFilePtr QVGroupManager::uploadGroupSharedFile(const std::string& groupId,
                                                                    const std::string& filePath,
                                                                    std::shared_ptr<QVCallback> callback,
                                                                    QVError& error) {
    GroupPtr group = getValidJoinedGroupById(groupId, error);
    if (failed(error) || !group) return nullptr;
    SharedFilePtr file;
    mMucManager->mucUploadSharedFile(group->mucPrivate(), filePath, std::move(callback), mCallbackThread, file, error);
    // Returns the file only on success, so a non-null result is one the caller can use without
    // looking at error.
    return failed(error) ? nullptr : file;
}

QVGroupManager::GroupPtr QVGroupManager::downloadGroupSharedFile(const std::string& groupId,
                                                                 const std::string& filePath,
                                                                 const std::string& fileId,
                                                                 std::shared_ptr<QVCallback> callback,
                                                                 QVError& error) {
    GroupPtr group = getValidJoinedGroupById(groupId, error);
    if (failed(error) || !group) return group;
    // The helper takes the file id before the path, the reverse of this method's own order. Both
    // are strings, so a swap would compile without complaint.
    mMucManager->mucDownloadSharedFiles(group->mucPrivate(), fileId, filePath, std::move(callback), mCallbackThread,
                                        error);
    return group;
}

QVGroupManager::GroupPtr QVGroupManager::deleteGroupSharedFile(const std::string& groupId, const std::string& fileId,
                                                               QVError& error) {
    GroupPtr group = getValidJoinedGroupById(groupId, error);
    if (failed(error) || !group) return group;
    // Only the server request is made here; unlike the member operations, no row is written
    // afterwards.
    mMucManager->mucDeleteSharedFile(group->mucPrivate(), fileId, error);
    return group;
}

std::string QVGroupManager::fetchGroupAnnouncement(const std::string& groupId, QVError& error) {
    GroupPtr group = getValidJoinedGroupById(groupId, error);
    if (failed(error) || !group) return std::string();
    std::string text;
    mMucManager->fetchMucAnnouncement(group->mucPrivate(), text, error);
    // Returned without looking at error, so the caller has to check it to tell a failed request
    // from a group without an announcement.
    return text;
}

QVGroupManager::GroupPtr QVGroupManager::updateGroupAnnouncement(const std::string& groupId,
                                                                 const std::string& announcement, QVError& error) {
    GroupPtr group = getValidJoinedGroupById(groupId, error);
    if (failed(error) || !group) return group;
    // This method does not look at the length of the text, and the row is not written afterwards.
    mMucManager->updateMucAnnouncement(group->mucPrivate(), announcement, error);
    return group;
}

}  // namespace quorvel
