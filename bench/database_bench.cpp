// The per-user database beside SQLite used directly, measured in the same run on the same file.
//
// BM_InsertMessages: insertMessages of 10,000 mixed messages (text, image, file, location,
//   command, with attributes) against one prepared INSERT of the same rows and the same
//   documents in one transaction. Counters: msgs/s, raw_msgs/s, rate_ratio = msgs/s ÷ raw
//   (target at least 0.5).
// BM_Page: a 20-message page from a 100,000-message conversation around a random reference
//   message, for both directions and both ordering columns, against the page statement stepped
//   through the C API with each row's document parsed by rapidjson (the reference's time is
//   looked up outside the raw figure, on a connection of its own so that the raw connection
//   does not have the page's rows cached by it). The two run back to back on the same rows,
//   taking turns at going first (the first meets the rows cold in the processor's caches).
//   Counters: us/page, raw_us/page, ratio = time ÷ raw time (target at most 1.2); for the
//   breakdown, time_form_us (the page from the reference's time: one statement, no reference
//   look-up) and decode20_us (20 documents decoded into messages through one arena, as the page
//   decodes its rows).
// BM_LoadAllConversations: loadAllConversationsFromDB over 1,000,000 messages in 1,000
//   conversations against the index read of the same list through the C API: for each
//   conversation row, its latest row by (conversation, ordering time) with the document parsed
//   by rapidjson, its message count from the conversation's index entries and its unread rows
//   from the partial index (one read transaction). The two take turns at going first. Counters:
//   ms, raw_ms, ratio = ms ÷ raw_ms (target at most 1.5), conversations.
#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "src/core/qvchatconfigs.h"
#include "src/core/qvconfigmanager.h"
#include "src/database/qvdatabase.h"
#include "src/message/qvcmdmessagebody.h"
#include "src/message/qvimagemessagebody.h"
#include "src/message/qvlocationmessagebody.h"
#include "src/message/qvmessageencoder.h"
#include "src/message/qvtextmessagebody.h"
#include "src/utils/qvlog.h"
#include "src/utils/qvpathutil.h"

using namespace quorvel;
using Clock = std::chrono::steady_clock;

namespace {

class BenchFolder {
public:
    explicit BenchFolder(const char* tag) {
        std::string pattern = (std::filesystem::temp_directory_path() / (std::string("lumatrine-") + tag + "-XXXXXX")).string();
        char* made = mkdtemp(pattern.data());
        path = made ? made : ".";
        QVLog::getInstance()->setEnableConsoleLog(false);
        QVLog::getInstance()->setLogLevel(QVLog::QVLogLevelWarning);
        QVLog::getInstance()->setLogPath(path);
    }
    ~BenchFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::string path;
};

// A database over its own folder, ordering by server or by local time.
struct Store {
    explicit Store(const char* tag) : folder(tag) {
        paths = std::make_shared<QVPathUtil>(folder.path, "", "");
        database = std::make_shared<QVDatabase>(paths);
        configs = std::make_shared<QVChatConfigs>(folder.path, folder.path, "org#app", 1);
        manager = std::make_shared<QVConfigManager>(database, paths);
        manager->updateChatConfigs(configs);
        database->setConfigManager(manager);
        database->open("bench", "", false);
        sqlite3_open_v2((folder.path + "/quorvelDB/bench.db").c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
    }
    ~Store() {
        sqlite3_close_v2(raw);
        database->close();
    }
    BenchFolder folder;
    std::shared_ptr<QVPathUtil> paths;
    std::shared_ptr<QVDatabase> database;
    std::shared_ptr<QVChatConfigs> configs;
    std::shared_ptr<QVConfigManager> manager;
    sqlite3* raw = nullptr;
};

std::shared_ptr<QVMessage> mixedMessage(int i, const std::string& conversation, long long server, long long local) {
    auto m = std::make_shared<QVMessage>("bench" + std::to_string(i), QVMessage::CHAT_TYPE_CHAT);
    m->setFrom(i % 2 ? conversation : "bench");
    m->setTo(i % 2 ? "bench" : conversation);
    m->setConversationId(conversation);
    m->setTimestamp(server);
    m->setLocalTime(local);
    m->setMsgDirection(i % 2 ? QVMessage::DIRECTION_RECEIVE : QVMessage::DIRECTION_SEND);
    m->setIsRead(i % 3 == 0);
    switch (i % 5) {
    case 0:
    case 1:
        m->addBody(std::make_shared<QVTextMessageBody>("message number " + std::to_string(i) + " with some words"));
        break;
    case 2: {
        auto image = std::make_shared<QVImageMessageBody>();
        image->setRemotePath("https://files.example/chatfiles/" + std::to_string(i));
        image->setDisplayName("photo.jpg");
        image->setSecretKey("secret-" + std::to_string(i));
        image->setSize({1024.0, 768.0});
        image->setFileLength(123456);
        image->setThumbnailRemotePath("https://files.example/chatfiles/t" + std::to_string(i));
        image->setThumbnailSize({100.0, 75.0});
        m->addBody(image);
        break;
    }
    case 3:
        m->addBody(std::make_shared<QVLocationMessageBody>(52.5, 13.4, "somewhere"));
        break;
    default: {
        auto command = std::make_shared<QVCmdMessageBody>("action");
        command->setParams({{"k", "v"}});
        m->addBody(command);
        break;
    }
    }
    if (i % 4 == 0) m->setAttribute("em_ext", std::string("value"));
    return m;
}

const char* kRawInsert =
    "INSERT INTO message (msgid, msgtime, msgdirection, conversation, msgbody, isread, isacked, isdelivered, "
    "islistened, status, msgtype, bodytype, servertime) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?);";

void rawInsert(sqlite3* db, const std::vector<std::shared_ptr<QVMessage>>& messages,
               const std::vector<std::string>& documents) {
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, kRawInsert, -1, &s, nullptr);
    for (size_t i = 0; i < messages.size(); ++i) {
        const auto& m = messages[i];
        const std::string id = m->msgId();
        const std::string conversation = m->conversationId();
        sqlite3_bind_text(s, 1, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
        sqlite3_bind_int64(s, 2, m->localTime());
        sqlite3_bind_int(s, 3, m->msgDirection());
        sqlite3_bind_text(s, 4, conversation.data(), static_cast<int>(conversation.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(s, 5, documents[i].data(), static_cast<int>(documents[i].size()), SQLITE_STATIC);
        sqlite3_bind_int(s, 6, m->isRead());
        sqlite3_bind_int(s, 7, 0);
        sqlite3_bind_int(s, 8, 0);
        sqlite3_bind_int(s, 9, 0);
        sqlite3_bind_int(s, 10, m->status());
        sqlite3_bind_int(s, 11, m->chatType());
        sqlite3_bind_int(s, 12, m->bodies().front()->type());
        sqlite3_bind_int64(s, 13, m->timestamp());
        sqlite3_step(s);
        sqlite3_reset(s);
    }
    sqlite3_finalize(s);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
}

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

void BM_InsertMessages(benchmark::State& state) {
    Store store("insert");
    constexpr int kCount = 10000;
    std::vector<std::shared_ptr<QVMessage>> messages;
    std::vector<std::string> documents;
    for (int i = 0; i < kCount; ++i) {
        messages.push_back(mixedMessage(i, "peer" + std::to_string(i % 50), 1000000 + i, 1000000 + i));
        documents.push_back(QVMessageEncoder::encodeToJson(*messages.back(), true));
    }
    double ours = 0, raw = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        if (!store.database->insertMessages(messages, true)) state.SkipWithError("insertMessages failed");
        auto t1 = Clock::now();
        state.PauseTiming();
        sqlite3_exec(store.raw, "DELETE FROM message", nullptr, nullptr, nullptr);
        auto r0 = Clock::now();
        rawInsert(store.raw, messages, documents);
        auto r1 = Clock::now();
        sqlite3_exec(store.raw, "DELETE FROM message", nullptr, nullptr, nullptr);
        state.ResumeTiming();
        ours += seconds(t0, t1);
        raw += seconds(r0, r1);
    }
    const double n = static_cast<double>(kCount) * static_cast<double>(state.iterations());
    state.counters["msgs/s"] = n / ours;
    state.counters["raw_msgs/s"] = n / raw;
    state.counters["rate_ratio"] = raw / ours;
}
BENCHMARK(BM_InsertMessages)->Unit(benchmark::kMillisecond)->Iterations(5);

// One conversation of 100,000 messages, shared by the page benchmarks.
Store& pageStore() {
    static Store store("page");
    static bool filled = false;
    if (!filled) {
        filled = true;
        std::mt19937 random(1);
        std::vector<std::shared_ptr<QVMessage>> messages;
        std::vector<std::string> documents;
        for (int i = 0; i < 100000; ++i) {
            // Server times grow; local times wander a little around them (some ties).
            const long long server = 1700000000000LL + i * 10;
            messages.push_back(mixedMessage(i, "peer", server, server + static_cast<long long>(random() % 40)));
            documents.push_back(QVMessageEncoder::encodeToJson(*messages.back(), true));
        }
        rawInsert(store.raw, messages, documents);
        sqlite3_exec(store.raw, "ANALYZE", nullptr, nullptr, nullptr);
    }
    return store;
}

void BM_Page(benchmark::State& state) {
    Store& store = pageStore();
    const bool up = state.range(0) == 0;
    const bool byServer = state.range(1) == 1;
    store.configs->sortMessageByServerTime = byServer;
    const auto direction = up ? QVConversation::SEARCH_DIRECTION_UP : QVConversation::SEARCH_DIRECTION_DOWN;
    const std::string column = byServer ? "servertime" : "msgtime";
    const std::string pageSql = "SELECT * FROM message WHERE conversation=? AND " + column + (up ? "<" : ">") +
                                "? ORDER BY " + column + (up ? " DESC" : " ASC") + ", rowid" + (up ? " DESC" : " ASC") +
                                " LIMIT 0,?";
    // The reference's time for the raw statement is looked up on a connection of its own, so
    // that the look-up (outside the raw figure) does not bring the page's rows into the raw
    // connection's page cache beforehand.
    sqlite3* lookup = nullptr;
    sqlite3_open_v2((store.folder.path + "/quorvelDB/bench.db").c_str(), &lookup, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* timeOf = nullptr;
    sqlite3_prepare_v2(lookup, ("SELECT " + column + " FROM message WHERE msgid=?").c_str(), -1, &timeOf, nullptr);
    sqlite3_stmt* page = nullptr;
    sqlite3_prepare_v2(store.raw, pageSql.c_str(), -1, &page, nullptr);
    std::mt19937 random(42);
    double ours = 0, raw = 0, byTime = 0, decode = 0;
    size_t rows = 0;
    long iteration = 0;
    for (auto _ : state) {
        const std::string ref = "bench" + std::to_string(100 + random() % 99800);
        state.PauseTiming();
        sqlite3_bind_text(timeOf, 1, ref.data(), static_cast<int>(ref.size()), SQLITE_STATIC);
        sqlite3_step(timeOf);
        const long long time = sqlite3_column_int64(timeOf, 0);
        sqlite3_reset(timeOf);
        state.ResumeTiming();
        Clock::time_point t0, t1, r0, r1;
        auto ourPage = [&] {
            t0 = Clock::now();
            auto list = store.database->loadMoreConversationMessages("peer", ref, 20, direction);
            list.clear();
            t1 = Clock::now();
        };
        // Raw: the page statement with the reference's time, every document parsed.
        auto rawPage = [&] {
            r0 = Clock::now();
            sqlite3_bind_text(page, 1, "peer", 4, SQLITE_STATIC);
            sqlite3_bind_int64(page, 2, time);
            sqlite3_bind_int(page, 3, 20);
            while (sqlite3_step(page) == SQLITE_ROW) {
                rapidjson::Document document;
                const char* text = reinterpret_cast<const char*>(sqlite3_column_text(page, 9));
                document.Parse(text, static_cast<size_t>(sqlite3_column_bytes(page, 9)));
                benchmark::DoNotOptimize(document.IsObject());
                ++rows;
            }
            sqlite3_reset(page);
            r1 = Clock::now();
        };
        // The page that runs first meets the reference's rows cold in the processor's caches and
        // leaves them warm for the other: the two take turns at going first.
        if (iteration++ % 2 == 0) {
            ourPage();
            rawPage();
        } else {
            rawPage();
            ourPage();
        }
        state.PauseTiming();
        // The time form: one statement, no reference lookup.
        auto b0 = Clock::now();
        auto timeList = store.database->loadMoreConversationMessages("peer", time, 20, direction);
        auto b1 = Clock::now();
        std::vector<std::string> texts;
        for (const auto& m : timeList) texts.push_back(QVMessageEncoder::encodeToJson(*m, true));
        timeList.clear();
        // Decoded as the page decodes its rows: through one arena.
        auto d0 = Clock::now();
        json::DocumentArena arena;
        for (const auto& t : texts) benchmark::DoNotOptimize(QVMessageEncoder::decodeFromJson(t.data(), t.size(), arena));
        auto d1 = Clock::now();
        state.ResumeTiming();
        byTime += seconds(b0, b1);
        decode += seconds(d0, d1);
        ours += seconds(t0, t1);
        raw += seconds(r0, r1);
    }
    sqlite3_finalize(timeOf);
    sqlite3_close_v2(lookup);
    sqlite3_finalize(page);
    const double n = static_cast<double>(state.iterations());
    state.counters["us/page"] = ours / n * 1e6;
    state.counters["raw_us/page"] = raw / n * 1e6;
    state.counters["ratio"] = ours / raw;
    state.counters["rows/page"] = static_cast<double>(rows) / n;
    state.counters["time_form_us"] = byTime / n * 1e6;
    state.counters["decode20_us"] = decode / n * 1e6;
}
BENCHMARK(BM_Page)
    ->ArgNames({"down", "servertime"})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(3000);

void BM_LoadAllConversations(benchmark::State& state) {
    Store store("conversations");
    {
        std::vector<std::shared_ptr<QVMessage>> messages;
        std::vector<std::string> documents;
        std::vector<std::shared_ptr<QVConversation>> conversations;
        for (int c = 0; c < 1000; ++c) {
            conversations.push_back(std::make_shared<QVConversation>("peer" + std::to_string(c),
                                                                     QVConversation::CONVERSATION_TYPE_CHAT, ""));
        }
        store.database->insertConversations(conversations);
        for (int batch = 0; batch < 10; ++batch) {
            messages.clear();
            documents.clear();
            for (int i = batch * 100000; i < (batch + 1) * 100000; ++i) {
                messages.push_back(mixedMessage(i, "peer" + std::to_string(i % 1000), 1700000000000LL + i, i));
                documents.push_back(QVMessageEncoder::encodeToJson(*messages.back(), true));
            }
            rawInsert(store.raw, messages, documents);
        }
    }
    // The index read: the statements prepared once, as a program that knew the schema would.
    sqlite3_stmt* ids = nullptr;
    sqlite3_stmt* latest = nullptr;
    sqlite3_stmt* count = nullptr;
    sqlite3_stmt* unread = nullptr;
    sqlite3_prepare_v2(store.raw, "SELECT id, unreadcount FROM conversation", -1, &ids, nullptr);
    sqlite3_prepare_v2(store.raw,
                       "SELECT * FROM message WHERE conversation=? ORDER BY servertime DESC, rowid DESC LIMIT 1", -1,
                       &latest, nullptr);
    sqlite3_prepare_v2(store.raw, "SELECT COUNT(*) FROM message WHERE conversation=?", -1, &count, nullptr);
    sqlite3_prepare_v2(store.raw, "SELECT COUNT(*), SUM(isread) FROM message WHERE conversation=? AND isread IS NOT 1",
                       -1, &unread, nullptr);
    auto indexRead = [&] {
        long long shown = 0;
        sqlite3_exec(store.raw, "BEGIN", nullptr, nullptr, nullptr);
        while (sqlite3_step(ids) == SQLITE_ROW) {
            const auto* id = sqlite3_column_text(ids, 0);
            const int idBytes = sqlite3_column_bytes(ids, 0);
            for (sqlite3_stmt* s : {latest, count, unread}) {
                sqlite3_bind_text(s, 1, reinterpret_cast<const char*>(id), idBytes, SQLITE_STATIC);
            }
            if (sqlite3_step(latest) == SQLITE_ROW) {
                rapidjson::Document document;
                document.Parse(reinterpret_cast<const char*>(sqlite3_column_text(latest, 9)),
                               static_cast<size_t>(sqlite3_column_bytes(latest, 9)));
                benchmark::DoNotOptimize(document.IsObject());
                shown += sqlite3_column_int64(latest, 12);
            }
            if (sqlite3_step(count) == SQLITE_ROW) shown += sqlite3_column_int64(count, 0);
            if (sqlite3_step(unread) == SQLITE_ROW) {
                shown += sqlite3_column_int64(unread, 0) - sqlite3_column_int64(unread, 1);
            }
            for (sqlite3_stmt* s : {latest, count, unread}) sqlite3_reset(s);
        }
        sqlite3_reset(ids);
        sqlite3_exec(store.raw, "COMMIT", nullptr, nullptr, nullptr);
        benchmark::DoNotOptimize(shown);
    };
    double ours = 0, raw = 0;
    size_t loaded = 0;
    long iteration = 0;
    for (auto _ : state) {
        QVMap<std::string, std::shared_ptr<QVConversation>> live;
        Clock::time_point t0, t1, r0, r1;
        auto ourList = [&] {
            t0 = Clock::now();
            loaded = store.database->loadAllConversationsFromDB(live).size();
            t1 = Clock::now();
        };
        auto rawList = [&] {
            r0 = Clock::now();
            indexRead();
            r1 = Clock::now();
        };
        if (iteration++ % 2 == 0) {
            ourList();
            rawList();
        } else {
            rawList();
            ourList();
        }
        ours += seconds(t0, t1);
        raw += seconds(r0, r1);
    }
    for (sqlite3_stmt* s : {ids, latest, count, unread}) sqlite3_finalize(s);
    const double n = static_cast<double>(state.iterations());
    state.counters["ms"] = ours / n * 1e3;
    state.counters["raw_ms"] = raw / n * 1e3;
    state.counters["ratio"] = ours / raw;
    state.counters["conversations"] = static_cast<double>(loaded);
}
BENCHMARK(BM_LoadAllConversations)->Unit(benchmark::kMillisecond)->Iterations(6);

}  // namespace
