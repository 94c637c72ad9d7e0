#pragma once
// Checkpoints of the open user file's write-ahead log, on a worker thread of their own.
//
// SQLite's automatic checkpoint runs inside the commit that brought the log to its threshold, on
// that commit's thread: it syncs the log, copies its pages into the file and syncs the file, tens
// to hundreds of milliseconds on a busy disk. A send on the application's thread paid it, or the
// login while it held the store and every other caller waited; the first commit after a start
// whose last run ended with a long log (an exit without a close) paid it at once. The store turns
// that checkpoint off and tells this object of every commit instead: once the log holds the
// threshold's frames, a passive checkpoint runs on the worker through a connection of its own.
// That connection shares nothing with the store's but SQLite's own locks on the file, and a
// passive checkpoint never waits for them: what a reader still needs stays in the log for the
// next checkpoint. A commit is as durable as before: it is in the log when it returns (synced
// there in FULL mode), and a checkpoint moves only what was committed, wherever it runs.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace quorvel {

class QVTaskQueue;

class QVWalCheckpointer {
public:
    QVWalCheckpointer();
    // Detaches; the worker is stopped.
    ~QVWalCheckpointer();
    QVWalCheckpointer(const QVWalCheckpointer&) = delete;
    QVWalCheckpointer& operator=(const QVWalCheckpointer&) = delete;

    // Checkpoints go to the file at `path` (open in the store) from now on, synced as the store's
    // connection syncs (`fullSync`: FULL, else NORMAL).
    void attach(const std::string& path, bool fullSync);
    // No checkpoint runs once this returns: one under way is waited for, one queued does nothing,
    // and the worker's connection is closed. Called before the store's connection closes, so that
    // the store's close is the last one and SQLite's checkpoint at the close empties the log.
    void detach();
    // After a commit of the store's connection that left `frames` frames in the log: queues a
    // checkpoint when they reach the threshold and none is queued yet. Never waits.
    void committed(int frames);

    // Holds checkpoints off for its life (one under way is waited for first): the store's own
    // connection then checkpoints without meeting this one's.
    class Pause {
    public:
        explicit Pause(QVWalCheckpointer& checkpointer);
        ~Pause();
        Pause(const Pause&) = delete;
        Pause& operator=(const Pause&) = delete;

    private:
        std::unique_lock<std::mutex> mHold;
    };

    struct State;

private:
    std::shared_ptr<State> mState;
    std::shared_ptr<QVTaskQueue> mQueue;
};

}  // namespace quorvel
