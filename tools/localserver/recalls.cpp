/*
 * Maps server ids to where each relayed message went, so that check() judges a recall by the
 * stored entry and hands back its destination. A granted check changes nothing; forget() or the
 * size cap removes the entry.
 */
#include "tools/localserver/recalls.h"

#include "tools/localserver/serverconstants.h"

namespace quorvel::localserver {

void RecallLedger::record(uint64_t serverId, const std::string& app, const std::string& sender, int64_t sentMs,
                          const std::string& group, const std::string& receiver, const std::string& device) {
    std::lock_guard<std::mutex> lock(mMutex);
    mEntries[serverId] = Entry{app, sender, sentMs, group, receiver, device};
    while (mEntries.size() > kMaxRecallLedger) mEntries.erase(mEntries.begin());  // server ids rise
}

RecallLedger::Verdict RecallLedger::check(uint64_t serverId, const std::string& app, const std::string& user,
                                          int64_t nowMs, int64_t limitMs) {
    std::lock_guard<std::mutex> lock(mMutex);
    const auto it = mEntries.find(serverId);
    if (it == mEntries.end() || it->second.app != app || it->second.sender != user) {
        return Verdict{false, "message not found", {}, {}, {}};
    }
    // The limit itself still counts: with a limit of 120000, a message sent at 1000 can be
    // recalled at 121000 but not at 121001.
    if (nowMs - it->second.sentMs > limitMs) return Verdict{false, "exceed recall time limit", {}, {}, {}};
    return Verdict{true, "", it->second.group, it->second.receiver, it->second.device};
}

void RecallLedger::forget(uint64_t serverId) {
    std::lock_guard<std::mutex> lock(mMutex);
    mEntries.erase(serverId);
}

}  // namespace quorvel::localserver
