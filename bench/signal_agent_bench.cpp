// A received frame through the whole exported agent (xsignal_client_json_recv_string: parse,
// dispatch, records, events written as JSON for a no-op host) against the raw work in the same
// iteration: one rapidjson parse of the frame plus writing the same event objects with a
// rapidjson writer. Limit: ratio <= 2.
//
// BM_RecvSdpAnswer: a remote SDP of 4 KiB for a publishing rtc (event 1053).
// BM_RecvEnterAnswer: an enter answer with 1,000 members and 1,000 streams (events 1004,
// 1020 x 1000, 1030 x 1000); each iteration joins a fresh agent outside the timed part.

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "media/signal/xsignalagent.h"

namespace {

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

// Filled by keepSend and read by joinFresh right after connOpened, so the join depends on the
// agent sending its frame before that request returns.
std::string gLastFrame;
// Both benchmarks set this to zero just before the measured receive and compare it just after, so
// events raised while joining are not counted.
int64_t gEvents = 0;

// Returns 0 and leaves the reply buffer and its length untouched. DoNotOptimize keeps the
// arguments alive without adding work to the agent's measured time.
int32_t noOpInvoke(xsignal_client_json_st*, void*, const char* event, int32_t length, char*, int32_t*) {
    benchmark::DoNotOptimize(event);
    benchmark::DoNotOptimize(length);
    ++gEvents;
    return 0;
}

// Copies exactly length bytes, so the frame needs no terminator and can still be read after the
// callback has returned.
int32_t keepSend(xsignal_client_json_st*, void*, const char*, int32_t, const char* frame, int32_t length) {
    gLastFrame.assign(frame, static_cast<size_t>(length));
    return 0;
}

void noOpLog(const char* text, int len) {
    benchmark::DoNotOptimize(text);
    benchmark::DoNotOptimize(len);
}

// The length goes in as the buffer's capacity, 4096, and may come back changed. The reply text is
// dropped; callers that need it, such as the publish step in BM_RecvSdpAnswer, call the agent
// directly.
int32_t request(xsignal_client_json_st* agent, const std::string& text) {
    char reply[4096];
    int32_t length = sizeof(reply);
    return xsignal_client_json_req(agent, text.data(), static_cast<int32_t>(text.size()), reply, &length);
}

// A fresh agent with one session waiting for its enter answer; returns the enter's tsxId.
std::string joinFresh(xsignal_client_json_st* agent, const std::string& publish) {
    // The order matters: the network is reported up, the ticket sets up connection c1, and opening
    // that connection makes the agent send the frame whose tsxId is read below.
    request(agent, R"({"op":"netChanged","netStatus":1})");
    // The publish text is spliced in as raw JSON, so it must be empty or end with a comma:
    // "pubtype":0, lands between connId and ticket. The ticket is itself JSON inside a JSON
    // string, hence its escaped quotes.
    request(agent, R"({"op":"tryTicket","connId":"c1",)" + publish +
                       R"("ticket":"{\"url\":\"wss://h\",\"type\":\"conf\",\"memName\":\"me\",\"confrId\":\"cf\"}"})");
    request(agent, R"({"op":"connOpened","connId":"c1"})");
    rapidjson::Document d;
    d.Parse(gLastFrame.c_str());
    // The return value is a copy, made before the document that owns the characters goes away. The
    // member must exist, since rapidjson's operator[] asserts otherwise.
    return d["tsxId"].GetString();
}

// The tsxId has to be the one joinFresh returned for the same agent, because it ties this answer
// to the waiting enter request.
std::string enterAnswer(const std::string& tsxId, int members, int streams) {
    rapidjson::StringBuffer b;
    Writer w(b);
    w.StartObject();
    // The comma operator runs these calls from left to right. Each Key must be followed by exactly
    // one value, or the writer is left in an invalid state.
    w.Key("op"), w.Int(1001), w.Key("tsxId"), w.String(tsxId.c_str()), w.Key("result"), w.Int(0);
    w.Key("sessId"), w.String("sess-0001"), w.Key("memId"), w.String("me-0"), w.Key("cver"), w.Int(7);
    w.Key("mems"), w.StartArray();
    for (int i = 0; i < members; ++i) {
        std::string n = std::to_string(i);
        w.StartObject(), w.Key("id"), w.String(("mem-" + n).c_str()), w.Key("name"), w.String(("user" + n).c_str());
        w.Key("ext"), w.String("{\"dev\":\"phone\"}"), w.Key("vcodes"), w.StartArray(), w.String("VP8"), w.EndArray();
        w.EndObject();
    }
    w.EndArray(), w.Key("streams"), w.StartArray();
    for (int i = 0; i < streams; ++i) {
        std::string n = std::to_string(i);
        w.StartObject(), w.Key("id"), w.String(("st-" + n).c_str()), w.Key("name"), w.String("camera");
        w.Key("voff"), w.Int(i % 2), w.Key("aoff"), w.Int(0), w.Key("type"), w.Int(0);
        // Stream i belongs to member i, so st-5 names mem-5. With no more streams than members,
        // each stream refers to a member listed in the same answer.
        w.Key("memId"), w.String(("mem-" + n).c_str()), w.Key("sver"), w.Int(3), w.Key("ext"), w.String("x");
        w.Key("csrc"), w.Int64(100000 + i), w.EndObject();
    }
    w.EndArray(), w.EndObject();
    return b.GetString();
}

// Leaves the object open: the caller adds the fields of its own event and then calls EndObject.
// The explicit length saves a scan of argStr, which matters for the 4 KiB SDP.
void eventHead(Writer& w, int id, const char* argStr, size_t argLength, int64_t argInt) {
    w.StartObject(), w.Key("op"), w.String("onEvent"), w.Key("event"), w.Int(id), w.Key("connId"), w.String("c1");
    w.Key("argStr"), w.String(argStr, static_cast<rapidjson::SizeType>(argLength)), w.Key("argInt"), w.Int64(argInt);
}

// The raw counterpart of the enter answer: parse, then the 2,001 event objects.
size_t rawEnter(const std::string& frame) {
    rapidjson::Document d;
    d.Parse(frame.c_str(), frame.size());
    // The byte total gives the caller a result to hand to DoNotOptimize, so the writing cannot be
    // removed as unused.
    size_t bytes = 0;
    {
        rapidjson::StringBuffer b;
        Writer w(b);
        eventHead(w, 1004, "", 0, 0), w.Key("role"), w.Int(-1), w.EndObject();
        bytes += b.GetSize();
    }
    for (const auto& m : d["mems"].GetArray()) {
        // A new buffer and writer for each event, because each event is a separate JSON text.
        // Sharing one buffer would make the raw side cheaper and raise the ratio.
        rapidjson::StringBuffer b;
        Writer w(b);
        eventHead(w, 1020, m["name"].GetString(), m["name"].GetStringLength(), 0);
        w.Key("memId"), w.String(m["id"].GetString()), w.Key("ext"), w.String(m["ext"].GetString()), w.EndObject();
        bytes += b.GetSize();
    }
    for (const auto& s : d["streams"].GetArray()) {
        rapidjson::StringBuffer b;
        Writer w(b);
        eventHead(w, 1030, s["id"].GetString(), s["id"].GetStringLength(), 0);
        // A fixed name is written here; the raw side does not look up the member by its memId.
        w.Key("memId"), w.String(s["memId"].GetString()), w.Key("memName"), w.String("userN");
        w.Key("streamType"), w.Int(s["type"].GetInt()), w.Key("streamName"), w.String(s["name"].GetString());
        w.Key("voff"), w.Int(s["voff"].GetInt()), w.Key("aoff"), w.Int(s["aoff"].GetInt());
        w.Key("ext"), w.String(s["ext"].GetString()), w.Key("csrc"), w.Int64(s["csrc"].GetInt64()), w.EndObject();
        bytes += b.GetSize();
    }
    return bytes;
}

// The times are totals over all iterations: 0.5 s over 100 iterations gives 5000 us. The ratio
// divides the totals, so slow iterations weigh more than in a mean of ratios. The limit is printed
// beside it and not enforced here.
void report(benchmark::State& state, double agentSeconds, double rawSeconds, size_t frameBytes) {
    const double n = static_cast<double>(state.iterations());
    state.counters["frame_B"] = benchmark::Counter(static_cast<double>(frameBytes));
    state.counters["agent_us"] = benchmark::Counter(1e6 * agentSeconds / n);
    state.counters["raw_us"] = benchmark::Counter(1e6 * rawSeconds / n);
    state.counters["ratio"] = benchmark::Counter(agentSeconds / rawSeconds);
    state.counters["limit"] = benchmark::Counter(2.0);
}

void BM_RecvEnterAnswer(benchmark::State& state) {
    xsignal_set_log_func(&noOpLog);
    double agentSeconds = 0;
    double rawSeconds = 0;
    size_t frameBytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        xsignal_client_json_st* agent = xsignal_client_json_create(nullptr, &noOpInvoke, &keepSend);
        // The frame cannot be built once and reused: it carries the tsxId of the enter that this
        // iteration's agent has just sent.
        const std::string frame = enterAnswer(joinFresh(agent, ""), 1000, 1000);
        frameBytes = frame.size();
        gEvents = 0;
        state.ResumeTiming();
        // These clock readings separate the agent from the raw work. The framework's own timer
        // runs across both, so its reported time is their sum.
        auto t0 = std::chrono::steady_clock::now();
        int32_t status = xsignal_client_json_recv_string(agent, "c1", 2, frame.data(), static_cast<int32_t>(frame.size()));
        auto t1 = std::chrono::steady_clock::now();
        size_t raw = rawEnter(frame);
        auto t2 = std::chrono::steady_clock::now();
        state.PauseTiming();
        // One 1004 event, 1,000 member events and 1,000 stream events make 2,001. Any other count
        // means the two sides did different work and the ratio would mean nothing.
        if (status != 0 || gEvents != 2001) {
            state.SkipWithError("the enter answer did not give 2,001 events");
            xsignal_client_json_delete(agent);
            return;
        }
        benchmark::DoNotOptimize(raw);
        agentSeconds += std::chrono::duration<double>(t1 - t0).count();
        rawSeconds += std::chrono::duration<double>(t2 - t1).count();
        xsignal_client_json_delete(agent);
        // The timer must be running again before the next pass, which starts by pausing it.
        state.ResumeTiming();
    }
    report(state, agentSeconds, rawSeconds, frameBytes);
    xsignal_set_log_func(nullptr);
}
BENCHMARK(BM_RecvEnterAnswer)->Unit(benchmark::kMillisecond);

// One agent is joined once and receives the same frame in each iteration, so joining stays outside
// the loop.
void BM_RecvSdpAnswer(benchmark::State& state) {
    xsignal_set_log_func(&noOpLog);
    xsignal_client_json_st* agent = xsignal_client_json_create(nullptr, &noOpInvoke, &keepSend);
    const std::string tsx = joinFresh(agent, R"("pubtype":0,)");
    // enterAnswer gives the same text for the same arguments, so the size from the second call
    // fits the data from the first. Both temporaries live until the full call ends.
    xsignal_client_json_recv_string(agent, "c1", 2, enterAnswer(tsx, 1, 1).data(),
                                    static_cast<int32_t>(enterAnswer(tsx, 1, 1).size()));
    // The publishing rtc's id is the only "rtc-" id of the session; it answers with cctx "1".
    std::string rtcId;
    {
        char reply[256];
        int32_t length = sizeof(reply);
        const std::string r = R"({"op":"publish","connId":"c1","pubtype":1,"voff":0,"aoff":0})";
        xsignal_client_json_req(agent, r.data(), static_cast<int32_t>(r.size()), reply, &length);
        rapidjson::Document d;
        d.Parse(reply, static_cast<size_t>(length));
        rtcId = d.HasMember("pubId") ? d["pubId"].GetString() : "";
    }
    // The doubled backslashes put the escapes \r and \n in the text as characters, since it is
    // pasted into JSON below. Starting from 7 bytes, 66 lines of 62 bytes reach 4,099; after
    // parsing, each line end shrinks by two bytes and the SDP has 3,965.
    std::string sdp = "v=0\\r\\n";
    while (sdp.size() < 4096) sdp += "a=candidate:1 1 udp 2122260223 192.168.1.20 50000 typ host\\r\\n";
    const std::string frame = R"({"op":104,"tsxId":"srv-1","rtcId":")" + rtcId + R"(","sdp":")" + sdp + R"("})";
    double agentSeconds = 0;
    double rawSeconds = 0;
    for (auto _ : state) {
        gEvents = 0;
        auto t0 = std::chrono::steady_clock::now();
        int32_t status = xsignal_client_json_recv_string(agent, "c1", 2, frame.data(), static_cast<int32_t>(frame.size()));
        auto t1 = std::chrono::steady_clock::now();
        rapidjson::Document d;
        d.Parse(frame.c_str(), frame.size());
        rapidjson::StringBuffer b;
        Writer w(b);
        const auto& s = d["sdp"];
        // The SDP is written twice, as argStr and again under sdp, and escaped both times. Its
        // parsed length also goes into argInt.
        eventHead(w, 1053, s.GetString(), s.GetStringLength(), s.GetStringLength());
        w.Key("rtcId"), w.String(d["rtcId"].GetString()), w.Key("sdp"), w.String(s.GetString(), s.GetStringLength());
        w.EndObject();
        auto t2 = std::chrono::steady_clock::now();
        if (status != 0 || gEvents != 1) {
            state.SkipWithError("the SDP answer did not give one event");
            // Leaves the loop without returning, so the agent is still deleted and the log
            // function still reset below.
            break;
        }
        benchmark::DoNotOptimize(b.GetString());
        agentSeconds += std::chrono::duration<double>(t1 - t0).count();
        rawSeconds += std::chrono::duration<double>(t2 - t1).count();
    }
    report(state, agentSeconds, rawSeconds, frame.size());
    xsignal_client_json_delete(agent);
    xsignal_set_log_func(nullptr);
}
BENCHMARK(BM_RecvSdpAnswer)->Unit(benchmark::kMicrosecond);

}  // namespace
