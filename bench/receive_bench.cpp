// Receive pipeline: 100 frames of 100 text messages each, handed to the chat manager on its
// connection worker as the protocol session hands them over, timed until the listener heard of
// the last message; beside it, in the same run, a raw batched SQLite insert of the same rows
// (one transaction per frame, in the write-ahead log with synchronous=NORMAL like the library),
// once on its own and once right before each pipeline iteration. The raw table is the library's
// message table with both its indexes (the page indexes by server and by local time).
//
// Counters: msgs_per_s on both; on the pipeline raw_msgs_per_s (the raw rounds run beside its
// iterations), ratio = pipeline rate / that raw rate (goal: at least 0.5), p99_frame_us (the 99th
// percentile of the time one frame spends in the pass), pass_ms (the time all frames of one
// iteration spent in the pass, the rest of the iteration's time being hand-offs and the listener's
// thread) and worker_wait_ms (the time the queued frames waited for the worker before the clock
// started).
//
// The log runs at the warning level, as in the other chat benchmarks; the run with debuglog:1
// keeps the library's default debug level, where every frame sent and received is also dumped
// into the log.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "bench/chat_bench_util.h"
#include "messagebody.pb.h"
#include "protocol/messagebody.h"
#include "redud.pb.h"
#include "src/core/qvsessionmanager.h"
#include "src/utils/qvlog.h"

namespace {

using namespace quorvel;
using Clock = std::chrono::steady_clock;

constexpr int kFrames = 100;
constexpr int kPerFrame = 100;

// Items as the server delivers them: alice's text messages to bob, ids rising from `firstId`.
std::vector<std::vector<std::unique_ptr<protocol::Message>>> makeFrames(uint64_t firstId) {
    std::vector<std::vector<std::unique_ptr<protocol::Message>>> frames(kFrames);
    uint64_t id = firstId;
    for (auto& frame : frames) {
        for (int i = 0; i < kPerFrame; ++i, ++id) {
            pb::MessageBody body;
            body.set_type(pb::MessageBody::CHAT);
            body.mutable_from()->set_name("alice");
            body.mutable_to()->set_name("bob");
            auto* content = body.add_contents();
            content->set_type(pb::MessageBody::Content::TEXT);
            content->set_text("benchmark message " + std::to_string(id));
            pb::Meta meta;
            meta.set_id(id);
            meta.set_ns(pb::Meta::CHAT);
            meta.mutable_from()->set_name("alice");
            meta.mutable_from()->set_app_key(bench::kBenchApp);
            meta.mutable_to()->set_name("bob");
            meta.set_timestamp(1700000000000ULL + id);
            meta.set_payload(body.SerializeAsString());
            frame.push_back(std::make_unique<protocol::Message>(meta));
        }
    }
    return frames;
}

class Counter : public QVChatManagerListener {
public:
    void onReceiveMessages(const MessageList& list) override {
        std::lock_guard<std::mutex> g(mLock);
        mCount += list.size();
        mChanged.notify_all();
    }
    bool waitFor(size_t count) {
        std::unique_lock<std::mutex> g(mLock);
        return platform::Clock::waitForMs(mChanged, g, 600000, [&] { return mCount >= count; });
    }
    void reset() {
        std::lock_guard<std::mutex> g(mLock);
        mCount = 0;
    }

private:
    std::mutex mLock;
    std::condition_variable mChanged;
    size_t mCount = 0;
};

// One round of the raw insert into a fresh database in `folder`: the rows of all frames, one
// transaction per frame, ids rising from `id`. The seconds the inserts and commits took.
double rawInsertRound(const std::string& folder, uint64_t& id) {
    sqlite3* db = nullptr;
    const std::string file = folder + "/raw" + std::to_string(id) + ".db";
    sqlite3_open(file.c_str(), &db);
    // The library's durability: write-ahead log, synchronous=NORMAL.
    sqlite3_exec(db,
                 "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
                 "CREATE TABLE message (msgid TEXT NOT NULL UNIQUE, msgtime INT8, msgdirection INT1, conversation "
                 "TEXT NOT NULL, isread INT1, isacked INT1, isdelivered INT1, islistened INT1, status INT1, msgbody "
                 "TEXT NOT NULL, msgtype INT1, bodytype INT1, servertime INT8);"
                 "CREATE INDEX message_index ON message (conversation, servertime, msgtime);"
                 "CREATE INDEX message_msgtime_index ON message (conversation, msgtime);",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT OR IGNORE INTO message (msgid, msgtime, msgdirection, conversation, msgbody, isread, "
                       "isacked, isdelivered, islistened, status, msgtype, bodytype, servertime) VALUES "
                       "(?,?,1,'alice',?,0,0,0,0,2,0,0,?);",
                       -1, &insert, nullptr);
    const auto start = Clock::now();
    for (int f = 0; f < kFrames; ++f) {
        sqlite3_exec(db, "BEGIN;", nullptr, nullptr, nullptr);
        for (int i = 0; i < kPerFrame; ++i, ++id) {
            const std::string msgid = std::to_string(id);
            const std::string body =
                R"({"from":"alice","to":"bob","bodies":[{"type":"txt","msg":"benchmark message )" + msgid + R"("}]})";
            sqlite3_bind_text(insert, 1, msgid.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int64(insert, 2, static_cast<sqlite3_int64>(1700000000000ULL + id));
            sqlite3_bind_text(insert, 3, body.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int64(insert, 4, static_cast<sqlite3_int64>(1700000000000ULL + id));
            sqlite3_step(insert);
            sqlite3_reset(insert);
        }
        sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr);
    }
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    sqlite3_finalize(insert);
    sqlite3_close(db);
    std::remove(file.c_str());
    return s;
}

std::string makeRawFolder() {
    char pattern[] = "/tmp/lumatrine-receive-raw-XXXXXX";
    return ::mkdtemp(pattern) ? pattern : "/tmp";
}

void BM_RawBatchedInsert(benchmark::State& state) {
    const std::string folder = makeRawFolder();
    double seconds = 0;
    long rows = 0;
    uint64_t id = 1;
    for (auto _ : state) {
        const double s = rawInsertRound(folder, id);
        seconds += s;
        rows += kFrames * kPerFrame;
        state.SetIterationTime(s);
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    state.counters["msgs_per_s"] = seconds > 0 ? rows / seconds : 0;
}
BENCHMARK(BM_RawBatchedInsert)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// One run per receipt setting: with receipts on, every message of the pass also sends its
// delivery receipt over the link to the server.
void BM_ReceivePipeline(benchmark::State& state) {
    const bool receipts = state.range(0) != 0;
    const bool debugLog = state.range(1) != 0;
    QVLog::getInstance()->setLogLevel(debugLog ? QVLog::QVLogLevelDebug : QVLog::QVLogLevelWarning);
    bench::TwoUsers users;
    if (!users.ok) {
        state.SkipWithError("the local server or the logins failed");
        return;
    }
    auto& bob = users.bob();
    bob.configs->enableDeliveryAck = receipts;
    auto session = bob.client->impl()->sessionManager();
    Counter counter;
    bob.chat().addListener(&counter);
    const std::string rawFolder = makeRawFolder();
    uint64_t rawId = 1;
    double rawSeconds = 0;
    std::vector<double> frameUs;
    double seconds = 0;
    double workerWaitMs = 0;
    long messages = 0;
    uint64_t firstId = 1000000;
    for (auto _ : state) {
        // The raw round of this iteration right before it, so that both meet the same load of a
        // shared machine and disk.
        rawSeconds += rawInsertRound(rawFolder, rawId);
        auto frames = makeFrames(firstId);
        const uint64_t lastId = firstId + kFrames * kPerFrame - 1;
        firstId += kFrames * kPerFrame;
        counter.reset();
        std::vector<double> times(kFrames);
        Clock::time_point firstBegin;
        const auto posted = Clock::now();
        for (int f = 0; f < kFrames; ++f) {
            session->runOnConnectionQueue([&, f] {
                std::vector<protocol::Message*> list;
                for (auto& item : frames[f]) list.push_back(item.get());
                const auto begin = Clock::now();
                if (f == 0) firstBegin = begin;
                bob.chat().handleMessageList(list, false, "");
                times[f] = std::chrono::duration<double, std::micro>(Clock::now() - begin).count();
            });
        }
        if (!counter.waitFor(kFrames * kPerFrame)) {
            state.SkipWithError("not every message was reported");
            break;
        }
        const auto end = Clock::now();
        // The frames are posted as the connection's own tasks are (a receive slice in progress
        // gives way); the pipeline's time starts when the worker takes the first frame.
        workerWaitMs += std::chrono::duration<double, std::milli>(firstBegin - posted).count();
        const double s = std::chrono::duration<double>(end - firstBegin).count();
        state.SetIterationTime(s);
        seconds += s;
        messages += kFrames * kPerFrame;
        frameUs.insert(frameUs.end(), times.begin(), times.end());
        auto last = bob.chat().findMessage(std::to_string(lastId));
        if (!last || last->isDeliverAcked() != receipts) {
            state.SkipWithError("the last message's delivery receipt is not as configured");
            break;
        }
    }
    bob.chat().removeListener(&counter);
    std::error_code ignored;
    std::filesystem::remove_all(rawFolder, ignored);
    if (seconds <= 0 || frameUs.empty()) return;
    double passUs = 0;
    for (const double us : frameUs) passUs += us;
    state.counters["pass_ms"] = passUs / 1000.0 / static_cast<double>(state.iterations());
    std::sort(frameUs.begin(), frameUs.end());
    const double rate = messages / seconds;
    state.counters["msgs_per_s"] = rate;
    state.counters["p99_frame_us"] = frameUs[std::min(frameUs.size() - 1, frameUs.size() * 99 / 100)];
    state.counters["worker_wait_ms"] = workerWaitMs / static_cast<double>(state.iterations());
    if (rawSeconds > 0) {
        const double rawRate = static_cast<double>(messages) / rawSeconds;
        state.counters["raw_msgs_per_s"] = rawRate;
        state.counters["ratio"] = rate / rawRate;
    }
}
BENCHMARK(BM_ReceivePipeline)
    ->ArgNames({"receipts", "debuglog"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({1, 1})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace
