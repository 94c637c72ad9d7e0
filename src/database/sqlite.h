#pragma once
// The thin layer through which the database talks to SQLite: one open file (Connection), one
// prepared statement with its parameters bound (Statement) and a view of one result column of
// the current row (Column). It keeps no lock and starts no thread; the database object
// serializes every use under its own mutex.
//
// Prepared statements are kept for reuse per SQL text: a statement handed back by its last
// holder is reset, loses its bindings and waits for the next MakeStmt of the same text.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "src/runtime/qvattributevalue.h"

struct sqlite3;
struct sqlite3_stmt;

namespace quorvel {

// SQLite result codes the stores test.
constexpr int SQL_OK = 0;
constexpr int SQL_ERROR = 1;
constexpr int SQL_ROW = 100;
constexpr int SQL_DONE = 101;

class Column {
public:
    Column(sqlite3_stmt* statement, int index) : mStatement(statement), mIndex(index) {}

    // The column as UTF-8 text; null for SQL NULL and for an unknown column.
    const char* GetText() const;
    int GetInt() const;
    int64_t GetInt64() const;
    bool IsNull() const;

    explicit operator const char*() const { return GetText(); }
    explicit operator int() const { return GetInt(); }
    explicit operator int64_t() const { return GetInt64(); }
    // The text copied (bytes up to the column's length); SQL NULL gives the empty string.
    operator std::string() const { return GetString(); }
    std::string GetString() const;

private:
    sqlite3_stmt* mStatement;
    int mIndex;
};

struct StatementCache;

class Statement {
public:
    Statement(sqlite3* db, sqlite3_stmt* statement, std::weak_ptr<StatementCache> cache = {},
              std::string sql = std::string(), std::unique_ptr<std::map<std::string, int, std::less<>>> names = nullptr,
              int namesColumns = -1);
    virtual ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    int Step();
    Column GetColumn(int index) { return Column(mStatement, index); }
    // Index -1 (reads as NULL) when the result has no column of that name.
    Column GetColumn(std::string_view name);
    Column GetColumn(const char* name) { return GetColumn(std::string_view(name)); }
    Column GetColumn(const std::string& name) { return GetColumn(std::string_view(name)); }
    // Name to index, built on first use; the lowest index wins for a shared name.
    const std::map<std::string, int, std::less<>>& columnIndexMap();

    void Bind(int position, int value);
    void Bind(int position, int64_t value);
    void Bind(int position, const std::string& value);
    void BindNull(int position);

    sqlite3_stmt* handle() const { return mStatement; }

private:
    sqlite3* mDb;
    sqlite3_stmt* mStatement;
    std::unique_ptr<std::map<std::string, int, std::less<>>> mNames;
    int mNamesColumns;
    std::weak_ptr<StatementCache> mCache;
    std::string mSql;
};

class Connection {
public:
    Connection();
    virtual ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Opens or creates the file for reading and writing. A statement that meets a lock another
    // process holds on the file waits for it (QV_DB_BUSY_WAIT_MS) before it fails.
    bool open(const std::string& path);

    // Tests: told on the waiting thread of each turn of a connection's wait for another process's
    // lock: WAITING before each pause (`pauses`: the pauses of this wait so far), GAVE_UP when the
    // wait ran out, or was not begun because the connection's last one ran out a moment ago.
    // It may hold the waiting thread (the store's mutex is held there); it must not use the store.
    enum class BusyStep { WAITING, GAVE_UP };
    using BusyHook = std::function<void(BusyStep step, int pauses)>;
    static void setBusyHookForTesting(BusyHook hook);
    // How long this connection's statements wait for another process's lock (nominal
    // milliseconds; QV_DB_BUSY_WAIT_MS unless set): 0 makes a statement that meets the lock fail at
    // once. A wait also ends, failing its statement, as soon as `stop` (when given) reads true.
    void setBusyWait(int64_t ms, const std::atomic<bool>* stop = nullptr);
    // Told on the waiting thread while a statement of this connection waits for another process's
    // lock: true before each pause (the hook included), false once the pause is over and before
    // the statement tries for the lock again. The owner may hold the thread in the false call
    // (until what it let run meanwhile has ended); it must not use this connection.
    void setPauseObserver(std::function<void(bool pausing)> observer);
    // Prepares the first statement of `sql` and binds `values` to positions 1, 2, ...; empty
    // on failure (one error line).
    std::shared_ptr<Statement> MakeStmt(const std::string& sql, const std::vector<QVAttributeValue>& values);
    std::shared_ptr<Statement> MakeStmt(const std::string& sql);
    // MakeStmt and one step; SQL_ERROR when preparing or binding fails.
    int StepSql(const std::string& sql, const std::vector<QVAttributeValue>& values);
    int StepSql(const std::string& sql);
    void ExecuteSql(const std::function<void(Connection&)>& body) { body(*this); }
    int64_t GetLastInsertId() const;
    // Whether the main database has this table (a view does not count), and this column in it.
    // Read from the schema SQLite keeps in memory: no statement is compiled. Names compare as
    // SQLite compares identifiers (ASCII case ignored).
    bool HasTable(const char* table) const;
    bool HasColumn(const char* table, const char* column) const;

    // SQLite's last error message on this handle.
    std::string errorMessage() const;
    sqlite3* handle() const { return mDb; }

    // The connection's wait for other processes' locks (see QV_DB_BUSY_WAIT_MS).
    struct BusyWait;

private:
    sqlite3* mDb = nullptr;
    std::shared_ptr<StatementCache> mCache;
    std::unique_ptr<BusyWait> mBusy;
};

}  // namespace quorvel
