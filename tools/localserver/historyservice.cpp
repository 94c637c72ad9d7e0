/*
 * Keeps relayed messages in memory for each pair of users within an app and serves them back page
 * by page. Writers store or drop single items by key, while readers walk from the newest key
 * downwards, passing each page's next key into the following call. A running byte total per
 * conversation is kept in step with the stored items, so trimming never has to measure the whole
 * history again. One mutex guards everything, and one condition variable serves both the reads
 * parked by a hold and the caller waiting to see one parked.
 */
#include "tools/localserver/historyservice.h"

#include <algorithm>
#include <chrono>
#include <iterator>

#include <google/protobuf/io/coded_stream.h>

#include "platform/clock.h"

#include "tools/localserver/serverconstants.h"

namespace quorvel::localserver {

// At least 1, because a batch size of 0 would make a read return nothing with a next key of 0,
// which sends the reader back to the newest item.
HistoryService::HistoryService(int batchSize) : mBatchSize(std::max(1, batchSize)) {}

HistoryService::Key HistoryService::keyOf(const std::string& app, const std::string& a, const std::string& b) {
    // The smaller name goes first, so both directions of a chat share one entry: ("bob", "amy")
    // and ("amy", "bob") both give amy, bob.
    return a < b ? Key(app, a, b) : Key(app, b, a);
}

void HistoryService::record(const std::string& app, const std::string& a, const std::string& b, uint64_t key,
                            const quorvel::pb::Meta& meta) {
    std::lock_guard<std::mutex> g(mMutex);
    const Key conversation = keyOf(app, a, b);
    auto& items = mConversations[conversation];
    size_t& bytes = mConversationBytes[conversation];
    // A new key starts as an empty message of size 0, so the same sum covers adding and replacing:
    // replacing 40 bytes with 55 raises the total by 15.
    auto& kept = items[key];
    bytes = bytes - kept.ByteSizeLong() + meta.ByteSizeLong();
    kept = meta;
    // The lowest keys go first. The last item left is kept even when it alone exceeds the byte
    // limit.
    while (items.size() > kMaxHistoryItems || (bytes > kMaxHistoryBytes && items.size() > 1)) {
        bytes -= items.begin()->second.ByteSizeLong();
        items.erase(items.begin());
    }
}

void HistoryService::forget(const std::string& app, const std::string& a, const std::string& b, uint64_t key) {
    std::lock_guard<std::mutex> g(mMutex);
    auto it = mConversations.find(keyOf(app, a, b));
    if (it == mConversations.end()) return;
    const auto item = it->second.find(key);
    if (item == it->second.end()) return;
    // The size must be taken off before the erase, which destroys the item. An emptied
    // conversation stays in the map and reads as a last, empty batch.
    mConversationBytes[it->first] -= item->second.ByteSizeLong();
    it->second.erase(item);
}

HistoryService::Batch HistoryService::read(const std::string& app, const std::string& user, const std::string& peer,
                                           uint64_t beforeKey, size_t maxBytes) const {
    std::unique_lock<std::mutex> g(mMutex);
    if (mHold) {
        ++mHeld;
        mChanged.notify_all();
        // Waiting releases the mutex, so recording and holdReads() go on meanwhile. When the time
        // runs out the read is answered although the hold is still on.
        mChanged.wait_for(g, std::chrono::seconds(kHistoryHoldMaxSec), [this] { return !mHold; });
        --mHeld;
    }
    ++mRequests;
    Batch batch;
    if (mEmptyForever) {
        batch.isLast = false;
        // The next key falls by one per read but stops at 1, since 0 would mean starting from the
        // newest again.
        batch.nextKey = beforeKey > 1 ? beforeKey - 1 : 1;
        return batch;
    }
    auto it = mConversations.find(keyOf(app, user, peer));
    if (it == mConversations.end()) return batch;
    const auto& items = it->second;
    // `end` is exclusive: lower_bound leaves out beforeKey itself and works even if that key has
    // since been dropped.
    auto end = beforeKey == 0 ? items.end() : items.lower_bound(beforeKey);
    size_t batchBytes = 0;
    while (end != items.begin() && batch.metas.size() < static_cast<size_t>(mBatchSize)) {
        const auto older = std::prev(end);
        // Encoded in the answer as a repeated field: a tag byte and the length before the item.
        const size_t size = older->second.ByteSizeLong();
        // For example, an item of 300 bytes needs a two-byte length and counts as 1 + 2 + 300 =
        // 303.
        const size_t encoded = 1 + google::protobuf::io::CodedOutputStream::VarintSize64(size) + size;
        // A first item larger than maxBytes is still taken; the min() then makes the room left 0
        // instead of letting the unsigned subtraction wrap.
        if (!batch.metas.empty() && encoded > maxBytes - std::min(batchBytes, maxBytes)) break;
        batchBytes += encoded;
        end = older;
        batch.metas.push_back(end->second);
        batch.nextKey = end->first;
    }
    // With keys 10, 20, 30 and a batch size of 2, the first read gives 30, 20 and next key 20; the
    // second gives 10, is marked last and resets the next key to 0.
    batch.isLast = end == items.begin();
    if (batch.isLast) batch.nextKey = 0;
    return batch;
}

size_t HistoryService::stored(const std::string& app, const std::string& a, const std::string& b) const {
    std::lock_guard<std::mutex> g(mMutex);
    auto it = mConversations.find(keyOf(app, a, b));
    return it == mConversations.end() ? 0 : it->second.size();
}

void HistoryService::setBatchSize(int size) {
    std::lock_guard<std::mutex> g(mMutex);
    mBatchSize = std::max(1, size);
}

int HistoryService::batchSize() const {
    std::lock_guard<std::mutex> g(mMutex);
    return mBatchSize;
}

void HistoryService::setAnswerEmptyForever(bool on) {
    std::lock_guard<std::mutex> g(mMutex);
    mEmptyForever = on;
}

int HistoryService::requests() const {
    std::lock_guard<std::mutex> g(mMutex);
    return mRequests;
}

}  // namespace quorvel::localserver

namespace quorvel::localserver {

void HistoryService::holdReads(bool hold) {
    std::lock_guard<std::mutex> g(mMutex);
    mHold = hold;
    // Wakes the parked reads, which check mHold again; turning the hold on wakes them too, but
    // they go back to waiting.
    mChanged.notify_all();
}

bool HistoryService::waitForHeldRead(int64_t timeoutMs) const {
    std::unique_lock<std::mutex> g(mMutex);
    return platform::Clock::waitForMs(mChanged, g, timeoutMs, [&] { return mHeld > 0; });
}

}  // namespace quorvel::localserver
