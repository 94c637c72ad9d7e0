// The public message objects and the chat event bridge, each beside its raw limit measured in
// the same iteration:
// - wrapping 1,000 core messages (text body, ten extension attributes) in QVMessage and reading
//   every property and the extension, versus the same reads on the core messages (target 2x);
// - a batch of 1,000 received messages through the bridge to 4 delegates, time on the calling
//   (callback) thread, versus wrapping the same pointers and posting the same number of
//   closures (target 1.5x).
// Times are CPU time of the calling thread. After the run it prints the ratios.

#include <benchmark/benchmark.h>

#include <atomic>
#include <ctime>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/ChatManager/QVMessageSeam.h"
#include "api/ChatManager/QVChatManagerListener.h"
#include "api/ChatManager/QVMessage.h"
#include "platform/dispatch.h"
#include "src/message/qvmessage.h"
#include "src/message/qvtextmessagebody.h"
#include "src/runtime/qvattributevalue.h"

using quorvel::platform::DispatchQueue;
using quorvel::platform::DispatchQueuePtr;

namespace {

// Both sides of each benchmark run over the same 1,000 messages, so a ratio does not depend on
// this number directly.
constexpr int kMessages = 1000;
constexpr int kDelegates = 4;

// Both sides are measured in CPU time of the calling thread: on a shared machine the wall clock
// mostly measures the time the thread waited for a core.
double threadSeconds() {
    timespec now{};
    // This clock advances only while the calling thread runs. Work that the delegate queues do on
    // other threads is therefore left out of both sides of BM_BridgeBatch.
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Builds the messages that both benchmarks read. The content is fixed, so two runs work on equal
// data, and the callers build the list before their loops to keep this cost out of the measured
// times.
std::vector<std::shared_ptr<quorvel::QVMessage>> coreMessages() {
    std::vector<std::shared_ptr<quorvel::QVMessage>> messages;
    for (int i = 0; i < kMessages; ++i) {
        auto m = std::make_shared<quorvel::QVMessage>("msg" + std::to_string(i), quorvel::QVMessage::CHAT_TYPE_CHAT);
        m->setFrom("alice");
        m->setTo("bob");
        m->setConversationId("bob");
        m->setTimestamp(1'700'000'000'000 + i);
        m->setLocalTime(1'700'000'000'000 + i);
        m->addBody(std::make_shared<quorvel::QVTextMessageBody>("text of message " + std::to_string(i)));
        // The ten attributes spread over the kinds that readCore() switches on. The type of the
        // literal decides what is passed: 42 is an int, 1234567890123LL a long long, 1.25f a float
        // and 7u an unsigned int.
        m->setAttribute("s1", std::string("value one"));
        m->setAttribute("s2", std::string("value two"));
        m->setAttribute("i1", 42);
        m->setAttribute("i2", -7);
        m->setAttribute("l1", 1234567890123LL);
        m->setAttribute("b1", true);
        m->setAttribute("d1", 2.5);
        m->setAttribute("f1", 1.25f);
        m->setAttribute("u1", 7u);
        m->setAttribute("j1", quorvel::QVJsonString("{\"a\":[1,2],\"b\":\"c\"}"));
        messages.push_back(std::move(m));
    }
    return messages;
}

// Every property of the core message and every attribute read by its stored kind.
int64_t readCore(const quorvel::QVMessage& m) {
    // Each value read goes into a sum, so that the compiler has to perform the read. For the first
    // message the strings add 4 + 3 + 5 + 3 = 15, from msg0, bob, alice and bob.
    int64_t sum = static_cast<int64_t>(m.msgId().size() + m.conversationId().size() + m.from().size() + m.to().size());
    sum += m.msgDirection() + m.timestamp() + m.localTime() + m.chatType() + m.status();
    sum += m.isRead() + m.isReadAcked() + m.isDeliverAcked();
    const auto bodies = m.bodies();
    // The cast is unchecked and holds because coreMessages() gives each message one text body.
    // Messages with another kind of first body would need a check of the type here.
    if (!bodies.empty()) sum += static_cast<quorvel::QVTextMessageBody&>(*bodies.front()).text().size();
    for (const auto& [key, value] : m.ext()) {
        sum += static_cast<int64_t>(key.size());
        // The type asked of value() has to follow the stored kind, which is why the read goes
        // through this switch. Fractions are cut off when added to the sum: 2.5 adds 2 and 1.25
        // adds 1.
        switch (value->type()) {
            case quorvel::ATTR_STRING: sum += static_cast<int64_t>(value->value<std::string>().size()); break;
            case quorvel::ATTR_INT64: sum += value->value<long long>(); break;
            case quorvel::ATTR_INT: sum += value->value<int>(); break;
            case quorvel::ATTR_UINT: sum += value->value<unsigned int>(); break;
            case quorvel::ATTR_FLOAT: sum += static_cast<int64_t>(value->value<float>()); break;
            case quorvel::ATTR_DOUBLE: sum += static_cast<int64_t>(value->value<double>()); break;
            case quorvel::ATTR_BOOL: sum += value->value<bool>(); break;
            case quorvel::ATTR_JSONSTRING: sum += static_cast<int64_t>(value->value<std::string>().size()); break;
            default: break;
        }
    }
    return sum;
}

// The counterpart of readCore() on the public object. The extension adds its number of entries
// here, where readCore() adds key lengths and values, so the two results differ for one message.
// Nothing compares them; they just keep the reads alive.
int64_t readApi(const QVMessage& m) {
    int64_t sum = static_cast<int64_t>(m.messageId().size() + m.conversationId().size() + m.from().size() + m.to().size());
    sum += m.direction() + m.timestamp() + m.localTime() + m.chatType() + m.status();
    sum += m.isRead() + m.isReadAcked() + m.isDeliverAcked();
    // The checked cast gives null for an absent body or one of another kind, and such a body adds
    // nothing.
    if (auto body = std::dynamic_pointer_cast<QVTextMessageBody>(m.body())) sum += body->text().size();
    if (auto ext = m.ext()) sum += static_cast<int64_t>(ext->size());
    return sum;
}

// Raw and public reads alternate within one iteration, so a change in machine load tends to reach
// both. The public side is reported as the benchmark's time, and the raw side appears in the
// counters.
void BM_WrapAndRead(benchmark::State& state) {
    const auto messages = coreMessages();
    double raw = 0, api = 0;
    for (auto _ : state) {
        int64_t sum = 0;
        double start = threadSeconds();
        for (const auto& m : messages) sum += readCore(*m);
        const double rawTime = threadSeconds() - start;
        start = threadSeconds();
        // The wrapper is a temporary that lives until the end of this statement, so creating it
        // and letting go of it are both part of the measured time.
        for (const auto& m : messages) sum += readApi(*qvsdk::QVMessageSeam::initWithCoreMessage(m));
        const double apiTime = threadSeconds() - start;
        benchmark::DoNotOptimize(sum);
        raw += rawTime;
        api += apiTime;
        state.SetIterationTime(apiTime);
    }
    // The sums are in seconds over the whole run, so dividing by the iterations and multiplying by
    // 1e6 gives microseconds per iteration: 0.002 s over 4 iterations is 500. The ratio is taken
    // from the sums, so longer iterations weigh more.
    const double n = static_cast<double>(state.iterations());
    state.counters["raw_us"] = raw / n * 1e6;
    state.counters["api_us"] = api / n * 1e6;
    state.counters["ratio"] = raw > 0 ? api / raw : 0;
}
// Manual time makes the library use the value from SetIterationTime(). It also appends
// /manual_time to the reported name, which the rows in main() must repeat.
BENCHMARK(BM_WrapAndRead)->UseManualTime();

class CountingDelegate : public QVChatManagerDelegate {
public:
    void messagesDidReceive(const MessageList& messages) override { note(messages); }
    void didReceiveMessages(const MessageList& messages) override { note(messages); }
    // Both callbacks end here, so one batch raises runs by two per delegate. The size is added
    // first, and the release on runs makes it visible to a thread that reads runs with acquire.
    void note(const MessageList& messages) {
        size.fetch_add(static_cast<int64_t>(messages.size()), std::memory_order_relaxed);
        runs.fetch_add(1, std::memory_order_release);
    }
    std::atomic<int64_t> runs{0};
    std::atomic<int64_t> size{0};
};

void BM_BridgeBatch(benchmark::State& state) {
    const auto messages = coreMessages();
    qvsdk::QVChatManagerListener bridge;
    std::vector<DispatchQueuePtr> queues;
    std::vector<std::shared_ptr<CountingDelegate>> delegates;
    for (int i = 0; i < kDelegates; ++i) {
        // Each delegate gets a serial queue of its own. The raw half posts to these same queues,
        // so both halves pay for the same kind of hand-off.
        queues.push_back(DispatchQueue::createSerial("bench-chatbridge-" + std::to_string(i)));
        delegates.push_back(std::make_shared<CountingDelegate>());
        bridge.addDelegate(delegates.back(), queues.back());
    }
    auto runs = [&] {
        int64_t total = 0;
        for (const auto& d : delegates) total += d->runs.load(std::memory_order_acquire);
        return total;
    };
    // The delegates' counters are not reset, so the expected total grows with them: 8 after the
    // first raw half, 16 after the first bridge half, 24 after the next raw half.
    int64_t expected = 0;
    double raw = 0, bridged = 0;
    for (auto _ : state) {
        // Raw: the same wrappers, one shared list, the same number of closures (two per delegate).
        double start = threadSeconds();
        // The closures share this list and keep it alive until they have run. The local pointer
        // lasts to the end of the iteration, so freeing the raw wrappers falls into neither
        // measured section.
        auto list = std::make_shared<QVChatManagerDelegate::MessageList>();
        list->reserve(messages.size());
        for (const auto& m : messages) list->push_back(qvsdk::QVMessageSeam::initWithCoreMessage(m));
        for (int i = 0; i < kDelegates; ++i) {
            auto delegate = delegates[i];
            queues[i]->async([delegate, list] { delegate->messagesDidReceive(*list); });
            queues[i]->async([delegate, list] { delegate->didReceiveMessages(*list); });
        }
        const double rawTime = threadSeconds() - start;
        // Waiting for the 2 * 4 = 8 callbacks lets the raw closures do their work before the
        // bridge is measured, so the halves do not compete for the queues.
        expected += 2 * kDelegates;
        while (runs() < expected) std::this_thread::yield();

        start = threadSeconds();
        bridge.onReceiveMessages(messages);
        const double bridgeTime = threadSeconds() - start;
        // The wait relies on the bridge calling both callbacks once per delegate for this batch.
        // Fewer calls would leave the loop spinning, and extra ones would end a later wait too
        // early.
        expected += 2 * kDelegates;
        while (runs() < expected) std::this_thread::yield();

        raw += rawTime;
        bridged += bridgeTime;
        state.SetIterationTime(bridgeTime);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["raw_us"] = raw / n * 1e6;
    state.counters["bridge_us"] = bridged / n * 1e6;
    state.counters["ratio"] = raw > 0 ? bridged / raw : 0;
}
BENCHMARK(BM_BridgeBatch)->UseManualTime();

// Picks the ratio out of the results as they are reported and passes them on to the console
// output, so that main() can compare them with the targets afterwards.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            const bool single = run.run_type == Run::RT_Iteration && run.iterations > 0;
            if (!median && !single) continue;
            auto counter = run.counters.find("ratio");
            // A median replaces whatever is stored, while a single run is kept only if the name
            // has no entry yet. With repetitions giving 1.8 first and a median of 1.7, the map
            // ends with 1.7. Both kinds share one key because run_name carries no aggregate
            // suffix.
            if (counter != run.counters.end() && (median || !ratios.count(run.run_name.str()))) {
                ratios[run.run_name.str()] = counter->second.value;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> ratios;
};

}  // namespace

int main(int argc, char** argv) {
    // Takes the library's own flags out of argv, such as a filter or a repetition count, and has
    // to come before the benchmarks run.
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\npublic objects / raw, measured in the same iterations\n");
    const struct {
        const char* name;
        const char* what;
        double limit;
    } rows[] = {
        {"BM_WrapAndRead/manual_time", "wrap 1,000 messages and read all   ", 2.0},
        {"BM_BridgeBatch/manual_time", "1,000 received through the bridge  ", 1.5},
    };
    // A benchmark that was filtered out or gave no ratio has no entry and prints no row. A missed
    // target changes the printed text but not the exit code.
    for (const auto& row : rows) {
        auto ratio = reporter.ratios.find(row.name);
        if (ratio == reporter.ratios.end()) continue;
        // The comparison uses the unrounded ratio, so 2.004 against a limit of 2.0 prints as 2.00
        // and is still marked.
        std::printf("  %s: %.2f (target at most %.1f)%s\n", row.what, ratio->second, row.limit,
                    ratio->second <= row.limit ? "" : "  ABOVE TARGET");
    }
    benchmark::Shutdown();
    return 0;
}
