// Call-signalling records: writing (getContent) and reading (contentFormatConvert) over a mix of
// ops, each beside a raw rapidjson writer or document handling the same members.
//
// Counters of BM_RecordOverRaw: write_over_raw and read_over_raw, the record's time divided by the
// raw time, measured interleaved in the same run (goal: at most 1.5 each).

#include <benchmark/benchmark.h>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "protocol/conferencebody.h"
#include "src/call/qvcallintermediate.h"

namespace {

using quorvel::QVCallIntermediate;
using quorvel::QVCallSessionMetaStatistics;
using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

// The session header is followed by twelve pairs of lines, with payload numbers 96 to 107 in the
// rtpmap ones, about 600 bytes in all. Its 28 CR LF line ends matter to the timing: JSON can't
// hold raw control characters, so a writer has to escape each of them and a reader has to undo
// that.
const std::string kSdp = [] {
    std::string sdp = "v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";
    for (int i = 0; i < 12; ++i) sdp += "a=rtpmap:" + std::to_string(96 + i) + " VP8/90000\r\na=rtcp-fb:96 nack pli\r\n";
    return sdp;
}();
// JSON text carried as a plain string: inside a record it becomes one element of the "cands" array
// with its quotes escaped, not a nested object, which is why rawRead looks for strings there.
const std::string kCandidate = R"({"candidate":"candidate:1 1 udp 2122260223 192.168.1.2 54321 typ host","sdpMid":"0"})";

// The op mix: ping, call request, caller offer, candidates, answer, terminate, invitation.
std::vector<std::shared_ptr<QVCallIntermediate>> records() {
    std::vector<std::shared_ptr<QVCallIntermediate>> out;
    // Returns the same shared pointer that went into the list, so the fields set on it afterwards
    // change the listed record. The transaction id takes the op as suffix, e.g.
    // "1700000000000-102".
    auto add = [&](int op) {
        auto r = std::make_shared<QVCallIntermediate>(op);
        r->tsxId = "1700000000000-" + std::to_string(op);
        r->sessId = "sess-1234";
        r->callVersion = "2.0.0";
        out.push_back(r);
        return r;
    };
    add(100);
    auto request = add(0);
    request->type = 1;
    request->remoteName = "org#app_bob@chat.example";
    auto offer = add(102);
    offer->rtcId = "RTCID1700000000000";
    offer->rtFlag = 1;
    offer->rtKey = "rk-1";
    offer->type = 1;
    offer->sdp = kSdp;
    offer->cands = {kCandidate};
    offer->rtcCfg = R"({"iceServers":[]})";
    auto cands = add(105);
    cands->rtcId = "RTCID1700000000000";
    cands->cands = {kCandidate};
    auto answer = add(106);
    answer->rtcId = "RTCID1700000000000";
    answer->sdp = kSdp;
    auto terminate = add(107);
    terminate->statistics = std::make_shared<QVCallSessionMetaStatistics>();
    terminate->statistics->status = 170;
    terminate->statistics->length = 42;
    terminate->statistics->isCaller = 1;
    terminate->statistics->type = 1;
    terminate->statistics->netType = "wifi";
    auto invite = add(202);
    // Undoes the session id that add() gave every record; this one carries confrId instead. With
    // the string empty, text() leaves the "sessId" key out altogether.
    invite->sessId.clear();
    invite->confrId = "confr-1";
    invite->password = "pw";
    return out;
}

// An empty value means "not set": neither key nor value is written. The explicit length saves a
// scan for the terminator and keeps embedded zero bytes.
void text(Writer& w, const char* key, const std::string& value) {
    if (value.empty()) return;
    w.Key(key);
    w.String(value.data(), static_cast<rapidjson::SizeType>(value.size()));
}

// Negative means "not set" and is left out, while 0 is a real value: op 0 gives "op":0, a flag of
// -1 gives nothing.
void integer(Writer& w, const char* key, int value) {
    if (value < 0) return;
    w.Key(key);
    w.Int(value);
}

// The same members, written straight from the fields.
std::string rawWrite(const QVCallIntermediate& r) {
    rapidjson::StringBuffer buffer;
    Writer w(buffer);
    w.StartObject();
    integer(w, "op", r.op);
    text(w, "version", r.version);
    text(w, "callVersion", r.callVersion);
    text(w, "confrId", r.confrId);
    text(w, "sessId", r.sessId);
    text(w, "rtcId", r.rtcId);
    text(w, "tsxId", r.tsxId);
    // The op picks the members after the common ones: 0 writes the request's media and peer, 100
    // to 201 the session members that are set, 202 the password. Any other op ends with the common
    // members.
    if (r.op == 0) {
        w.Key("audio");
        w.Int(1);
        // For op 0 the type isn't written as a number but decides whether "video" joins "audio":
        // type 1 gives both, other values audio alone.
        if (r.type == 1) {
            w.Key("video");
            w.Int(1);
        }
        w.Key("peer");
        w.String(r.remoteName.c_str());
        w.Key("push");
        w.Int(r.pushRequested ? 1 : 0);
    } else if (r.op >= 100 && r.op <= 201) {
        if (r.op == 102) {
            integer(w, "rtFlag", r.rtFlag);
            text(w, "rtKey", r.rtKey);
            integer(w, "type", r.type);
        }
        text(w, "sdp", r.sdp);
        if (!r.cands.empty()) {
            w.Key("cands");
            w.StartArray();
            for (const auto& c : r.cands) w.String(c.data(), static_cast<rapidjson::SizeType>(c.size()));
            w.EndArray();
        }
        text(w, "rtcCfg", r.rtcCfg);
        if (r.statistics) {
            w.Key("statistics");
            w.StartObject();
            integer(w, "status", r.statistics->status);
            // Written without the negative check that integer() makes for its neighbours, and as
            // 64 bits, so a length of 0 or below still appears.
            w.Key("length");
            w.Int64(r.statistics->length);
            integer(w, "isCaller", r.statistics->isCaller);
            integer(w, "type", r.statistics->type);
            text(w, "netType", r.statistics->netType);
            w.EndObject();
        }
    } else if (r.op == 202) {
        text(w, "password", r.password);
    }
    w.EndObject();
    return std::string(buffer.GetString(), buffer.GetSize());
}

// The integers start at -1, the same "absent" mark that integer() skips when writing, so a member
// missing from the text can be told from one that is 0.
struct RawFields {
    int op = -1, rtFlag = -1, type = -1, status = -1;
    std::string sessId, confrId, rtcId, tsxId, version, callVersion, rtKey, sdp, rtcCfg, password, peer;
    std::vector<std::string> cands;
};

// A missing member or one of another type leaves `out` as it was, so the defaults of RawFields
// survive. The text is copied because the document owning it ends with rawRead.
void readText(const rapidjson::Value& o, const char* key, std::string& out) {
    auto it = o.FindMember(key);
    if (it != o.MemberEnd() && it->value.IsString()) out.assign(it->value.GetString(), it->value.GetStringLength());
}

// IsInt holds just for integers that fit 32 bits; 1.5 or 3000000000 leaves `out` unchanged.
void readInt(const rapidjson::Value& o, const char* key, int& out) {
    auto it = o.FindMember(key);
    if (it != o.MemberEnd() && it->value.IsInt()) out = it->value.GetInt();
}

// The same members, read with a document.
RawFields rawRead(const std::string& json) {
    RawFields f;
    rapidjson::Document doc;
    // The iterative parser keeps its state on a heap stack instead of recursing, so deep nesting
    // doesn't use up the call stack.
    doc.Parse<rapidjson::kParseIterativeFlag>(json.data(), json.size());
    // Must come before the lookups: FindMember asserts on a value that isn't an object. Malformed
    // text yields the untouched defaults.
    if (doc.HasParseError() || !doc.IsObject()) return f;
    readInt(doc, "op", f.op);
    readText(doc, "sessId", f.sessId);
    readText(doc, "confrId", f.confrId);
    readText(doc, "rtcId", f.rtcId);
    readText(doc, "tsxId", f.tsxId);
    readText(doc, "version", f.version);
    readText(doc, "callVersion", f.callVersion);
    readText(doc, "rtKey", f.rtKey);
    readInt(doc, "rtFlag", f.rtFlag);
    readInt(doc, "type", f.type);
    readText(doc, "peer", f.peer);
    readText(doc, "sdp", f.sdp);
    readText(doc, "rtcCfg", f.rtcCfg);
    readText(doc, "password", f.password);
    // Const iterators: rapidjson's non-const ones compare ambiguously under C++20.
    auto cands = std::as_const(doc).FindMember("cands");
    if (cands != std::as_const(doc).MemberEnd() && cands->value.IsArray()) {
        for (const auto& c : cands->value.GetArray()) {
            if (c.IsString()) f.cands.emplace_back(c.GetString(), c.GetStringLength());
        }
    }
    return f;
}

struct Mix {
    // The :: is needed because the member hides the function of the same name. Declared first, the
    // list is filled before the constructor body walks it.
    std::vector<std::shared_ptr<QVCallIntermediate>> records = ::records();
    std::vector<std::string> texts;
    quorvel::protocol::Conference conference{quorvel::protocol::JID("bob"), nullptr};
    Mix() {
        // Both readers parse what getContent produced, so they work on identical bytes, and
        // texts[i] belongs to records[i].
        for (auto& r : records) texts.push_back(r->getContent());
    }
};

// Built on the first call and shared from then on. The benchmarks run after static initialisation,
// so kSdp and kCandidate are ready when records() copies them.
const Mix& mix() {
    static const Mix m;
    return m;
}

void BM_RecordWrite(benchmark::State& state) {
    for (auto _ : state) {
        for (const auto& r : mix().records) benchmark::DoNotOptimize(r->getContent());
    }
    // One iteration handles the whole mix of seven records, so the time per iteration covers
    // seven, while the items rate counts single records.
    state.SetItemsProcessed(state.iterations() * mix().records.size());
}
BENCHMARK(BM_RecordWrite);

void BM_RawWrite(benchmark::State& state) {
    for (auto _ : state) {
        for (const auto& r : mix().records) benchmark::DoNotOptimize(rawWrite(*r));
    }
    state.SetItemsProcessed(state.iterations() * mix().records.size());
}
BENCHMARK(BM_RawWrite);

void BM_RecordRead(benchmark::State& state) {
    for (auto _ : state) {
        for (const auto& t : mix().texts) {
            // A new record for each text keeps members of the previous one from lingering; its
            // construction and destruction are part of the measured time.
            QVCallIntermediate r(-1);
            r.contentFormatConvert(mix().conference, t);
            benchmark::DoNotOptimize(r.op);
        }
    }
    state.SetItemsProcessed(state.iterations() * mix().texts.size());
}
BENCHMARK(BM_RecordRead);

void BM_RawRead(benchmark::State& state) {
    for (auto _ : state) {
        for (const auto& t : mix().texts) benchmark::DoNotOptimize(rawRead(t).op);
    }
    state.SetItemsProcessed(state.iterations() * mix().texts.size());
}
BENCHMARK(BM_RawRead);

// Both in turn on the same records, timed separately.
void BM_RecordOverRaw(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    // The braces matter: these are sums, and a duration without an initialiser would start with an
    // indeterminate value.
    Clock::duration rawWriteTime{}, recordWriteTime{}, rawReadTime{}, recordReadTime{};
    for (auto _ : state) {
        auto t0 = Clock::now();
        for (const auto& r : mix().records) benchmark::DoNotOptimize(rawWrite(*r));
        // Each reading ends one phase and starts the next, so five readings bound four phases, and
        // a slow change in machine speed touches all four about equally.
        auto t1 = Clock::now();
        for (const auto& r : mix().records) benchmark::DoNotOptimize(r->getContent());
        auto t2 = Clock::now();
        for (const auto& t : mix().texts) benchmark::DoNotOptimize(rawRead(t).op);
        auto t3 = Clock::now();
        for (const auto& t : mix().texts) {
            QVCallIntermediate r(-1);
            r.contentFormatConvert(mix().conference, t);
            benchmark::DoNotOptimize(r.op);
        }
        auto t4 = Clock::now();
        rawWriteTime += t1 - t0;
        recordWriteTime += t2 - t1;
        rawReadTime += t3 - t2;
        recordReadTime += t4 - t3;
    }
    auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
    // A ratio of total times, not a mean of per-iteration ratios: 30 ms for the records against 24
    // ms raw gives 1.25.
    state.counters["write_over_raw"] = seconds(recordWriteTime) / seconds(rawWriteTime);
    state.counters["read_over_raw"] = seconds(recordReadTime) / seconds(rawReadTime);
}
BENCHMARK(BM_RecordOverRaw);

}  // namespace
