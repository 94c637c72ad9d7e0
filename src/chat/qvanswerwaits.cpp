/*
 * Each waiter sleeps on its own shared slot, while the map under mMutex lets other threads find
 * that slot by key. State moves once, from -1 to an outcome, and that change ends the wait.
 * Settling leaves the slot filed; the waiter removes it on waking, or disarm() does. All waiters
 * share one condition variable, so wake-ups use notify_all and each waiter rechecks its own
 * ticket.
 */
#include "src/chat/qvanswerwaits.h"

#include "platform/clock.h"

namespace quorvel {

// The caller holds mMutex. The first outcome stays, so a cancel that follows an answer changes
// nothing.
void QVAnswerWaits::settle(Slot& slot, int state, int code) {
    if (slot.state != -1) return;
    if (slot.claimed && state != ANSWERED) return;
    slot.state = state;
    slot.code = code;
}

QVAnswerWaits::Ticket QVAnswerWaits::arm(const std::string& key, int chatType, uint64_t link) {
    auto ticket = std::make_shared<Slot>();
    ticket->key = key;
    ticket->chatType = chatType;
    ticket->link = link;
    {
        std::lock_guard<std::mutex> g(mMutex);
        if (mClosed) {
            // The ticket comes back settled and unfiled, so wait() on it returns CANCELLED without
            // sleeping.
            settle(*ticket, CANCELLED, mClosedCode);
            return ticket;
        }
        auto& slot = mSlots[key];
        if (slot) settle(*slot, CANCELLED, -1);
        slot = ticket;
    }
    mCondition.notify_all();
    return ticket;
}

int QVAnswerWaits::wait(const Ticket& ticket, long ms, int& code) {
    std::unique_lock<std::mutex> lock(mMutex);
    platform::Clock::waitForMs(mCondition, lock, ms, [&] { return ticket->state != -1; });
    // A claimed slot gets its answer next: wait for it past the deadline.
    if (ticket->claimed) mCondition.wait(lock, [&] { return ticket->state != -1; });
    if (ticket->state == -1) settle(*ticket, TIMED_OUT, 0);
    auto it = mSlots.find(ticket->key);
    // The key may have been armed again meanwhile; comparing tickets keeps the newer slot filed.
    if (it != mSlots.end() && it->second == ticket) mSlots.erase(it);
    code = ticket->code;
    return ticket->state;
}

void QVAnswerWaits::disarm(const Ticket& ticket) {
    std::lock_guard<std::mutex> g(mMutex);
    auto it = mSlots.find(ticket->key);
    if (it != mSlots.end() && it->second == ticket) mSlots.erase(it);
}

bool QVAnswerWaits::answer(const std::string& key, int code) { return answer(key, code, 0, 0); }

bool QVAnswerWaits::answer(const std::string& key, int code, uint64_t serverId, int64_t serverTime) {
    {
        std::lock_guard<std::mutex> g(mMutex);
        auto it = mSlots.find(key);
        // Checked before the id and time are written, so a second answer cannot overwrite what the
        // waiter is about to read.
        if (it == mSlots.end() || it->second->state != -1) return false;
        it->second->serverId = serverId;
        it->second->serverTime = serverTime;
        settle(*it->second, ANSWERED, code);
    }
    mCondition.notify_all();
    return true;
}

bool QVAnswerWaits::claim(const std::string& key) {
    std::lock_guard<std::mutex> g(mMutex);
    auto it = mSlots.find(key);
    if (it == mSlots.end() || it->second->state != -1) return false;
    // A successful claim must be followed by answer() for this key, because the waiter then sleeps
    // with no deadline.
    it->second->claimed = true;
    return true;
}

int QVAnswerWaits::chatTypeOf(const std::string& key) {
    std::lock_guard<std::mutex> g(mMutex);
    auto it = mSlots.find(key);
    return it == mSlots.end() ? -1 : it->second->chatType;
}

void QVAnswerWaits::cancelAll(int code) {
    {
        std::lock_guard<std::mutex> g(mMutex);
        for (auto& [key, slot] : mSlots) settle(*slot, CANCELLED, code);
    }
    mCondition.notify_all();
}

void QVAnswerWaits::cancelBeforeLink(int code, uint64_t link) {
    {
        std::lock_guard<std::mutex> g(mMutex);
        for (auto& [key, slot] : mSlots) {
            // With `link` 3, slots on links 0, 1 and 2 are cancelled and one on 3 stays armed.
            if (slot->link == 0 || slot->link < link) settle(*slot, CANCELLED, code);
        }
    }
    mCondition.notify_all();
}

void QVAnswerWaits::close(int code) {
    {
        std::lock_guard<std::mutex> g(mMutex);
        // Set under the lock arm() takes, so a slot is either filed already and settled below, or
        // its arm() sees the flag.
        mClosed = true;
        mClosedCode = code;
        for (auto& [key, slot] : mSlots) settle(*slot, CANCELLED, code);
    }
    mCondition.notify_all();
}

size_t QVAnswerWaits::count() {
    std::lock_guard<std::mutex> g(mMutex);
    // Includes settled slots whose waiters have not removed them yet.
    return mSlots.size();
}

}  // namespace quorvel
