#pragma once
// A transaction of the database as a named savepoint, so that one may run inside another.
// Rolled back when it ends without a commit.

#include <string>

#include "src/database/sqlite.h"

namespace quorvel {

class Transaction {
public:
    Transaction(Connection& connection, const std::string& name)
        : mConnection(connection), mName("\"" + name + "\"") {
        mBegun = mConnection.StepSql("SAVEPOINT " + mName + ";") == SQL_DONE;
    }
    ~Transaction() { rollback(); }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    bool begun() const { return mBegun; }
    // False when the savepoint could not be released (it is then still open and rolled back
    // by rollback() or the destructor).
    bool commit() {
        if (!mBegun) return false;
        if (mConnection.StepSql("RELEASE " + mName + ";") != SQL_DONE) return false;
        mBegun = false;
        return true;
    }
    void rollback() {
        if (!mBegun) return;
        mConnection.StepSql("ROLLBACK TO " + mName + ";");
        mConnection.StepSql("RELEASE " + mName + ";");
        mBegun = false;
    }

private:
    Connection& mConnection;
    const std::string mName;
    bool mBegun = false;
};

}  // namespace quorvel
