#include "src/database/qvwalcheckpointer.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include "src/database/qvdatabaseconstants.h"
#include "src/runtime/qvtaskqueue.h"
#include "src/utils/qvlog.h"

namespace quorvel {

struct QVWalCheckpointer::State {
    // The file, the serial of its attachment and where the store's checkpoints stand; short holds.
    std::mutex lock;
    std::string path;
    bool fullSync = false;
    uint64_t serial = 0;  // a new one at every attach and detach
    // The worker's checkpoint of a log the file had at its attachment is still to end: the store's
    // connection checkpoints nothing meanwhile.
    bool leftLogPending = false;
    // The log's frames that the worker's checkpoint copied: the store's connection counts from
    // there (0 once the log started over).
    int leftLogFrames = 0;

    // Held while the worker's checkpoint runs and while its connection changes (taken before `lock`).
    std::mutex run;
    sqlite3* db = nullptr;

    void closeConnection() {
        if (db) sqlite3_close_v2(db);
        db = nullptr;
    }

    // The worker's connection to `file` (`run` held); false when it cannot be had.
    bool connect(const std::string& file, bool full) {
        closeConnection();
        // The file exists while it is attached: this connection never creates one.
        if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
            QVLog::getInstance()->getErrorLogStream()
                << "QVWalCheckpointer: the store could not be opened for checkpoints: " << sqlite3_errmsg(db);
            closeConnection();
            return false;
        }
        // Checkpoints sync as the store's connection would have; a read opens the log, which a
        // checkpoint of a connection that has read nothing yet would skip.
        sqlite3_exec(db, full ? "PRAGMA synchronous=FULL;" : "PRAGMA synchronous=NORMAL;", nullptr, nullptr, nullptr);
        if (sqlite3_exec(db, "SELECT 1 FROM sqlite_master LIMIT 1;", nullptr, nullptr, nullptr) != SQLITE_OK) {
            QVLog::getInstance()->getErrorLogStream()
                << "QVWalCheckpointer: the store could not be read for checkpoints: " << sqlite3_errmsg(db);
            closeConnection();
            return false;
        }
        return true;
    }

    // The worker's checkpoint of the log the attachment `forSerial` found.
    void checkpointLeftLog(uint64_t forSerial) {
        std::lock_guard<std::mutex> running(run);
        std::string file;
        bool full = false;
        {
            std::lock_guard<std::mutex> g(lock);
            if (serial != forSerial || path.empty()) return;
            file = path;
            full = fullSync;
        }
        int logFrames = -1;
        int copied = -1;
        int rc = SQLITE_CANTOPEN;
        if (connect(file, full)) {
            rc = sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, &logFrames, &copied);
            if (rc != SQLITE_OK && rc != SQLITE_BUSY) {
                QVLog::getInstance()->getErrorLogStream()
                    << "QVWalCheckpointer: checkpoint failed (" << rc << "): " << sqlite3_errmsg(db);
            }
        }
        // Its only checkpoint: the connection goes, and the store's connection takes over (also
        // when this one could not run; it then copies the left log itself).
        closeConnection();
        std::lock_guard<std::mutex> g(lock);
        if (serial != forSerial) return;
        leftLogPending = false;
        if (rc == SQLITE_OK && copied > 0) leftLogFrames = copied;
    }
};

QVWalCheckpointer::QVWalCheckpointer()
    : mState(std::make_shared<State>()), mQueue(QVTaskQueue::create(1, QV_DB_CHECKPOINT_QUEUE)) {}

QVWalCheckpointer::~QVWalCheckpointer() {
    detach();
    mQueue.reset();
}

void QVWalCheckpointer::attach(const std::string& path, bool fullSync) {
    // A log with frames in it: left by an earlier run, or written by another process right now.
    struct stat st;
    const bool leftLog = ::stat((path + "-wal").c_str(), &st) == 0 && st.st_size > 0;
    uint64_t serial = 0;
    {
        std::lock_guard<std::mutex> g(mState->lock);
        serial = ++mState->serial;
        mState->path = path;
        mState->fullSync = fullSync;
        mState->leftLogPending = leftLog;
        mState->leftLogFrames = 0;
    }
    if (leftLog) mQueue->addTask([state = mState, serial] { state->checkpointLeftLog(serial); });
}

void QVWalCheckpointer::detach() {
    {
        std::lock_guard<std::mutex> g(mState->lock);
        ++mState->serial;
        mState->path.clear();
        mState->leftLogPending = false;
    }
    std::lock_guard<std::mutex> running(mState->run);
    mState->closeConnection();
}

void QVWalCheckpointer::committed(sqlite3* db, int frames) {
    {
        std::lock_guard<std::mutex> g(mState->lock);
        if (mState->path.empty()) return;
        // Fewer frames than the worker copied: the log started over since.
        if (frames < mState->leftLogFrames) mState->leftLogFrames = 0;
        if (mState->leftLogPending || frames - mState->leftLogFrames < QV_DB_CHECKPOINT_FRAMES) return;
    }
    // Until the log starts over, every commit tries again, as SQLite's own checkpoint does: a
    // checkpoint that another writer's commits outran, or that a reader kept from the log's end,
    // leaves little to copy (and syncs nothing when it can copy nothing). Busy: another
    // connection checkpoints right now.
    const int rc = sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    if (rc != SQLITE_OK && rc != SQLITE_BUSY) {
        QVLog::getInstance()->getErrorLogStream()
            << "QVWalCheckpointer: checkpoint failed (" << rc << "): " << sqlite3_errmsg(db);
    }
}

QVWalCheckpointer::Pause::Pause(QVWalCheckpointer& checkpointer) : mHold(checkpointer.mState->run) {}

QVWalCheckpointer::Pause::~Pause() = default;

}  // namespace quorvel
