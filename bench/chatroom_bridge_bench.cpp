// The chat-room event bridge: 10,000 member-joined events sent from a callback-like thread to 4
// delegates on their own serial queues, timed on the sending thread, beside the raw limit
// measured in the same run: the same rooms wrapped and the same calls posted as prebuilt
// closures to the same queues. Prints the ratio bridge / raw (the target is at most 1.5).

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/Helper/QVMucSeam.h"
#include "api/ChatroomManager/QVChatroom.h"
#include "api/ChatroomManager/QVChatroomManagerListener.h"
#include "platform/dispatch.h"
#include "src/muc/qvmuc.h"

using quorvel::platform::DispatchQueue;
using quorvel::platform::DispatchQueuePtr;

namespace {

// Each event makes two calls per delegate, so one timed pass causes 10,000 x 4 x 2 = 80,000 runs.
constexpr int kEvents = 10000;
constexpr int kDelegates = 4;

class CountingDelegate : public QVChatroomManagerDelegate {
public:
    void userDidJoinChatroom(Room room, const std::string& user) override { count(room, user); }
    void didReceiveUserJoinedChatroom(Room room, const std::string& user) override { count(room, user); }
    // Atomic because the delegate's queue adds to it while the benchmark thread reads it.
    std::atomic<int64_t> runs{0};

private:
    // Both callbacks share this counter, so a sum over delegates tells when all calls have run.
    // DoNotOptimize keeps the compiler from dropping the arguments as unused.
    void count(const Room& room, const std::string& user) {
        benchmark::DoNotOptimize(room.get());
        benchmark::DoNotOptimize(user.data());
        runs.fetch_add(1, std::memory_order_release);
    }
};

struct Fixture {
    Fixture() {
        for (int i = 0; i < kDelegates; ++i) {
            queues.push_back(DispatchQueue::createSerial("bench-room-" + std::to_string(i)));
            targets.push_back(std::make_shared<CountingDelegate>());
            bridge.addDelegate(targets.back(), queues.back());
        }
        for (int i = 0; i < 16; ++i) rooms.push_back(std::make_shared<quorvel::QVChatroom>("room-" + std::to_string(i)));
    }
    // The release add and this acquire load pair up. The counters only grow, so a sum read while
    // queues are working can lag behind but not overshoot.
    int64_t runs() const {
        int64_t total = 0;
        for (const auto& target : targets) total += target->runs.load(std::memory_order_acquire);
        return total;
    }
    // Expects a running total since the fixture was made, since the counters are not reset between
    // passes.
    void waitForRuns(int64_t expected) const {
        while (runs() < expected) std::this_thread::yield();
    }

    std::vector<DispatchQueuePtr> queues;
    std::vector<std::shared_ptr<CountingDelegate>> targets;
    std::vector<std::shared_ptr<quorvel::QVChatroom>> rooms;
    // Declared last, so it is destroyed before the queues, delegates and rooms.
    qvsdk::QVChatroomManagerListener bridge;
};

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

void BM_MemberJoinedThroughTheBridge(benchmark::State& state) {
    Fixture fixture;
    const std::string user = "member";
    int64_t expected = 0;
    double raw = 0, bridged = 0;
    for (auto _ : state) {
        // Raw: wrap the room and post both calls to every delegate as closures.
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kEvents; ++i) {
            // One wrapper per event, shared by its eight closures; the 16 rooms are used in turn,
            // so event 17 takes room 1.
            auto room = qvsdk::QVMucSeam::chatroomWithCoreImpl(fixture.rooms[i % fixture.rooms.size()]);
            for (int d = 0; d < kDelegates; ++d) {
                auto target = fixture.targets[d];
                fixture.queues[d]->async([target, room, user] { target->userDidJoinChatroom(room, user); });
            }
            // A second loop over the delegates, so each gets its first call posted before any
            // second one.
            for (int d = 0; d < kDelegates; ++d) {
                auto target = fixture.targets[d];
                fixture.queues[d]->async([target, room, user] { target->didReceiveUserJoinedChatroom(room, user); });
            }
        }
        // Taken before the wait, so it covers wrapping and posting, not the delegates' work.
        const double rawTime = seconds(std::chrono::steady_clock::now() - start);
        expected += int64_t{kEvents} * kDelegates * 2;
        // The queues must drain here, or leftover raw closures would compete with the bridge pass.
        fixture.waitForRuns(expected);

        start = std::chrono::steady_clock::now();
        for (int i = 0; i < kEvents; ++i) {
            fixture.bridge.onMemberJoinedChatroom(fixture.rooms[i % fixture.rooms.size()], user);
        }
        const double bridgeTime = seconds(std::chrono::steady_clock::now() - start);
        // The same count as the raw pass: the bridge has to deliver both calls to each delegate,
        // or the wait below would not end.
        expected += int64_t{kEvents} * kDelegates * 2;
        fixture.waitForRuns(expected);

        raw += rawTime;
        bridged += bridgeTime;
        // Only the bridge's posting time is reported; the raw time appears in the counters.
        state.SetIterationTime(bridgeTime);
    }
    // Turns the summed seconds into a mean per iteration.
    const double n = static_cast<double>(state.iterations());
    state.counters["raw_ms"] = raw / n * 1e3;
    state.counters["bridge_ms"] = bridged / n * 1e3;
    state.counters["ratio"] = raw > 0 ? bridged / raw : 0;
    std::printf("chat-room bridge: %d member-joined events to %d delegates: bridge %.2f ms, raw %.2f ms, ratio %.2f "
                "(target <= 1.5)\n",
                kEvents, kDelegates, bridged / n * 1e3, raw / n * 1e3, raw > 0 ? bridged / raw : 0.0);
}
// The library picks the iteration count and may call the function several times to do so, so the
// printed line can appear more than once.
BENCHMARK(BM_MemberJoinedThroughTheBridge)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
