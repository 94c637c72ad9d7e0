#include "src/database/qvwalcheckpointer.h"

#include <sqlite3.h>

#include "src/database/qvdatabaseconstants.h"
#include "src/runtime/qvtaskqueue.h"
#include "src/utils/qvlog.h"

namespace quorvel {

struct QVWalCheckpointer::State {
    // The file, the serial of its attachment and whether a checkpoint is queued; short holds only.
    std::mutex lock;
    std::string path;
    bool fullSync = false;
    uint64_t serial = 0;  // a new one at every attach and detach
    bool queued = false;

    // Held while a checkpoint runs and while the connection below changes (taken before `lock`).
    std::mutex run;
    sqlite3* db = nullptr;
    uint64_t dbSerial = 0;  // the attachment the connection was opened for

    void closeConnection() {
        if (db) sqlite3_close_v2(db);
        db = nullptr;
    }

    // The worker's connection to the attached file (`run` held); false when it cannot be had.
    bool connect(const std::string& file, bool full, uint64_t forSerial) {
        if (db && dbSerial == forSerial) return true;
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
        dbSerial = forSerial;
        return true;
    }

    void checkpoint(uint64_t forSerial) {
        std::lock_guard<std::mutex> running(run);
        std::string file;
        bool full = false;
        {
            std::lock_guard<std::mutex> g(lock);
            // From here a commit may queue the next one: this one copies the log as it is now.
            queued = false;
            if (serial != forSerial || path.empty()) return;
            file = path;
            full = fullSync;
        }
        if (!connect(file, full, forSerial)) return;
        int logFrames = -1;
        int copied = -1;
        const int rc = sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, &logFrames, &copied);
        // Busy: another connection checkpoints right now; the next commit asks again.
        if (rc != SQLITE_OK && rc != SQLITE_BUSY) {
            QVLog::getInstance()->getErrorLogStream()
                << "QVWalCheckpointer: checkpoint failed (" << rc << "): " << sqlite3_errmsg(db);
        }
    }
};

QVWalCheckpointer::QVWalCheckpointer()
    : mState(std::make_shared<State>()), mQueue(QVTaskQueue::create(1, QV_DB_CHECKPOINT_QUEUE)) {}

QVWalCheckpointer::~QVWalCheckpointer() {
    detach();
    mQueue.reset();
}

void QVWalCheckpointer::attach(const std::string& path, bool fullSync) {
    std::lock_guard<std::mutex> g(mState->lock);
    ++mState->serial;
    mState->path = path;
    mState->fullSync = fullSync;
    mState->queued = false;
}

void QVWalCheckpointer::detach() {
    {
        std::lock_guard<std::mutex> g(mState->lock);
        ++mState->serial;
        mState->path.clear();
        mState->queued = false;
    }
    std::lock_guard<std::mutex> running(mState->run);
    mState->closeConnection();
}

void QVWalCheckpointer::committed(int frames) {
    if (frames < QV_DB_CHECKPOINT_FRAMES) return;
    uint64_t serial = 0;
    {
        std::lock_guard<std::mutex> g(mState->lock);
        if (mState->path.empty() || mState->queued) return;
        mState->queued = true;
        serial = mState->serial;
    }
    mQueue->addTask([state = mState, serial] { state->checkpoint(serial); });
}

QVWalCheckpointer::Pause::Pause(QVWalCheckpointer& checkpointer) : mHold(checkpointer.mState->run) {}

QVWalCheckpointer::Pause::~Pause() = default;

}  // namespace quorvel
