#pragma once
// The conversation history of the local server: every one-to-one chat message it relays is kept
// under the conversation of its two users (rising server ids as keys), and history requests read
// it back newest first, one batch at a time, older than a key. A conversation keeps at most
// kMaxHistoryItems items and kMaxHistoryBytes bytes; the oldest go first.
//
// For tests a fault can be switched on: every history answer is an empty batch that is never the
// last one, as a broken service might answer.

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "redud.pb.h"
#include "tools/localserver/serverconstants.h"

namespace quorvel::localserver {

class HistoryService {
public:
    struct Batch {
        std::vector<quorvel::pb::Meta> metas;  // newest first
        uint64_t nextKey = 0;                  // read on below this key; 0 when nothing is older
        bool isLast = true;
    };

    explicit HistoryService(int batchSize);

    // Keeps a relayed item between `a` and `b` under `key`.
    void record(const std::string& app, const std::string& a, const std::string& b, uint64_t key,
                const quorvel::pb::Meta& meta);
    // Drops the item of that key from the conversation (a granted recall).
    void forget(const std::string& app, const std::string& a, const std::string& b, uint64_t key);
    // Up to the batch size of items of the conversation of `user` and `peer` older than `beforeKey`
    // (0: from the newest), as many as fit in `maxBytes` once encoded as the repeated items of a
    // download (at least one, however large); the batch's next key reads on from the rest.
    Batch read(const std::string& app, const std::string& user, const std::string& peer, uint64_t beforeKey,
               size_t maxBytes = kMaxPageItemBytes) const;
    size_t stored(const std::string& app, const std::string& a, const std::string& b) const;

    void setBatchSize(int size);
    int batchSize() const;
    // The fault: every answer is an empty batch with a next key and without the end mark.
    void setAnswerEmptyForever(bool on);
    // History requests answered so far.
    int requests() const;
    // While held, a history read waits (at most kHistoryHoldMaxSec real seconds) before it is
    // answered, so that a client is caught with a request outstanding.
    void holdReads(bool hold);
    // Waits (nominal milliseconds) until a read is waiting in the hold.
    bool waitForHeldRead(int64_t timeoutMs) const;

private:
    using Key = std::tuple<std::string, std::string, std::string>;
    static Key keyOf(const std::string& app, const std::string& a, const std::string& b);

    mutable std::mutex mMutex;
    mutable std::condition_variable mChanged;
    bool mHold = false;
    mutable int mHeld = 0;
    std::map<Key, std::map<uint64_t, quorvel::pb::Meta>> mConversations;
    std::map<Key, size_t> mConversationBytes;  // of the metas kept
    int mBatchSize;
    bool mEmptyForever = false;
    mutable int mRequests = 0;
};

}  // namespace quorvel::localserver
