#pragma once
// Another process's write lock on a database file, as a second instance of the application or a
// backup tool holds one: a connection of its own that has begun a write transaction. The store's
// waits for it are seen through the connection's test hook, so that a test lets go of the lock
// once the store waits for it (or has given up), never after a guessed time.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/clock.h"
#include "src/database/sqlite.h"

namespace quorvel::test {

class HeldLock {
public:
    // Takes the write lock of `file` (ok() tells whether it did).
    explicit HeldLock(const std::string& file) : mState(std::make_shared<State>()) {
        Connection::setBusyHookForTesting([state = mState](Connection::BusyStep step, int) {
            std::function<void()> firstGivenUp;
            if (step == Connection::BusyStep::GAVE_UP) {
                std::lock_guard<std::mutex> g(state->lock);
                if (state->givenUp == 0) firstGivenUp = std::move(state->firstGivenUp);
            }
            // Before the store goes on (and before the test hears of it).
            if (firstGivenUp) firstGivenUp();
            std::lock_guard<std::mutex> g(state->lock);
            ++(step == Connection::BusyStep::WAITING ? state->waits : state->givenUp);
            state->changed.notify_all();
        });
        if (sqlite3_open_v2(file.c_str(), &mDb, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) return;
        char* error = nullptr;
        mHeld = sqlite3_exec(mDb, "BEGIN IMMEDIATE;", nullptr, nullptr, &error) == SQLITE_OK;
        if (!mHeld) ADD_FAILURE() << "the lock of " << file << " was not taken: " << (error ? error : "?");
        sqlite3_free(error);
    }
    ~HeldLock() {
        release();
        Connection::setBusyHookForTesting(nullptr);
        if (mDb) sqlite3_close(mDb);
    }
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;

    bool ok() const { return mHeld; }
    // Lets go of the lock (a commit of nothing).
    void release() {
        if (!mHeld) return;
        mHeld = false;
        EXPECT_EQ(sqlite3_exec(mDb, "COMMIT;", nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(mDb);
    }

    // Runs `task` on the store's thread when it first gives a wait up, before it goes on (a test
    // ends a short time scale there, so that what follows the failure runs at its own pace).
    void whenFirstGivenUp(std::function<void()> task) {
        std::lock_guard<std::mutex> g(mState->lock);
        mState->firstGivenUp = std::move(task);
    }

    // Pauses of the store's waits for a lock so far, and the waits it gave up.
    int waits() { return read(&State::waits); }
    int givenUp() { return read(&State::givenUp); }
    // Waits (nominal ms) until the store has paused for a lock, or gave one up, or `done` holds
    // (it is asked every few milliseconds: a call that failed at once says so only by returning).
    // True when the store paused for it.
    bool waitUntilWaitedFor(const std::function<bool()>& done = nullptr, int64_t ms = 20000) {
        waitFor([&] { return mState->waits > 0 || mState->givenUp > 0; }, done, ms);
        return waits() > 0;
    }
    // The same until the store gave a wait up.
    bool waitUntilGivenUp(const std::function<bool()>& done = nullptr, int64_t ms = 20000) {
        waitFor([&] { return mState->givenUp > 0; }, done, ms);
        return givenUp() > 0;
    }
    // Waits (real ms) until the store has given `count` waits up in all.
    bool waitUntilGivenUpTimes(int count, int64_t ms = 20000) {
        waitFor([&] { return mState->givenUp >= count; }, nullptr, ms);
        return givenUp() >= count;
    }

private:
    struct State {
        std::mutex lock;
        std::condition_variable changed;
        int waits = 0;
        int givenUp = 0;
        std::function<void()> firstGivenUp;
    };
    int read(int State::*field) {
        std::lock_guard<std::mutex> g(mState->lock);
        return (*mState).*field;
    }
    void waitFor(const std::function<bool()>& seen, const std::function<bool()>& done, int64_t ms) {
        const auto deadline = platform::Clock::now() + std::chrono::milliseconds(ms);
        std::unique_lock<std::mutex> g(mState->lock);
        while (!seen()) {
            if (done) {
                g.unlock();
                const bool finished = done();
                g.lock();
                if (finished || seen()) return;
            }
            if (platform::Clock::now() >= deadline) return;
            mState->changed.wait_for(g, std::chrono::milliseconds(5));
        }
    }

    std::shared_ptr<State> mState;
    sqlite3* mDb = nullptr;
    bool mHeld = false;
};

}  // namespace quorvel::test
