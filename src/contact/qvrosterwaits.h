#pragma once
// Waits of the contact changes for the server's confirmation, one per request.
//
// A change files its wait (arm) before its item goes out, so a confirmation that arrives while
// the sender is still inside the send is kept. The key names the request: the item's id for the
// changes the server's answer confirms, the operation and the target user for those a roster
// event confirms (user names without ASCII letter case). Several waits may share a key (the same change asked twice at once); a
// confirmation settles every wait filed under its key at that moment and nothing else. Times are
// nominal milliseconds of quorvel::platform::Clock.

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quorvel {

class QVRosterWaits {
public:
    enum Outcome : int {
        CONFIRMED = 0,
        TIMED_OUT = 1,
        CANCELLED = 2,
    };

    struct Slot {
        std::string key;
        int state = -1;  // -1 armed, else an Outcome
    };
    using Ticket = std::shared_ptr<Slot>;

    QVRosterWaits() = default;
    QVRosterWaits(const QVRosterWaits&) = delete;
    QVRosterWaits& operator=(const QVRosterWaits&) = delete;

    // The key of a change confirmed by its answer, and of one confirmed by a roster event.
    static std::string answerKey(unsigned long long metaId);
    static std::string eventKey(int operation, const std::string& user);

    // Files a wait under `key`.
    Ticket arm(const std::string& key);
    // Sleeps until every ticket is settled or `ms` ran out, and removes them. CONFIRMED when all
    // were confirmed, else CANCELLED when one was cancelled, else TIMED_OUT.
    int wait(const std::vector<Ticket>& tickets, int64_t ms);
    // Removes waits that will not be waited on.
    void disarm(const std::vector<Ticket>& tickets);
    // Settles every wait filed under `key` as confirmed; returns how many.
    size_t confirm(const std::string& key);
    // Settles every wait as cancelled (logout).
    void cancelAll();
    // Waits filed under `key`, or under any key for an empty one (tests and diagnostics).
    size_t count(const std::string& key = std::string());

private:
    void removeLocked(const Ticket& ticket);

    std::mutex mMutex;
    std::condition_variable mChanged;
    std::multimap<std::string, Ticket> mSlots;
};

}  // namespace quorvel
