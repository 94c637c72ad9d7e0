#pragma once
// Keyed waits: blocking calls over asynchronous answers.
//
// A thread that has sent a request waits under a text key; the thread that receives the answer
// wakes it by the same key, optionally handing over an integer code. Waits on the same key at the
// same time share one wait slot, so one notify wakes them all with the same outcome. Every time
// limit is in nominal milliseconds of quorvel::platform::Clock.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "src/runtime/qvstlbase.h"

namespace quorvel {

class QVTimer;

class QVSemaphoreTracker {
public:
    // One wait slot.
    class QVSemaphore {
    public:
        enum State : int32_t {
            IDLE = -1,       // created, never waited on
            NOTIFIED = 0,
            WAITING = 1,     // also the outcome of a wait whose time ran out
            CANCELLED = 2,
        };

        QVSemaphore() = default;
        // Unless idle: cancels and wakes every sleeper.
        virtual ~QVSemaphore();

        QVSemaphore(const QVSemaphore&) = delete;
        QVSemaphore& operator=(const QVSemaphore&) = delete;

        // Enters the waiting state and sleeps until notified or cancelled, or until `ms` nominal
        // milliseconds have passed (0 or less: no limit). Returns 0 notified, 1 timed out,
        // 2 cancelled.
        int wait(long ms);
        // The same; `code` receives the semaphore's code in every outcome.
        int wait(int& code, long ms);

        // Unless idle: state 0 (with the code) and every sleeper woken.
        void notify();
        void notify(int code);
        // Unless idle: state 2 (with the code) and every sleeper woken.
        void cancel();
        void cancel(int code);

        int32_t state();
        int32_t code();

    private:
        // Sets the waiting state without sleeping: a notify or cancel from now on is kept.
        void arm();
        // Sleeps while the state is waiting, without setting it first.
        int sleep(int* code, long ms);
        void finish(int32_t state, const int* code);

        std::mutex mMutex;
        std::condition_variable mCondition;
        int32_t mState = IDLE;
        int32_t mCode = 0;
        // Tracker waits sharing this semaphore; guarded by the tracker lock.
        int mWaiters = 0;

        friend class QVSemaphoreTracker;
        friend class QVTimer;
    };

    using SemaphoreMap = QVMap<std::string, std::shared_ptr<QVSemaphore>>;

    QVSemaphoreTracker();
    // removeAll(), then releases the map.
    virtual ~QVSemaphoreTracker();

    QVSemaphoreTracker(const QVSemaphoreTracker&) = delete;
    QVSemaphoreTracker& operator=(const QVSemaphoreTracker&) = delete;

    // Waits under `key`: 0 notified, 1 timed out, 2 cancelled. `ms` of 0 or less: no limit.
    int wait(const std::string& key, long ms);
    // The same; `code` receives the code handed over (after a time-out: the slot's last code).
    int wait(const std::string& key, int& code, long ms);

    // True while at least one wait on `key` is in progress.
    bool isWaiting(const std::string& key);
    // Waits in progress on `key` (each has joined the key's slot: a notify or cancel from now on
    // reaches it).
    int waiterCount(const std::string& key);
    // Blocks until at least `count` waits on `key` are in progress, or `ms` nominal milliseconds
    // have passed (0 or less: no limit); true when they are. For code (and tests) that must know
    // a waiter has arrived before it signals.
    bool waitForWaiters(const std::string& key, int count, long ms);

    // Wake the waits on `key`; false when nobody waits on it (nothing is remembered).
    bool notify(const std::string& key);
    bool notify(const std::string& key, int code);
    bool cancel(const std::string& key);
    bool cancel(const std::string& key, int code);

    // Notifies, without a code, every wait whose key is empty or occurs in `text`; true when at
    // least one matched.
    bool filter(const std::string& text);

    // Number of keys being waited on.
    uint64_t count();

    // Cancels every current wait (with the code); the entries go as their waiters leave.
    void removeAll();
    void removeAll(int code);

private:
    int waitImpl(const std::string& key, int* code, long ms);
    bool signal(const std::string& key, bool cancel, const int* code);
    void cancelAll(const int* code);

    // The slots and a signal raised whenever a wait joins one, under the map's lock.
    struct Shared {
        SemaphoreMap map;
        std::condition_variable_any joined;
    };

    // Shared with the waiters, which finish their bookkeeping on it even if the tracker went first.
    std::shared_ptr<Shared> mShared;
    SemaphoreMap* mMap;
};

}  // namespace quorvel
