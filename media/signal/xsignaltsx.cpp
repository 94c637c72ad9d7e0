/*
 * Builds the JSON messages of the signalling client and hands them to the client's hooks as text.
 * A sender opens an object, writes its own keys and passes the writer to xsignal_client_send_tsx,
 * which adds session id, time and transaction id, closes the object, logs it and sends it; plain
 * responses are closed and sent separately. Messages that expect an answer leave a transaction in
 * the session, which xsignal_session_take_tsx later removes by id. Ids draw on a prefix and
 * counter shared by the process and on per-thread random values, and the time text is cached per
 * thread. The SDP and candidate writers fill an object that the caller has opened, and also update
 * the rtc connection.
 */
#include "media/signal/xsignaltsx.h"

#include <sys/random.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <random>
#include <thread>

#include "media/signal/xsignalconstants.h"
#include "media/signal/xsignalerrors.h"
#include "media/signal/xsignallog.h"

namespace quorvel::xsig {

namespace {

// Random values come from getrandom(2) in batches; if the system refuses (no entropy source,
// old kernel), a generator seeded from what the process has at hand takes over, once logged.
struct RandomBatch {
    uint32_t values[RANDOM_BATCH_VALUES];
    // Starting at the end marks the batch as used up, so the first nextRandom() call fills it.
    size_t next = RANDOM_BATCH_VALUES;
    // Once set it stays set: this thread no longer asks the system and takes later batches from
    // the generator.
    bool fallback = false;
    std::mt19937 generator;
};

// One batch per thread, so drawing a value needs no lock.
thread_local RandomBatch tRandom;

// Fills `count` values completely or returns false. getrandom may deliver fewer bytes than asked
// or be interrupted by a signal, so the loop continues from `got` and retries on EINTR; another
// error gives up.
bool fillFromSystem(uint32_t* values, size_t count) {
    auto* bytes = reinterpret_cast<unsigned char*>(values);
    size_t want = count * sizeof(uint32_t);
    size_t got = 0;
    while (got < want) {
        ssize_t n = getrandom(bytes + got, want - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        got += static_cast<size_t>(n);
    }
    return true;
}

uint32_t nextRandom() {
    RandomBatch& r = tRandom;
    if (r.next >= RANDOM_BATCH_VALUES) {
        if (!r.fallback && !fillFromSystem(r.values, RANDOM_BATCH_VALUES)) {
            r.fallback = true;
            // The thread id and the address of this thread's own batch go in beside the clock, so
            // threads that fall back in the same tick still get different seeds.
            std::seed_seq seed{static_cast<uint32_t>(std::chrono::high_resolution_clock::now().time_since_epoch().count()),
                               static_cast<uint32_t>(std::hash<std::thread::id>{}(std::this_thread::get_id())),
                               static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&r))};
            r.generator.seed(seed);
            XSIG_LOGE("system random source failed (errno %d), using a seeded generator", errno);
        }
        if (r.fallback) {
            for (auto& v : r.values) v = r.generator();
        }
        r.next = 0;
    }
    return r.values[r.next++];
}

std::once_flag gPrefixOnce;
// Four letters without a terminator; they must be read by count, not as a C string.
char gPrefix[4];
std::atomic<int64_t> gTsxCounter{0};

// The wall-clock second as "YYYY-MM-DD hh:mm:ss", recomputed only when the second changes.
struct TimeCache {
    // -1 matches no present-day clock value, so a thread's first call formats the text.
    time_t second = -1;
    char text[32] = {0};
    int length = 0;
};
thread_local TimeCache tTime;

void writeString(JsonWriter& w, const char* key, const std::string& value) {
    w.Key(key);
    w.String(value.data(), static_cast<rapidjson::SizeType>(value.size()));
}

// Ids (the server's session id, a transaction id) are almost always plain (letters, digits,
// '-', '_', '.'): then they go out raw, quotes included, without the writer's escaping pass;
// anything else is escaped by the writer.
void writeId(JsonWriter& w, const char* key, const std::string& id) {
    w.Key(key);
    // Room for 64 characters and two quotes; a longer id goes to the escaping writer below.
    char quoted[66];
    if (id.size() <= sizeof quoted - 2) {
        bool plain = true;
        for (char c : id) {
            const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
                            c == '_' || c == '.';
            if (!ok) {
                plain = false;
                break;
            }
        }
        if (plain) {
            quoted[0] = '"';
            std::memcpy(quoted + 1, id.data(), id.size());
            quoted[id.size() + 1] = '"';
            w.RawValue(quoted, id.size() + 2, rapidjson::kStringType);
            return;
        }
    }
    w.String(id.data(), static_cast<rapidjson::SizeType>(id.size()));
}

}  // namespace

int generate_random_char() { return 'a' + static_cast<int>(nextRandom() % 26); }

namespace {

// Writes `value` in decimal at `out`; returns the number of digits.
size_t writeDecimal(char* out, unsigned long long value) {
    char digits[24];
    size_t n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value);
    for (size_t i = 0; i < n; ++i) out[i] = digits[n - 1 - i];
    return n;
}

// Writes two digits with a leading zero, 7 as "07"; expects 0 to 99, as higher digits are dropped.
void writeTwo(char* out, int value) {
    out[0] = static_cast<char>('0' + (value / 10) % 10);
    out[1] = static_cast<char>('0' + value % 10);
}

}  // namespace

// Writes an id such as "abcd-1-wxyz" and returns its length without the terminator; `out` needs 32
// bytes. The prefix is drawn once and then shared by all threads, so within the process it is the
// counter that keeps ids apart.
size_t xsig_format_tsx_id(char* out) {
    std::call_once(gPrefixOnce, [] {
        for (char& c : gPrefix) c = static_cast<char>(generate_random_char());
    });
    // fetch_add returns the old value, so the first id carries 1. Relaxed order is enough because
    // only the uniqueness of the number matters, and no other data is published through it.
    const long long counter = gTsxCounter.fetch_add(1, std::memory_order_relaxed) + 1;
    // "%.*s-%lld-%c%c%c%c": 4 + 1 + at most 20 + 1 + 4 characters, within the 32 bytes.
    size_t n = 0;
    for (char c : gPrefix) out[n++] = c;
    out[n++] = '-';
    if (counter < 0) out[n++] = '-';
    // Subtracting as unsigned gives the magnitude even of the lowest negative value, where a
    // signed negation would overflow.
    n += writeDecimal(out + n, counter < 0 ? 0ULL - static_cast<unsigned long long>(counter)
                                           : static_cast<unsigned long long>(counter));
    out[n++] = '-';
    // Four letters from one random value (26^4 < 2^32; the bias is below 1e-4).
    uint32_t value = nextRandom();
    // Takes base-26 digits, lowest first: a value of 27 gives "bbaa".
    for (int i = 0; i < 4; ++i) {
        out[n++] = static_cast<char>('a' + value % 26);
        value /= 26;
    }
    out[n] = '\0';
    return n;
}

std::string xsig_new_tsx_id() {
    char buffer[32];
    size_t n = xsig_format_tsx_id(buffer);
    return std::string(buffer, n);
}

// Writes the local time with milliseconds and returns the length without the terminator; `out`
// needs 32 bytes.
size_t xsig_format_tsx_time(char* out) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    TimeCache& cache = tTime;
    // Comparing for inequality also refreshes the text when the wall clock is set back.
    if (ts.tv_sec != cache.second) {
        struct tm local;
        localtime_r(&ts.tv_sec, &local);
        cache.length = std::snprintf(cache.text, sizeof(cache.text), "%d-%02d-%02d %02d:%02d:%02d",
                                     local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                                     local.tm_min, local.tm_sec);
        // 27 characters are the limit because ".mmm" and the terminator take the other 5 of the
        // caller's 32 bytes. snprintf reports the length it wanted, which could exceed the cache,
        // so a larger value must not reach the memcpy.
        if (cache.length < 0 || cache.length > 27) cache.length = 0;
        cache.second = ts.tv_sec;
    }
    size_t n = static_cast<size_t>(cache.length);
    std::memcpy(out, cache.text, n);
    const int ms = static_cast<int>(ts.tv_nsec / 1000000);
    out[n++] = '.';
    // 45 ms becomes '0' followed by "45", giving ".045".
    out[n++] = static_cast<char>('0' + ms / 100);
    writeTwo(out + n, ms % 100);
    n += 2;
    out[n] = '\0';
    return n;
}

std::string xsig_tsx_time() {
    char buffer[32];
    size_t n = xsig_format_tsx_time(buffer);
    return std::string(buffer, n);
}

// Finishes and sends a message whose root object is still open in `writer`, which must write into
// `buffer`; the caller must not close the object. An empty `tsxId` gets a fresh id, another one is
// kept. Returns the hook's result, or XSIG_ERR_UNKNOWN without a session or hooks.
int32_t xsignal_client_send_tsx(xsignal_client_st& client, const std::shared_ptr<xsignal_session>& session,
                                JsonWriter& writer, JsonBuffer& buffer, bool answerExpected, const std::string& tsxId) {
    if (!session) return XSIG_ERR_UNKNOWN;
    if (!session->sessId.empty()) writeId(writer, "sessId", session->sessId);
    // The generated time and id hold only digits, letters, '-', ':', '.' and ' ': written raw,
    // quotes included, without the writer's escaping pass.
    char time[34];
    time[0] = '"';
    size_t timeLength = xsig_format_tsx_time(time + 1);
    // The closing quote replaces the formatter's terminator; RawValue gets an explicit length and
    // needs none.
    time[timeLength + 1] = '"';
    writer.Key("tsxTime");
    writer.RawValue(time, timeLength + 2, rapidjson::kStringType);
    char id[34];
    size_t idLength = 0;
    if (tsxId.empty()) {
        writer.Key("tsxId");
        id[0] = '"';
        idLength = xsig_format_tsx_id(id + 1);
        id[idLength + 1] = '"';
        writer.RawValue(id, idLength + 2, rapidjson::kStringType);
    } else {
        writeId(writer, "tsxId", tsxId);
    }
    writer.EndObject();
    const char* text = buffer.GetString();
    const size_t length = buffer.GetSize();
    xsig_log_frame("signal msg: ==> ", text, length);
    if (answerExpected) {
        // Registered before the frame goes out, so that an answer finds its transaction however
        // soon it arrives. `id + 1` skips the opening quote; `id` is filled only when `tsxId` was
        // empty.
        session->addTsx(std::make_unique<xsignal_tsx>(tsxId.empty() ? std::string(id + 1, idLength) : tsxId, session,
                                                      text, length));
    }
    if (!client.hooks) return XSIG_ERR_UNKNOWN;
    return client.hooks->sendString(session->connId(), text, length);
}

int32_t xsignal_client_send_getc_common(xsignal_client_st& client, std::shared_ptr<xsignal_session> session, int32_t op) {
    if (!session) return XSIG_ERR_UNKNOWN;
    JsonBuffer buffer;
    JsonWriter writer(buffer);
    writer.StartObject();
    writer.Key("op");
    writer.Int(op);
    writer.Key("cver");
    writer.Int(session->cver);
    return xsignal_client_send_tsx(client, session, writer, buffer, true);
}

// Sends `payload` as "arg" for one member. "result" is written only for XSIG_OP_RSP, and no
// transaction is recorded for an answer.
int32_t xsignal_client_send_member(xsignal_client_st& client, std::shared_ptr<xsignal_session> session, int32_t op,
                                   const std::string& memId, const std::string& payload, const std::string& tsxId,
                                   int32_t result) {
    if (!session) return XSIG_ERR_UNKNOWN;
    JsonBuffer buffer;
    JsonWriter writer(buffer);
    writer.StartObject();
    writer.Key("op");
    writer.Int(op);
    writeString(writer, "memId", memId);
    writeString(writer, "arg", payload);
    if (op == XSIG_OP_RSP) {
        writer.Key("result");
        writer.Int(result);
    }
    return xsignal_client_send_tsx(client, session, writer, buffer, false, tsxId);
}

// Answers under the id given in `tsxId`, which is written even when empty. It closes the object
// itself and adds no time, so it does not pass through xsignal_client_send_tsx.
int32_t xsignal_client_send_rsp(xsignal_client_st& client, std::shared_ptr<xsignal_session> session, int32_t result,
                                const std::string& tsxId) {
    if (!session) return XSIG_ERR_UNKNOWN;
    JsonBuffer buffer;
    JsonWriter writer(buffer);
    writer.StartObject();
    writer.Key("op");
    writer.Int(XSIG_OP_RSP);
    writer.Key("result");
    writer.Int(result);
    writeString(writer, "tsxId", tsxId);
    if (!session->sessId.empty()) writeString(writer, "sessId", session->sessId);
    writer.EndObject();
    xsig_log_frame("signal msg: ==> |rsp| ", buffer.GetString(), buffer.GetSize());
    if (!client.hooks) return XSIG_ERR_UNKNOWN;
    return client.hooks->sendString(session->connId(), buffer.GetString(), buffer.GetSize());
}

int32_t xsignal_client_send_ctrl(xsignal_client_st& client, const char* request, std::ostream& err) {
    XProtoInvokeSendMember req;
    if (req.parse(request, err) != 0) return XSIG_ERR_UNKNOWN;
    auto session = xsignal_client_get_session(client, req.connId.strValue);
    if (!session) {
        XSIG_LOGE("send_ctrl: non-exist conn[%s]", req.connId.strValue.c_str());
        return XSIG_ERR_NONE_EXIST_SESSION;
    }
    std::string target;
    // A member id takes precedence; the stream id is looked at only when it is missing, and then
    // leads to the member that owns the stream.
    if (!req.memId.missing) {
        auto it = session->members.find(req.memId.strValue);
        if (it == session->members.end()) {
            XSIG_LOGE("send_ctrl: non-exist member [%s]", req.memId.strValue.c_str());
            return XSIG_ERR_INVALID_ARG;
        }
        target = it->second->id;
    } else if (req.streamId.missing) {
        return XSIG_ERR_INVALID_ARG;
    } else {
        auto it = session->streams.find(req.streamId.strValue);
        if (it == session->streams.end()) {
            XSIG_LOGE("send_ctrl: non-exist stream [%s]", req.streamId.strValue.c_str());
            return XSIG_ERR_INVALID_ARG;
        }
        target = it->second->memId;
    }
    const int32_t ctrlOp = req.ctrlOP.intValue;
    // A negative ctrlOP is a result code: -5 is sent as XSIG_OP_RSP with result -5, while 3 is
    // sent as op 3 with result 0. The request's context becomes the transaction id, so an empty
    // one gets a fresh id.
    const int32_t op = ctrlOp >= 0 ? ctrlOp : XSIG_OP_RSP;
    const int32_t result = ctrlOp < 0 ? ctrlOp : 0;
    return xsignal_client_send_member(client, session, op, target, req.msg.strValue, req.context.strValue, result);
}

// Hands the transaction to the caller and removes it from the session, so a second answer with the
// same id finds nothing, gets nullptr and leaves a message in `err`.
std::unique_ptr<xsignal_tsx> xsignal_session_take_tsx(xsignal_session& session, const std::string& tsxId,
                                                      std::ostream& err) {
    auto it = session.tsxs.find(tsxId);
    if (it == session.tsxs.end()) {
        err << "NOT found session by tsx [" << tsxId << "]";
        return nullptr;
    }
    // The pointer must be moved out before the erase, which would otherwise destroy the
    // transaction.
    auto tsx = std::move(it->second);
    session.tsxs.erase(it);
    return tsx;
}

void xsignal_client_write_sdp_field(xsignal_client_st& client, std::shared_ptr<xsignal_rtcconn> rtc, JsonWriter& w) {
    writeString(w, "rtcId", rtc->id);
    writeString(w, "sdp", rtc->localSdpText());
    // A negative pubType leaves the whole "pubS" object out.
    if (rtc->pubType >= 0) {
        w.Key("pubS");
        w.StartObject();
        writeString(w, "name", rtc->pubName);
        w.Key("voff");
        w.Int(rtc->voff);
        w.Key("aoff");
        w.Int(rtc->aoff);
        // Remembers the mute values as last written to a message, apart from the current voff and
        // aoff.
        rtc->toldVoff = rtc->voff;
        rtc->toldAoff = rtc->aoff;
        w.Key("type");
        w.Int(rtc->pubType);
        if (!rtc->streamExt.empty()) writeString(w, "ext", rtc->streamExt);
        w.EndObject();
    }
    if (!rtc->subStreamId.empty()) {
        writeString(w, "subSId", rtc->subStreamId);
        // Only a switched-off kind is written; a message with neither key has both audio and video
        // on.
        if (!rtc->subVideo) {
            w.Key("subSVideo");
            w.Bool(false);
        }
        if (!rtc->subAudio) {
            w.Key("subSAudio");
            w.Bool(false);
        }
    }
    if (!rtc->pubStreamId.empty()) writeString(w, "streamId", rtc->pubStreamId);
    XSIG_LOGI("sent-sdp, rtc [%s]", rtc->id.c_str());
    // Runs last, once the fields are written, because the transition's action may change the
    // connection they are read from. The message itself has not gone out yet.
    xsignal_client_exec_rtc_state_transfer(client, rtc, XSTATE_EVENT_SENT_SDP, "write-rtc");
}

// Writes the gathered candidates and empties the caller's list, so the next message carries only
// newer ones. An empty list writes no key at all.
void xsignal_client_write_cands_field(std::vector<std::string>& cands, JsonWriter& w) {
    if (cands.empty()) return;
    w.Key("cands");
    w.StartArray();
    for (const auto& c : cands) w.String(c.data(), static_cast<rapidjson::SizeType>(c.size()));
    w.EndArray();
    cands.clear();
}

void xsignal_client_write_rtc_field(xsignal_client_st& client, std::shared_ptr<xsignal_rtcconn> rtc, JsonWriter& w) {
    // The description is written only while sdpSent is false; later messages carry just new
    // candidates and "cctx".
    if (!rtc->sdpSent) xsignal_client_write_sdp_field(client, rtc, w);
    xsignal_client_write_cands_field(rtc->localCands, w);
    writeString(w, "cctx", rtc->cctx);
}

}  // namespace quorvel::xsig
