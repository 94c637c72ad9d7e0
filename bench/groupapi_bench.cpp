// The public group interface.
//
// BM_GroupEventsThroughTheBridge: 10,000 group events (member joined and mutes added, in turn)
// sent from a callback-like thread through the group event bridge to 4 delegates on their own
// serial queues, timed on the sending thread, beside the raw limit measured in the same run: the
// same groups wrapped and the same calls posted as prebuilt closures to the same queues.
// Counter ratio = bridge / raw (target: at most 1.5).
//
// BM_JoinedGroupsPageThroughTheApi: getJoinedGroupsFromServerWithPage of 200 groups with their
// details from the local server, beside the core group manager's fetchAllMyGroupsWithPage alone,
// measured in turn in every iteration, each first every other time. Counter ratio = API / core (target: at most 1.1).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/Helper/QVManagerSeam.h"
#include "api/Helper/QVMucSeam.h"
#include "api/GroupManager/QVGroupManager.h"
#include "api/GroupManager/QVGroupManagerListener.h"
#include "platform/dispatch.h"
#include "src/muc/qvgroup.h"
#include "tests/chat/chat_link_util.h"
#include "tools/localserver/groupservice.h"

using quorvel::platform::DispatchQueue;
using quorvel::platform::DispatchQueuePtr;

namespace {

using SteadyClock = std::chrono::steady_clock;
namespace test = quorvel::test;

// Each timed loop posts kEvents * kDelegates = 40,000 delegate calls, the same number on the raw
// side as on the bridge side, so the two times can be divided directly.
constexpr int kEvents = 10000;
constexpr int kDelegates = 4;
constexpr int kGroups = 200;
constexpr int kMembersPerGroup = 20;

// Counts calls without checking their content. DoNotOptimize keeps the compiler from dropping the
// arguments as unused, so both paths must really deliver them.
class CountingDelegate : public QVGroupManagerDelegate {
public:
    void userDidJoinGroup(Group group, const std::string& user) override {
        benchmark::DoNotOptimize(group.get());
        benchmark::DoNotOptimize(user.data());
        // Release pairs with the acquire load in BridgeFixture::runs(): the callback runs on its
        // queue while the benchmark thread polls the count.
        runs.fetch_add(1, std::memory_order_release);
    }
    void groupMuteListDidUpdateAddedMutedMembersMuteExpire(Group group, const Names& names, int64_t expiry) override {
        benchmark::DoNotOptimize(group.get());
        benchmark::DoNotOptimize(names.data());
        benchmark::DoNotOptimize(expiry);
        runs.fetch_add(1, std::memory_order_release);
    }
    std::atomic<int64_t> runs{0};
};

// targets[i] is registered with queues[i]. The raw loop relies on that pairing to post each
// delegate's calls to the queue the bridge was given for it, so the vectors must stay in step.
struct BridgeFixture {
    BridgeFixture() {
        for (int i = 0; i < kDelegates; ++i) {
            queues.push_back(DispatchQueue::createSerial("bench-group-" + std::to_string(i)));
            targets.push_back(std::make_shared<CountingDelegate>());
            bridge.addDelegate(targets.back(), queues.back());
        }
        // Events pick group i % 16. As 16 is even, groups with an even index only get joins and
        // odd ones only get mutes: event 16 is a join for group 0, event 17 a mute for group 1.
        for (int i = 0; i < 16; ++i) groups.push_back(std::make_shared<quorvel::QVGroup>("group-" + std::to_string(i)));
    }
    // The counters are read one after another, not as a snapshot. They only grow, so a total that
    // has reached the expected value stays reached.
    int64_t runs() const {
        int64_t total = 0;
        for (const auto& target : targets) total += target->runs.load(std::memory_order_acquire);
        return total;
    }
    // The counters are never reset, so expected is the total since the fixture was built: 40,000
    // after the first raw loop, 80,000 after the first bridge loop, 120,000 after the next raw
    // loop. There is no timeout; the wait ends only when that many calls have run.
    void waitForRuns(int64_t expected) const {
        while (runs() < expected) std::this_thread::yield();
    }

    std::vector<DispatchQueuePtr> queues;
    std::vector<std::shared_ptr<CountingDelegate>> targets;
    std::vector<std::shared_ptr<quorvel::QVGroup>> groups;
    qvsdk::QVGroupManagerListener bridge;
};

double seconds(SteadyClock::duration d) { return std::chrono::duration<double>(d).count(); }

void BM_GroupEventsThroughTheBridge(benchmark::State& state) {
    BridgeFixture fixture;
    const std::string user = "member";
    const std::vector<std::string> muted = {"m1", "m2", "m3"};
    constexpr int64_t kExpiry = 4638873600000;
    int64_t expected = 0;
    double raw = 0, bridged = 0;
    for (auto _ : state) {
        // Raw: wrap the group and post the call to every delegate as a closure.
        auto start = SteadyClock::now();
        for (int i = 0; i < kEvents; ++i) {
            // Wrapped once per event and shared by the four closures, so the raw time includes one
            // wrap for every four posts.
            auto group = qvsdk::QVMucSeam::groupWithCoreImpl(fixture.groups[i % fixture.groups.size()]);
            if (i % 2 == 0) {
                for (int d = 0; d < kDelegates; ++d) {
                    // The closure runs later on another thread, so it holds its own reference to
                    // the delegate and the group and its own copy of the arguments.
                    auto target = fixture.targets[d];
                    fixture.queues[d]->async([target, group, user] { target->userDidJoinGroup(group, user); });
                }
            } else {
                for (int d = 0; d < kDelegates; ++d) {
                    auto target = fixture.targets[d];
                    fixture.queues[d]->async([target, group, muted] {
                        target->groupMuteListDidUpdateAddedMutedMembersMuteExpire(group, muted, kExpiry);
                    });
                }
            }
        }
        // Read before the wait, so it covers posting on this thread and not the time the queues
        // need to finish.
        const double rawTime = seconds(SteadyClock::now() - start);
        expected += int64_t{kEvents} * kDelegates;
        // Empties the queues before the bridge loop starts; otherwise leftover raw calls would
        // compete with it and be counted among its runs.
        fixture.waitForRuns(expected);

        start = SteadyClock::now();
        for (int i = 0; i < kEvents; ++i) {
            const auto& group = fixture.groups[i % fixture.groups.size()];
            if (i % 2 == 0) {
                fixture.bridge.onMemberJoinedGroup(group, user);
            } else {
                fixture.bridge.onAddMutesFromGroup(group, muted, kExpiry);
            }
        }
        const double bridgeTime = seconds(SteadyClock::now() - start);
        expected += int64_t{kEvents} * kDelegates;
        fixture.waitForRuns(expected);

        raw += rawTime;
        bridged += bridgeTime;
        // Only the bridge time becomes the reported benchmark time; the raw time shows up in the
        // counters alone.
        state.SetIterationTime(bridgeTime);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["raw_ms"] = raw / n * 1e3;
    state.counters["bridge_ms"] = bridged / n * 1e3;
    state.counters["ratio"] = raw > 0 ? bridged / raw : 0;
    std::printf("group bridge: %d events to %d delegates: bridge %.2f ms, raw %.2f ms, ratio %.2f (target <= 1.5)\n",
                kEvents, kDelegates, bridged / n * 1e3, raw / n * 1e3, raw > 0 ? bridged / raw : 0.0);
}
// With manual time the library chooses the iteration count from the reported bridge times. It may
// call the function several times while doing so, and each call prints its own line.
BENCHMARK(BM_GroupEventsThroughTheBridge)->UseManualTime()->Unit(benchmark::kMillisecond);

// Takes a copy because sorting reorders it. An even count yields the upper of the two middle
// values: for 16 samples, index 8, the ninth smallest.
double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double msSince(SteadyClock::time_point start) {
    return std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
}

void BM_JoinedGroupsPageThroughTheApi(benchmark::State& state) {
    auto server = test::startChatServer();
    server->createAccount(test::kChatApp, "alice", "alice-pw");
    for (int g = 0; g < kGroups; ++g) {
        std::vector<std::string> members;
        // Ids step by 100 per group and kMembersPerGroup is below 100, so no two groups share a
        // member: group 0 has user_0 to user_19, group 1 has user_100 to user_119.
        for (int m = 0; m < kMembersPerGroup; ++m) members.push_back("user_" + std::to_string(g * 100 + m));
        server->groups().createGroup(test::kChatApp, false, "alice", members, "group " + std::to_string(g));
    }
    test::ChatDevice device(*server, "uuid-bench");
    if (device.client->login("alice", "alice-pw")->mErrorCode != 0) return state.SkipWithError("login failed");
    auto* core = device.client->getGroupManager();
    auto api = qvsdk::QVManagerSeam::make<QVGroupManager>(device.client.get(), nullptr);

    std::vector<double> coreTimes, apiTimes;
    bool coreFirst = true;
    for (auto _ : state) {
        auto runCore = [&] {
            const auto start = SteadyClock::now();
            quorvel::QVError error;
            // Pages count from 1, and one page of kGroups has room for all the groups created
            // above, so any size other than 200 is a failure.
            const auto raw = core->fetchAllMyGroupsWithPage(1, kGroups, error);
            coreTimes.push_back(msSince(start));
            if (error.mErrorCode != 0 || raw.size() != kGroups) state.SkipWithError("core fetch failed");
        };
        auto runApi = [&] {
            const auto start = SteadyClock::now();
            std::shared_ptr<QVError> apiError;
            const auto list = api->getJoinedGroupsFromServerWithPage(1, kGroups, &apiError);
            const double apiMs = msSince(start);
            apiTimes.push_back(apiMs);
            if (apiError || list.size() != kGroups) state.SkipWithError("API fetch failed");
            // SetIterationTime expects seconds, while msSince returns milliseconds.
            state.SetIterationTime(apiMs / 1000.0);
        };
        // In turn, each first every other time: the second call of a pair finds the rows stored.
        if (coreFirst) {
            runCore();
            runApi();
        } else {
            runApi();
            runCore();
        }
        coreFirst = !coreFirst;
    }
    api->removeGroupListener();
    const double coreMs = median(coreTimes), apiMs = median(apiTimes);
    state.counters["core_median_ms"] = coreMs;
    state.counters["api_median_ms"] = apiMs;
    // A ratio of medians, so a single slow request on either side hardly moves it.
    state.counters["ratio"] = coreMs > 0 ? apiMs / coreMs : 0;
    std::printf("joined groups page of %d: API %.2f ms, core %.2f ms, ratio %.3f (target <= 1.1)\n", kGroups, apiMs,
                coreMs, coreMs > 0 ? apiMs / coreMs : 0.0);
}
// The count is fixed and even so that each side goes first equally often, 8 times out of 16; an
// odd count would favour one side.
BENCHMARK(BM_JoinedGroupsPageThroughTheApi)->Iterations(16)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
