// Contact list fetch: 10,000 contacts read from the local server and stored, beside the raw work
// of the same run.
//
// BM_RawRosterFetch: the same GET through libcurl (same URL and token), a rapidjson parse of the
// answer, and one batched insert of the names (one transaction, one prepared statement) into a
// file with the contact table, after emptying it.
// BM_ContactFetch: getContactsFromServer of the contact manager with no stored version, so the
// whole roster is read and the contact table rewritten. Counters: median_ms on both, and on
// BM_ContactFetch ratio = fetch median / raw median (goal: at most 1.5).

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <rapidjson/document.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "src/contact/qvcontactmanager.h"
#include "src/core/qvconfigmanager.h"
#include "src/database/qvdatabase.h"
#include "tests/chat/chat_link_util.h"
#include "tools/localserver/rosterservice.h"

namespace {

using namespace quorvel;
using SteadyClock = std::chrono::steady_clock;

constexpr int kContacts = 10000;
double gRawMedianMs = 0;

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double msSince(SteadyClock::time_point start) {
    return std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
}

// The server with alice's roster of kContacts names and alice logged in on one device.
struct Setup {
    Setup() : server(test::startChatServer()) {
        server->createAccount(test::kChatApp, "alice", "alice-pw");
        std::vector<std::string> names;
        names.reserve(kContacts);
        for (int i = 0; i < kContacts; ++i) names.push_back("contact_" + std::to_string(100000 + i));
        server->rosters().setRoster(test::kChatApp, "alice", names);
        device = std::make_unique<test::ChatDevice>(*server, "uuid-bench");
        ok = device->client->login("alice", "alice-pw")->mErrorCode == 0;
    }
    QVContactManager& contacts() { return *dynamic_cast<QVContactManager*>(device->client->getContactManager()); }
    QVDatabase& database() { return *std::dynamic_pointer_cast<QVDatabase>(device->client->impl()->getDatabase()); }
    std::shared_ptr<QVConfigManager> config() { return device->client->impl()->getConfigManager(); }

    std::unique_ptr<localserver::LocalServer> server;
    std::unique_ptr<test::ChatDevice> device;
    bool ok = false;
};

Setup& setup() {
    static Setup* s = new Setup();  // lives until the process ends
    return *s;
}

size_t collect(char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

void BM_RawRosterFetch(benchmark::State& state) {
    Setup& s = setup();
    if (!s.ok) return state.SkipWithError("login failed");
    const std::string url = s.config()->restBaseUrl(true, false) + "/users/alice/rosters/?version=";
    const std::string header = "Authorization: " + s.config()->restToken(false);
    test::TempDir dir;
    sqlite3* db = nullptr;
    sqlite3_open((dir.path() + "/raw.db").c_str(), &db);
    sqlite3_exec(db, "CREATE TABLE contact (username TEXT PRIMARY KEY);", nullptr, nullptr, nullptr);
    CURL* curl = curl_easy_init();
    curl_slist* headers = curl_slist_append(nullptr, header.c_str());
    std::vector<double> times;
    for (auto _ : state) {
        const auto start = SteadyClock::now();
        std::string body;
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
        curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
        curl_easy_perform(curl);
        rapidjson::Document doc;
        doc.Parse(body.data(), body.size());
        const auto& roster = doc["data"]["roster"];
        sqlite3_exec(db, "BEGIN; DELETE FROM contact;", nullptr, nullptr, nullptr);
        sqlite3_stmt* insert = nullptr;
        sqlite3_prepare_v2(db, "INSERT INTO contact (username) VALUES (?)", -1, &insert, nullptr);
        for (const auto& name : roster.GetArray()) {
            sqlite3_bind_text(insert, 1, name.GetString(), static_cast<int>(name.GetStringLength()), SQLITE_TRANSIENT);
            sqlite3_step(insert);
            sqlite3_reset(insert);
        }
        sqlite3_finalize(insert);
        sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr);
        times.push_back(msSince(start));
        if (roster.Size() != kContacts) state.SkipWithError("short roster");
    }
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    sqlite3_close(db);
    gRawMedianMs = median(times);
    state.counters["median_ms"] = gRawMedianMs;
}

void BM_ContactFetch(benchmark::State& state) {
    Setup& s = setup();
    if (!s.ok) return state.SkipWithError("login failed");
    std::vector<double> times;
    for (auto _ : state) {
        state.PauseTiming();
        s.database().saveRosterVersion("");
        state.ResumeTiming();
        const auto start = SteadyClock::now();
        QVError error;
        const auto list = s.contacts().getContactsFromServer(error);
        times.push_back(msSince(start));
        if (error.mErrorCode != 0 || list.size() != kContacts) state.SkipWithError("fetch failed");
    }
    const double fetch = median(times);
    state.counters["median_ms"] = fetch;
    if (gRawMedianMs > 0) state.counters["ratio"] = fetch / gRawMedianMs;
}

BENCHMARK(BM_RawRosterFetch)->Iterations(15)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ContactFetch)->Iterations(15)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
