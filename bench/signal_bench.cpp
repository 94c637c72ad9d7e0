// The conference signalling client's reading and sending paths against their raw limits, each
// measured in the same iteration as its raw counterpart.
//
// BM_EnterAnswer: an enter answer with 1,000 members and 1,000 streams read through the
// schemas (answer, member and stream schemas, values copied into records) versus one rapidjson
// parse of the same frame with direct member reads into the same records. Limit: ratio <= 2.
//
// BM_SendRequests: 100,000 small requests (rtc update bodies) through the transaction writer
// (envelope with time and id, no logger listening so no log line built, transaction kept when an answer
// is expected, no-op host) versus writing the same objects, envelope included, with a rapidjson
// writer and copying them. Limit: ratio <= 1.5. The argument says whether an answer is
// expected; when it is, the loop answers every request right after it left (taking the
// transaction back), as a server that keeps up would.

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "media/signal/xprotomessages.h"
#include "media/signal/xsignalclient.h"
#include "media/signal/xsignallog.h"
#include "media/signal/xsignaltsx.h"

namespace {

using namespace quorvel::xsig;

// Both readers copy into these same types, so the cost of copying strings and growing vectors
// falls on both sides of the ratio.
struct MemberRecord {
    std::string id, name, ext;
    std::vector<std::string> vcodes;
};
// Both readers fill this by position with a braced list: id, name, memId, ext, then voff, aoff,
// type, sver, csrc. Swapping two fields of the same type here still compiles but silently mixes up
// the values.
struct StreamRecord {
    std::string id, name, memId, ext;
    int voff = 0, aoff = 0, type = 0, sver = 0;
    // Stays at -1 when the frame has no usable csrc; both readers pass -1 as their fallback.
    int64_t csrc = -1;
};
struct EnterRecord {
    std::string sessId, memId;
    int cver = -1;
    std::vector<MemberRecord> members;
    std::vector<StreamRecord> streams;
};

// The text depends on the two counts alone, so one frame can serve all iterations. The tsxId is
// fixed because the readers parse the frame without any waiting request.
std::string enterAnswer(int members, int streams) {
    rapidjson::StringBuffer b;
    rapidjson::Writer<rapidjson::StringBuffer> w(b);
    w.StartObject();
    w.Key("op"), w.Int(1001), w.Key("tsxId"), w.String("abcd-17-wxyz"), w.Key("result"), w.Int(0);
    w.Key("sessId"), w.String("sess-0001"), w.Key("memId"), w.String("mem-0000"), w.Key("cver"), w.Int(7);
    w.Key("mems");
    w.StartArray();
    for (int i = 0; i < members; ++i) {
        std::string n = std::to_string(i);
        w.StartObject();
        w.Key("id"), w.String(("mem-" + n).c_str()), w.Key("name"), w.String(("user" + n).c_str());
        // The ext value is JSON carried as a plain string, so the writer escapes its quotes and
        // both readers have to unescape them.
        w.Key("ext"), w.String("{\"dev\":\"phone\"}"), w.Key("vcodes");
        w.StartArray(), w.String("VP8"), w.String("H264"), w.EndArray();
        w.EndObject();
    }
    w.EndArray();
    w.Key("streams");
    w.StartArray();
    for (int i = 0; i < streams; ++i) {
        std::string n = std::to_string(i);
        w.StartObject();
        w.Key("id"), w.String(("st-" + n).c_str()), w.Key("name"), w.String("camera"), w.Key("voff"), w.Int(i % 2);
        w.Key("aoff"), w.Int(0), w.Key("type"), w.Int(0), w.Key("memId"), w.String(("mem-" + n).c_str());
        // A different csrc for each stream, 100000 to 100999 for 1,000 streams, lets the benchmark
        // compare the last record of both readers.
        w.Key("sver"), w.Int(3), w.Key("ext"), w.String("x"), w.Key("csrc"), w.Int64(100000 + i);
        w.EndObject();
    }
    w.EndArray();
    w.EndObject();
    return b.GetString();
}

// Parses in two stages: the answer's schema finds the arrays, then each element goes through its
// own member or stream schema. The first element that fails ends the read with false, leaving the
// records gathered so far in out.
bool readWithSchemas(const std::string& frame, EnterRecord& out) {
    std::ostringstream err;
    XProtoEnterRsp rsp;
    if (rsp.parse(frame.c_str(), err) != 0 || rsp.result.intValue != 0) return false;
    out.sessId = rsp.sessId.strValue;
    out.memId = rsp.memId.strValue;
    out.cver = rsp.cver.intValue;
    // The pointer is used without a check, so the frame must contain mems, and likewise streams
    // below. enterAnswer writes both arrays even when they are empty.
    for (const auto& v : rsp.mems.found->GetArray()) {
        XProtoMember m;
        if (m.parse(v, err) != 0) return false;
        MemberRecord r{m.id.strValue, m.name.strValue, m.ext.strValue, {}};
        // A member without vcodes is accepted and keeps an empty list. Entries that are not
        // strings are skipped, as in readRaw.
        if (m.vcodes.found) {
            for (const auto& c : m.vcodes.found->GetArray()) {
                if (c.IsString()) r.vcodes.emplace_back(c.GetString(), c.GetStringLength());
            }
        }
        out.members.push_back(std::move(r));
    }
    for (const auto& v : rsp.streams.found->GetArray()) {
        XProtoStream s;
        if (s.parse(v, err) != 0) return false;
        out.streams.push_back({s.id.strValue, s.name.strValue, s.memId.strValue, s.ext.strValue, s.voff.intValue,
                               s.aoff.intValue, s.type.intValue, s.sver.intValue, s.csrc.int64Or(-1)});
    }
    return true;
}

// A single FindMember both tests for the key and fetches the value. A missing key or a value that
// is not a string gives an empty string.
std::string str(const rapidjson::Value& o, const char* key) {
    auto it = o.FindMember(key);
    return it != o.MemberEnd() && it->value.IsString() ? std::string(it->value.GetString(), it->value.GetStringLength())
                                                       : std::string();
}
// IsInt rejects fractions and numbers outside 32 bits, so 1.5 or 3000000000 gives def and not a
// truncated value.
int num(const rapidjson::Value& o, const char* key, int def) {
    auto it = o.FindMember(key);
    return it != o.MemberEnd() && it->value.IsInt() ? it->value.GetInt() : def;
}

bool readRaw(const std::string& frame, EnterRecord& out) {
    rapidjson::Document d;
    d.Parse(frame.c_str());
    // A failed parse leaves the document null, which the object test catches. The default of -1
    // makes a missing result count as a failure too.
    if (!d.IsObject() || num(d, "result", -1) != 0) return false;
    out.sessId = str(d, "sessId");
    out.memId = str(d, "memId");
    out.cver = num(d, "cver", -1);
    for (const auto& v : d["mems"].GetArray()) {
        MemberRecord r{str(v, "id"), str(v, "name"), str(v, "ext"), {}};
        auto it = v.FindMember("vcodes");
        if (it != v.MemberEnd() && it->value.IsArray()) {
            for (const auto& c : it->value.GetArray()) {
                if (c.IsString()) r.vcodes.emplace_back(c.GetString(), c.GetStringLength());
            }
        }
        out.members.push_back(std::move(r));
    }
    for (const auto& v : d["streams"].GetArray()) {
        // Read in place because num handles 32-bit values, while csrc is kept as 64 bits.
        auto csrc = v.FindMember("csrc");
        out.streams.push_back({str(v, "id"), str(v, "name"), str(v, "memId"), str(v, "ext"), num(v, "voff", 0),
                               num(v, "aoff", 0), num(v, "type", 0), num(v, "sver", 0),
                               csrc != v.MemberEnd() && csrc->value.IsInt64() ? csrc->value.GetInt64() : -1});
    }
    return true;
}

void BM_EnterAnswer(benchmark::State& state) {
    const std::string frame = enterAnswer(1000, 1000);
    double schemaSeconds = 0;
    double rawSeconds = 0;
    for (auto _ : state) {
        // New records in each iteration make both readers grow their vectors from empty; reused
        // ones would keep their capacity and hide that cost.
        EnterRecord a, b;
        auto t0 = std::chrono::steady_clock::now();
        bool okA = readWithSchemas(frame, a);
        auto t1 = std::chrono::steady_clock::now();
        bool okB = readRaw(frame, b);
        auto t2 = std::chrono::steady_clock::now();
        // Stops the run if either reader failed or came up short. The last csrc should be 100999
        // on both sides, which shows that both reached the end of the streams.
        if (!okA || !okB || a.members.size() != 1000 || b.streams.size() != 1000 ||
            a.streams.back().csrc != b.streams.back().csrc) {
            state.SkipWithError("the two readers disagree");
            return;
        }
        schemaSeconds += std::chrono::duration<double>(t1 - t0).count();
        rawSeconds += std::chrono::duration<double>(t2 - t1).count();
        benchmark::DoNotOptimize(a);
        benchmark::DoNotOptimize(b);
    }
    // The framework divides these bytes by the time of the whole loop, which covers both readers,
    // so the rate is not that of the schemas alone. The counters below use the separate clocks.
    state.SetBytesProcessed(static_cast<int64_t>(frame.size()) * state.iterations());
    state.counters["frame_B"] = benchmark::Counter(static_cast<double>(frame.size()));
    state.counters["schema_ms"] = benchmark::Counter(1000 * schemaSeconds / static_cast<double>(state.iterations()));
    state.counters["raw_ms"] = benchmark::Counter(1000 * rawSeconds / static_cast<double>(state.iterations()));
    state.counters["ratio"] = benchmark::Counter(schemaSeconds / rawSeconds);
    state.counters["limit"] = benchmark::Counter(2.0);
}
BENCHMARK(BM_EnterAnswer)->Unit(benchmark::kMillisecond);

// Answers 0 to each send and each event, so the send path runs through to its last call without
// any network cost.
class NoOpHost : public xsignal_client_hooks {
public:
    int32_t sendString(const std::string&, const char* text, size_t length) override {
        benchmark::DoNotOptimize(text);
        benchmark::DoNotOptimize(length);
        return 0;
    }
    int32_t sessionEvent(const xsignal_event&) override { return 0; }
};

void noOpSink(const char* text, int len) {
    benchmark::DoNotOptimize(text);
    benchmark::DoNotOptimize(len);
}

// Leaves the object open on purpose: the envelope fields are added after the body, by the
// transaction writer in one loop and by hand in the other. Closing it here would break both.
void writeBody(JsonWriter& w, int i) {
    w.StartObject();
    w.Key("op");
    w.Int(400);
    w.Key("rtcId");
    w.String("rtc-12-abc");
    w.Key("voff");
    w.Int(i & 1);
    w.Key("aoff");
    w.Int(0);
}

void BM_SendRequests(benchmark::State& state) {
    // Takes the value 0 or 1 from the two Arg calls at the registration below.
    const bool answered = state.range(0) != 0;
    constexpr int kRequests = 100000;
    xsignal_set_log_func(&noOpSink);
    // No logger listens (the application set none): no log line is built.
    xsignal_set_log_wanted([] { return false; });
    // Declared before the client, which holds a pointer to it, so that it is destroyed after the
    // client.
    NoOpHost host;
    xsignal_client_st client(&host);
    std::ostringstream err;
    // The session is made straight from a ticket, with no connection and no enter exchange. That
    // is why sessId is set by hand below and the session is put into the client under the same
    // connId, c1.
    auto session = xsignal_session::create(
        R"({"connId":"c1","ticket":"{\"url\":\"wss://h\",\"type\":\"conf\",\"memName\":\"m\",\"confrId\":\"c\"}"})", err);
    session->sessId = "sess-0001";
    client.sessions.emplace("c1", session);
    // The raw loop reuses this one time and id, so it pays for writing them but not for making
    // them. In the answered case the measured loop makes a new id for each request.
    const std::string tsxTime = xsig_tsx_time();
    const std::string tsxId = xsig_new_tsx_id();

    double writerSeconds = 0;
    double rawSeconds = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < kRequests; ++i) {
            JsonBuffer buffer;
            JsonWriter writer(buffer);
            writeBody(writer, i);
            std::string id;
            // Without an expected answer the id passed on stays empty.
            if (answered) id = xsig_new_tsx_id();
            // Receives the writer together with its buffer while the object is still open.
            xsignal_client_send_tsx(client, session, writer, buffer, answered, id);
            if (answered) {
                // Taking the transaction back by the same id keeps the session's store small.
                // Otherwise 100,000 entries would pile up in each iteration, and the loop would
                // measure a growing store.
                auto tsx = xsignal_session_take_tsx(*session, id, err);
                benchmark::DoNotOptimize(tsx);
            }
        }
        auto t1 = std::chrono::steady_clock::now();
        for (int i = 0; i < kRequests; ++i) {
            JsonBuffer buffer;
            JsonWriter writer(buffer);
            writeBody(writer, i);
            // The same envelope by hand: session id, time and transaction id, then the end of the
            // object that writeBody left open.
            writer.Key("sessId");
            writer.String(session->sessId.c_str());
            writer.Key("tsxTime");
            writer.String(tsxTime.c_str());
            writer.Key("tsxId");
            writer.String(tsxId.c_str());
            writer.EndObject();
            // Stands for the copy of the finished text that is part of the raw work, and
            // DoNotOptimize keeps it from being dropped.
            std::string copy(buffer.GetString(), buffer.GetSize());
            benchmark::DoNotOptimize(copy);
        }
        auto t2 = std::chrono::steady_clock::now();
        writerSeconds += std::chrono::duration<double>(t1 - t0).count();
        rawSeconds += std::chrono::duration<double>(t2 - t1).count();
    }
    // Both settings outlive this function, so they are cleared for whatever runs next in the
    // process.
    xsignal_set_log_func(nullptr);
    xsignal_set_log_wanted(nullptr);
    // Counts requests over the whole run: 10 iterations give 1,000,000, and if they took 0.5 s the
    // rate is 2,000,000 per second.
    const double n = static_cast<double>(kRequests) * static_cast<double>(state.iterations());
    state.counters["requests/s"] = benchmark::Counter(n / writerSeconds);
    state.counters["raw_requests/s"] = benchmark::Counter(n / rawSeconds);
    // A ratio of times, so above 1 means the transaction writer is slower. It equals
    // raw_requests/s divided by requests/s.
    state.counters["ratio"] = benchmark::Counter(writerSeconds / rawSeconds);
    state.counters["limit"] = benchmark::Counter(1.5);
}
// Registers two runs, answered:0 and answered:1, each with its own counters.
BENCHMARK(BM_SendRequests)->Arg(0)->Arg(1)->ArgName("answered")->Unit(benchmark::kMillisecond);

}  // namespace
