#pragma once
// One call-signalling record: the routing fields of a CONFERENCE body and the members of its JSON
// content, side by side.
//
// A sender builds a record, fills it and lets a send operation write its JSON text (getContent);
// a receiver builds one from a received item. A record is not locked: one thread fills it, and
// others read it only after it was handed on.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "src/call/qvcalltypes.h"

namespace quorvel {

namespace protocol {
class Conference;
}

// The call report that a terminate carries.
struct QVCallSessionMetaStatistics {
    int32_t status = -1;
    // While the call runs: the media start time in milliseconds (0 before); in the report: the
    // call's length in whole seconds.
    int64_t length = 0;
    int32_t isCaller = 0;
    int32_t type = 0;
    std::string netType;
    std::string rtcrpt;
};

class QVCallIntermediate {
public:
    explicit QVCallIntermediate(int32_t op);
    QVCallIntermediate(const std::string& sessId, const std::string& confrId, int32_t op);
    // A record read from a received item; `appKey` is not used.
    QVCallIntermediate(const protocol::Conference& conference, const std::string& appKey);

    // Reads the JSON text `content` into the record; content that does not parse, is too large or
    // too deep, or whose root is not an object leaves the record unchanged.
    void contentFormatConvert(const protocol::Conference& conference, const std::string& content);
    // The compact JSON text of the record; completes `callVersion` and `tsxId` when empty.
    std::string getContent();

    int32_t operation = -1;
    int32_t errorCode = 0;
    std::string callId;
    std::string peerName;
    int32_t endReason = -1;
    int32_t routeFlag = 1;
    std::string routeKey;
    int32_t controlType = -1;
    std::string ctx;
    bool expr = true;
    int32_t type = -1;
    std::string remoteName;
    std::string version;
    std::string callVersion;
    std::string sessId;
    std::string confrId;
    int32_t op = -1;
    std::string rtcId;
    std::string tsxId;
    std::string peer;
    std::string admtok;
    std::string password;
    std::string ticket;
    bool sponsor = true;
    std::string nonce;
    bool pushRequested = false;
    std::string rtcCfg;
    std::string rtcCfg2;
    std::string sdp;
    std::vector<std::string> cands;
    bool ans = false;
    std::shared_ptr<QVCallSessionMetaStatistics> statistics;
    int32_t cmode = -1;
    bool calleeOnline = true;
    int32_t rtFlag = -1;
    std::string rtKey;
    bool pushSent = false;
    std::string ext;
    bool isCreate = false;
    std::string content;
    // The user name of the item's sender as the server stamped it (the item's "from"); empty for
    // items of the service itself.
    std::string fromUser;
    // The device (client resource) of that sender, as the server stamped it; empty when none.
    std::string fromResource;
    // How long the received item waited at the server before the queue read that delivered it,
    // from the server's own two time stamps (no device clock takes part); -1 when unknown.
    int64_t queuedMs = -1;
    // Outgoing: the one device of `remoteName` the item is for; empty for every device.
    std::string remoteResource;

private:
    void init();
};

}  // namespace quorvel
