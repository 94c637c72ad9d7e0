// Decoding a sync download of chat items: through the protocol wrappers versus the generated
// classes alone. Both decode the envelope's items and the chat body in each item's payload and
// read every field.

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "messagebody.pb.h"
#include "protocol/messagebody.h"
#include "protocol/syncitems.h"
#include "redud.pb.h"

namespace {

using namespace quorvel::protocol;

// Both the number of items buildSyncDL writes and the factor by which the benchmarks turn
// iterations into items, so the two cannot drift apart: 10 iterations count as 1000 items.
constexpr int kMetas = 100;

// A sync download of 100 CHAT items, each with one text content and five extension items.
std::string buildSyncDL() {
    quorvel::pb::CommSyncDL dl;
    dl.set_next_key(987654321);
    dl.set_is_last(true);
    dl.set_timestamp(1700000000000ULL);
    for (int i = 0; i < kMetas; ++i) {
        auto* text = new MessageBodyContent(MessageBodyContent::TEXT);
        text->setText("message number " + std::to_string(i) + " with a little text in it");
        auto* body = new MessageBody(MessageBody::CHAT, JID("alice"), JID("bob"), text);
        // The values differ in C++ type (bool, int, long long, double, string), so that one item
        // takes the readers through several branches of their switches. For i = 3 the count is 3
        // and the ratio 0.75.
        body->addExt(new KeyValue("seen", true));
        body->addExt(new KeyValue("count", i));
        body->addExt(new KeyValue("stamp", 1700000000000LL + i));
        body->addExt(new KeyValue("ratio", 0.25 * i));
        // The explicit std::string matters: a bare literal could pick the bool constructor, since
        // pointer to bool is a standard conversion and outranks the user-defined one to
        // std::string.
        body->addExt(new KeyValue("tag", std::string("extension text")));
        Message item(JID("bob", "org#app", "chat.example", ""), body, 1000000ULL + i);
        item.setFrom(JID("alice", "org#app", "chat.example", "phone"));
        quorvel::pb::Meta* meta = dl.add_metas();
        *meta = item.pb();
        // Set after the assignment above, which replaces the whole Meta and would wipe a timestamp
        // set before it. Item 7 gets 1700000000007.
        meta->set_timestamp(1700000000000ULL + i);
    }
    return dl.SerializeAsString();
}

// Built on the first call and kept for the process. The benchmarks fetch it before their timed
// loops, so building is not timed and both decoders get the same bytes.
const std::string& syncBytes() {
    static const std::string bytes = buildSyncDL();
    return bytes;
}

// Chooses by the oneof case that was parsed, not by the declared type, which is read only as a
// field of its own (-1 when absent). DoNotOptimize keeps the compiler from dropping reads whose
// results nobody uses.
void readKeyValueRaw(const quorvel::pb::KeyValue& kv) {
    benchmark::DoNotOptimize(kv.key().size());
    benchmark::DoNotOptimize(kv.has_type() ? static_cast<int>(kv.type()) : -1);
    switch (kv.value_case()) {
        case quorvel::pb::KeyValue::kVarintValue: benchmark::DoNotOptimize(kv.varint_value()); break;
        case quorvel::pb::KeyValue::kFloatValue: benchmark::DoNotOptimize(kv.float_value()); break;
        case quorvel::pb::KeyValue::kDoubleValue: benchmark::DoNotOptimize(kv.double_value()); break;
        case quorvel::pb::KeyValue::kStringValue: benchmark::DoNotOptimize(kv.string_value().size()); break;
        default: break;
    }
}

// An absent JID needs no check by the caller: the generated accessor then returns the default
// instance, whose strings are read like any others.
void readJidRaw(const quorvel::pb::JID& jid) {
    benchmark::DoNotOptimize(jid.app_key().size());
    benchmark::DoNotOptimize(jid.name().size());
    benchmark::DoNotOptimize(jid.domain().size());
    benchmark::DoNotOptimize(jid.client_resource().size());
}

// The generated classes only.
int decodeRaw(const std::string& bytes) {
    quorvel::pb::CommSyncDL dl;
    dl.ParseFromString(bytes);
    benchmark::DoNotOptimize(dl.next_key());
    benchmark::DoNotOptimize(dl.is_last());
    benchmark::DoNotOptimize(dl.timestamp());
    int read = 0;
    for (const quorvel::pb::Meta& meta : dl.metas()) {
        benchmark::DoNotOptimize(meta.id());
        readJidRaw(meta.from());
        readJidRaw(meta.to());
        benchmark::DoNotOptimize(meta.timestamp());
        benchmark::DoNotOptimize(meta.routetype());
        // An absent ns reads as the field's default, so its presence is tested first. Skipped
        // items have had their envelope fields read but do not count in the result.
        if (!meta.has_ns() || meta.ns() != quorvel::pb::Meta::CHAT) continue;
        // The payload is a serialized message held as bytes inside the item, so parsing the
        // envelope leaves it undecoded and it takes this second parse. A payload that does not
        // parse is skipped.
        quorvel::pb::MessageBody body;
        if (!body.ParseFromString(meta.payload())) continue;
        benchmark::DoNotOptimize(body.type());
        readJidRaw(body.from());
        readJidRaw(body.to());
        benchmark::DoNotOptimize(body.ack_message_id());
        for (const auto& content : body.contents()) {
            benchmark::DoNotOptimize(content.type());
            benchmark::DoNotOptimize(content.text().size());
        }
        for (const auto& kv : body.ext()) readKeyValueRaw(kv);
        ++read;
    }
    return read;
}

// Reads the same four parts as readJidRaw, in the same order, so that a difference in time comes
// from the wrappers and not from the amount read.
void readJid(const JID& jid) {
    benchmark::DoNotOptimize(jid.appkey().size());
    benchmark::DoNotOptimize(jid.userName().size());
    benchmark::DoNotOptimize(jid.domain().size());
    benchmark::DoNotOptimize(jid.clientResource().size());
}

// The counterpart of readKeyValueRaw: valueType() selects the type that value<T>() is asked for.
// Bool and the integer types have four cases here where the generated class has a single varint
// case, and both string kinds share one read.
void readKeyValue(const KeyValue& kv) {
    benchmark::DoNotOptimize(kv.key().size());
    switch (kv.valueType()) {
        case KeyValue::BOOL: benchmark::DoNotOptimize(kv.value<bool>()); break;
        case KeyValue::INT: benchmark::DoNotOptimize(kv.value<int>()); break;
        case KeyValue::UINT: benchmark::DoNotOptimize(kv.value<unsigned int>()); break;
        case KeyValue::LLINT: benchmark::DoNotOptimize(kv.value<long long>()); break;
        case KeyValue::FLOAT: benchmark::DoNotOptimize(kv.value<float>()); break;
        case KeyValue::DOUBLE: benchmark::DoNotOptimize(kv.value<double>()); break;
        case KeyValue::STRING:
        case KeyValue::JSON_STRING: benchmark::DoNotOptimize(kv.value<std::string>().size()); break;
        default: break;
    }
}

// The way the session hands received chat items to the messaging core: one Message per item.
int decodeWrapped(const std::string& bytes) {
    SyncDL dl(bytes);
    benchmark::DoNotOptimize(dl.nextKey());
    benchmark::DoNotOptimize(dl.isLast());
    benchmark::DoNotOptimize(dl.serverTime());
    int read = 0;
    for (int i = 0; i < dl.metaSize(); ++i) {
        // Building this wrapper for each item is part of the cost being measured. The body pointer
        // taken from it below is used only within the same pass, while the item is alive.
        Message item(dl.meta(i));
        benchmark::DoNotOptimize(item.messageId());
        readJid(item.from());
        readJid(item.to());
        benchmark::DoNotOptimize(item.timestamp());
        benchmark::DoNotOptimize(item.routeType());
        const MessageBody* body = item.messageBody();
        // An item without a body is left out of the count after its envelope fields were read, as
        // decodeRaw does with an item it cannot read as chat.
        if (!body) continue;
        benchmark::DoNotOptimize(body->type());
        readJid(body->from());
        readJid(body->to());
        benchmark::DoNotOptimize(body->messageId());
        for (const MessageBodyContent* content : body->contents()) {
            benchmark::DoNotOptimize(content->type());
            benchmark::DoNotOptimize(content->text().size());
        }
        for (const KeyValue* kv : body->exts()) readKeyValue(*kv);
        ++read;
    }
    return read;
}

void BM_RawParse(benchmark::State& state) {
    const std::string& bytes = syncBytes();
    // Handing the returned count to DoNotOptimize keeps the call itself from being optimized away.
    for (auto _ : state) benchmark::DoNotOptimize(decodeRaw(bytes));
    state.SetItemsProcessed(state.iterations() * kMetas);
    // kIsRate makes the library divide the total by the run's measured time: 1000 iterations are
    // 100000 items, which over 0.5 s show as 200000 per second.
    state.counters["metas/s"] = benchmark::Counter(static_cast<double>(state.iterations() * kMetas), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RawParse);

void BM_WrapperDecode(benchmark::State& state) {
    const std::string& bytes = syncBytes();
    // Same loop and same counters as BM_RawParse, so the two results can be compared line by line;
    // only the decoder differs.
    for (auto _ : state) benchmark::DoNotOptimize(decodeWrapped(bytes));
    state.SetItemsProcessed(state.iterations() * kMetas);
    state.counters["metas/s"] = benchmark::Counter(static_cast<double>(state.iterations() * kMetas), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_WrapperDecode);

// Both decoders in turn on the same bytes, timed separately: "wrapper_over_raw" is the wrapper's
// time per item divided by the generated classes' time per item (goal: at most 2).
void BM_WrapperOverRaw(benchmark::State& state) {
    const std::string& bytes = syncBytes();
    using Clock = std::chrono::steady_clock;
    // The braces start both sums at zero; without them the durations would be indeterminate and
    // the additions below meaningless.
    Clock::duration raw{}, wrapped{};
    for (auto _ : state) {
        // Alternating the decoders within an iteration spreads slow changes in machine speed over
        // both sums. t1 ends the first interval and starts the second, so three clock readings are
        // enough.
        const auto t0 = Clock::now();
        benchmark::DoNotOptimize(decodeRaw(bytes));
        const auto t1 = Clock::now();
        benchmark::DoNotOptimize(decodeWrapped(bytes));
        const auto t2 = Clock::now();
        raw += t1 - t0;
        wrapped += t2 - t1;
    }
    // The items each decoder went through, not the sum of both: every iteration decodes the whole
    // download once with each.
    const double metas = static_cast<double>(state.iterations() * kMetas);
    const double rawSeconds = std::chrono::duration<double>(raw).count();
    const double wrappedSeconds = std::chrono::duration<double>(wrapped).count();
    // Plain values without kIsRate: the division by each decoder's own time is done here, whereas
    // the library would divide by the time of the whole loop, which covers both.
    state.counters["raw_metas/s"] = metas / rawSeconds;
    state.counters["wrapper_metas/s"] = metas / wrappedSeconds;
    // The item count cancels out, so the ratio of the times is the ratio per item: 0.2 s raw and
    // 0.3 s wrapped give 1.5.
    state.counters["wrapper_over_raw"] = wrappedSeconds / rawSeconds;
}
BENCHMARK(BM_WrapperOverRaw);

}  // namespace
