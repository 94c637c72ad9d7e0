#include "src/database/qvdatabase.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstring>
#include <filesystem>
#include <cstdio>
#include <set>

#include <sqlite3.h>

#include "platform/clock.h"

#include "src/core/qvconfigmanager.h"
#include "src/database/qvdatabaseconstants.h"
#include "src/database/qvtransaction.h"
#include "src/runtime/qvtaskqueue.h"
#include "src/utils/qvlog.h"
#include "src/utils/qvpathutil.h"
#include "src/utils/qvutil.h"

namespace quorvel {

namespace {

// The schema of version 5, run in this order on a new file.
const char* const kSchema[] = {
    "CREATE TABLE IF NOT EXISTS 'profile' (username TEXT PRIMARY KEY, token TEXT, token_savedtime INT8, "
    "rosterversion TEXT, publickey TEXT, encrypt_type INT1);",
    "CREATE TABLE IF NOT EXISTS message (msgid TEXT NOT NULL UNIQUE, msgtime INT8, msgdirection INT1, conversation "
    "TEXT NOT NULL, isread INT1, isacked INT1, isdelivered INT1, islistened INT1, status INT1, msgbody TEXT NOT NULL, "
    "msgtype INT1, bodytype INT1, servertime INT8);",
    "CREATE INDEX IF NOT EXISTS message_index ON message (conversation, servertime, msgtime);",
    "CREATE TABLE IF NOT EXISTS conversation (id TEXT NOT NULL UNIQUE, type INT1, ext TEXT, unreadcount INTEGER);",
    "CREATE TABLE IF NOT EXISTS contact (username TEXT PRIMARY KEY);",
    "CREATE TABLE IF NOT EXISTS blacklist (username TEXT PRIMARY KEY);",
    "CREATE TABLE IF NOT EXISTS 'group' (groupid TEXT NOT NULL UNIQUE, groupsubject TEXT, groupdescription TEXT, "
    "groupstyle INTEGER, maxuserscount INTEGER, groupinviteneedconfirm INT1, groupcustom TEXT, groupowner TEXT, "
    "groupadmins TEXT, groupmembertype INT1, members TEXT, bannedlist TEXT, isblocked INTEGER, memberscount "
    "INTEGER);",
    "CREATE TABLE IF NOT EXISTS 'chatroom' (chatroomid TEXT NOT NULL UNIQUE, chatroomowner TEXT, chatroomadmins "
    "TEXT, chatroommembertype INT1, chatroomsubject TEXT, chatroomdescription TEXT);",
};

// Outgoing rows whose send was not finished: NEW (0) or DELIVERING (1) sent (0) rows. The text is
// shared by the partial index and the statement that fails them at open, so that SQLite sees
// that the one covers the other.
#define QV_UNFINISHED_SEND_WHERE "msgdirection = 0 AND status IN (0, 1)"
static_assert(QVMessage::DIRECTION_SEND == 0 && QVMessage::MESSAGE_STATUS_NEW == 0 &&
                  QVMessage::MESSAGE_STATUS_DELIVERING == 1,
              "the unfinished-send condition names these values");

// Indexes added after the schema of version 5, to new and to older files alike (they change no
// table: a library that does not know them opens the file and SQLite keeps them up to date).
struct ExtraIndex {
    const char* name;
    const char* column;  // made only when the message table has this column
    const char* sql;
};
const ExtraIndex kExtraIndexes[] = {
    // Pages and latest messages ordered by local time read it in order.
    {"message_msgtime_index", COLUMN_MSG_TIME,
     "CREATE INDEX IF NOT EXISTS message_msgtime_index ON message (conversation, msgtime);"},
    // The unread rows of a conversation, counted without visiting its read ones.
    {"message_unread_index", COLUMN_MSG_ISREAD,
     "CREATE INDEX IF NOT EXISTS message_unread_index ON message (conversation, isread) WHERE "
     QV_DB_UNREAD_WHERE ";"},
    // The few sends in flight, found at open without visiting the other rows.
    {"message_unfinished_index", COLUMN_MSG_STATUS,
     "CREATE INDEX IF NOT EXISTS message_unfinished_index ON message (status) WHERE " QV_UNFINISHED_SEND_WHERE
     ";"},
};

// The extra indexes the file behind `connection` lacks and can have (its message table has their
// column). Reads the schema SQLite holds in memory, and the index names.
std::vector<const ExtraIndex*> missingExtraIndexes(Connection& connection) {
    std::vector<const ExtraIndex*> missing;
    if (!connection.HasTable(MSG_TABLE_NAME)) return missing;
    std::set<std::string> present;
    if (auto statement = connection.MakeStmt("SELECT name FROM sqlite_master WHERE type='index'")) {
        while (statement->Step() == SQL_ROW) present.insert(statement->GetColumn(0).GetString());
    }
    for (const ExtraIndex& index : kExtraIndexes) {
        if (!present.count(index.name) && connection.HasColumn(MSG_TABLE_NAME, index.column)) {
            missing.push_back(&index);
        }
    }
    return missing;
}

const char* const kKeyTable = "CREATE TABLE IF NOT EXISTS 'key' (key TEXT PRIMARY KEY);";

// SQLite's WAL hook of the store's connection: the commit's frame count goes to the checkpointer.
int walCommitted(void* checkpointer, sqlite3* db, const char*, int frames) {
    static_cast<QVWalCheckpointer*>(checkpointer)->committed(db, frames);
    return SQLITE_OK;
}

std::string format(const char* pattern, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* pattern, ...) {
    char buffer[512];
    va_list args;
    va_start(args, pattern);
    const int n = std::vsnprintf(buffer, sizeof(buffer), pattern, args);
    va_end(args);
    if (n < 0 || static_cast<size_t>(n) >= sizeof(buffer)) return std::string();
    return std::string(buffer, static_cast<size_t>(n));
}

}  // namespace

QVDatabase::QVDatabase(std::shared_ptr<QVPathUtil> pathUtil) : mPathUtil(std::move(pathUtil)) {
    // Token wipes an earlier run could not finish go on at the start, whatever the setting now.
    resumeOwedWipes();
}

QVDatabase::~QVDatabase() {
    {
        // A try under way ends at its next pause; what is still owed stays listed for the next start.
        std::lock_guard<std::mutex> w(mWipeLock);
        mWipeStop = true;
    }
    mWipeChanged.notify_all();
    mWipeQueue.reset();
    {
        Lock g(mMutex);
        settleDeferredOpen();
    }
    // An open under way on the worker ends before the store goes: it finds nothing left to do
    // once it has the mutex. A queued one is dropped.
    mOpenQueue.reset();
    close();
}

// --- the store's mutex and the reads beside a wait ---

namespace {

// The store whose read this thread runs beside a wait of its mutex's holder.
thread_local const QVDatabase* tReadingAside = nullptr;

// Stands in for a read connection that could not be opened: every statement fails to prepare.
Connection& noConnection() {
    static Connection* const closed = new Connection();  // never destroyed, never opened
    return *closed;
}

}  // namespace

void QVDatabase::StoreMutex::unlock() {
    mutex.unlock();
    std::lock_guard<std::mutex> a(aside);
    ++releases;
    if (readersWaiting > 0) changed.notify_all();
}

QVDatabase::ReadLock::ReadLock(QVDatabase& database) : mDatabase(database) {
    if (tReadingAside == &database) {
        mNested = true;
        return;
    }
    StoreMutex& m = database.mMutex;
    if (m.try_lock()) return;
    {
        // Either the mutex, or a place beside its holder's wait for another process's lock. The
        // mutex is tried without the lock of these fields held (the holder takes that lock while
        // it holds the mutex); a release counted meanwhile is not missed.
        std::unique_lock<std::mutex> a(m.aside);
        ++m.readersWaiting;
        auto asideOpen = [&] { return m.holderPausing && m.readsMayGoAside; };
        for (;;) {
            if (asideOpen()) {
                ++m.readsAside;
                mAside = true;
                break;
            }
            const uint64_t seen = m.releases;
            a.unlock();
            const bool got = m.try_lock();
            a.lock();
            if (got) break;
            m.changed.wait(a, [&] { return m.releases != seen || asideOpen(); });
        }
        --m.readersWaiting;
    }
    if (!mAside) return;
    // The holder stays in its wait until this read has ended: what the mutex guards holds still.
    database.mAsideLock.lock();
    tReadingAside = &database;
    if (!database.mAsideConnection || database.mAsideSerial != database.mConnectionSerial) {
        database.mAsideConnection.reset();
        auto connection = std::make_unique<Connection>();
        if (connection->open(database.mOpenPath)) {
            // Never the file's last connection to close while the store's is open: no checkpoint.
            sqlite3_db_config(connection->handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
            database.mAsideConnection = std::move(connection);
            database.mAsideSerial = database.mConnectionSerial;
        }
    }
}

QVDatabase::ReadLock::~ReadLock() {
    if (mNested) return;
    if (!mAside) {
        mDatabase.mMutex.unlock();
        return;
    }
    tReadingAside = nullptr;
    mDatabase.mAsideLock.unlock();
    StoreMutex& m = mDatabase.mMutex;
    {
        std::lock_guard<std::mutex> a(m.aside);
        --m.readsAside;
    }
    m.changed.notify_all();
}

Connection& QVDatabase::reader() const {
    if (tReadingAside == this) return mAsideConnection ? *mAsideConnection : noConnection();
    return *mConnection;
}

void QVDatabase::holderPauses(bool pausing) {
    StoreMutex& m = mMutex;
    std::unique_lock<std::mutex> a(m.aside);
    if (pausing) {
        m.holderPausing = true;
        if (m.readersWaiting > 0) m.changed.notify_all();
        return;
    }
    // The next try for the lock uses the connection and may change what the reads see: the reads
    // that went beside the pause end first.
    m.holderPausing = false;
    m.changed.wait(a, [&] { return m.readsAside == 0; });
}

void QVDatabase::allowReadsAside(bool allowed) {
    {
        std::lock_guard<std::mutex> a(mMutex.aside);
        mMutex.readsMayGoAside = allowed;
    }
    if (!allowed) {
        // No read runs beside a wait now: the mutex's holder is not in one.
        std::lock_guard<std::mutex> r(mAsideLock);
        mAsideConnection.reset();
    }
}

// --- file ---

void QVDatabase::setConfigManager(std::shared_ptr<QVConfigManager> manager) {
    Lock g(mMutex);
    mConfigManager = manager;
}

std::shared_ptr<QVConfigManager> QVDatabase::getConfigManager() const {
    Lock g(mMutex);
    return mConfigManager.lock();
}

std::string QVDatabase::currentUser() const {
    Lock g(mMutex);
    return mCurrentUser;
}

std::string QVDatabase::openError() const {
    Lock g(mMutex);
    return mOpenError;
}

bool QVDatabase::isOpen() const {
    Lock g(mMutex);
    return mConnection != nullptr;
}

bool QVDatabase::whileOpenFor(const std::string& user, const std::function<bool()>& write) {
    {
        // The user's open runs on the worker (openBeforeLogin): it is waited for, a bounded time,
        // without the store's mutex, which that open holds.
        std::unique_lock<std::mutex> d(mDeferredLock);
        if (!user.empty() && mDeferredUser == user) {
            const bool settled = platform::Clock::waitForMs(mDeferredSettled, d, int64_t{QV_DB_OPEN_WAIT_SECONDS} * 1000,
                                                            [&] { return mDeferredUser != user; });
            if (!settled) {
                QVLog::getInstance()->getErrorLogStream()
                    << "QVDatabase: the file is still being brought up to date after " << QV_DB_OPEN_WAIT_SECONDS
                    << " s; the write is not made";
                return false;
            }
        }
    }
    Lock g(mMutex);
    if (!mConnection || user.empty() || user != mCurrentUser) return false;
    if (!write()) return false;
    // It holds what the user stored now: a failed first login no longer discards it.
    mCreatedByOpen = false;
    return true;
}

QVDatabase::OpenWrite QVDatabase::whileOpenForOrAfterOpen(const std::string& user, std::function<bool()> write) {
    std::shared_ptr<QVTaskQueue> worker;
    {
        std::unique_lock<std::mutex> d(mDeferredLock);
        if (!user.empty() && mDeferredUser == user) {
            const bool settled = platform::Clock::waitForMs(mDeferredSettled, d, int64_t{QV_DB_OPEN_WAIT_SECONDS} * 1000,
                                                            [&] { return mDeferredUser != user; });
            if (!settled) worker = mDeferredQueue;
        }
    }
    if (worker) {
        // The open is still under way: the write follows it on its worker (one thread, so after
        // it), and the caller is not held longer.
        QVLog::getInstance()->getLogStream() << "QVDatabase: the file is still being brought up to date after "
                                             << QV_DB_OPEN_WAIT_SECONDS << " s; the write follows its open";
        worker->addTask([this, user, write = std::move(write)] {
            if (!whileOpenFor(user, write)) {
                QVLog::getInstance()->getErrorLogStream() << "QVDatabase: a write that followed the open was not made";
            }
        });
        return OpenWrite::QUEUED;
    }
    return whileOpenFor(user, write) ? OpenWrite::WRITTEN : OpenWrite::NOT_WRITTEN;
}

uint64_t QVDatabase::openSerial() const {
    Lock g(mMutex);
    return mConnection ? mConnectionSerial : 0;
}

void QVDatabase::traceStatements(std::function<void(const std::string& sql)> observer) {
    Lock g(mMutex);
    mStatementObserver = std::move(observer);
    installStatementObserver();
}

void QVDatabase::installStatementObserver() {
    if (!mConnection || !mConnection->handle()) return;
    if (!mStatementObserver) {
        sqlite3_trace_v2(mConnection->handle(), 0, nullptr, nullptr);
        return;
    }
    // Statements run under the mutex, so the observer is read under it too.
    sqlite3_trace_v2(
        mConnection->handle(), SQLITE_TRACE_STMT,
        [](unsigned, void* context, void* statement, void*) {
            auto* self = static_cast<QVDatabase*>(context);
            const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(statement));
            if (self->mStatementObserver && sql) self->mStatementObserver(sql);
            return 0;
        },
        this);
}

void QVDatabase::updatePath(std::shared_ptr<QVPathUtil> pathUtil) {
    {
        Lock g(mMutex);
        mPathUtil = std::move(pathUtil);
    }
    resumeOwedWipes();
}

bool QVDatabase::secureFiles(const std::string& path, bool& created) {
    // The folder is the user's alone; the file is created 0600 before SQLite opens it, and
    // SQLite gives its journal files the mode of the database file.
    const std::string folder = QVPathUtil::filePath(path);
    struct stat st;
    if (!folder.empty() && lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
        (st.st_mode & 07777) != QV_DB_FOLDER_MODE) {
        chmod(folder.c_str(), QV_DB_FOLDER_MODE);
    }
    // A symbolic link in place of the file is refused rather than followed.
    created = false;
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, QV_DB_FILE_MODE);
    if (fd >= 0) {
        created = true;
    } else if (errno == EEXIST) {
        fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) {
        const std::string reason = std::strerror(errno);
        QVLog::getInstance()->getErrorLogStream() << "QVDatabase::open: cannot create the database file: " << reason;
        mOpenError = "The database file of the user cannot be opened: " + reason;
        return false;
    }
    fchmod(fd, QV_DB_FILE_MODE);
    ::close(fd);
    return true;
}

bool QVDatabase::open(const std::string& user, const std::string&, bool refuse) {
    Lock g(mMutex);
    mOpenError.clear();
    if (refuse) return false;
    return openFile(user, false) == OpenOutcome::OPENED;
}

bool QVDatabase::openBeforeLogin(const std::string& user, const std::string&) {
    Lock g(mMutex);
    mOpenError.clear();
    switch (openFile(user, true)) {
        case OpenOutcome::OPENED:
            return true;
        case OpenOutcome::FAILED:
            return false;
        case OpenOutcome::DEFERRED:
            break;
    }
    // Its migration or index build grows with what the file holds: it runs on the worker, and a
    // write for this user waits for it (whileOpenFor).
    const uint64_t id = ++mDeferredId;
    if (!mOpenQueue) mOpenQueue = QVTaskQueue::create(1, QV_DB_OPEN_QUEUE);
    QVLog::getInstance()->getLogStream() << "QVDatabase: the file needs its migration or index build: it is "
                                            "opened on the store's worker";
    // Queued before a write can see it under way (a write queued behind it must come after it);
    // it starts once this call lets go of the mutex.
    mOpenQueue->addTask([this, id] { runDeferredOpen(id); });
    {
        std::lock_guard<std::mutex> d(mDeferredLock);
        mDeferredUser = user;
        mDeferredQueue = mOpenQueue;
    }
    return true;
}

void QVDatabase::runDeferredOpen(uint64_t id) {
    Lock g(mMutex);
    std::string user;
    {
        std::lock_guard<std::mutex> d(mDeferredLock);
        // Another open or a close came first (each ends the wait for this one).
        if (mDeferredId != id || mDeferredUser.empty()) return;
        user = mDeferredUser;
    }
    if (openFile(user, false) != OpenOutcome::OPENED) {
        QVLog::getInstance()->getErrorLogStream() << "QVDatabase: the file of a kept login could not be opened: "
                                                  << mOpenError;
    }
}

void QVDatabase::settleDeferredOpen() {
    {
        std::lock_guard<std::mutex> d(mDeferredLock);
        if (mDeferredUser.empty()) return;
        mDeferredUser.clear();
        mDeferredQueue.reset();
    }
    mDeferredSettled.notify_all();
}

bool QVDatabase::needsUpgrade(int version) {
    if (version == 0) return hasAnyTable();
    return version < QV_DB_SCHEMA_VERSION || !missingExtraIndexes(*mConnection).empty();
}

QVDatabase::OpenOutcome QVDatabase::openFile(const std::string& user, bool mayDefer) {
    // Whatever comes of it, a write waiting for a deferred open waits no longer: this open
    // replaced that one (and ran its work when it was the same user's).
    struct Settle {
        QVDatabase* self;
        bool deferred = false;
        ~Settle() {
            if (!deferred) self->settleDeferredOpen();
        }
    } settle{this};
    QVLog::getInstance()->getDebugLogStream() << "QVDatabase::open ";
    if (mConnection && user == mCurrentUser) {
        // Open already (the start-up opens a kept user's file before her login): a file the first
        // open created is still discarded by a failed first login, unless something was stored
        // in it meanwhile (whileOpenFor).
        performMigrationIfNecessary();
        return OpenOutcome::OPENED;
    }
    allowReadsAside(false);
    if (mConnection) {
        mCheckpointer->detach();
        mConnection.reset();
        clearMessageCache();
    }
    mLogToStart = false;
    const std::string path = mPathUtil ? mPathUtil->dbPathForUser(user) : std::string();
    if (path.empty()) {
        QVLog::getInstance()->getErrorLogStream() << "QVDatabase::open: refused user name of " << user.size()
                                                  << " bytes";
        mOpenError = "The user name cannot name a database file.";
        mCurrentUser.clear();
        return OpenOutcome::FAILED;
    }
    bool created = false;
    if (!secureFiles(path, created)) {
        mCurrentUser.clear();
        return OpenOutcome::FAILED;
    }
    mCreatedByOpen = created;
    mOpenPath = path;
    // The log files beside the file that this open finds: SQLite makes them when it reads a file
    // whose header asks for a write-ahead log, also a damaged one.
    std::vector<std::string> sideFilesMade;
    for (const char* suffix : {"-wal", "-shm"}) {
        struct stat st;
        const std::string side = path + suffix;
        if (lstat(side.c_str(), &st) != 0 && errno == ENOENT) sideFilesMade.push_back(side);
    }
    mConnection = std::make_unique<Connection>();
    mConnection->setPauseObserver([this](bool pausing) { holderPauses(pausing); });
    ++mConnectionSerial;
    // An open that fails leaves no connection, and no file it created.
    auto abandon = [&] {
        mConnection.reset();
        mCurrentUser.clear();
        if (created) ::unlink(path.c_str());
        mCreatedByOpen = false;
        return OpenOutcome::FAILED;
    };
    if (!mConnection->open(path)) {
        mOpenError = "The database file of the user cannot be opened: " + mConnection->errorMessage();
        return abandon();
    }
    std::string unreadable;
    if (!schemaReadable(unreadable)) {
        // SQLite reads nothing at open: a file that is no database (or whose first page is
        // damaged) would fail every statement from the first on, each alone. It is not opened,
        // and the user's file is left exactly as it is; only what this open made beside it goes.
        QVLog::getInstance()->getErrorLogStream()
            << "QVDatabase::open: the file cannot be read as a database (" << unreadable
            << "); it is not opened and left as it is";
        mOpenError = "The database file of the user cannot be read (" + unreadable + "); it is left as it is.";
        abandon();
        for (const std::string& side : sideFilesMade) ::unlink(side.c_str());
        return OpenOutcome::FAILED;
    }
    mCurrentUser = user;
    installStatementObserver();
    const int version = getDBVersion();
    if (version > QV_DB_SCHEMA_VERSION) {
        // Written by a newer library: its rows may mean what this one cannot know. The file is
        // left exactly as it is.
        QVLog::getInstance()->getErrorLogStream()
            << "QVDatabase::open: the database has schema version " << version << ", newer than this library's "
            << QV_DB_SCHEMA_VERSION << "; it is not opened and left as it is";
        mOpenError = "The database file of the user was written by a newer version of the library (schema version " +
                     std::to_string(version) + "); it is left as it is.";
        mConnection.reset();
        mCurrentUser.clear();
        return OpenOutcome::FAILED;
    }
    if (mayDefer && needsUpgrade(version)) {
        // Only read so far: closed again (without the checkpoint of a last close, which would
        // sync on this thread what a last run left in the log), and opened on the worker.
        sqlite3_db_config(mConnection->handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
        mConnection.reset();
        mCurrentUser.clear();
        mCreatedByOpen = false;
        settle.deferred = true;
        return OpenOutcome::DEFERRED;
    }
    setJournalMode();
    if (version == 0) {
        if (hasAnyTable()) {
            // Tables without a version: an early file. The missing tables are created and the
            // migrations' checks bring the existing ones up to date.
            mConnection->ExecuteSql([this](Connection& c) { adoptUnversionedFile(c); });
        } else {
            mConnection->ExecuteSql([this](Connection& c) { createTableIfNotExist(c); });
        }
    }
    performMigrationIfNecessary();
    createExtraIndexes();
    failUnfinishedSends();
    // A token that an earlier run (or an earlier version, which kept one at every login) left
    // here does not stay at rest while the application keeps none.
    auto manager = mConfigManager.lock();
    auto configs = manager ? manager->getChatConfigs() : nullptr;
    if (configs && !configs->keepTokenAtRest.load()) {
        const long long upTo = QVTimeUtil::intTimestamp();
        if (!wipeStoredTokensLocked(upTo)) oweWipes({path}, upTo);
    }
    {
        // A wipe this file still owes is tried again now that it opened.
        std::lock_guard<std::mutex> w(mWipeLock);
        if (mWipesOwed.count(path) != 0) mWipeKick = true;
    }
    mWipeChanged.notify_all();
    allowReadsAside(true);
    return OpenOutcome::OPENED;
}

bool QVDatabase::schemaReadable(std::string& error) {
    // Reading the schema reads the file's header and first page, where SQLite tells a file that is
    // no database ("file is not a database") or whose first page is damaged.
    auto statement = mConnection->MakeStmt("SELECT count(*) FROM sqlite_master");
    if (statement && statement->Step() == SQL_ROW) return true;
    error = mConnection->errorMessage();
    if (error.empty()) error = "unknown error";
    return false;
}

bool QVDatabase::hasAnyTable() {
    auto statement = mConnection->MakeStmt("SELECT 1 FROM sqlite_master WHERE type='table' LIMIT 1");
    return statement && statement->Step() == SQL_ROW;
}

void QVDatabase::adoptUnversionedFile(Connection& connection) {
    Lock g(mMutex);
    Transaction transaction(connection, "adopt");
    bool ok = transaction.begun();
    for (const char* statement : kSchema) {
        if (!ok) break;
        // Indexes name columns an early table may lack; the migrations build them.
        if (std::strncmp(statement, "CREATE INDEX", 12) == 0) continue;
        ok = connection.StepSql(statement) == SQL_DONE;
    }
    if (ok) ok = connection.StepSql("PRAGMA user_version = 1;") == SQL_DONE;
    if (ok) ok = transaction.commit();
    if (!ok) {
        transaction.rollback();
        QVLog::getInstance()->getErrorLogStream() << "QVDatabase: an unversioned file could not be taken over: "
                                                  << connection.errorMessage() << "; retried at the next open";
    }
}

void QVDatabase::failUnfinishedSends() {
    // Only this process sends from this file while it is open: a send it finds unfinished was
    // cut off by the end of an earlier process and will never be answered. The condition is the
    // partial index's, so the statement visits the rows in flight only.
    if (!tableExists(MSG_TABLE_NAME) || !columnExists(MSG_TABLE_NAME, COLUMN_MSG_STATUS) ||
        !columnExists(MSG_TABLE_NAME, COLUMN_MSG_DIRECTION)) {
        return;
    }
    const int rc = mConnection->StepSql(format("UPDATE %s SET %s = %d WHERE " QV_UNFINISHED_SEND_WHERE, MSG_TABLE_NAME,
                                               COLUMN_MSG_STATUS, static_cast<int>(QVMessage::MESSAGE_STATUS_FAILED)));
    if (rc != SQL_DONE) {
        QVLog::getInstance()->getErrorLogStream() << "QVDatabase: unfinished sends not marked failed: "
                                                  << mConnection->errorMessage();
    }
}

void QVDatabase::setJournalMode() {
    // Write-ahead log: a commit appends to the log instead of rewriting pages through a rollback
    // journal, and readers do not block the writer. A file made with another journal mode is
    // switched here; the mode is kept in the file.
    std::string mode;
    if (auto statement = mConnection->MakeStmt("PRAGMA journal_mode=WAL;")) {
        if (statement->Step() == SQL_ROW) mode = statement->GetColumn(0).GetString();
    }
    mLogToStart = mode == "wal";
    if (mode != "wal") {
        QVLog::getInstance()->getErrorLogStream()
            << "QVDatabase::open: write-ahead log not available (journal mode " << mode << "): "
            << mConnection->errorMessage();
    }
    auto manager = mConfigManager.lock();
    auto configs = manager ? manager->getChatConfigs() : nullptr;
    const bool full = configs && configs->syncEveryDatabaseCommit.load();
    if (mode == "wal") {
        // The hook replaces SQLite's automatic checkpoint: the checkpointer copies a log an
        // earlier run left on its worker, and after that checkpoints as SQLite would.
        sqlite3_wal_hook(mConnection->handle(), &walCommitted, mCheckpointer.get());
        mCheckpointer->attach(mOpenPath, full);
    }
    // NORMAL syncs the log at checkpoints only: a commit survives an application crash; the last
    // commits may be lost on a power loss (the server's queue and history still hold what was
    // received). FULL syncs every commit.
    if (mConnection->StepSql(full ? "PRAGMA synchronous=FULL;" : "PRAGMA synchronous=NORMAL;") != SQL_DONE) {
        QVLog::getInstance()->getErrorLogStream() << "QVDatabase::open: synchronous mode not set: "
                                                  << mConnection->errorMessage();
    }
}

void QVDatabase::close() {
    Lock g(mMutex);
    settleDeferredOpen();
    allowReadsAside(false);
    mCheckpointer->detach();
    mConnection.reset();
    mLogToStart = false;
    mCreatedByOpen = false;
    clearMessageCache();
}

void QVDatabase::closeDiscardingNew() {
    Lock g(mMutex);
    const bool discard = mConnection && mCreatedByOpen;
    const std::string path = mOpenPath;
    close();
    if (!discard || path.empty()) return;
    // The connection is closed: SQLite has let go of the file and its journal files.
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
        const std::string file = path + suffix;
        if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
            QVLog::getInstance()->getErrorLogStream()
                << "QVDatabase: the file of a failed first login could not be removed: " << std::strerror(errno);
        }
    }
    mCurrentUser.clear();
}

void QVDatabase::prepareForWrites() {
    Lock g(mMutex);
    if (!mConnection || !mLogToStart) return;
    mLogToStart = false;
    // The version is read and written back in one transaction: a file whose migration stopped
    // keeps the version it has.
    Transaction transaction(*mConnection, "startlog");
    int version = -1;
    if (transaction.begun()) {
        auto statement = mConnection->MakeStmt("PRAGMA user_version;");
        if (statement && statement->Step() == SQL_ROW) version = statement->GetColumn(0).GetInt();
    }
    if (version < 0 || !setDBVersion(version) || !transaction.commit()) {
        const std::string error = mConnection->errorMessage();
        transaction.rollback();
        QVLog::getInstance()->getErrorLogStream() << "QVDatabase: the write-ahead log was not started: " << error;
    }
}

std::string QVDatabase::journalMode() {
    Lock g(mMutex);
    if (!mConnection) return std::string();
    auto statement = mConnection->MakeStmt("PRAGMA journal_mode;");
    return statement && statement->Step() == SQL_ROW ? statement->GetColumn(0).GetString() : std::string();
}

int QVDatabase::syncMode() {
    Lock g(mMutex);
    if (!mConnection) return -1;
    auto statement = mConnection->MakeStmt("PRAGMA synchronous;");
    return statement && statement->Step() == SQL_ROW ? statement->GetColumn(0).GetInt() : -1;
}

int QVDatabase::getDBVersion() {
    Lock g(mMutex);
    int version = 0;
    if (mConnection) {
        auto statement = mConnection->MakeStmt("PRAGMA user_version;");
        if (statement && statement->Step() == SQL_ROW) version = statement->GetColumn("user_version").GetInt();
    }
    QVLog::getInstance()->getDebugLogStream() << "QVDatabase::getDBVersion: " << version;
    return version;
}

bool QVDatabase::setDBVersion(int version) {
    Lock g(mMutex);
    if (!mConnection) return false;
    return mConnection->StepSql("PRAGMA user_version = " + std::to_string(version) + ";") == SQL_DONE;
}

void QVDatabase::createTableIfNotExist(Connection& connection) {
    Lock g(mMutex);
    Transaction transaction(connection, "schema");
    bool ok = transaction.begun();
    for (const char* statement : kSchema) {
        if (!ok) break;
        ok = connection.StepSql(statement) == SQL_DONE;
    }
    if (ok) ok = connection.StepSql("PRAGMA user_version = " + std::to_string(QV_DB_SCHEMA_VERSION) + ";") == SQL_DONE;
    if (ok) ok = transaction.commit();
    if (!ok) {
        transaction.rollback();
        QVLog::getInstance()->getErrorLogStream()
            << "QVDatabase::createTableIfNotExist failed: " << connection.errorMessage()
            << "; the file stays at its version and is set up at the next open";
    }
}

void QVDatabase::createExtraIndexes() {
    if (!mConnection) return;
    const std::vector<const ExtraIndex*> missing = missingExtraIndexes(*mConnection);
    if (missing.empty()) return;
    // The largest rowid stands for the number of rows (one step down the table's tree).
    long long rows = 0;
    if (auto statement = mConnection->MakeStmt("SELECT MAX(rowid) FROM message")) {
        if (statement->Step() == SQL_ROW) rows = statement->GetColumn(0).GetInt64();
    }
    const bool large = rows >= QV_DB_LARGE_STORE_ROWS;
    const auto started = std::chrono::steady_clock::now();
    if (large) {
        QVLog::getInstance()->getLogStream() << "QVDatabase: indexing about " << rows << " messages (" << missing.size()
                                             << " indexes, once for this file)";
    }
    // All or none: a file is never left with some of them half made.
    Transaction transaction(*mConnection, "indexes");
    bool ok = transaction.begun();
    for (size_t i = 0; ok && i < missing.size(); ++i) {
        ok = mConnection->StepSql(missing[i]->sql) == SQL_DONE;
        if (large && ok) {
            QVLog::getInstance()->getLogStream() << "QVDatabase: index " << missing[i]->name << " made (" << (i + 1)
                                                 << " of " << missing.size() << ")";
        }
    }
    if (ok) ok = transaction.commit();
    if (!ok) {
        const std::string error = mConnection->errorMessage();
        transaction.rollback();
        QVLog::getInstance()->getErrorLogStream() << "QVDatabase: indexes not created: " << error
                                                  << "; retried at the next open";
        return;
    }
    if (large) {
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
        QVLog::getInstance()->getLogStream() << "QVDatabase: indexes made in " << ms << " ms";
    }
}

void QVDatabase::createPasswordTableIfNotExist(Connection& connection) {
    Lock g(mMutex);
    Transaction transaction(connection, "keytable");
    if (connection.StepSql(kKeyTable) == SQL_DONE) {
        transaction.commit();
    }
}

void QVDatabase::resetDB() {
    Lock g(mMutex);
    if (!mConnection) return;
    for (const char* table : {"message", "conversation", "contact", "blacklist", "'group'", "chatroom"}) {
        mConnection->StepSql(std::string("DROP TABLE IF EXISTS ") + table);
    }
    mConnection->ExecuteSql([this](Connection& c) { createTableIfNotExist(c); });
    createExtraIndexes();
}

// --- migrations ---

// Both read the schema SQLite holds in memory; compiling a query for them cost more than the
// rest of a second open.
bool QVDatabase::tableExists(const char* table) { return mConnection->HasTable(table); }

bool QVDatabase::columnExists(const char* table, const char* column) { return mConnection->HasColumn(table, column); }

bool QVDatabase::runStepInTransaction(const char* name, int toVersion, const std::function<bool()>& body) {
    Transaction transaction(*mConnection, name);
    bool ok = transaction.begun() && body();
    if (ok) ok = setDBVersion(toVersion);
    if (ok) ok = transaction.commit();
    if (!ok) {
        const std::string error = mConnection->errorMessage();
        transaction.rollback();
        QVLog::getInstance()->getErrorLogStream() << name << " failed and was rolled back: " << error;
    }
    return ok;
}

void QVDatabase::performMigrationIfNecessary() {
    Lock g(mMutex);
    if (!mConnection) return;
    const int version = getDBVersion();
    QVLog::getInstance()->getLogStream() << "performMigrationIfNecessary current DB version: " << version;
    // A newer file is refused at open and never written down to this version.
    if (version >= QV_DB_SCHEMA_VERSION) return;
    // Each step commits together with the version it leads to; a step that fails leaves the
    // file at the version before it, so the next open tries again from there.
    bool (QVDatabase::*const steps[])() = {&QVDatabase::performMigrationFromVersion1,
                                           &QVDatabase::performMigrationFromVersion2,
                                           &QVDatabase::performMigrationFromVersion3,
                                           &QVDatabase::performMigrationFromVersion4};
    for (int from = version < 1 ? 1 : version; from < QV_DB_SCHEMA_VERSION; ++from) {
        if (!(this->*steps[from - 1])()) {
            QVLog::getInstance()->getErrorLogStream()
                << "performMigrationIfNecessary: stopped at version " << from << ", retried at the next open";
            return;
        }
    }
}

bool QVDatabase::performMigrationFromVersion1() {
    Lock g(mMutex);
    if (!mConnection) return false;
    const bool ok = runStepInTransaction("performMigrationFromVersion1", 2, [this] {
        if (!columnExists(MSG_TABLE_NAME, COLUMN_MSG_SERVERTIME) &&
            mConnection->StepSql(format("ALTER TABLE %s ADD %s INT8", MSG_TABLE_NAME, COLUMN_MSG_SERVERTIME)) !=
                SQL_DONE) {
            return false;
        }
        // Rows that have no server time take their local time.
        return mConnection->StepSql(format("UPDATE %s SET %s = %s WHERE %s IS NULL", MSG_TABLE_NAME,
                                           COLUMN_MSG_SERVERTIME, COLUMN_MSG_TIME, COLUMN_MSG_SERVERTIME)) == SQL_DONE;
    });
    QVLog::getInstance()->getLogStream() << "performMigrationFromVersion1 run : " << ok;
    return ok;
}

bool QVDatabase::performMigrationFromVersion2() {
    Lock g(mMutex);
    if (!mConnection) return false;
    return runStepInTransaction("performMigrationFromVersion2", 3, [this] {
        return mConnection->StepSql("DROP INDEX IF EXISTS message_index;") == SQL_DONE &&
               mConnection->StepSql(kSchema[2]) == SQL_DONE;
    });
}

bool QVDatabase::performMigrationFromVersion3() {
    Lock g(mMutex);
    if (!mConnection) return false;
    const bool ok = runStepInTransaction("performMigrationFromVersion3", 4, [this] {
        struct Added {
            const char* table;
            const char* column;
            const char* type;
        };
        const Added added[] = {
            {GROUP_TABLE_NAME, COLUMN_GROUP_ADMINLIST, "TEXT"},
            {GROUP_TABLE_NAME, COLUMN_GROUP_MEMBERTYPE, "INT1"},
            {GROUP_TABLE_NAME, COLUMN_GROUP_INVITENEEDCONFIRM, "INT1"},
            {GROUP_TABLE_NAME, COLUMN_GROUP_CUSTOM, "TEXT"},
            {CHATROOM_TABLE_NAME, COLUMN_CHATROOM_ADMINLIST, "TEXT"},
            {CHATROOM_TABLE_NAME, COLUMN_CHATROOM_MEMBERTYPE, "INT1"},
        };
        for (const Added& a : added) {
            if (columnExists(a.table, a.column)) continue;
            if (mConnection->StepSql(format("ALTER TABLE '%s' ADD %s %s", a.table, a.column, a.type)) != SQL_DONE) {
                return false;
            }
        }
        return true;
    });
    QVLog::getInstance()->getLogStream() << "performMigrationFromVersion3 run : " << ok;
    return ok;
}

bool QVDatabase::performMigrationFromVersion4() {
    Lock g(mMutex);
    if (!mConnection) return false;
    const bool ok = runStepInTransaction("performMigrationFromVersion4", 5, [this] {
        if (!columnExists(PROFILE_TABLE_NAME, COLUMN_PROFILE_ENCRYPT_PUBLIC_KEY) &&
            mConnection->StepSql(format("ALTER TABLE '%s' ADD %s TEXT", PROFILE_TABLE_NAME,
                                        COLUMN_PROFILE_ENCRYPT_PUBLIC_KEY)) != SQL_DONE) {
            return false;
        }
        if (!columnExists(PROFILE_TABLE_NAME, COLUMN_PROFILE_ENCRYPT_TYPE) &&
            mConnection->StepSql(format("ALTER TABLE '%s' ADD %s INT1", PROFILE_TABLE_NAME,
                                        COLUMN_PROFILE_ENCRYPT_TYPE)) != SQL_DONE) {
            return false;
        }
        // The current user's row gets an empty key unless it holds one.
        return mConnection->StepSql(format("UPDATE '%s' SET %s=? WHERE %s=? AND %s IS NULL", PROFILE_TABLE_NAME,
                                           COLUMN_PROFILE_ENCRYPT_PUBLIC_KEY, COLUMN_PROFILE_USERNAME,
                                           COLUMN_PROFILE_ENCRYPT_PUBLIC_KEY),
                                    {std::string(), mCurrentUser}) == SQL_DONE;
    });
    QVLog::getInstance()->getLogStream() << "performMigrationFromVersion4 run : " << ok;
    return ok;
}

// --- login profile ---

namespace {

// Makes sure the current user's profile row exists (an empty roster version and key, type 0).
bool ensureProfileRow(Connection& connection, const std::string& user) {
    return connection.StepSql(format("INSERT OR IGNORE INTO '%s' (%s, %s, %s, %s) VALUES (?, ?, ?, ?);",
                                     PROFILE_TABLE_NAME, COLUMN_PROFILE_USERNAME, COLUMN_PROFILE_ROSTER_VERSION,
                                     COLUMN_PROFILE_ENCRYPT_PUBLIC_KEY, COLUMN_PROFILE_ENCRYPT_TYPE),
                              {user, std::string(), std::string(), 0}) == SQL_DONE;
}

// Runs `update` on the current user's row, creating the row first, as one transaction.
bool updateProfileRow(Connection& connection, const std::string& user, const std::string& sql,
                      const std::vector<QVAttributeValue>& values) {
    Transaction transaction(connection, "profile");
    bool ok = transaction.begun() && ensureProfileRow(connection, user) && connection.StepSql(sql, values) == SQL_DONE;
    if (ok) ok = transaction.commit();
    if (!ok) transaction.rollback();
    return ok;
}

}  // namespace

bool QVDatabase::saveToken(const std::string& user, const std::string& token, long long time) {
    QVLog::getInstance()->getDebugLogStream() << "saveToken(): user: " << user << " time: " << time;
    bool result = false;
    {
        Lock g(mMutex);
        if (mConnection && !mCurrentUser.empty()) {
            // The row keeps its roster version and encryption information.
            result = updateProfileRow(*mConnection, mCurrentUser,
                                      format("UPDATE '%s' SET %s=?, %s=? WHERE %s=?", PROFILE_TABLE_NAME,
                                             COLUMN_PROFILE_TOKEN, COLUMN_PROFILE_TOKEN_SAVEDTIME,
                                             COLUMN_PROFILE_USERNAME),
                                      {token, time, mCurrentUser});
        }
    }
    QVLog::getInstance()->getDebugLogStream() << "savetoken() result: " << result;
    return result;
}

void QVDatabase::wipeStoredTokens() {
    const long long upTo = QVTimeUtil::intTimestamp();
    std::string path;
    {
        Lock g(mMutex);
        if (!mConnection || wipeStoredTokensLocked(upTo)) return;
        path = mOpenPath;
    }
    oweWipes({path}, upTo);
}

namespace {

// Whether the last statement of `connection` failed on another process's lock.
bool metLock(Connection& connection) {
    const int code = connection.handle() ? (sqlite3_extended_errcode(connection.handle()) & 0xff) : SQLITE_OK;
    return code == SQLITE_BUSY || code == SQLITE_LOCKED;
}

}  // namespace

bool QVDatabase::wipeTokensOf(Connection& connection, long long savedUpTo, bool evenWithoutToken) {
    if (!connection.HasTable(PROFILE_TABLE_NAME) || !connection.HasColumn(PROFILE_TABLE_NAME, COLUMN_PROFILE_TOKEN)) {
        return true;
    }
    // Only tokens saved up to the time the wipe was asked for: one saved since (a login with
    // automatic login on) is not the wipe's to take.
    const std::string owned = format("%s <> '' AND IFNULL(%s, 0) <= ?", COLUMN_PROFILE_TOKEN,
                                     COLUMN_PROFILE_TOKEN_SAVEDTIME);
    {
        auto statement = connection.MakeStmt(format("SELECT 1 FROM %s WHERE %s LIMIT 1", PROFILE_TABLE_NAME,
                                                    owned.c_str()),
                                             {static_cast<int64_t>(savedUpTo)});
        const int rc = statement ? statement->Step() : SQL_ERROR;
        // A wipe tried again may have emptied the row before its checkpoint failed: the log
        // still holds the old page then.
        if (rc == SQL_DONE && !evenWithoutToken) return true;
        if (rc != SQL_ROW && rc != SQL_DONE) return !metLock(connection);
    }
    // Secure delete overwrites the freed bytes of the page with zeros; the checkpoint writes the
    // page into the file and the truncation drops every older page image of the log.
    // (The pragma answers with a row holding the new setting.)
    connection.StepSql("PRAGMA secure_delete=ON;");
    const int updated =
        connection.StepSql(format("UPDATE %s SET %s='', %s=0 WHERE %s", PROFILE_TABLE_NAME, COLUMN_PROFILE_TOKEN,
                                  COLUMN_PROFILE_TOKEN_SAVEDTIME, owned.c_str()),
                           {static_cast<int64_t>(savedUpTo)});
    const bool ok = updated == SQL_DONE;
    const bool lockedOut = !ok && metLock(connection);
    connection.StepSql("PRAGMA secure_delete=OFF;");
    int checkpoint = -1;
    if (ok) {
        if (auto statement = connection.MakeStmt("PRAGMA wal_checkpoint(TRUNCATE);")) {
            if (statement->Step() == SQL_ROW) checkpoint = statement->GetColumn(0).GetInt();
        }
    }
    if (ok && checkpoint == 0) return true;
    QVLog::getInstance()->getErrorLogStream()
        << "QVDatabase: the stored token could not be wiped (update " << updated << ", checkpoint " << checkpoint
        << "): " << connection.errorMessage();
    // A checkpoint that readers or another process kept from the log's end is a lock too.
    return !(lockedOut || (ok && checkpoint != 0));
}

bool QVDatabase::wipeStoredTokensLocked(long long savedUpTo) {
    if (!mConnection) return true;
    // The wipe's own checkpoint must find the log free of the checkpointer's.
    QVWalCheckpointer::Pause pause(*mCheckpointer);
    return wipeTokensOf(*mConnection, savedUpTo, false);
}

void QVDatabase::wipeStoredTokensOfEveryUser() {
    const long long upTo = QVTimeUtil::intTimestamp();
    std::string folder;
    std::string openPath;
    std::vector<std::string> owed;
    {
        // The open file's wipe is the only one that waits for another process's lock, one wait
        // at most; the other files are not the mutex's to guard.
        Lock g(mMutex);
        if (!mPathUtil) return;
        // The folder is not made here: a fresh install has none.
        folder = mPathUtil->workPath() + "/quorvelDB";
        if (mConnection) {
            openPath = mOpenPath;
            if (!wipeStoredTokensLocked(upTo)) owed.push_back(openPath);
        }
    }
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(folder, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec)) {
        const std::filesystem::path& path = it->path();
        // Regular files only (a symbolic link is not followed), and not the file open here.
        if (path.extension() != ".db" || !it->is_regular_file(ec) || it->is_symlink(ec)) continue;
        if (path.string() == openPath) continue;
        // Tried once, without waiting: a file another process holds is left to the worker.
        Connection connection;
        connection.setBusyWait(0);
        if (!connection.open(path.string())) continue;
        if (!wipeTokensOf(connection, upTo, false)) owed.push_back(path.string());
    }
    if (!owed.empty()) oweWipes(owed, upTo);
}

// A folder's list of owed wipes as read: the entries it holds (a store's file name and the newest
// save time its wipe covers), and what could not be read of it.
struct QVWipeList {
    bool present = false;
    std::map<std::string, long long> entries;
    // Why a part could not be read (empty when all of it could): it is owed a wipe of every store
    // of the folder. The entries whose time could not be read (their store's name could), which
    // take the list's last change. And that change (ms since the epoch, rounded up): a wipe
    // listed in it asked for nothing saved later.
    std::string unreadable;
    std::set<std::string> timeUnread;
    long long changed = 0;
    // What was read (device, inode, change time and size), to take up an unreadable list once.
    std::string identity;
};

namespace {

// A plain file name of a user's database, nothing else.
bool isStoreName(const std::string& name) {
    return !name.empty() && name.find('/') == std::string::npos && name.find('\0') == std::string::npos &&
           name.size() >= 4 && name.compare(name.size() - 3, 3, ".db") == 0;
}

// A save time as the list writes it: decimal digits that fit.
bool readSaveTime(const std::string& text, long long& value) {
    if (text.empty() || text.size() > 18) return false;
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    return true;
}

long long changeTimeMs(const struct stat& st) {
    return static_cast<long long>(st.st_mtim.tv_sec) * 1000 + (st.st_mtim.tv_nsec + 999999) / 1000000;
}

// Reads the list without waiting for anything: a list is replaced whole (by a rename), so a
// reader sees one version or the other. Nothing in its place stops the read: a FIFO, a device, a
// directory or a symbolic link is not opened as a list, and a list is read up to its bound.
QVWipeList readWipeList(const std::string& folder) {
    QVWipeList list;
    const std::string path = folder + "/" + QV_DB_WIPE_LIST_NAME;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno != ENOENT && errno != ENOTDIR) {
            list.present = true;
            list.unreadable = std::string("it could not be looked at: ") + std::strerror(errno);
            list.changed = QVTimeUtil::intTimestamp();
        }
        return list;
    }
    list.present = true;
    list.changed = changeTimeMs(st);
    auto identify = [&list](const struct stat& s) {
        list.identity = std::to_string(s.st_dev) + ":" + std::to_string(s.st_ino) + ":" +
                        std::to_string(s.st_mtim.tv_sec) + "." + std::to_string(s.st_mtim.tv_nsec) + ":" +
                        std::to_string(s.st_size) + ":" + std::to_string(s.st_mode);
    };
    identify(st);
    if (!S_ISREG(st.st_mode)) {
        list.unreadable = "it is not a regular file";
        return list;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        list.unreadable = std::string("it could not be opened: ") + std::strerror(errno);
        return list;
    }
    std::string text;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        list.unreadable = "it is not a regular file";
    } else {
        list.changed = changeTimeMs(st);
        identify(st);
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof(buffer));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                list.unreadable = std::string("it could not be read: ") + std::strerror(errno);
                break;
            }
            if (n == 0) break;
            text.append(buffer, static_cast<size_t>(n));
            if (text.size() > QV_DB_WIPE_LIST_MAX_BYTES) {
                text.resize(QV_DB_WIPE_LIST_MAX_BYTES);
                list.unreadable = "it is longer than " + std::to_string(QV_DB_WIPE_LIST_MAX_BYTES) + " bytes";
                break;
            }
        }
    }
    ::close(fd);
    // Whole lines only: one without its line break was cut.
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = text.find('\n', at);
        if (end == std::string::npos) {
            // A cut line whose name is whole (its tab follows) names its store; else it could
            // have named any.
            const size_t tab = text.find('\t', at);
            const std::string name = tab == std::string::npos ? std::string() : text.substr(at, tab - at);
            if (isStoreName(name)) {
                list.timeUnread.insert(name);
                long long& upTo = list.entries[name];
                upTo = std::max(upTo, list.changed);
            } else if (list.unreadable.empty()) {
                list.unreadable = "its last line was cut";
            }
            break;
        }
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        if (line.empty()) continue;
        const size_t tab = line.find('\t');
        const std::string name = tab == std::string::npos ? std::string() : line.substr(0, tab);
        long long time = 0;
        if (!isStoreName(name)) {
            if (list.unreadable.empty()) list.unreadable = "a line names no store";
            continue;
        }
        if (!readSaveTime(line.substr(tab + 1), time)) {
            // The store is known, the time is not: the list's last change covers it.
            list.timeUnread.insert(name);
            time = list.changed;
        }
        long long& upTo = list.entries[name];
        upTo = std::max(upTo, time);
    }
    return list;
}

// The stores of a folder: its regular files named as a user's database (no symbolic link).
std::vector<std::string> storesIn(const std::string& folder) {
    std::vector<std::string> stores;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(folder, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec)) {
        const std::filesystem::path& path = it->path();
        if (!isStoreName(path.filename().string()) || it->is_symlink(ec) || !it->is_regular_file(ec)) continue;
        stores.push_back(path.string());
    }
    return stores;
}

// The advisory lock every process takes to change a folder's list. Its wait is bounded: a process
// holds it only to read, write and rename the list.
class WipeListLock {
public:
    explicit WipeListLock(const std::string& folder) {
        const std::string path = folder + "/" + QV_DB_WIPE_LIST_LOCK_NAME;
        mFd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, QV_DB_FILE_MODE);
        if (mFd < 0) {
            mFailure = std::string("its lock file could not be opened: ") + std::strerror(errno);
            return;
        }
        struct stat st;
        if (::fstat(mFd, &st) != 0 || !S_ISREG(st.st_mode)) {
            mFailure = "its lock file is not a regular file";
            return;
        }
        const auto deadline = platform::Clock::deadlineAfterMs(QV_DB_WIPE_LIST_LOCK_WAIT_MS);
        int64_t pause = 1;
        for (;;) {
            if (::flock(mFd, LOCK_EX | LOCK_NB) == 0) {
                mHeld = true;
                return;
            }
            if (errno != EWOULDBLOCK && errno != EINTR) {
                mFailure = std::string("its lock could not be taken: ") + std::strerror(errno);
                return;
            }
            if (platform::Clock::now() >= deadline) {
                mFailure = "another process held its lock past the wait";
                return;
            }
            platform::Clock::sleepMs(pause);
            pause = std::min<int64_t>(pause * 2, 50);
        }
    }
    ~WipeListLock() {
        if (mFd >= 0) ::close(mFd);  // lets go of the lock
    }
    WipeListLock(const WipeListLock&) = delete;
    WipeListLock& operator=(const WipeListLock&) = delete;
    bool held() const { return mHeld; }
    const std::string& failure() const { return mFailure; }

private:
    int mFd = -1;
    bool mHeld = false;
    std::string mFailure;
};

// Replaces the folder's list by `entries` (removes it when there are none); lock held. An empty
// reason when it worked.
std::string writeWipeList(const std::string& folder, const std::map<std::string, long long>& entries) {
    const std::string list = folder + "/" + QV_DB_WIPE_LIST_NAME;
    if (entries.empty()) {
        if (::unlink(list.c_str()) == 0 || errno == ENOENT) return std::string();
        return std::string("it could not be removed: ") + std::strerror(errno);
    }
    std::string text;
    for (const auto& [name, upTo] : entries) text += name + "\t" + std::to_string(upTo) + "\n";
    // The temporary name is this lock holder's alone; whatever was left there goes first.
    const std::string temporary = list + ".tmp";
    ::unlink(temporary.c_str());
    const int fd =
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, QV_DB_FILE_MODE);
    bool ok = fd >= 0;
    if (ok) {
        ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        ok = ::fsync(fd) == 0 && ok;
        ok = ::close(fd) == 0 && ok;
    }
    if (ok && ::rename(temporary.c_str(), list.c_str()) == 0) return std::string();
    const std::string failure = std::strerror(errno);
    ::unlink(temporary.c_str());
    return "it could not be written: " + failure;
}

}  // namespace

void QVDatabase::oweWipes(const std::vector<std::string>& files, long long savedUpTo) {
    {
        std::lock_guard<std::mutex> w(mWipeLock);
        if (mWipeStop) return;
        for (const std::string& file : files) {
            long long& upTo = mWipesOwed[file];
            if (upTo < savedUpTo) upTo = savedUpTo;
            mWipeListsDirty.insert(QVPathUtil::filePath(file));
        }
        // Listed before the call returns; a list that could not be written is tried again by
        // the worker, which holds the wipes meanwhile.
        syncWipeListsLocked();
        mWipeKick = true;
        startWipeWorkerLocked();
    }
    mWipeChanged.notify_all();
    QVLog::getInstance()->getErrorLogStream() << "QVDatabase: " << files.size()
                                              << " file(s) held by another process keep a token for now; the "
                                                 "wipe is tried again";
}

void QVDatabase::startWipeWorkerLocked() {
    if (mWipeRunning || mWipeStop) return;
    mWipeRunning = true;
    if (!mWipeQueue) mWipeQueue = QVTaskQueue::create(1, QV_DB_WIPE_QUEUE);
    mWipeQueue->addTask([this] { runOwedWipes(); });
}

void QVDatabase::runOwedWipes() {
    int64_t pause = QV_DB_WIPE_RETRY_FIRST_MS;
    std::unique_lock<std::mutex> w(mWipeLock);
    for (;;) {
        if (mWipeStop) break;
        // A list that could not be written is tried again with every round.
        if (!mWipeListsDirty.empty()) syncWipeListsLocked();
        if (mWipesOwed.empty()) break;
        mWipeKick = false;
        const std::map<std::string, long long> owed = mWipesOwed;
        w.unlock();
        std::vector<std::pair<std::string, long long>> settled;
        for (const auto& [file, upTo] : owed) {
            if (mWipeStop) break;
            struct stat st;
            bool done = true;  // a file gone, or one that is no database, owes nothing
            if (lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
                // Its own connection, off the store's mutex: the open file's users go on meanwhile.
                Connection connection;
                connection.setBusyWait(QV_DB_BUSY_WAIT_MS, &mWipeStop);
                done = !connection.open(file) || wipeTokensOf(connection, upTo, true);
            }
            if (done) settled.emplace_back(file, upTo);
        }
        w.lock();
        bool changed = false;
        for (const auto& [file, upTo] : settled) {
            long long& done = mWipesSettled[file];
            done = std::max(done, upTo);
            mWipeListsDirty.insert(QVPathUtil::filePath(file));
            auto it = mWipesOwed.find(file);
            // A newer wipe of the same file asked for meanwhile is still owed.
            if (it == mWipesOwed.end() || it->second != upTo) continue;
            mWipesOwed.erase(it);
            changed = true;
        }
        if (!settled.empty()) syncWipeListsLocked();
        if (changed) mWipeChanged.notify_all();
        if (mWipeStop || mWipesOwed.empty()) break;
        if (mWipeKick) {
            pause = QV_DB_WIPE_RETRY_FIRST_MS;
            continue;
        }
        platform::Clock::waitForMs(mWipeChanged, w, pause, [this] { return mWipeStop || mWipeKick; });
        pause = std::min(pause * 2, QV_DB_WIPE_RETRY_LONGEST_MS);
    }
    mWipeRunning = false;
    mWipeChanged.notify_all();
}

void QVDatabase::syncWipeListsLocked() {
    for (auto it = mWipeListsDirty.begin(); it != mWipeListsDirty.end();) {
        if (syncWipeListLocked(*it)) {
            it = mWipeListsDirty.erase(it);
        } else {
            ++it;
        }
    }
}

bool QVDatabase::syncWipeListLocked(const std::string& folder) {
    auto inFolder = [&folder](const std::string& file) { return QVPathUtil::filePath(file) == folder; };
    auto nameOf = [&folder](const std::string& file) { return file.substr(folder.size() + 1); };
    std::string failure;
    {
        struct stat st;
        if (::lstat(folder.c_str(), &st) != 0 && errno == ENOENT) {
            // No folder, no list: what was settled there is off it.
            for (auto it = mWipesSettled.begin(); it != mWipesSettled.end();) {
                it = inFolder(it->first) ? mWipesSettled.erase(it) : std::next(it);
            }
            return true;
        }
        WipeListLock lock(folder);
        if (lock.held()) {
            const QVWipeList list = readWipeList(folder);
            // Another process's entries stay as they are read; this process's are added, and an
            // entry is taken off only when a wipe this process did covers it.
            std::map<std::string, long long> entries = list.entries;
            if (oweForUnreadableListLocked(folder, list)) startWipeWorkerLocked();
            for (const auto& [file, upTo] : mWipesOwed) {
                if (!inFolder(file)) continue;
                long long& listed = entries[nameOf(file)];
                listed = std::max(listed, upTo);
            }
            for (const auto& [file, upTo] : mWipesSettled) {
                if (!inFolder(file)) continue;
                auto entry = entries.find(nameOf(file));
                if (entry != entries.end() && entry->second <= upTo && mWipesOwed.count(file) == 0) {
                    entries.erase(entry);
                }
            }
            if (entries != list.entries || !list.unreadable.empty() || !list.timeUnread.empty()) {
                failure = writeWipeList(folder, entries);
            }
        } else {
            failure = lock.failure();
        }
    }
    if (!failure.empty()) {
        QVLog::getInstance()->getErrorLogStream()
            << "QVDatabase: the list of owed token wipes could not be changed (" << failure
            << "); it is tried again while wipes are owed";
        return false;
    }
    for (auto it = mWipesSettled.begin(); it != mWipesSettled.end();) {
        it = inFolder(it->first) ? mWipesSettled.erase(it) : std::next(it);
    }
    return true;
}

bool QVDatabase::oweForUnreadableListLocked(const std::string& folder, const QVWipeList& list) {
    if (list.unreadable.empty() && list.timeUnread.empty()) return false;
    auto taken = mWipeListsTakenUp.find(folder);
    if (taken != mWipeListsTakenUp.end() && taken->second == list.identity) return false;
    mWipeListsTakenUp[folder] = list.identity;
    std::vector<std::string> stores;
    for (const std::string& name : list.timeUnread) stores.push_back(folder + "/" + name);
    if (!list.unreadable.empty()) stores = storesIn(folder);
    for (const std::string& store : stores) {
        long long& owed = mWipesOwed[store];
        owed = std::max(owed, list.changed);
    }
    // Written again without what could not be read, now that this process owes it.
    mWipeListsDirty.insert(folder);
    mWipeKick = true;
    if (!list.unreadable.empty()) {
        QVLog::getInstance()->getErrorLogStream()
            << "QVDatabase: a part of the list of owed token wipes could not be read (" << list.unreadable
            << "): the tokens of every store of its folder (" << stores.size()
            << ") saved up to its last change are wiped";
    }
    if (!list.timeUnread.empty()) {
        QVLog::getInstance()->getErrorLogStream()
            << "QVDatabase: the time of " << list.timeUnread.size()
            << " entry(ies) of the list of owed token wipes could not be read: the tokens of their stores saved up "
               "to the list's last change are wiped";
    }
    return !stores.empty();
}

void QVDatabase::resumeOwedWipes() {
    std::string folder;
    {
        Lock g(mMutex);
        if (!mPathUtil) return;
        folder = mPathUtil->workPath() + "/quorvelDB";
    }
    // Read without the list's lock: the start-up waits for no other process.
    const QVWipeList list = readWipeList(folder);
    if (!list.present) return;
    size_t taken = 0;
    {
        std::lock_guard<std::mutex> w(mWipeLock);
        if (mWipeStop) return;
        // The list keeps these entries until a wipe settles them: nothing to write for them.
        for (const auto& [name, upTo] : list.entries) {
            long long& owed = mWipesOwed[folder + "/" + name];
            owed = std::max(owed, upTo);
        }
        taken = list.entries.size();
        oweForUnreadableListLocked(folder, list);
        if (!mWipesOwed.empty()) {
            mWipeKick = true;
            startWipeWorkerLocked();
        }
    }
    mWipeChanged.notify_all();
    if (taken > 0) {
        QVLog::getInstance()->getLogStream()
            << "QVDatabase: " << taken << " token wipe(s) listed by an earlier run or another process are tried again";
    }
}

size_t QVDatabase::tokenWipesOwed() {
    std::lock_guard<std::mutex> w(mWipeLock);
    return mWipesOwed.size();
}

bool QVDatabase::waitForTokenWipes(int64_t ms) {
    std::unique_lock<std::mutex> w(mWipeLock);
    return platform::Clock::waitForMs(mWipeChanged, w, ms, [this] { return mWipesOwed.empty(); });
}

bool QVDatabase::getToken(const std::string& user, std::string& token, long long& time) {
    ReadLock g(*this);
    if (!mConnection || user.empty()) return false;
    auto statement = reader().MakeStmt(
        format("SELECT * FROM %s WHERE %s=?", PROFILE_TABLE_NAME, COLUMN_PROFILE_USERNAME), {user});
    if (!statement || statement->Step() != SQL_ROW) return false;
    token = static_cast<std::string>(statement->GetColumn(COLUMN_PROFILE_TOKEN));
    time = statement->GetColumn(COLUMN_PROFILE_TOKEN_SAVEDTIME).GetInt64();
    return true;
}

std::string QVDatabase::getRosterVersion() {
    ReadLock g(*this);
    if (!mConnection) return std::string();
    auto statement = reader().MakeStmt("SELECT * FROM profile");
    if (!statement || statement->Step() != SQL_ROW) return std::string();
    return statement->GetColumn(COLUMN_PROFILE_ROSTER_VERSION);
}

bool QVDatabase::saveRosterVersion(const std::string& version) {
    Lock g(mMutex);
    QVLog::getInstance()->getDebugLogStream() << "saveRosterVersion(): user: " << mCurrentUser;
    if (!mConnection || mCurrentUser.empty()) return false;
    return updateProfileRow(*mConnection, mCurrentUser,
                            format("UPDATE %s SET %s=? WHERE %s=?", PROFILE_TABLE_NAME, COLUMN_PROFILE_ROSTER_VERSION,
                                   COLUMN_PROFILE_USERNAME),
                            {version, mCurrentUser});
}

bool QVDatabase::getEncryptionInfo(std::string& publicKey, int& encryptType) {
    ReadLock g(*this);
    if (!mConnection) return false;
    auto statement = reader().MakeStmt("SELECT * FROM profile");
    if (!statement || statement->Step() != SQL_ROW) return false;
    encryptType = statement->GetColumn(COLUMN_PROFILE_ENCRYPT_TYPE).GetInt();
    Column key = statement->GetColumn(COLUMN_PROFILE_ENCRYPT_PUBLIC_KEY);
    if (key.IsNull()) {
        QVLog::getInstance()->getDebugLogStream() << "getEncryptionInfo: db upgrade maybe fail";
        return false;
    }
    publicKey = static_cast<std::string>(key);
    return true;
}

void QVDatabase::saveEncryptionInfo(const std::string& publicKey, int encryptType) {
    storeEncryptionInfo(publicKey, encryptType);
}

bool QVDatabase::storeEncryptionInfo(const std::string& publicKey, int encryptType) {
    Lock g(mMutex);
    QVLog::getInstance()->getDebugLogStream() << "saveEncryptionInfo(): user: " << mCurrentUser;
    if (!mConnection || mCurrentUser.empty()) return false;
    const bool result =
        updateProfileRow(*mConnection, mCurrentUser,
                         format("UPDATE %s SET %s=?, %s=? WHERE %s=?", PROFILE_TABLE_NAME,
                                COLUMN_PROFILE_ENCRYPT_PUBLIC_KEY, COLUMN_PROFILE_ENCRYPT_TYPE, COLUMN_PROFILE_USERNAME),
                         {publicKey, encryptType, mCurrentUser});
    QVLog::getInstance()->getDebugLogStream() << "saveEncryptionInfo() result: " << result;
    return result;
}

// --- contacts and blacklist ---

namespace {

std::vector<std::string> readNames(Connection& connection, const char* sql) {
    std::vector<std::string> names;
    auto statement = connection.MakeStmt(sql);
    if (!statement) return names;
    while (statement->Step() == SQL_ROW) names.push_back(statement->GetColumn(0).GetString());
    return names;
}

void stepOnce(Connection& connection, const char* sql, const std::string& name) {
    if (name.empty()) return;
    connection.StepSql(sql, {name});
}

}  // namespace

std::vector<std::string> QVDatabase::loadContacts() {
    ReadLock g(*this);
    if (!mConnection) return {};
    return readNames(reader(), "SELECT * from contact");
}

void QVDatabase::saveContactList(const QVVector<std::string>& names) {
    const auto list = names.snapshot();
    Lock g(mMutex);
    if (!mConnection || list.empty()) return;
    Transaction transaction(*mConnection, "contacts");
    // A name already stored fails its insert and stays as it was.
    for (const auto& name : list) stepOnce(*mConnection, "INSERT INTO contact (username) VALUES (?)", name);
    transaction.commit();
}

void QVDatabase::saveContact(const std::string& name) {
    Lock g(mMutex);
    if (!mConnection) return;
    stepOnce(*mConnection, "INSERT INTO contact (username) VALUES (?)", name);
}

void QVDatabase::deleteContact(const std::string& name) {
    Lock g(mMutex);
    if (!mConnection) return;
    stepOnce(*mConnection, "DELETE from contact where username = ?", name);
}

bool QVDatabase::clearAllContacts() {
    Lock g(mMutex);
    if (!mConnection) return false;
    return mConnection->StepSql(format("DELETE FROM '%s'", CONTACT_TABLE_NAME)) == SQL_DONE;
}

std::vector<std::string> QVDatabase::getBlackList() {
    ReadLock g(*this);
    if (!mConnection) return {};
    return readNames(reader(), "SELECT * from blacklist");
}

void QVDatabase::saveBlackList(const QVVector<std::string>& names) {
    const auto list = names.snapshot();
    Lock g(mMutex);
    if (!mConnection) return;
    // One transaction: a failure keeps the blacklist as it was.
    Transaction transaction(*mConnection, "blacklist");
    bool ok = transaction.begun() && mConnection->StepSql("DELETE from blacklist") == SQL_DONE;
    for (const auto& name : list) {
        if (!ok) break;
        if (name.empty()) continue;
        const int rc = mConnection->StepSql("INSERT OR IGNORE INTO blacklist (username) VALUES (?)", {name});
        ok = rc == SQL_DONE;
    }
    if (ok) ok = transaction.commit();
    if (!ok) {
        QVLog::getInstance()->getErrorLogStream() << "saveBlackList failed: " << mConnection->errorMessage();
        transaction.rollback();
    }
}

void QVDatabase::addToBlackList(const std::string& name) {
    Lock g(mMutex);
    if (!mConnection) return;
    stepOnce(*mConnection, "INSERT INTO blacklist (username) VALUES (?)", name);
}

void QVDatabase::removeFromBlackList(const std::string& name) {
    Lock g(mMutex);
    if (!mConnection) return;
    stepOnce(*mConnection, "DELETE FROM blacklist where username = ?", name);
}

bool QVDatabase::clearBlackList() {
    Lock g(mMutex);
    if (!mConnection) return false;
    return mConnection->StepSql(format("DELETE FROM '%s'", BLACKLIST_TABLE_NAME)) == SQL_DONE;
}

const char* QVDatabase::orderColumn() const {
    auto manager = mConfigManager.lock();
    if (!manager) return COLUMN_MSG_SERVERTIME;
    auto configs = manager->getChatConfigs();
    if (!configs || configs->sortMessageByServerTime.load()) return COLUMN_MSG_SERVERTIME;
    return COLUMN_MSG_TIME;
}

bool QVDatabase::sortsMessagesByServerTime() const {
    return std::strcmp(orderColumn(), COLUMN_MSG_SERVERTIME) == 0;
}

long long QVDatabase::orderTime(const QVMessage& message, const char* column) const {
    return column == COLUMN_MSG_TIME ? message.localTime() : message.timestamp();
}

}  // namespace quorvel
