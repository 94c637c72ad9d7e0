#pragma once
// Waits for the server's answer to an item, armed under the item's key before the item goes out,
// so that an answer arriving while the sender is still inside send() is kept, not lost.
//
// arm() files a slot under the key; answer() settles it with a code; wait() sleeps on the slot
// until it is settled or the time runs out and then removes it. cancelAll() settles every slot
// with a cancel code (connection made or lost, logout). Times are nominal milliseconds of
// quorvel::platform::Clock.
//
// An answer whose handling has to change state before the waiter wakes (a sent message taking its
// server id) claims the slot first: a claimed slot no longer times out or cancels, so the waiter
// never gives up on an answer that is already being applied, and an answer that comes after its
// waiter gave up finds nothing to claim and changes nothing.

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace quorvel {

class QVAnswerWaits {
public:
    enum Outcome : int {
        ANSWERED = 0,
        TIMED_OUT = 1,
        CANCELLED = 2,
    };

    struct Slot {
        std::string key;
        // The chat type of the message the waiting operation concerns, -1 when none.
        int chatType = -1;
        int state = -1;  // -1 armed, else an Outcome
        int code = 0;
        bool claimed = false;  // an answer is being applied: only answer() settles it now
        // What a sent message's answer carries for its waiter to apply: the server's id of the
        // message (0: none) and its server time (0: none).
        uint64_t serverId = 0;
        int64_t serverTime = 0;
        // The link the item went out on (0: not known, cancelled by any "connected" report).
        uint64_t link = 0;
    };
    using Ticket = std::shared_ptr<Slot>;

    QVAnswerWaits() = default;
    QVAnswerWaits(const QVAnswerWaits&) = delete;
    QVAnswerWaits& operator=(const QVAnswerWaits&) = delete;

    // Files a fresh slot under `key`, replacing (and cancelling with `code` -1) an older one.
    // `link` numbers the link the item is written on.
    Ticket arm(const std::string& key, int chatType, uint64_t link = 0);
    // Sleeps until the slot is settled or `ms` ran out; removes the slot. `code` receives the
    // answer's or the cancel's code.
    int wait(const Ticket& ticket, long ms, int& code);
    // Removes a slot that will not be waited on.
    void disarm(const Ticket& ticket);
    // Settles the slot under `key` as answered; false when nobody is armed under it.
    bool answer(const std::string& key, int code);
    // The same, handing the waiter the server id and time of the message it sent.
    bool answer(const std::string& key, int code, uint64_t serverId, int64_t serverTime);
    // Reserves the slot under `key` for an answer about to be given; false when nobody is armed
    // under it (the waiter gave up or was never there).
    bool claim(const std::string& key);
    // The chat type recorded for `key`; -1 when nobody is armed under it.
    int chatTypeOf(const std::string& key);
    // Settles every slot as cancelled with `code`.
    void cancelAll(int code);
    // Settles as cancelled every slot whose item went out on a link numbered below `link` (or on
    // an unknown one): a new link's connect ends the waits of the links before it only.
    void cancelBeforeLink(int code, uint64_t link);
    // cancelAll(code), and every slot armed later is settled as cancelled with `code` at once:
    // for an owner that is going away, so that no sender starts a wait it would sit out.
    void close(int code);
    // Slots armed (tests and diagnostics).
    size_t count();

private:
    void settle(Slot& slot, int state, int code);

    std::mutex mMutex;
    std::condition_variable mCondition;
    std::map<std::string, Ticket> mSlots;
    bool mClosed = false;
    int mClosedCode = 0;
};

}  // namespace quorvel
