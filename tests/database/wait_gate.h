#pragma once
// Holds every connection's wait for another process's lock where it pauses, until the test opens
// the gate: a thread that waits for the lock stays in that wait for as long as the test needs, on
// any machine, with no time guessed. Made after the HeldLock it pairs with (whose hook it
// replaces), so that it goes first.

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "platform/clock.h"
#include "src/database/sqlite.h"

namespace quorvel::test {

class WaitGate {
public:
    WaitGate() : mState(std::make_shared<State>()) {
        Connection::setBusyHookForTesting([state = mState](Connection::BusyStep step, int) {
            if (step != Connection::BusyStep::WAITING) return;
            std::unique_lock<std::mutex> g(state->lock);
            state->threads.insert(std::this_thread::get_id());
            ++state->held;
            state->changed.notify_all();
            state->changed.wait(g, [&] { return state->open; });
        });
    }
    ~WaitGate() {
        open();
        Connection::setBusyHookForTesting(nullptr);
    }
    WaitGate(const WaitGate&) = delete;
    WaitGate& operator=(const WaitGate&) = delete;

    // Waits (nominal ms) until a wait has come to the gate; true when one has.
    bool waitUntilHeld(int64_t ms = 20000) {
        std::unique_lock<std::mutex> g(mState->lock);
        return platform::Clock::waitForMs(mState->changed, g, ms, [&] { return mState->held > 0; });
    }
    // The threads whose waits came to the gate.
    std::set<std::thread::id> threads() {
        std::lock_guard<std::mutex> g(mState->lock);
        return mState->threads;
    }
    void open() {
        std::lock_guard<std::mutex> g(mState->lock);
        mState->open = true;
        mState->changed.notify_all();
    }

private:
    struct State {
        std::mutex lock;
        std::condition_variable changed;
        std::set<std::thread::id> threads;
        int held = 0;
        bool open = false;
    };
    std::shared_ptr<State> mState;
};

}  // namespace quorvel::test
