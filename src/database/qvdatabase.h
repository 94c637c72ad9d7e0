#pragma once
// The per-user SQLite store: one file per user under the work folder's "quorvelDB" folder,
// opened at login and closed at logout. It keeps messages (with a cache that hands out one live
// object per message id), conversations, contacts, the blacklist and the login profile, and
// creates and migrates the schema (version 5).
//
// Every operation runs on the caller's thread under one recursive mutex; without an open file
// each does nothing and returns its empty result (false, 0, an empty text or list). Every SQL
// value is bound, never pasted into the statement text. While the holder of that mutex waits for
// another process's lock on the file, the reads (messages, pages, searches, counts, the
// conversation list, a conversation's totals, contacts, blacklist, token, roster version and
// encryption information; not the group and chat-room lists) do not wait behind it: they run
// beside the wait, on a read connection of their own (the write-ahead log needs no lock to read),
// and the holder goes on once they have ended.

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "src/core/qvdatabaseinterface.h"
#include "src/database/qvwalcheckpointer.h"
#include "src/database/sqlite.h"
#include "src/runtime/qvjsonreader.h"
#include "src/muc/qvgroup.h"
#include "src/message/qvconversation.h"
#include "src/message/qvmessage.h"
#include "src/runtime/qvcallback.h"
#include "src/runtime/qvstlbase.h"

namespace quorvel {

class QVConfigManager;
class QVPathUtil;
class QVTaskQueue;
struct QVWipeList;  // a folder's list of owed token wipes, as read

class QVDatabase : public QVDatabaseInterface, public QVConversationStore {
public:
    using MessageList = std::vector<std::shared_ptr<QVMessage>>;
    using ConversationList = std::vector<std::shared_ptr<QVConversation>>;

    explicit QVDatabase(std::shared_ptr<QVPathUtil> pathUtil);
    ~QVDatabase() override;
    QVDatabase(const QVDatabase&) = delete;
    QVDatabase& operator=(const QVDatabase&) = delete;

    // --- file, schema and migrations ---

    // Opens the file of `user` (closing another user's first) and creates or migrates the
    // schema. A user name that cannot be one path component is refused. `refuse` returns false
    // at once. A file that cannot be read as a database (not one, or its first page damaged) or
    // that a newer library wrote is not opened and left as it is; openError() tells why.
    bool open(const std::string& user, const std::string& deviceUuid, bool refuse) override;
    // The same for the open before her login (the start-up's open of a kept login), unless the
    // file first needs work that grows with what it holds (a migration step or an index build, in
    // a file an older version wrote): that open runs on the store's worker instead, and
    // whileOpenFor waits for it, QV_DB_OPEN_WAIT_SECONDS at most. The caller's thread only reads
    // the schema. True when the file is open or its open was handed to the worker.
    bool openBeforeLogin(const std::string& user, const std::string& deviceUuid) override;
    std::string openError() const override;
    void close() override;
    void closeDiscardingNew() override;
    // Starts this open's write-ahead log with one commit that changes no data (the file's own
    // version written again). The first commit into a new log writes and syncs the log's header
    // and its folder, about half a millisecond on a disk: a login pays it while the server
    // answers, and the token's commit after the answer only appends. Once per open, and only in
    // WAL mode.
    void prepareForWrites() override;
    void updatePath(std::shared_ptr<QVPathUtil> pathUtil) override;
    // Held weakly: the configuration manager holds the database.
    void setConfigManager(std::shared_ptr<QVConfigManager> manager) override;
    std::shared_ptr<QVConfigManager> getConfigManager() const;
    // The user whose file was opened last.
    std::string currentUser() const;
    bool isOpen() const;
    // Runs `write` while the file of `user` is open, under the store's mutex, so that the file
    // cannot be closed or another user's opened meanwhile; false without running it when
    // another file or none is open, else what `write` returned. While her open runs on the worker
    // (openBeforeLogin) it waits for that open first, QV_DB_OPEN_WAIT_SECONDS at most (false
    // after that).
    bool whileOpenFor(const std::string& user, const std::function<bool()>& write);
    // whileOpenFor, except that a caller who finds her open still running on the worker after
    // QV_DB_OPEN_WAIT_SECONDS is not held longer: `write` is queued to run right after that open
    // (whileOpenFor on the worker) and QUEUED is returned at once.
    enum class OpenWrite { WRITTEN, NOT_WRITTEN, QUEUED };
    OpenWrite whileOpenForOrAfterOpen(const std::string& user, std::function<bool()> write);
    // A number that names the open file: 0 while none is open, and a new one every time a file
    // is opened. A long read that compares it before and after knows whether it read one file
    // from start to end.
    uint64_t openSerial() const;
    // Diagnostics and tests: `observer` receives the text of every statement the store runs from
    // now on, in this file and in files opened later, until it is cleared with an empty function.
    // It runs under the store's mutex and must not call the store.
    void traceStatements(std::function<void(const std::string& sql)> observer);

    // The open file's journal mode ("wal") and sync mode (1 NORMAL, 2 FULL); empty and -1 when
    // closed. Diagnostics and tests.
    std::string journalMode();
    int syncMode();

    int getDBVersion();
    bool setDBVersion(int version);
    void createTableIfNotExist(Connection& connection);
    void performMigrationIfNecessary();
    bool performMigrationFromVersion1();
    bool performMigrationFromVersion2();
    bool performMigrationFromVersion3();
    bool performMigrationFromVersion4();
    void createPasswordTableIfNotExist(Connection& connection);
    // Drops and recreates every table but the profile.
    void resetDB();

    // --- login profile ---

    bool saveToken(const std::string& user, const std::string& token, long long time) override;
    bool getToken(const std::string& user, std::string& token, long long& time) override;
    // Empties the token of every profile row with SQLite's secure delete on (the old bytes are
    // overwritten with zeros), then checkpoints the write-ahead log into the file and truncates
    // it, so that no earlier page image holding a token stays on the disk.
    void wipeStoredTokens() override;
    // The open file's tokens as wipeStoredTokens does (its wait for another process's lock
    // included, QV_DB_BUSY_WAIT_MS at most), then every other user's file in the database folder
    // off the store's mutex, each tried once without waiting. A file whose wipe met a lock is
    // owed one: listed in the database folder and tried again on the wipe worker until it is done
    // (a token saved after the wipe was asked for is left alone), and at every later start.
    void wipeStoredTokensOfEveryUser() override;
    // Files still owed a wipe (tests and diagnostics), and a wait (nominal ms) until none is.
    size_t tokenWipesOwed();
    bool waitForTokenWipes(int64_t ms);
    std::string getRosterVersion();
    bool saveRosterVersion(const std::string& version);
    bool getEncryptionInfo(std::string& publicKey, int& encryptType) override;
    void saveEncryptionInfo(const std::string& publicKey, int encryptType) override;
    // The same with the result.
    bool storeEncryptionInfo(const std::string& publicKey, int encryptType);

    // --- contacts and blacklist ---

    std::vector<std::string> loadContacts();
    void saveContactList(const QVVector<std::string>& names);
    void saveContact(const std::string& name);
    void deleteContact(const std::string& name);
    bool clearAllContacts();
    std::vector<std::string> getBlackList();
    void saveBlackList(const QVVector<std::string>& names);
    void addToBlackList(const std::string& name);
    void removeFromBlackList(const std::string& name);
    bool clearBlackList();

    // --- messages and the identity cache ---

    // Conversations order by server time unless the configuration asks for local time.
    bool sortsMessagesByServerTime() const override;

    bool insertMessage(std::shared_ptr<QVMessage> message, bool cache) override;
    bool insertMessages(const MessageList& messages, bool cache);
    // Inserts each message in one transaction; `stored[i]` tells whether message i is stored once
    // the transaction committed. False (and nothing stored) when it could not be committed.
    // `batch`, when given, receives the number of the committed transaction: the batches this
    // object committed are numbered 1, 2, ... The totals of a conversation carry the number of
    // the last batch committed when they were read (QVConversationPrivate::takeStoredTotals),
    // so a batch of that number or below is in them and its report does not count it again.
    bool insertMessagesEach(const MessageList& messages, bool cache, std::vector<bool>& stored,
                            uint64_t* batch = nullptr);
    void insertMessageToCache(std::shared_ptr<QVMessage> message);
    bool updateMessage(std::shared_ptr<QVMessage> message) override;
    // updateMessage for each, in one transaction: all rows or (on a failed commit) none.
    bool updateMessages(const MessageList& messages);
    // Writes a sent message's outcome to the row stored under `localId`, which takes the
    // message's current id (the server's, when it answered with one): one statement, so the
    // re-key and the status commit together. The cache entry follows the id. With
    // `placeUnchanged` the caller vouches that the row still holds the message's conversation and
    // local time (it stored them itself and neither changed since): the statement leaves those
    // columns, and the index ordered by them, untouched. False when the statement failed or no
    // row is stored under `localId` (the message was removed meanwhile).
    bool updateSentMessage(const std::string& localId, std::shared_ptr<QVMessage> message,
                           bool placeUnchanged = false);
    // Removes the message's row; a sent message whose row still carries its local id (its
    // outcome is not written yet: see noteRowUnderLocalId) is found under that id as well.
    bool removeMessage(const std::string& msgId) override;
    void removeMessageFromCache(const std::string& msgId);
    // A sent message took the server's id `serverId` while its row is still stored under
    // `localId` (the write of its outcome is under way or waits for a retry): a load or a removal
    // by the server's id finds that row until updateSentMessage re-keys it or
    // forgetRowUnderLocalId is called. At most one entry per sent message; the end of the file's
    // open forgets them all.
    void noteRowUnderLocalId(const std::string& serverId, const std::string& localId);
    void forgetRowUnderLocalId(const std::string& serverId);
    // True when `message` (this very object) had a row that was removed while it was alive (the
    // message deleted, its conversation cleared or deleted) and it has not been stored again. A
    // message never stored reads false.
    bool wasRemoved(const std::shared_ptr<QVMessage>& message);
    // Deletes the message's local files that lie inside its conversation's attachment folder.
    void removeMessageAttachments(std::shared_ptr<QVMessage> message) override;
    bool clearAllConversationMessages(const std::string& conversationId) override;
    void clearMessageForConversation(const std::string& conversationId);
    bool markMessageAsRead(const std::string& msgId, bool isRead) override;
    bool markConversationAllMessagesAsRead(const std::string& conversationId, bool isRead) override;
    void markCachedMessagesAsReadForConversation(const std::string& conversationId, bool isRead);
    bool updateMessageId(const std::string& oldId, const std::string& newId);
    void updateCachedMessageId(const std::string& oldId, const std::string& newId);
    std::shared_ptr<QVMessage> loadMessage(const std::string& msgId) override;
    // loadMessage for each id, under one read lock of the file; ids without a message are left out.
    std::map<std::string, std::shared_ptr<QVMessage>> loadMessages(const std::vector<std::string>& msgIds);
    std::shared_ptr<QVMessage> cachedMessageWithID(const std::string& msgId);
    std::shared_ptr<QVMessage> messageFromStmt(Statement& statement);
    // Where the message columns sit in a statement's result (-1: absent), looked up by name once
    // per statement run so that each row is read by index.
    struct MessageColumns {
        int id = -1, body = -1, serverTime = -1, listened = -1, conversation = -1, read = -1, readAcked = -1,
            delivered = -1, direction = -1, status = -1, chatType = -1, localTime = -1;
    };
    static MessageColumns messageColumnsOf(Statement& statement);
    // With `arena`, the row's document is read into it (a page reads all its rows through one).
    std::shared_ptr<QVMessage> messageFromStmt(Statement& statement, const MessageColumns& columns,
                                               json::DocumentArena* arena = nullptr);
    // The insert tells a stored id apart by the rows it changed: no look-up before it.
    NewMessage insertNewMessage(std::shared_ptr<QVMessage> message) override;
    bool isMessageAlreadyExist(const std::string& msgId) override;
    // The ids of `msgIds` that isMessageAlreadyExist would report, looked up under one read lock
    // of the file instead of one per id.
    std::set<std::string> existingMessageIds(const std::vector<std::string>& msgIds);
    bool updateParticipant(const std::string& oldName, const std::string& newName);
    void clearMessageCache();

    // --- message queries (lists oldest first) ---

    MessageList loadMoreConversationMessages(const std::string& conversationId, const std::string& refMsgId, int count,
                                             QVConversation::QVMessageSearchDirection direction,
                                             std::string* failure = nullptr) override;
    MessageList loadMoreConversationMessages(const std::string& conversationId, long long timeStamp, int count,
                                             QVConversation::QVMessageSearchDirection direction,
                                             std::string* failure = nullptr) override;
    MessageList loadMoreConversationMessages(const std::string& conversationId, long long timeStamp, int bodyType,
                                             int count, const std::string& sender,
                                             QVConversation::QVMessageSearchDirection direction,
                                             std::string* failure = nullptr) override;
    MessageList loadMoreConversationMessages(const std::string& conversationId, long long timeStamp,
                                             const std::string& keyword, int count, const std::string& sender,
                                             QVConversation::QVMessageSearchDirection direction,
                                             std::string* failure = nullptr) override;
    MessageList loadMoreMessages(const std::string& conversationId, long long startTime, long long endTime,
                                 int maxCount, std::string* failure = nullptr) override;
    std::shared_ptr<QVMessage> conversationLatestMessage(const std::string& conversationId) override;
    // The ordering time (server or local time, as conversations order) of the conversation's latest
    // row, read from the ordering index in a few page reads whatever the conversation holds; false
    // when it has no row.
    bool latestMessageTime(const std::string& conversationId, long long& time);
    std::shared_ptr<QVMessage> conversationLatestMessageFromOthers(const std::string& conversationId) override;
    int conversationUnreadMessagesCount(const std::string& conversationId);
    int conversationMessagesCount(const std::string& conversationId);
    long long rowIdFromMsgId(const std::string& msgId);

    // --- conversations ---

    bool insertConversation(std::shared_ptr<QVConversation> conversation);
    bool insertConversations(const ConversationList& conversations);
    bool removeConversation(const std::string& conversationId, bool isRemoveMessages);
    // The chat type of the conversation with this id (0 one-to-one, 1 group, 2 chat room): its
    // row's type, else the type of its messages; -1 when neither exists.
    int conversationChatType(const std::string& conversationId);
    // The type of the conversation row of this id (ids compared without case); -1 without one.
    int storedConversationType(const std::string& conversationId);
    bool updateConversationExt(const std::string& conversationId, const std::string& ext) override;
    bool updateConversationUnreadCount(const std::string& conversationId, int count) override;
    bool loadConversationInfo(std::shared_ptr<QVConversation> conversation);
    bool loadConversationInfo(QVConversationPrivate* conversation) override;
    // Every conversation that has a row and messages. Objects already in `conversations` are
    // refreshed in place and returned, so one live object per id holds. Read through the indexes,
    // a batch of conversations per hold of the mutex; empty when the file is closed, or another
    // one opened, before the read ends. `failure`, when given, receives the store's error text
    // when a statement of the read failed (a damaged file): the list is then not whole.
    ConversationList loadAllConversationsFromDB(QVMap<std::string, std::shared_ptr<QVConversation>>& conversations,
                                                std::string* failure = nullptr);
    std::shared_ptr<QVConversation> conversationFromStmt(Statement& statement);
    std::shared_ptr<QVConversation> createConversation(const std::string& conversationId,
                                                       QVConversation::QVConversationType type,
                                                       const std::string& ext);

    // --- groups and chat rooms (qvdatabase_group.cpp) ---

    using GroupList = std::vector<std::shared_ptr<QVGroup>>;
    using ChatroomList = std::vector<std::shared_ptr<QVChatroom>>;
    using GroupIdentityMap = QVMap<std::string, std::weak_ptr<QVGroup>>;
    using ChatroomIdentityMap = QVMap<std::string, std::weak_ptr<QVChatroom>>;

    bool insertGroup(std::shared_ptr<QVGroup> group);
    // One transaction; stops at the first failed row and keeps the rows before it.
    bool insertGroups(const QVVector<std::shared_ptr<QVGroup>>& groups);
    // One transaction: every row replaced by the list, or, on any failure, nothing changed.
    bool replaceAllGroups(const QVVector<std::shared_ptr<QVGroup>>& groups);
    bool updateGroup(std::shared_ptr<QVGroup> group);
    bool removeGroup(const std::string& groupId, bool removeConversation);
    bool clearAllGroups();
    // Each row applied to the live object of its id (created and registered when none is alive).
    GroupList loadAllGroupsFromDB(GroupIdentityMap& groups);
    bool insertChatroom(std::shared_ptr<QVChatroom> room);
    bool insertChatrooms(const QVVector<std::shared_ptr<QVChatroom>>& rooms);
    bool removeChatroom(const std::string& roomId);
    bool clearAllChatrooms();
    ChatroomList loadAllChatroomsFromDB(ChatroomIdentityMap& rooms);
    std::shared_ptr<QVGroup> groupFromStmt(Statement& statement, GroupIdentityMap& groups);
    std::shared_ptr<QVChatroom> chatroomFromStmt(Statement& statement, ChatroomIdentityMap& rooms);
    // Names joined with "," (a set in its ascending order, a list in list order).
    static std::string groupMemberSetToSaveString(const QVSet<std::string>& names);
    static std::string groupMemberListToSaveString(const QVVector<std::string>& names);
    static std::string groupMemberListToSaveString(const std::vector<std::string>& names);
    // The text split at ","; a null or empty text gives no names.
    static std::vector<std::string> saveStringToGroupMemberList(const char* text);
    static std::shared_ptr<QVGroup> createGroup(const std::string& groupId, const std::string& subject,
                                                const std::string& description, QVMucSetting::QVMucStyle style,
                                                int maxUsers, bool inviteNeedConfirm, const std::string& extension,
                                                const std::string& owner, const std::vector<std::string>& admins,
                                                int memberType, const std::vector<std::string>& members,
                                                const std::vector<std::string>& bans, bool messageBlocked);
    static std::shared_ptr<QVChatroom> createChatroom(const std::string& roomId, const std::string& subject,
                                                      const std::string& description, const std::string& owner,
                                                      const std::vector<std::string>& admins, int memberType);
    bool importGroup(const std::string& groupId, QVMucSetting::QVMucStyle style, const std::string& owner,
                     const std::string& subject, const std::string& description,
                     const std::vector<std::string>& members, bool messageBlocked, int maxUsers);
    bool importChatroom(const std::string& roomId, const std::string& owner, const std::string& subject,
                        const std::string& description, const std::vector<std::string>& members, int count);

private:
    // The store's mutex. Its release wakes the reads that wait for it or for its holder to pause
    // in a wait for another process's lock (then they read beside that wait).
    struct StoreMutex {
        void lock() { mutex.lock(); }
        bool try_lock() { return mutex.try_lock(); }
        void unlock();
        std::recursive_mutex mutex;
        std::mutex aside;  // guards the fields below
        std::condition_variable changed;
        int readersWaiting = 0;
        uint64_t releases = 0;  // releases of the mutex so far
        bool holderPausing = false;  // the holder pauses in a wait of the open file's connection
        int readsAside = 0;          // reads under way beside that pause
        bool readsMayGoAside = false;  // the open file is open, and no open or close is under way
    };
    using Lock = std::lock_guard<StoreMutex>;
    // Held by a read: the store's mutex, or, while its holder pauses in a wait for another
    // process's lock, a place beside that wait (reader() is then the read connection).
    class ReadLock {
    public:
        explicit ReadLock(QVDatabase& database);
        ~ReadLock();
        ReadLock(const ReadLock&) = delete;
        ReadLock& operator=(const ReadLock&) = delete;

    private:
        QVDatabase& mDatabase;
        bool mAside = false;
        bool mNested = false;  // this thread already reads beside the wait
    };
    // The connection a read runs on: the read connection while this thread reads beside a wait,
    // else the open file's.
    Connection& reader() const;
    // Told by the open file's connection while it pauses in a wait (see Connection).
    void holderPauses(bool pausing);
    // Whether reads may go beside a wait of the open file (mutex held).
    void allowReadsAside(bool allowed);
    // Wipes the tokens saved up to `savedUpTo` (ms since the epoch) of the file behind
    // `connection`, and checkpoints its log when there was one (or `evenWithoutToken`); false when
    // another process's lock (or a reader of the log) kept it from the end.
    static bool wipeTokensOf(Connection& connection, long long savedUpTo, bool evenWithoutToken);
    // Lists `files` as owed a wipe of the tokens saved up to `savedUpTo`, and starts the worker.
    void oweWipes(const std::vector<std::string>& files, long long savedUpTo);
    // Takes up the wipes the database folder's list holds (an earlier run's, or another
    // process's), and starts the worker for them.
    void resumeOwedWipes();
    // The worker's loop: tries every owed file until none is left or the store goes.
    void runOwedWipes();
    // Starts the worker unless it runs (wipe lock held).
    void startWipeWorkerLocked();
    // Brings the lists of the folders in mWipeListsDirty up to date (wipe lock held); the folders
    // whose list could not be written stay in it.
    void syncWipeListsLocked();
    // Changes the folder's list under its lock file: this process's owed wipes are added, the
    // ones it settled are taken off; every other entry is kept. False when it could not be
    // written (wipe lock held).
    bool syncWipeListLocked(const std::string& folder);
    // What could not be read of a folder's list, as owed wipes of the tokens saved up to the
    // list's last change: of the stores named by entries whose time could not be read, and of
    // every store of the folder for any other part; once per version of the list (wipe lock
    // held). True when something is owed for it.
    bool oweForUnreadableListLocked(const std::string& folder, const QVWipeList& list);
    // A conversation's latest message and the counts its unread count is made of.
    struct ConversationTotals {
        std::shared_ptr<QVMessage> latest;
        int total = 0;
        int read = 0;
        uint64_t batches = 0;  // the number of the last batch insertMessagesEach committed before
                               // they were read
    };
    // The totals of the message rows whose conversation column is exactly `conversation`, read
    // through the indexes (mutex held). False when it has no rows, or when a statement failed:
    // then `failed` (when given) is set.
    bool conversationTotals(const std::string& conversation, ConversationTotals& totals, bool* failed = nullptr);
    void installStatementObserver();
    // Writes one group row (insert or update) from a consistent snapshot of the group.
    bool writeGroup(const std::shared_ptr<QVGroup>& group, bool insert);

    // The column messages are ordered by: "servertime" unless the configuration asks for
    // local time.
    const char* orderColumn() const;
    long long orderTime(const QVMessage& message, const char* column) const;
    // Runs the statement and collects its messages, appending or inserting at the front. False
    // (with the store's error text in `failure`, when given) when there is no statement (it could
    // not be prepared) or a step ended on an error before the last row: the page is not whole.
    bool collectMessages(const std::shared_ptr<Statement>& statement, bool atFront, MessageList& out,
                         std::string* failure);
    // Sets `failure` (when given) to the store's last error, or to `fallback` when it has none.
    void noteReadFailure(std::string* failure, const char* fallback) const;
    // Write-ahead log, with the sync mode the configuration asks for (NORMAL unless it asks for
    // FULL), checkpointed by the checkpointer.
    void setJournalMode();
    bool runStepInTransaction(const char* name, int toVersion, const std::function<bool()>& body);
    bool columnExists(const char* table, const char* column);
    bool tableExists(const char* table);
    void createExtraIndexes();
    enum class OpenOutcome { OPENED, DEFERRED, FAILED };
    // open() and openBeforeLogin() (`mayDefer`), mutex held.
    OpenOutcome openFile(const std::string& user, bool mayDefer);
    // The file just opened, of schema version `version`, needs a migration step or an index build.
    bool needsUpgrade(int version);
    // The open openBeforeLogin handed to the worker, number `id`, unless another open or a close
    // came first.
    void runDeferredOpen(uint64_t id);
    // Ends the wait for a deferred open (it ran, or another open or a close took its place).
    void settleDeferredOpen();
    // True when the file holds any table.
    bool hasAnyTable();
    // Reads the schema of the file just opened; false, with SQLite's reason, when it cannot.
    bool schemaReadable(std::string& error);
    // A file with tables and no version: creates the missing tables and sets version 1, so that
    // every migration step checks what the file already has.
    void adoptUnversionedFile(Connection& connection);
    // Outgoing rows still NEW or DELIVERING when the file is opened become FAILED.
    void failUnfinishedSends();
    // Creates the file 0600 when missing (`created` tells) and refuses a symbolic link.
    bool secureFiles(const std::string& path, bool& created);
    // wipeStoredTokens with the store's mutex held; does nothing when no row holds a token. False
    // when the wipe failed (another process's lock).
    bool wipeStoredTokensLocked(long long savedUpTo);
    // Deletes `path` when it lies strictly inside `folder`, compared component by component
    // after normalising, with no symbolic link on the way.
    static bool removeInsideFolder(const std::string& folder, const std::string& path);

    std::shared_ptr<QVPathUtil> mPathUtil;
    std::string mCurrentUser;
    std::string mOpenError;  // why the last open failed (empty after one that worked)
    mutable StoreMutex mMutex;
    std::unique_ptr<Connection> mConnection;
    // The open file's read connection for the reads beside a wait (opened at the first such
    // read), the open number it belongs to, and the lock that makes those reads take turns.
    std::mutex mAsideLock;
    std::unique_ptr<Connection> mAsideConnection;
    uint64_t mAsideSerial = 0;
    uint64_t mConnectionSerial = 0;
    uint64_t mBatchesStored = 0;  // batches insertMessagesEach committed (mutex held)
    std::function<void(const std::string&)> mStatementObserver;
    // The open file runs a write-ahead log, and prepareForWrites() has not run on it yet.
    bool mLogToStart = false;
    // The open file was created by this open (its user never logged in here before).
    bool mCreatedByOpen = false;
    std::string mOpenPath;
    // The open openBeforeLogin handed to the worker: its user (empty when none), under
    // mDeferredLock (written with the mutex held too); writes for that user wait on
    // mDeferredSettled until it is settled. Its number (mutex held).
    std::mutex mDeferredLock;
    std::condition_variable mDeferredSettled;
    std::string mDeferredUser;
    std::shared_ptr<QVTaskQueue> mDeferredQueue;  // the worker that runs it (while under way)
    uint64_t mDeferredId = 0;
    // The worker that runs deferred opens, made at the first.
    std::shared_ptr<QVTaskQueue> mOpenQueue;
    // The files owed a token wipe, with the newest save time each wipe covers (under mWipeLock);
    // the worker that tries them again; whether the store goes (its wait ends at once then).
    std::mutex mWipeLock;
    std::condition_variable mWipeChanged;
    std::map<std::string, long long> mWipesOwed;
    // Wipes done by this process that its folder's list may still hold; the folders whose list
    // does not yet show this process's part; the unreadable lists whose wipes were taken up.
    std::map<std::string, long long> mWipesSettled;
    std::set<std::string> mWipeListsDirty;
    std::map<std::string, std::string> mWipeListsTakenUp;
    bool mWipeKick = false;
    std::atomic<bool> mWipeStop{false};
    std::shared_ptr<QVTaskQueue> mWipeQueue;
    bool mWipeRunning = false;
    // Checkpoints the open file's write-ahead log off the threads that commit.
    const std::unique_ptr<QVWalCheckpointer> mCheckpointer = std::make_unique<QVWalCheckpointer>();
    std::weak_ptr<QVConfigManager> mConfigManager;
    // The live messages by id (no order needed: looked up once per row of every page).
    QVGuarded<std::unordered_map<std::string, std::weak_ptr<QVMessage>>> mMessageCache;
    // Sweeps the expired entries once the cache has doubled since the last sweep (cache lock held).
    void sweepMessageCacheIfDue();
    size_t mCacheSweepAt = 0;
    // Under the cache's lock: server id to local id of sent rows not re-keyed yet
    // (noteRowUnderLocalId), and the live messages whose rows were removed (wasRemoved), swept of
    // the expired ones as the cache is.
    std::unordered_map<std::string, std::string> mRowsUnderLocalId;
    std::unordered_map<std::string, std::weak_ptr<QVMessage>> mRemovedLive;
    size_t mRemovedSweepAt = 0;
    // Notes a live message whose row went (cache lock held).
    void noteRemovedLive(const std::string& msgId, const std::shared_ptr<QVMessage>& message);
    // The local id a sent message's row is still stored under; empty when none (cache lock taken).
    std::string rowUnderLocalId(const std::string& serverId);
};

}  // namespace quorvel
