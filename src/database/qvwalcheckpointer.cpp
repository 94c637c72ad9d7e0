#include "src/database/qvwalcheckpointer.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <thread>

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
    // The file had a log at its attachment (left by an earlier run), and the log has not started
    // over since.
    bool leftLog = false;
    // The worker's checkpoint of that log is still to end (or to begin).
    bool leftLogPending = false;
    // The log's frames after the first commit of the store's connection over a left log (0 until
    // then): it checkpoints once the log holds the slack's frames past them.
    int leftLogBase = 0;
    // The thread that holds a Pause (none: a default id).
    std::thread::id pausedBy;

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
        {
            // The store's connection took the copy over while this task waited.
            std::lock_guard<std::mutex> g(lock);
            if (serial != forSerial || !leftLogPending) return;
        }
        int rc = SQLITE_CANTOPEN;
        if (connect(file, full)) {
            rc = sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
            if (rc != SQLITE_OK && rc != SQLITE_BUSY) {
                QVLog::getInstance()->getErrorLogStream()
                    << "QVWalCheckpointer: checkpoint failed (" << rc << "): " << sqlite3_errmsg(db);
            }
        }
        // Its only checkpoint: the connection goes, and the store's connection copies the rest
        // (all of the log when this one could not run) once the log reaches its bound.
        closeConnection();
        std::lock_guard<std::mutex> g(lock);
        if (serial == forSerial) leftLogPending = false;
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
        mState->leftLog = leftLog;
        mState->leftLogPending = leftLog;
        mState->leftLogBase = 0;
    }
    if (leftLog) mQueue->addTask([state = mState, serial] { state->checkpointLeftLog(serial); });
}

void QVWalCheckpointer::detach() {
    {
        std::lock_guard<std::mutex> g(mState->lock);
        ++mState->serial;
        mState->path.clear();
        mState->leftLog = false;
        mState->leftLogPending = false;
    }
    std::lock_guard<std::mutex> running(mState->run);
    mState->closeConnection();
}

void QVWalCheckpointer::committed(sqlite3* db, int frames) {
    bool waitForWorker = false;
    {
        std::lock_guard<std::mutex> g(mState->lock);
        if (mState->path.empty()) return;
        int bound = QV_DB_CHECKPOINT_FRAMES;
        if (mState->leftLog) {
            if (mState->leftLogBase == 0) {
                mState->leftLogBase = frames;
            } else if (frames < mState->leftLogBase) {
                // Fewer frames than at the first commit: the log started over, as any log does.
                mState->leftLog = false;
                mState->leftLogBase = 0;
            }
            if (mState->leftLog) bound = std::max(bound, mState->leftLogBase + QV_DB_CHECKPOINT_LEFT_LOG_SLACK_FRAMES);
        }
        if (frames < bound) return;
        // The worker's copy is waited for (a Pause of this thread keeps it off already); one
        // not begun yet is this commit's to make.
        waitForWorker = mState->leftLogPending && mState->pausedBy != std::this_thread::get_id();
        mState->leftLogPending = false;
    }
    std::unique_lock<std::mutex> running(mState->run, std::defer_lock);
    if (waitForWorker) running.lock();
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

QVWalCheckpointer::Pause::Pause(QVWalCheckpointer& checkpointer)
    : mState(checkpointer.mState.get()), mHold(checkpointer.mState->run) {
    std::lock_guard<std::mutex> g(mState->lock);
    mState->pausedBy = std::this_thread::get_id();
}

QVWalCheckpointer::Pause::~Pause() {
    std::lock_guard<std::mutex> g(mState->lock);
    mState->pausedBy = std::thread::id();
}

}  // namespace quorvel
