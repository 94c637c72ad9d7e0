#include "protocol/meta.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <random>

// The bodies of the item kinds, for printing the payload of a plain item.
#include "protocol/conferencebody.h"
#include "protocol/messagebody.h"
#include "protocol/mucbody.h"
#include "protocol/rosterbody.h"
#include "protocol/statisticsbody.h"

namespace quorvel::protocol {
namespace {

// Id generator state. All are constant-initialized atomics, so ids are unique across threads and
// usable even from other translation units' static initialisation.
std::atomic<uint64_t> gSequence{0};  // the next sequence number; 0 until the first id
std::atomic<uint32_t> gBase{0};
std::atomic<long long> gStartInstant{-1};  // -1: the clock's

// The sequence of a process starts at a random point of [1, 2^44]: an earlier process of the user
// (a relaunch, another device) started elsewhere, and a server that drops items whose id it has
// seen from the user must never take this process's items for that one's. Two processes meet only
// when one's start falls within the other's ids (a few thousand among 2^44 starts). 44 bits keep
// every id (sequence << 8 | base) below 2^53, exact for peers that read it as a JSON number.
constexpr int kSequenceStartBits = 44;

uint64_t randomSequenceStart() {
    uint64_t bits = 0;
    try {
        std::random_device device;
        bits = (static_cast<uint64_t>(device()) << 32) ^ device();
    } catch (...) {
        // No entropy source: the wall clock's microseconds, mixed with the process id.
        bits = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                         std::chrono::system_clock::now().time_since_epoch())
                                         .count()) *
               0x9E3779B97F4A7C15ull;
        bits ^= static_cast<uint64_t>(::getpid()) << 20;
    }
    return 1 + (bits & ((uint64_t{1} << kSequenceStartBits) - 1));
}

const char* nameSpaceName(int ns) {
    switch (ns) {
        case Meta::STATISTIC: return "STATISTIC";
        case Meta::CHAT: return "CHAT";
        case Meta::MUC: return "MUC";
        case Meta::ROSTER: return "ROSTER";
        case Meta::CONFERENCE: return "CONFERENCE";
        default: return "";
    }
}

}  // namespace

Meta::Meta(NameSpace ns) {
    if (quorvel::pb::Meta_NameSpace_IsValid(ns)) pb_.set_ns(static_cast<quorvel::pb::Meta_NameSpace>(ns));
    pb_.set_id(generateId());
}

Meta::Meta(const quorvel::pb::Meta& meta) : pb_(meta) {}

Meta::Meta(const Meta& other) : BaseNode(other), pb_(other.pb_) {}

Meta& Meta::operator=(const Meta& other) {
    if (this != &other) pb_.CopyFrom(other.pb_);
    return *this;
}

Meta::~Meta() = default;

unsigned long long Meta::generateId() {
    uint32_t base = gBase.load(std::memory_order_acquire);
    if (base == 0) {
        const long long given = gStartInstant.load(std::memory_order_acquire);
        const uint64_t instant = static_cast<uint64_t>(given >= 0 ? given : static_cast<long long>(std::time(nullptr)));
        const uint32_t candidate = 0x50 + static_cast<uint32_t>(instant % 16);
        uint32_t expected = 0;
        // The first caller fixes the base for the life of the process.
        base = gBase.compare_exchange_strong(expected, candidate, std::memory_order_acq_rel) ? candidate : expected;
    }
    if (gSequence.load(std::memory_order_acquire) == 0) {
        uint64_t expected = 0;
        // The first caller fixes where the sequence starts; a caller that lost the race goes on
        // from the winner's start.
        gSequence.compare_exchange_strong(expected, randomSequenceStart(), std::memory_order_acq_rel);
    }
    const uint64_t sequence = gSequence.fetch_add(1, std::memory_order_relaxed);
    return (sequence << 8) | base;
}

void Meta::setIdStartInstant(long long epochSeconds) { gStartInstant.store(epochSeconds, std::memory_order_release); }

int Meta::nameSpace() const { return pb_.has_ns() ? static_cast<int>(pb_.ns()) : -1; }

void Meta::setMetaId(unsigned long long id) { pb_.set_id(id); }
unsigned long long Meta::metaId() const { return pb_.id(); }

void Meta::setFrom(const JID& from) { pb_.set_allocated_from(from.clone()); }
void Meta::setTo(const JID& to) { pb_.set_allocated_to(to.clone()); }
JID Meta::from() const { return JID(pb_.from()); }
JID Meta::to() const { return JID(pb_.to()); }

unsigned long long Meta::timestamp() const { return pb_.timestamp(); }

void Meta::setPayload(const std::string& payload) { pb_.set_payload(payload); }
const std::string& Meta::payload() const { return pb_.payload(); }
void Meta::clearPayload() { pb_.clear_payload(); }

bool Meta::setRouteType(RouteType type) {
    if (!quorvel::pb::Meta_RouteType_IsValid(type)) return false;
    pb_.set_routetype(static_cast<quorvel::pb::Meta_RouteType>(type));
    return true;
}

Meta::RouteType Meta::routeType() const { return static_cast<RouteType>(pb_.routetype()); }

std::string Meta::serialize2String() const { return pb_.SerializeAsString(); }

quorvel::pb::Meta* Meta::clone() const { return new quorvel::pb::Meta(pb_); }

std::string Meta::payloadToString() const {
    if (!pb_.has_ns() || !pb_.has_payload()) return {};
    switch (pb_.ns()) {
        case quorvel::pb::Meta::STATISTIC: return StatisticsBody(pb_.payload()).toString();
        case quorvel::pb::Meta::CHAT: {
            MessageBody body;
            body.parseFromString(pb_.payload());
            return body.toString();
        }
        case quorvel::pb::Meta::MUC: {
            MUCBody body;
            body.parseFromString(pb_.payload());
            return body.toString();
        }
        case quorvel::pb::Meta::ROSTER: {
            RosterBody body;
            body.parseFromString(pb_.payload());
            return body.toString();
        }
        case quorvel::pb::Meta::CONFERENCE: {
            ConferenceBody body;
            body.parseFromString(pb_.payload());
            return body.toString();
        }
        default: return {};
    }
}

std::string Meta::toString() const {
    startObj();
    if (pb_.has_id()) {
        setProperty("id");
        setValue(static_cast<unsigned long long>(pb_.id()));
    }
    if (pb_.has_from()) {
        setProperty("from");
        setValue(JID(pb_.from()).toString());
    }
    if (pb_.has_to()) {
        setProperty("to");
        setValue(JID(pb_.to()).toString());
    }
    if (pb_.has_timestamp()) {
        setProperty("timestamp");
        setValue(static_cast<long long>(pb_.timestamp()));
    }
    if (pb_.has_ns()) {
        setProperty("ns");
        setValue(nameSpaceName(pb_.ns()));
    }
    if (pb_.has_payload()) {
        // Through the virtual slot: each kind prints its own body.
        const std::string body = payloadToString();
        setProperty("payload");
        setValue(body);
    }
    if (pb_.has_routetype()) {
        setProperty("routeType");
        setValue(static_cast<long long>(pb_.routetype()));
    }
    endObj();
    return BaseNode::toString();
}

MetaQueue::MetaQueue(const quorvel::pb::MetaQueue& queue) : pb_(queue) {}
MetaQueue::MetaQueue(const MetaQueue& other) : pb_(other.pb_) {}

MetaQueue& MetaQueue::operator=(const MetaQueue& other) {
    if (this != &other) pb_.CopyFrom(other.pb_);
    return *this;
}

MetaQueue::~MetaQueue() = default;

JID MetaQueue::queue() const { return JID(pb_.queue()); }
unsigned int MetaQueue::number() const { return pb_.n(); }
quorvel::pb::MetaQueue* MetaQueue::clone() const { return new quorvel::pb::MetaQueue(pb_); }

}  // namespace quorvel::protocol
