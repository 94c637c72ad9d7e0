/*
 * Blocks threads under text keys until another thread signals the key, cancels it, or the time
 * runs out. A wait joins or creates the key's slot under the map lock, sleeps on the slot's own
 * lock with the map lock released, then takes the map lock again to leave; the last one out erases
 * the entry. Signals find the slot under the map lock and set its outcome through finish. Where
 * both locks are held, the map lock is taken first, and new code must keep that order.
 */
#include "src/runtime/qvsemaphoretracker.h"

#include "platform/clock.h"

namespace quorvel {

using QVSemaphore = QVSemaphoreTracker::QVSemaphore;

// ---------------------------------------------------------------------------------------------
// Semaphore

QVSemaphore::~QVSemaphore() {
    std::lock_guard<std::mutex> g(mMutex);
    if (mState == IDLE) return;
    mState = CANCELLED;
    mCondition.notify_all();
}

int QVSemaphore::wait(long ms) {
    // Arming overwrites an earlier outcome, so a notify that came before this call does not end
    // it; one that lands between arm and sleep does.
    arm();
    return sleep(nullptr, ms);
}

int QVSemaphore::wait(int& code, long ms) {
    arm();
    return sleep(&code, ms);
}

void QVSemaphore::notify() { finish(NOTIFIED, nullptr); }
void QVSemaphore::notify(int code) { finish(NOTIFIED, &code); }
void QVSemaphore::cancel() { finish(CANCELLED, nullptr); }
void QVSemaphore::cancel(int code) { finish(CANCELLED, &code); }

int32_t QVSemaphore::state() {
    std::lock_guard<std::mutex> g(mMutex);
    return mState;
}

int32_t QVSemaphore::code() {
    std::lock_guard<std::mutex> g(mMutex);
    return mCode;
}

void QVSemaphore::arm() {
    std::lock_guard<std::mutex> g(mMutex);
    mState = WAITING;
}

int QVSemaphore::sleep(int* code, long ms) {
    std::unique_lock<std::mutex> lock(mMutex);
    // The state is tested again after every wake-up, so a spurious one neither ends the wait nor
    // reports a time-out early; a notify that lands with the time-out wins.
    platform::Clock::waitForMs(mCondition, lock, ms, [this] { return mState != WAITING; });
    // Copied under the same lock as the state, so the two belong together. After a time-out it is
    // the last code stored, or 0 if there was none.
    if (code) *code = mCode;
    // The state doubles as the result: still WAITING (1) here means the time ran out.
    return mState;
}

void QVSemaphore::finish(int32_t state, const int* code) {
    std::lock_guard<std::mutex> g(mMutex);
    // A slot that was never armed ignores signals and stays idle.
    if (mState == IDLE) return;
    mState = state;
    // Without a code the previous one stays. If notify(7) is followed by cancel() before the
    // sleeper gets the lock back, the sleeper returns 2 with code 7.
    if (code) mCode = *code;
    mCondition.notify_all();
}

// ---------------------------------------------------------------------------------------------
// Tracker

QVSemaphoreTracker::QVSemaphoreTracker() : mShared(std::make_shared<Shared>()), mMap(&mShared->map) {}

QVSemaphoreTracker::~QVSemaphoreTracker() {
    // Sleepers must be woken while the map is still reachable through mMap; they then leave
    // through their own reference to the shared part.
    removeAll();
    mMap = nullptr;
    mShared.reset();
}

int QVSemaphoreTracker::wait(const std::string& key, long ms) { return waitImpl(key, nullptr, ms); }

int QVSemaphoreTracker::wait(const std::string& key, int& code, long ms) { return waitImpl(key, &code, ms); }

int QVSemaphoreTracker::waitImpl(const std::string& key, int* code, long ms) {
    // The waiter keeps the map alive for its own bookkeeping.
    const std::shared_ptr<Shared> shared = mShared;
    SemaphoreMap* const map = &shared->map;
    std::shared_ptr<QVSemaphore> semaphore;
    {
        // Lookup, insertion and counting form one step, so two first waits on a key cannot create
        // two slots, and a leaving waiter cannot erase the slot between being found and being
        // counted.
        std::lock_guard<std::recursive_mutex> g(map->mutex());
        auto& entries = map->unsafe();
        auto it = entries.find(key);
        if (it == entries.end()) {
            // Already waiting when it becomes visible, so a notify that finds the key is kept.
            semaphore = std::make_shared<QVSemaphore>();
            semaphore->arm();
            entries.emplace(key, semaphore);
        } else {
            // Joined as it is: a semaphore already notified or cancelled ends this wait at once.
            semaphore = it->second;
        }
        ++semaphore->mWaiters;
        shared->joined.notify_all();
    }

    // Uses sleep, not wait: arming again here would wipe out a signal that arrived after the map
    // lock was released.
    const int result = semaphore->sleep(code, ms);

    {
        std::lock_guard<std::recursive_mutex> g(map->mutex());
        // With two waiters, the first to leave takes the count from 2 to 1 and keeps the entry;
        // the second reaches 0 and erases it.
        if (--semaphore->mWaiters == 0) {
            auto& entries = map->unsafe();
            auto it = entries.find(key);
            if (it != entries.end() && it->second == semaphore) entries.erase(it);
        }
    }
    return result;
}

// An entry exists only while its slot has waiters, so finding the key is enough.
bool QVSemaphoreTracker::isWaiting(const std::string& key) { return mMap->contains(key); }

int QVSemaphoreTracker::waiterCount(const std::string& key) {
    std::lock_guard<std::recursive_mutex> g(mMap->mutex());
    auto it = mMap->unsafe().find(key);
    return it == mMap->unsafe().end() ? 0 : it->second->mWaiters;
}

bool QVSemaphoreTracker::waitForWaiters(const std::string& key, int count, long ms) {
    const std::shared_ptr<Shared> shared = mShared;
    std::unique_lock<std::recursive_mutex> lock(shared->map.mutex());
    // The wait gives up one level of the recursive lock, so the caller must not already hold it,
    // or no waiter could join. The condition is tested again after each join.
    return platform::Clock::waitForMs(shared->joined, lock, ms, [&] {
        auto it = shared->map.unsafe().find(key);
        return it != shared->map.unsafe().end() && it->second->mWaiters >= count;
    });
}

bool QVSemaphoreTracker::notify(const std::string& key) { return signal(key, false, nullptr); }
bool QVSemaphoreTracker::notify(const std::string& key, int code) { return signal(key, false, &code); }
bool QVSemaphoreTracker::cancel(const std::string& key) { return signal(key, true, nullptr); }
bool QVSemaphoreTracker::cancel(const std::string& key, int code) { return signal(key, true, &code); }

// The entry stays until its waiters leave, so a second signal before then also returns true and
// replaces the outcome.
bool QVSemaphoreTracker::signal(const std::string& key, bool cancel, const int* code) {
    std::lock_guard<std::recursive_mutex> g(mMap->mutex());
    auto& entries = mMap->unsafe();
    auto it = entries.find(key);
    if (it == entries.end()) return false;
    it->second->finish(cancel ? QVSemaphore::CANCELLED : QVSemaphore::NOTIFIED, code);
    return true;
}

bool QVSemaphoreTracker::filter(const std::string& text) {
    std::lock_guard<std::recursive_mutex> g(mMap->mutex());
    bool matched = false;
    for (auto& [key, semaphore] : mMap->unsafe()) {
        // The key is searched for in the text, not the reverse: "id=42" wakes waits on both
        // "id=42" and "id=4".
        if (key.empty() || text.find(key) != std::string::npos) {
            semaphore->finish(QVSemaphore::NOTIFIED, nullptr);
            matched = true;
        }
    }
    return matched;
}

// Three waits sharing one key count as one.
uint64_t QVSemaphoreTracker::count() { return mMap->size(); }

void QVSemaphoreTracker::removeAll() { cancelAll(nullptr); }
void QVSemaphoreTracker::removeAll(int code) { cancelAll(&code); }

void QVSemaphoreTracker::cancelAll(const int* code) {
    std::lock_guard<std::recursive_mutex> g(mMap->mutex());
    // Only sets outcomes and erases nothing, so the iteration stays valid.
    for (auto& entry : mMap->unsafe()) entry.second->finish(QVSemaphore::CANCELLED, code);
}

}  // namespace quorvel
