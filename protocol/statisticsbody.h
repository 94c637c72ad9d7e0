#pragma once
// Body of a STATISTIC item (presence report of the client, account notices of the server) and
// the STATISTIC item.

#include "protocol/basenode.h"
#include "protocol/meta.h"
#include "statisticsbody.pb.h"

#include <string>

namespace quorvel::protocol {

class StatisticsBody : public BaseNode {
public:
    // Same members and numbers as the wire enum.
    enum Operation : int {
        INFORMATION = 0,
        USER_REMOVED = 1,
        USER_LOGIN_ANOTHER_DEVICE = 2,
        USER_KICKED_BY_CHANGE_PASSWORD = 3,
        USER_KICKED_BY_OTHER_DEVICE = 4,
        USER_LOGOUT = 5,
    };

    StatisticsBody();
    explicit StatisticsBody(const quorvel::pb::StatisticsBody& body);
    // Parses a serialized body; the outcome is not reported.
    explicit StatisticsBody(const std::string& data);
    StatisticsBody(const StatisticsBody&) = delete;
    StatisticsBody& operator=(const StatisticsBody&) = delete;
    ~StatisticsBody() override;

    bool parseFromString(const std::string& data);

    // The operation, or -1 when absent.
    int operation() const;
    // A value outside Operation is refused and leaves the body unchanged.
    void setOperation(Operation op);
    unsigned int imTime() const;
    unsigned int chatTime() const;
    // Store the low 32 bits of the value.
    void setImTime(long value);
    void setChatTime(long value);
    // Present also for an empty text.
    void setLocation(const std::string& text);

    std::string serialize2String() const;
    // The owned wire body; it lives as long as the wrapper.
    const quorvel::pb::StatisticsBody& pb() const { return pb_; }

    // Debug text; the location is not shown.
    std::string toString() const override;

private:
    quorvel::pb::StatisticsBody pb_;
};

class Statistics : public Meta {
public:
    // A new STATISTIC item owning `body` (may be null); the payload is its serialization.
    explicit Statistics(StatisticsBody* body);
    // A received item; for namespace STATISTIC the payload is parsed into a body, which is
    // dropped when the payload does not parse.
    explicit Statistics(const quorvel::pb::Meta& meta);
    Statistics(const Statistics&) = delete;
    Statistics& operator=(const Statistics&) = delete;
    ~Statistics() override;

    // The body's operation, or -1 without body or operation.
    int operation() const;
    StatisticsBody* statisticsBody() const { return body_; }

    std::string payloadToString() const override;

private:
    StatisticsBody* body_ = nullptr;
};

}  // namespace quorvel::protocol
