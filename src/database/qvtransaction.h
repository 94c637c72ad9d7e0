#pragma once
// A transaction of the database, so that one may run inside another: the outermost one is a
// transaction of its own, those inside it named savepoints. Rolled back when it ends without a
// commit.
//
// An outermost transaction that writes takes the file's write lock when it begins (BEGIN
// IMMEDIATE): a transaction that first reads and then asks for the lock is refused at once while
// another process holds it, without the wait for the lock, and after another process's commit it
// could only fail. One that only reads takes no lock it does not need.

#include <sqlite3.h>

#include <string>

#include "src/database/sqlite.h"

namespace quorvel {

class Transaction {
public:
    enum class Kind { WRITE, READ };

    Transaction(Connection& connection, const std::string& name, Kind kind = Kind::WRITE)
        : mConnection(connection), mName("\"" + name + "\"") {
        sqlite3* handle = mConnection.handle();
        mOutermost = kind == Kind::WRITE && handle && sqlite3_get_autocommit(handle) != 0;
        mBegun = mConnection.StepSql(mOutermost ? "BEGIN IMMEDIATE;" : "SAVEPOINT " + mName + ";") == SQL_DONE;
    }
    ~Transaction() { rollback(); }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    bool begun() const { return mBegun; }
    // False when the transaction could not be committed (it is then still open and rolled back
    // by rollback() or the destructor).
    bool commit() {
        if (!mBegun) return false;
        if (mConnection.StepSql(mOutermost ? "COMMIT;" : "RELEASE " + mName + ";") != SQL_DONE) return false;
        mBegun = false;
        return true;
    }
    void rollback() {
        if (!mBegun) return;
        if (mOutermost) {
            mConnection.StepSql("ROLLBACK;");
        } else {
            mConnection.StepSql("ROLLBACK TO " + mName + ";");
            mConnection.StepSql("RELEASE " + mName + ";");
        }
        mBegun = false;
    }

private:
    Connection& mConnection;
    const std::string mName;
    bool mOutermost = false;
    bool mBegun = false;
};

}  // namespace quorvel
