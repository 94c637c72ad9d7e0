/*
 * Lets threads sleep until another thread settles the slots they hold. arm puts a slot in a
 * multimap and returns it as a ticket; confirm or cancelAll sets its state and wakes the sleepers;
 * wait folds the states into one outcome. One mutex guards the map and the states. Settling leaves
 * a slot in the map, so a ticket has to end in wait or disarm.
 */
#include "src/contact/qvrosterwaits.h"

#include <algorithm>

#include "platform/clock.h"

namespace quorvel {

std::string QVRosterWaits::answerKey(unsigned long long metaId) { return "answer:" + std::to_string(metaId); }

std::string QVRosterWaits::eventKey(int operation, const std::string& user) {
    // User names are compared without ASCII letter case, as the server keeps them.
    std::string name = user;
    for (char& c : name) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    // Operation 3 on "Bob" gives "3:bob"; the leading number keeps it apart from the "answer:"
    // keys.
    return std::to_string(operation) + ":" + name;
}

QVRosterWaits::Ticket QVRosterWaits::arm(const std::string& key) {
    auto slot = std::make_shared<Slot>();
    slot->key = key;
    std::lock_guard<std::mutex> g(mMutex);
    mSlots.emplace(key, slot);
    return slot;
}

int QVRosterWaits::wait(const std::vector<Ticket>& tickets, int64_t ms) {
    std::unique_lock<std::mutex> lock(mMutex);
    // All waiters share one condition variable, so each rechecks its own tickets; null ones count
    // as settled.
    platform::Clock::waitForMs(mChanged, lock, ms, [&] {
        return std::all_of(tickets.begin(), tickets.end(), [](const Ticket& t) { return !t || t->state >= 0; });
    });
    int outcome = CONFIRMED;
    for (const Ticket& ticket : tickets) {
        if (!ticket) continue;
        if (ticket->state < 0) ticket->state = TIMED_OUT;
        // Cancellation wins in any order: timed out, cancelled, confirmed gives CANCELLED.
        if (ticket->state == CANCELLED) {
            outcome = CANCELLED;
        } else if (ticket->state == TIMED_OUT && outcome == CONFIRMED) {
            outcome = TIMED_OUT;
        }
        removeLocked(ticket);
    }
    return outcome;
}

void QVRosterWaits::removeLocked(const Ticket& ticket) {
    auto range = mSlots.equal_range(ticket->key);
    for (auto it = range.first; it != range.second; ++it) {
        // Matches by pointer, since equal keys may belong to other waiters.
        if (it->second == ticket) {
            mSlots.erase(it);
            return;
        }
    }
}

void QVRosterWaits::disarm(const std::vector<Ticket>& tickets) {
    std::lock_guard<std::mutex> g(mMutex);
    for (const Ticket& ticket : tickets) {
        if (ticket) removeLocked(ticket);
    }
}

size_t QVRosterWaits::confirm(const std::string& key) {
    size_t settled = 0;
    {
        std::lock_guard<std::mutex> g(mMutex);
        auto range = mSlots.equal_range(key);
        for (auto it = range.first; it != range.second; ++it) {
            // A settled slot keeps its first outcome until its waiter removes it, so a repeated
            // confirmation adds nothing to the count.
            if (it->second->state >= 0) continue;
            it->second->state = CONFIRMED;
            ++settled;
        }
    }
    if (settled) mChanged.notify_all();
    return settled;
}

void QVRosterWaits::cancelAll() {
    {
        std::lock_guard<std::mutex> g(mMutex);
        for (auto& entry : mSlots) {
            if (entry.second->state < 0) entry.second->state = CANCELLED;
        }
    }
    mChanged.notify_all();
}

size_t QVRosterWaits::count(const std::string& key) {
    std::lock_guard<std::mutex> g(mMutex);
    return key.empty() ? mSlots.size() : mSlots.count(key);
}

}  // namespace quorvel
