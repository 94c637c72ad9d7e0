#pragma once
// The chat messages the local server relayed, remembered for recalls: a recall is granted to the
// message's own sender within the recall time limit, and goes where the message went, whatever
// the recall names: to the user (and device) it was delivered to, or to the group or chat room it
// was sent to.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace quorvel::localserver {

class RecallLedger {
public:
    struct Verdict {
        bool granted = false;
        std::string reason;  // the answer's reason when refused
        std::string group;   // the group or chat room the message went to; empty for a user
        std::string receiver;  // the user the message went to (for a message to a user)
        std::string device;    // the device it was addressed to; empty for every device
    };

    // Remembers a relayed message by its server id (the oldest go beyond kMaxRecallLedger);
    // `group` names the group or chat room it went to, empty for a message to a user, which
    // `receiver` (and `device`, when it was addressed to one device) names.
    void record(uint64_t serverId, const std::string& app, const std::string& sender, int64_t sentMs,
                const std::string& group, const std::string& receiver = std::string(),
                const std::string& device = std::string());
    // The verdict on `user` of `app` recalling the message `serverId` at `nowMs`. A granted
    // recall keeps the message until forget(): a recall that could not be relayed may come again.
    Verdict check(uint64_t serverId, const std::string& app, const std::string& user, int64_t nowMs,
                  int64_t limitMs);
    // The message was recalled: a later recall of it finds nothing.
    void forget(uint64_t serverId);

private:
    struct Entry {
        std::string app;
        std::string sender;
        int64_t sentMs = 0;
        std::string group;
        std::string receiver;
        std::string device;
    };
    std::mutex mMutex;
    std::map<uint64_t, Entry> mEntries;
};

}  // namespace quorvel::localserver
