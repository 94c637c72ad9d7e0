#pragma once
// Shared pieces of the conference tests: agents with the small WebSocket host, and transcripts
// of what a host saw with the values that differ between runs (generated rtc ids, transaction
// ids and times, ports, ticket tokens) replaced by stable names.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "media/signal/XClientBridger.h"
#include "tests/support/signalhost/signalhost.h"

namespace quorvel::conftest {

using xsig::host::HostOptions;
using xsig::host::HostRecord;
using xsig::host::jsonString;
using xsig::host::SignalHost;
using Ids = std::vector<int32_t>;

// Waits are real milliseconds: long enough for a busy machine, never reached when things work.
inline constexpr int64_t kWaitMs = 20000;

inline std::string tryTicket(const std::string& connId, const std::string& ticket, int pubtype = 0,
                             const std::string& extra = "") {
    std::string r = R"({"op":"tryTicket","connId":)" + jsonString(connId) + R"(,"ticket":)" + jsonString(ticket);
    if (pubtype >= 0) r += R"(,"pubtype":)" + std::to_string(pubtype);
    if (!extra.empty()) r += "," + extra;
    return r + "}";
}

inline Ids eventIds(const SignalHost& host, size_t from = 0) {
    Ids ids;
    auto events = host.events();
    for (size_t i = from; i < events.size(); ++i) ids.push_back(events[i].id);
    return ids;
}

inline std::vector<int> frameOps(const SignalHost& host, HostRecord::Kind kind, size_t from = 0) {
    std::vector<int> ops;
    auto records = host.records();
    for (size_t i = from; i < records.size(); ++i) {
        if (records[i].kind == kind) ops.push_back(records[i].id);
    }
    return ops;
}

// The last record of `kind` with id `id`, or an empty record.
inline HostRecord lastOf(const SignalHost& host, HostRecord::Kind kind, int32_t id) {
    auto records = host.records();
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
        if (it->kind == kind && it->id == id) return *it;
    }
    return HostRecord{};
}

// Replaces run-dependent values by stable names (the k-th generated rtc id becomes "rtc#k").
class Normalizer {
public:
    std::string operator()(const std::string& text) {
        std::string out;
        static const std::regex rtcId("rtc-[0-9]+-[a-z]{3}");
        auto begin = std::sregex_iterator(text.begin(), text.end(), rtcId);
        size_t last = 0;
        for (auto it = begin; it != std::sregex_iterator(); ++it) {
            out += text.substr(last, static_cast<size_t>(it->position()) - last);
            auto [entry, added] = mRtcs.emplace(it->str(), "rtc#" + std::to_string(mRtcs.size() + 1));
            out += entry->second;
            last = static_cast<size_t>(it->position() + it->length());
        }
        out += text.substr(last);
        static const std::regex port("ws://127\\.0\\.0\\.1:[0-9]+");
        static const std::regex tsx("\"tsxId\":\"[^\"]*\"");
        static const std::regex time(",?\"tsxTime\":\"[^\"]*\"");
        static const std::regex clientTsx("[a-z]{4}-[0-9]+-[a-z]{4}");
        out = std::regex_replace(out, port, "ws://server");
        out = std::regex_replace(out, tsx, "\"tsxId\":\"*\"");
        out = std::regex_replace(out, time, "");
        out = std::regex_replace(out, clientTsx, "tsx");
        return out;
    }

private:
    std::map<std::string, std::string> mRtcs;
};

// The events a host saw, one normalized line each.
inline std::vector<std::string> eventTranscript(const SignalHost& host) {
    Normalizer n;
    std::vector<std::string> lines;
    // The argument number of 1053 and 1054 is the length of the SDP or candidate, which holds an
    // rtc id of run-dependent length: checked here, then named.
    static const std::regex length("(\"event\":105[34],.*\"argInt\":)([0-9]+)");
    for (const auto& r : host.events()) {
        std::smatch m;
        std::string line = r.text;
        if (std::regex_search(r.text, m, length)) {
            EXPECT_EQ(m[2].str(), std::to_string(xsig::host::field(r.text, "argStr").size())) << r.text;
            line = std::regex_replace(r.text, length, "$1len");
        }
        lines.push_back(n(line) + " -> " + std::to_string(r.status));
    }
    return lines;
}

class QuietLog : public ::testing::Environment {
public:
    void SetUp() override { xsig::XClientBridger::setLoggerDelegate(nullptr); }
};

}  // namespace quorvel::conftest
