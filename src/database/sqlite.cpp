#include "src/database/sqlite.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>

#include "platform/clock.h"
#include "src/database/qvdatabaseconstants.h"
#include "src/utils/qvlog.h"

namespace quorvel {

using platform::Clock;

// A statement that meets a lock another process holds waits for it, pausing between tries, until
// the wait's time is up. The time belongs to the connection rather than to each statement: a
// wait that ran out makes the locks met again soon after fail at once (until a commit of this
// connection shows the file free again, or the same time has passed), so that the statements of
// one call, and the callers queued on the store's mutex behind it, do not each wait it out again.
struct Connection::BusyWait {
    Clock::time_point deadline;  // of the wait under way
    bool ranOut = false;
    Clock::time_point quietUntil;  // while ranOut: a lock met before then fails at once
    int64_t budgetMs = QV_DB_BUSY_WAIT_MS;
    const std::atomic<bool>* stop = nullptr;  // ends a wait when it reads true
    std::function<void(bool pausing)> pauses;
};

namespace {

std::mutex gBusyHookLock;
Connection::BusyHook& gBusyHook = *new Connection::BusyHook;  // never destroyed

void busyStep(Connection::BusyStep step, int pauses) {
    Connection::BusyHook hook;
    {
        std::lock_guard<std::mutex> g(gBusyHookLock);
        hook = gBusyHook;
    }
    if (hook) hook(step, pauses);  // called without the lock: it may hold the step
}

// SQLite's busy handler: `pauses` is the number of times it was called for this try at a lock.
// Non-zero: try again.
int waitForLock(void* context, int pauses) {
    auto* wait = static_cast<Connection::BusyWait*>(context);
    if (wait->budgetMs <= 0 || (wait->stop && wait->stop->load())) return 0;
    const auto now = Clock::now();
    if (pauses == 0) {
        if (wait->ranOut && now < wait->quietUntil) {
            busyStep(Connection::BusyStep::GAVE_UP, pauses);
            return 0;
        }
        wait->ranOut = false;
        wait->deadline = Clock::deadlineAfterMs(wait->budgetMs);
    }
    if (now >= wait->deadline) {
        wait->ranOut = true;
        wait->quietUntil = Clock::deadlineAfterMs(wait->budgetMs);
        QVLog::getInstance()->getErrorLogStream()
            << "database: another process has held the file's lock for " << wait->budgetMs
            << " ms; the statement fails";
        busyStep(Connection::BusyStep::GAVE_UP, pauses);
        return 0;
    }
    // The owner lets reads of the file go on beside this wait while it pauses (the statement
    // holds nothing of the file yet), and takes the connection back before the next try.
    if (wait->pauses) wait->pauses(true);
    busyStep(Connection::BusyStep::WAITING, pauses);
    constexpr size_t kPauses = std::size(QV_DB_BUSY_PAUSES_MS);
    Clock::sleepMs(QV_DB_BUSY_PAUSES_MS[std::min(static_cast<size_t>(pauses), kPauses - 1)]);
    if (wait->pauses) wait->pauses(false);
    return 1;
}

// A commit went through: the file's lock was this connection's, so the next lock met is waited
// for again in full.
int lockWasFree(void* context) {
    static_cast<Connection::BusyWait*>(context)->ranOut = false;
    return 0;  // the commit goes on
}

}  // namespace

void Connection::setBusyHookForTesting(BusyHook hook) {
    std::lock_guard<std::mutex> g(gBusyHookLock);
    gBusyHook = std::move(hook);
}

void Connection::setBusyWait(int64_t ms, const std::atomic<bool>* stop) {
    mBusy->budgetMs = ms;
    mBusy->stop = stop;
    mBusy->ranOut = false;
}

void Connection::setPauseObserver(std::function<void(bool pausing)> observer) { mBusy->pauses = std::move(observer); }

// Prepared statements waiting for reuse, by SQL text. Owned by the connection; statements that
// outlive it find the cache gone and finalize their handle themselves.
struct StatementCache {
    struct Idle {
        sqlite3_stmt* statement;
        std::unique_ptr<std::map<std::string, int, std::less<>>> names;  // column names, once looked up
        int columns;                                                      // how many columns they were
    };
    std::unordered_map<std::string, std::vector<Idle>> idle;
    size_t count = 0;
};

// --- Column ---

const char* Column::GetText() const {
    if (!mStatement || mIndex < 0) return nullptr;
    return reinterpret_cast<const char*>(sqlite3_column_text(mStatement, mIndex));
}

int Column::GetInt() const {
    if (!mStatement || mIndex < 0) return 0;
    return sqlite3_column_int(mStatement, mIndex);
}

int64_t Column::GetInt64() const {
    if (!mStatement || mIndex < 0) return 0;
    return sqlite3_column_int64(mStatement, mIndex);
}

bool Column::IsNull() const {
    if (!mStatement || mIndex < 0) return true;
    return sqlite3_column_type(mStatement, mIndex) == SQLITE_NULL;
}

std::string Column::GetString() const {
    const char* text = GetText();
    if (!text) return std::string();
    return std::string(text, static_cast<size_t>(sqlite3_column_bytes(mStatement, mIndex)));
}

// --- Statement ---

Statement::Statement(sqlite3* db, sqlite3_stmt* statement, std::weak_ptr<StatementCache> cache, std::string sql,
                     std::unique_ptr<std::map<std::string, int, std::less<>>> names, int namesColumns)
    : mDb(db),
      mStatement(statement),
      mNames(std::move(names)),
      mNamesColumns(namesColumns),
      mCache(std::move(cache)),
      mSql(std::move(sql)) {}

Statement::~Statement() {
    if (!mStatement) return;
    if (auto cache = mCache.lock()) {
        sqlite3_reset(mStatement);
        sqlite3_clear_bindings(mStatement);
        auto& idle = cache->idle[mSql];
        if (cache->count < QV_DB_STATEMENT_CACHE_SIZE && idle.size() < QV_DB_STATEMENT_CACHE_PER_TEXT) {
            idle.push_back({mStatement, std::move(mNames), mNamesColumns});
            ++cache->count;
            return;
        }
    }
    sqlite3_finalize(mStatement);
}

int Statement::Step() { return mStatement ? sqlite3_step(mStatement) : SQL_ERROR; }

const std::map<std::string, int, std::less<>>& Statement::columnIndexMap() {
    const int count = mStatement ? sqlite3_column_count(mStatement) : 0;
    // A kept map is rebuilt when the statement's columns changed (the schema changed and SQLite
    // prepared the statement again).
    if (mNames && mNamesColumns != count) mNames.reset();
    if (!mNames) {
        mNames = std::make_unique<std::map<std::string, int, std::less<>>>();
        mNamesColumns = count;
        for (int i = 0; i < count; ++i) {
            const char* name = sqlite3_column_name(mStatement, i);
            if (name) mNames->emplace(std::string(name), i);  // the first column of a name stays
        }
    }
    return *mNames;
}

Column Statement::GetColumn(std::string_view name) {
    const auto& names = columnIndexMap();
    auto it = names.find(name);
    return Column(mStatement, it == names.end() ? -1 : it->second);
}

void Statement::Bind(int position, int value) {
    if (sqlite3_bind_int(mStatement, position, value) != SQLITE_OK) {
        QVLog::getInstance()->getErrorLogStream() << "Failed to bind int: " << value << " to position " << position
                                                  << ", " << sqlite3_errmsg(mDb);
    }
}

void Statement::Bind(int position, int64_t value) {
    if (sqlite3_bind_int64(mStatement, position, value) != SQLITE_OK) {
        QVLog::getInstance()->getErrorLogStream() << "Failed to bind sqlite3_int64: " << value << " to position "
                                                  << position << ", " << sqlite3_errmsg(mDb);
    }
}

void Statement::Bind(int position, const std::string& value) {
    char* copy = static_cast<char*>(std::malloc(value.size() + 1));
    if (!copy) return;
    std::memcpy(copy, value.data(), value.size());
    copy[value.size()] = '\0';
    if (sqlite3_bind_text(mStatement, position, copy, static_cast<int>(value.size()), std::free) != SQLITE_OK) {
        // The value may be a secret: only its length is written.
        QVLog::getInstance()->getErrorLogStream() << "Failed to bind string: \"(" << value.size()
                                                  << " bytes)\" to position " << position << ", "
                                                  << sqlite3_errmsg(mDb);
    }
}

void Statement::BindNull(int position) {
    if (sqlite3_bind_null(mStatement, position) != SQLITE_OK) {
        QVLog::getInstance()->getErrorLogStream() << "Failed to bind NULL to position " << position << ", "
                                                  << sqlite3_errmsg(mDb);
    }
}

// --- Connection ---

Connection::Connection() : mCache(std::make_shared<StatementCache>()), mBusy(std::make_unique<BusyWait>()) {}

Connection::~Connection() {
    for (auto& entry : mCache->idle) {
        for (auto& idle : entry.second) sqlite3_finalize(idle.statement);
    }
    mCache->idle.clear();
    mCache.reset();
    // Statements still held elsewhere finalize themselves; the handle closes after the last. They
    // no longer wait for locks: the wait's state goes with this object.
    if (mDb) {
        sqlite3_busy_handler(mDb, nullptr, nullptr);
        sqlite3_commit_hook(mDb, nullptr, nullptr);
        sqlite3_close_v2(mDb);
    }
}

bool Connection::open(const std::string& path) {
    int rc = sqlite3_initialize();
    if (rc != SQLITE_OK) {
        QVLog::getInstance()->getErrorLogStream() << "Failed to initialize sqlite3 library: " << rc;
        return false;
    }
    // Multi-thread mode: the owner serializes every use of the connection and its statements
    // under its own mutex, so SQLite's per-connection mutex (taken by every step and column
    // read) would only repeat that.
    rc = sqlite3_open_v2(path.c_str(), &mDb, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                         nullptr);
    if (rc != SQLITE_OK) {
        QVLog::getInstance()->getErrorLogStream() << "Failed to open conn: " << rc;
        return false;
    }
    // Other processes may open the file too (a second instance of the application, a backup or
    // sync tool): a lock one of them holds is waited for, not failed at once.
    sqlite3_busy_handler(mDb, waitForLock, mBusy.get());
    sqlite3_commit_hook(mDb, lockWasFree, mBusy.get());
    return true;
}

std::shared_ptr<Statement> Connection::MakeStmt(const std::string& sql, const std::vector<QVAttributeValue>& values) {
    if (!mDb) return nullptr;
    sqlite3_stmt* statement = nullptr;
    std::unique_ptr<std::map<std::string, int, std::less<>>> names;
    int namesColumns = -1;
    auto found = mCache->idle.find(sql);
    if (found != mCache->idle.end() && !found->second.empty()) {
        statement = found->second.back().statement;
        names = std::move(found->second.back().names);
        namesColumns = found->second.back().columns;
        found->second.pop_back();
        --mCache->count;
    } else {
        const int rc = sqlite3_prepare_v3(mDb, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr);
        if (rc != SQLITE_OK) {
            QVLog::getInstance()->getErrorLogStream() << "sqlite failed to prepare statement (" << sql << "): " << rc
                                                      << ", " << sqlite3_errmsg(mDb);
            if (statement) sqlite3_finalize(statement);
            return nullptr;
        }
        if (!statement) {
            // Only white space or a comment: nothing to run.
            QVLog::getInstance()->getErrorLogStream() << "sqlite failed to prepare statement (" << sql
                                                      << "): " << SQL_ERROR << ", empty statement";
            return nullptr;
        }
    }
    auto result = std::make_shared<Statement>(mDb, statement, mCache, sql, std::move(names), namesColumns);
    for (size_t i = 0; i < values.size(); ++i) {
        if (!values[i].bind(statement, static_cast<int>(i + 1))) {
            QVLog::getInstance()->getErrorLogStream() << "Failed to bind type: " << static_cast<int>(values[i].type())
                                                      << " to position " << i << ", " << sqlite3_errmsg(mDb);
            return nullptr;
        }
    }
    return result;
}

std::shared_ptr<Statement> Connection::MakeStmt(const std::string& sql) { return MakeStmt(sql, {}); }

int Connection::StepSql(const std::string& sql, const std::vector<QVAttributeValue>& values) {
    auto statement = MakeStmt(sql, values);
    if (!statement) return SQL_ERROR;
    return statement->Step();
}

int Connection::StepSql(const std::string& sql) { return StepSql(sql, {}); }

bool Connection::HasTable(const char* table) const {
    return mDb && table &&
           sqlite3_table_column_metadata(mDb, "main", table, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr) ==
               SQLITE_OK;
}

bool Connection::HasColumn(const char* table, const char* column) const {
    return mDb && table && column &&
           sqlite3_table_column_metadata(mDb, "main", table, column, nullptr, nullptr, nullptr, nullptr, nullptr) ==
               SQLITE_OK;
}

int64_t Connection::GetLastInsertId() const { return mDb ? sqlite3_last_insert_rowid(mDb) : 0; }

std::string Connection::errorMessage() const { return mDb ? sqlite3_errmsg(mDb) : std::string(); }

}  // namespace quorvel
