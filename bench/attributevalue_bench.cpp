// Cost of the attribute value text conversions: making a value from a scalar or text, reading
// it back with value<T>(), and writing it into a JSON writer.
#include <benchmark/benchmark.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdint>
#include <string>

#include "src/runtime/qvattributevalue.h"

using quorvel::QVAttributeValue;

namespace {

// The argument changes each round, so the conversion cannot be folded to one constant result;
// DoNotOptimize keeps the otherwise unused value from being dropped.
void BM_ConstructFromInt(benchmark::State& state) {
    int i = 123456;
    for (auto _ : state) {
        QVAttributeValue value(i++);
        benchmark::DoNotOptimize(value);
    }
}
BENCHMARK(BM_ConstructFromInt);

void BM_ConstructFromInt64(benchmark::State& state) {
    // Nineteen digits, far beyond 32 bits, so this is the long case beside the six digits that
    // BM_ConstructFromInt starts from.
    int64_t i = 1234567890123456789LL;
    for (auto _ : state) {
        QVAttributeValue value(i++);
        benchmark::DoNotOptimize(value);
    }
}
BENCHMARK(BM_ConstructFromInt64);

void BM_ConstructFromDouble(benchmark::State& state) {
    double d = 0.1;
    for (auto _ : state) {
        QVAttributeValue value(d);
        benchmark::DoNotOptimize(value);
        // Steps by a third to give fresh fractions: 0.1, then about 0.4333, then about 0.7667.
        d += 1.0 / 3.0;
    }
}
BENCHMARK(BM_ConstructFromDouble);

void BM_ConstructFromString(benchmark::State& state) {
    // At 29 characters the text exceeds the usual inline buffer of std::string, so copying such a
    // string includes a heap allocation.
    const std::string text = "a message extension attribute";
    for (auto _ : state) {
        QVAttributeValue value(text);
        benchmark::DoNotOptimize(value);
    }
}
BENCHMARK(BM_ConstructFromString);

void BM_ValueInt(benchmark::State& state) {
    // Made once before the loop, so only the read is timed; the negative number brings the sign
    // into it.
    const QVAttributeValue value(-1234567);
    for (auto _ : state) benchmark::DoNotOptimize(value.value<int>());
}
BENCHMARK(BM_ValueInt);

void BM_ValueInt64(benchmark::State& state) {
    // The braces fix the type as int64_t, which on some platforms is long and not the long long of
    // the LL suffix.
    const QVAttributeValue value(int64_t{-1234567890123456789LL});
    for (auto _ : state) benchmark::DoNotOptimize(value.value<int64_t>());
}
BENCHMARK(BM_ValueInt64);

void BM_ValueDouble(benchmark::State& state) {
    // A third has no short decimal form, so it needs about sixteen digits to read back as the same
    // double.
    const QVAttributeValue value(1.0 / 3.0);
    for (auto _ : state) benchmark::DoNotOptimize(value.value<double>());
}
BENCHMARK(BM_ValueDouble);

void BM_ValueString(benchmark::State& state) {
    const QVAttributeValue value(std::string("a message extension attribute"));
    for (auto _ : state) benchmark::DoNotOptimize(value.value<std::string>());
}
BENCHMARK(BM_ValueString);

// One value written as a member of an object, as REST bodies and message extensions do.
void writeJson(benchmark::State& state, const QVAttributeValue& value) {
    // Shared by all rounds: Clear() drops the text but keeps the memory, so growth of the buffer
    // is paid at the start only.
    rapidjson::StringBuffer buffer;
    for (auto _ : state) {
        buffer.Clear();
        // A RapidJSON writer takes one complete root value, so each round needs a new one.
        rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
        writer.StartObject();
        writer.Key("k");
        // Has to emit exactly one value, because the key before it is waiting for one when
        // EndObject() runs.
        value.write(&writer);
        writer.EndObject();
        benchmark::DoNotOptimize(buffer.GetString());
    }
}

// The temporary is built before writeJson starts its loop and lives until the call returns, so its
// construction is not in the figure.
void BM_WriteJsonInt(benchmark::State& state) { writeJson(state, QVAttributeValue(-1234567)); }
BENCHMARK(BM_WriteJsonInt);

void BM_WriteJsonInt64(benchmark::State& state) { writeJson(state, QVAttributeValue(int64_t{1234567890123456789LL})); }
BENCHMARK(BM_WriteJsonInt64);

void BM_WriteJsonDouble(benchmark::State& state) { writeJson(state, QVAttributeValue(1.0 / 3.0)); }
BENCHMARK(BM_WriteJsonDouble);

void BM_WriteJsonString(benchmark::State& state) {
    writeJson(state, QVAttributeValue(std::string("a message extension attribute")));
}
BENCHMARK(BM_WriteJsonString);

}  // namespace
