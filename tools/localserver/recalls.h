#pragma once
// The chat messages the local server relayed, remembered for recalls: a recall is granted to the
// message's own sender within the recall time limit.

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
    };

    // Remembers a relayed message by its server id (the oldest go beyond kMaxRecallLedger).
    void record(uint64_t serverId, const std::string& app, const std::string& sender, int64_t sentMs);
    // The verdict on `user` of `app` recalling the message `serverId` at `nowMs`.
    Verdict check(uint64_t serverId, const std::string& app, const std::string& user, int64_t nowMs,
                  int64_t limitMs);

private:
    struct Entry {
        std::string app;
        std::string sender;
        int64_t sentMs = 0;
    };
    std::mutex mMutex;
    std::map<uint64_t, Entry> mEntries;
};

}  // namespace quorvel::localserver
