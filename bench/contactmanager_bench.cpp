// The public contact manager's server list: getContactsFromServerWithError of 10,000 contacts from
// the local server, beside its raw limit measured in the same run, the core contact manager's
// getContactsFromServer alone. Both read the whole roster (no stored version) and rewrite the
// contact table; the two are measured in turn in every iteration so that a busy machine weighs on
// both alike. Counters: median_ms of each and ratio = API / core (goal: at most 1.1).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "api/Helper/QVManagerSeam.h"
#include "api/ContactManager/QVContactManager.h"
#include "src/database/qvdatabase.h"
#include "tests/chat/chat_link_util.h"
#include "tools/localserver/rosterservice.h"

namespace {

using quorvel::QVDatabase;
namespace test = quorvel::test;
using SteadyClock = std::chrono::steady_clock;

constexpr int kContacts = 10000;

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double msSince(SteadyClock::time_point start) {
    return std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
}

void BM_ContactListThroughTheApi(benchmark::State& state) {
    auto server = test::startChatServer();
    server->createAccount(test::kChatApp, "alice", "alice-pw");
    std::vector<std::string> names;
    names.reserve(kContacts);
    for (int i = 0; i < kContacts; ++i) names.push_back("contact_" + std::to_string(100000 + i));
    server->rosters().setRoster(test::kChatApp, "alice", names);
    test::ChatDevice device(*server, "uuid-bench");
    if (device.client->login("alice", "alice-pw")->mErrorCode != 0) return state.SkipWithError("login failed");
    auto& database = *std::dynamic_pointer_cast<QVDatabase>(device.client->impl()->getDatabase());
    auto* core = device.client->getContactManager();
    auto api = qvsdk::QVManagerSeam::make<QVContactManager>(device.client.get(), nullptr);

    std::vector<double> coreTimes, apiTimes;
    for (auto _ : state) {
        database.saveRosterVersion("");
        auto start = SteadyClock::now();
        quorvel::QVError error;
        const auto raw = core->getContactsFromServer(error);
        coreTimes.push_back(msSince(start));
        if (error.mErrorCode != 0 || raw.size() != kContacts) state.SkipWithError("core fetch failed");

        database.saveRosterVersion("");
        start = SteadyClock::now();
        std::shared_ptr<::QVError> apiError;
        const auto list = api->getContactsFromServerWithError(&apiError);
        const double apiMs = msSince(start);
        apiTimes.push_back(apiMs);
        if (apiError || list.size() != kContacts) state.SkipWithError("API fetch failed");
        state.SetIterationTime(apiMs / 1000.0);
    }
    api->removeContactListener();
    const double coreMs = median(coreTimes), apiMs = median(apiTimes);
    state.counters["core_median_ms"] = coreMs;
    state.counters["api_median_ms"] = apiMs;
    state.counters["ratio"] = coreMs > 0 ? apiMs / coreMs : 0;
    std::printf("contact list of %d: API %.2f ms, core %.2f ms, ratio %.3f (target <= 1.1)\n", kContacts, apiMs,
                coreMs, coreMs > 0 ? apiMs / coreMs : 0.0);
}
BENCHMARK(BM_ContactListThroughTheApi)->Iterations(15)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
