// The group manager's full fetch of joined groups from the local server.
//
// BM_FetchAllMyGroups: fetchAllMyGroups of 1,000 groups with 200 members each (six page requests of
// 200, the last one empty, as the manager makes them), into the cache and the database, beside
// the raw work measured in the same run: the same requests through libcurl (compressed answers
// accepted, as the library's requests accept them), a rapidjson parse of
// each answer, and one batched insert of the same rows (one transaction, one prepared statement)
// into a file with the same table. Counter ratio = manager time / raw time (target: at most 1.5);
// raw_plain_ms is the raw work with uncompressed answers.
//
// BM_JoinBurst: 10,000 joins arriving by notice (the echoes of this user's joins on the chat link),
// handed to the group manager at once, until every group is filed and its row stored; counter
// per_join_us. Beside it, in the same run and with the library's durability (write-ahead log,
// synchronous=NORMAL): raw_commit_each_us, one autocommitted insert per group (the shape before the
// rows were batched), and raw_batched_us, every row in one transaction.

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <rapidjson/document.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "src/core/qvchatclient.h"
#include "src/factory/qvdefaultmanagerfactory.h"
#include "src/core/qvconfigmanager.h"
#include "src/core/qvsessionmanager.h"
#include "src/group/qvgroupmanager.h"
#include "protocol/mucbody.h"
#include "tools/localserver/groupservice.h"
#include "tools/localserver/localserver.h"

namespace {

using namespace quorvel;
using Clock = std::chrono::steady_clock;

constexpr const char* kApp = "bench#groups";
constexpr int kGroups = 1000;
constexpr int kMembers = 200;
constexpr int kPageSize = 200;

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

size_t collect(char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

struct RawRow {
    std::string id, name, description, owner, admins, members;
    int maxUsers = 0;
    int count = 0;
};

// The pages as the manager asks for them, read and stored without the library.
double rawFetch(const std::string& base, const std::string& token, sqlite3* db, bool compressed) {
    const auto start = Clock::now();
    std::vector<RawRow> rows;
    CURL* curl = curl_easy_init();
    curl_slist* headers = curl_slist_append(nullptr, ("Authorization: Bearer " + token).c_str());
    for (int page = 1;; ++page) {
        std::string body;
        const std::string url = base + "/users/alice/joined_chatgroups?detail=true&version=v3&pagenum=" +
                                std::to_string(page) + "&pagesize=" + std::to_string(kPageSize);
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        // The library's requests accept compressed answers: so do these.
        if (compressed) curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
        curl_easy_perform(curl);
        rapidjson::Document doc;
        doc.Parse(body.c_str(), body.size());
        if (doc.HasParseError() || !doc.IsObject() || !doc.HasMember("data")) break;
        const auto& data = doc["data"];
        size_t items = 0;
        for (const auto& g : data.GetArray()) {
            ++items;
            RawRow row;
            row.id = g["id"].GetString();
            row.name = g["name"].GetString();
            row.description = g["description"].GetString();
            row.owner = g["owner"].GetString();
            row.maxUsers = g["maxusers"].GetInt();
            row.count = g["affiliations_count"].GetInt();
            for (const auto& role : g["roles"].GetArray()) {
                auto member = role.FindMember("member");
                if (member != role.MemberEnd()) row.members += (row.members.empty() ? "" : ",") + std::string(member->value.GetString());
                auto admin = role.FindMember("admin");
                if (admin != role.MemberEnd()) row.admins += (row.admins.empty() ? "" : ",") + std::string(admin->value.GetString());
            }
            rows.push_back(std::move(row));
        }
        if (items != static_cast<size_t>(kPageSize)) break;
    }
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);

    sqlite3_exec(db, "BEGIN;", nullptr, nullptr, nullptr);
    sqlite3_exec(db, "DELETE FROM 'group';", nullptr, nullptr, nullptr);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT OR REPLACE INTO 'group' (groupid, groupsubject, groupdescription, groupstyle, "
                       "maxuserscount, groupinviteneedconfirm, groupcustom, groupowner, groupadmins, groupmembertype, "
                       "members, bannedlist, isblocked, memberscount) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?);",
                       -1, &stmt, nullptr);
    for (const auto& r : rows) {
        sqlite3_bind_text(stmt, 1, r.id.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_text(stmt, 2, r.name.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_text(stmt, 3, r.description.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_int(stmt, 4, 0);
        sqlite3_bind_int(stmt, 5, r.maxUsers);
        sqlite3_bind_int(stmt, 6, 0);
        sqlite3_bind_text(stmt, 7, "", -1, SQLITE_STATIC);
        sqlite3_bind_text(stmt, 8, r.owner.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_text(stmt, 9, r.admins.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_int(stmt, 10, 0);
        sqlite3_bind_text(stmt, 11, r.members.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_text(stmt, 12, "", -1, SQLITE_STATIC);
        sqlite3_bind_int(stmt, 13, 0);
        sqlite3_bind_int(stmt, 14, r.count);
        sqlite3_step(stmt);
        sqlite3_reset(stmt);
    }
    sqlite3_finalize(stmt);
    sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr);
    return seconds(start, Clock::now());
}

// The local server and alice's client logged in to it, in a folder of their own.
struct BenchClient {
    localserver::LocalServer server{[] {
        localserver::LocalServerOptions options;
        options.logSink = [](const std::string&) {};
        return options;
    }()};
    std::string dir;
    std::unique_ptr<QVChatClient> client;
    std::string error;

    explicit BenchClient(const std::function<void(localserver::LocalServer&)>& prepare) {
        if (!server.start(&error)) {
            error = "the local server does not start: " + error;
            return;
        }
        server.createAccount(kApp, "alice", "pw");
        prepare(server);
        dir = std::filesystem::temp_directory_path() / ("groupmanager_bench_" + std::to_string(::getpid()));
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir + "/work");
        auto configs = std::make_shared<QVChatConfigs>(dir + "/resource", dir + "/work", kApp, 0);
        configs->deviceUUID = "bench";
        configs->usingHttps = false;
        QVServiceEndpoints endpoints;
        endpoints.serverListHost = server.hostPort();
        endpoints.serverListFallbackAddress = server.hostPort();
        endpoints.tcpResolverAddress = server.host();
        endpoints.tcpResolverFixedAddress1 = server.host();
        endpoints.tcpResolverFixedAddress2 = server.host();
        configs->privateConfigs()->serviceEndpoints = endpoints;
        client = createDefaultChatClient(configs);
        if (client->login("alice", "pw")->mErrorCode != 0) error = "no login";
    }
    ~BenchClient() {
        if (client) client->logout();
        client.reset();
        server.stop();
        if (!dir.empty()) std::filesystem::remove_all(dir);
    }
};

void BM_FetchAllMyGroups(benchmark::State& state) {
    BenchClient bench([](localserver::LocalServer& server) {
        for (int i = 0; i < kGroups; ++i) {
            std::vector<std::string> members{"alice"};
            for (int m = 1; m < kMembers; ++m) members.push_back("member_" + std::to_string(i) + "_" + std::to_string(m));
            server.groups().createGroup(kApp, false, "owner", members, "group " + std::to_string(i));
        }
    });
    if (!bench.error.empty()) {
        state.SkipWithError(bench.error.c_str());
        return;
    }
    auto& client = bench.client;
    const std::string& dir = bench.dir;
    auto* groups = client->getGroupManager();
    const std::string token = client->getConfigManager()->token(false);
    const std::string base = "http://" + bench.server.hostPort() + "/bench/groups";

    sqlite3* raw = nullptr;
    sqlite3_open((dir + "/raw.db").c_str(), &raw);
    sqlite3_exec(raw,
                 "CREATE TABLE IF NOT EXISTS 'group' (groupid TEXT NOT NULL UNIQUE, groupsubject TEXT, groupdescription "
                 "TEXT, groupstyle INTEGER, maxuserscount INTEGER, groupinviteneedconfirm INT1, groupcustom TEXT, "
                 "groupowner TEXT, groupadmins TEXT, groupmembertype INT1, members TEXT, bannedlist TEXT, isblocked "
                 "INTEGER, memberscount INTEGER);",
                 nullptr, nullptr, nullptr);

    double managerSeconds = 0;
    double rawSeconds = 0;
    double plainSeconds = 0;
    for (auto _ : state) {
        QVError fetchError;
        const auto t0 = Clock::now();
        const auto all = groups->fetchAllMyGroups(fetchError);
        const auto t1 = Clock::now();
        state.PauseTiming();
        if (fetchError.mErrorCode != 0 || all.size() != static_cast<size_t>(kGroups)) {
            state.SkipWithError("fetchAllMyGroups failed");
            break;
        }
        rawSeconds += rawFetch(base, token, raw, true);
        plainSeconds += rawFetch(base, token, raw, false);
        state.ResumeTiming();
        managerSeconds += seconds(t0, t1);
    }
    sqlite3_close(raw);
    state.counters["manager_ms"] = benchmark::Counter(1000 * managerSeconds / static_cast<double>(state.iterations()));
    state.counters["raw_ms"] = benchmark::Counter(1000 * rawSeconds / static_cast<double>(state.iterations()));
    state.counters["ratio"] = benchmark::Counter(managerSeconds / rawSeconds);
    // The raw work once more without compressed answers: how much of both figures the local
    // server's compression takes.
    state.counters["raw_plain_ms"] = benchmark::Counter(1000 * plainSeconds / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_FetchAllMyGroups)->Unit(benchmark::kMillisecond)->Iterations(5);

// Waits until every task posted to the thread so far has run.
void drain(const std::shared_ptr<QVTaskQueue::QVTaskQueueThread>& thread) {
    std::promise<void> done;
    thread->executeTask([&done] { done.set_value(); });
    done.get_future().wait();
}

// `rows` inserts of minimal group rows into a fresh file with the library's durability; in one
// transaction or each on its own. Seconds.
double rawGroupInserts(const std::string& file, int rows, bool oneTransaction) {
    std::filesystem::remove(file);
    std::filesystem::remove(file + "-wal");
    std::filesystem::remove(file + "-shm");
    sqlite3* db = nullptr;
    sqlite3_open(file.c_str(), &db);
    sqlite3_exec(db,
                 "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
                 "CREATE TABLE 'group' (groupid TEXT NOT NULL UNIQUE, groupsubject TEXT, groupowner TEXT, "
                 "groupmembertype INT1, members TEXT);",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO 'group' VALUES (?,'','','0','');", -1, &stmt, nullptr);
    const auto start = Clock::now();
    if (oneTransaction) sqlite3_exec(db, "BEGIN;", nullptr, nullptr, nullptr);
    for (int i = 0; i < rows; ++i) {
        const std::string id = "burst-" + std::to_string(i);
        sqlite3_bind_text(stmt, 1, id.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_step(stmt);
        sqlite3_reset(stmt);
    }
    if (oneTransaction) sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr);
    const double took = seconds(start, Clock::now());
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return took;
}

void BM_JoinBurst(benchmark::State& state) {
    constexpr int kJoins = 10000;
    BenchClient bench([](localserver::LocalServer&) {});
    if (!bench.error.empty()) {
        state.SkipWithError(bench.error.c_str());
        return;
    }
    auto* groups = dynamic_cast<QVGroupManager*>(bench.client->getGroupManager());
    const auto callbacks = bench.client->impl()->sessionManager()->callbackThread();
    double managerSeconds = 0;
    double eachSeconds = 0;
    double batchedSeconds = 0;
    int round = 0;
    for (auto _ : state) {
        const std::string prefix = "burst" + std::to_string(round++) + "-";
        const auto t0 = Clock::now();
        for (int i = 0; i < kJoins; ++i) {
            protocol::MUCBody body(protocol::JID(prefix + std::to_string(i), kApp, "conference.d", ""),
                                   protocol::MUCBody::JOIN, protocol::JID("alice", kApp, "d", ""), nullptr,
                                   std::string(), nullptr);
            groups->handleMUCOperation(body);
        }
        // The rows are written by a task on the callback thread; the second drain passes the
        // list report it queues.
        drain(callbacks);
        drain(callbacks);
        const auto t1 = Clock::now();
        state.PauseTiming();
        if (groups->loadAllMyGroupsFromDB().size() < static_cast<size_t>(kJoins) * round) {
            state.SkipWithError("the joined groups were not all stored");
        }
        eachSeconds += rawGroupInserts(bench.dir + "/raw.db", kJoins, false);
        batchedSeconds += rawGroupInserts(bench.dir + "/raw.db", kJoins, true);
        state.ResumeTiming();
        managerSeconds += seconds(t0, t1);
    }
    const double n = static_cast<double>(state.iterations()) * kJoins;
    state.counters["per_join_us"] = benchmark::Counter(1e6 * managerSeconds / n);
    state.counters["raw_commit_each_us"] = benchmark::Counter(1e6 * eachSeconds / n);
    state.counters["raw_batched_us"] = benchmark::Counter(1e6 * batchedSeconds / n);
}
BENCHMARK(BM_JoinBurst)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
