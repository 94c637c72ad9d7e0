#pragma once
// Checkpoints of the open user file's write-ahead log.
//
// A checkpoint copies the log's pages into the file; it syncs the log first and the file after. A
// writer starts the log over from its beginning only when a checkpoint has copied all of it, so a
// checkpoint must keep up with the commits. One that runs beside a store that keeps committing
// (another connection's, on another thread) never does in a burst: the log then grows with every
// commit. So the store's own connection checkpoints, right after the commit that brought the log
// that many frames past the last checkpoint, as SQLite's automatic checkpoint does; the commits it
// copies are its own, and the next write starts the log over.
//
// A log that an earlier run left (an exit without a close) is the exception: copying it on the
// first commit after a start would sync the log and the file on the thread of that commit (a send
// on the application's thread, or the start-up itself). It is copied by a passive checkpoint on a
// worker through a connection of its own, which never waits for the store's locks. Meanwhile the
// store's connection lets the log grow past its first commit's frames by a few hundred frames at
// most (QV_DB_CHECKPOINT_LEFT_LOG_SLACK_FRAMES): the commit that goes further waits for the
// worker's copy to end (or takes its place when it has not begun) and checkpoints the rest itself,
// so that the next commit starts the log over, however slow the worker's syncs are. Commits made
// while the worker copies thus pile on by that slack, not by what the worker's time lets through.
// A commit is as durable either way: it is in the log when it returns (synced there in FULL mode),
// and a checkpoint moves only what was committed.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

struct sqlite3;

namespace quorvel {

class QVTaskQueue;

class QVWalCheckpointer {
public:
    QVWalCheckpointer();
    // Detaches; the worker is stopped.
    ~QVWalCheckpointer();
    QVWalCheckpointer(const QVWalCheckpointer&) = delete;
    QVWalCheckpointer& operator=(const QVWalCheckpointer&) = delete;

    // Checkpoints go to the file at `path` (open in the store, not yet written by this open) from
    // now on, synced as the store's connection syncs (`fullSync`: FULL, else NORMAL). A log the
    // file already has is queued for the worker's checkpoint.
    void attach(const std::string& path, bool fullSync);
    // No checkpoint runs once this returns: one under way is waited for, one queued does nothing,
    // and the worker's connection is closed. Called before the store's connection closes, so that
    // the store's close is the last one and SQLite's checkpoint at the close empties the log.
    void detach();
    // After a commit of the store's connection `db` that left `frames` frames in the log, on the
    // committing thread: checkpoints through `db` once the log holds the threshold's frames, or,
    // while it still holds a left log, the slack's frames past the first commit after the
    // attachment (whichever is more); the worker's checkpoint of the left log is waited for first.
    void committed(sqlite3* db, int frames);

    struct State;

    // Holds the worker's checkpoint off for its life (one under way is waited for first): the
    // store's own connection then checkpoints without meeting the worker's.
    class Pause {
    public:
        explicit Pause(QVWalCheckpointer& checkpointer);
        ~Pause();
        Pause(const Pause&) = delete;
        Pause& operator=(const Pause&) = delete;

    private:
        State* mState;
        std::unique_lock<std::mutex> mHold;
    };

private:
    std::shared_ptr<State> mState;
    std::shared_ptr<QVTaskQueue> mQueue;
};

}  // namespace quorvel
