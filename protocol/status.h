#pragma once
// A server verdict (wire message quorvel::pb::Status): result code, free text and alternative servers.

#include <string>

#include "protocol/basenode.h"
#include "redud.pb.h"

namespace quorvel::protocol {

class Status : public BaseNode {
public:
    // One alternative server; each part reads separately.
    class RedirectInfo {
    public:
        virtual ~RedirectInfo() = default;
        std::string host;  // empty when absent
        int port = -1;     // 1 to 65535; -1 when absent or outside that range
    };

    explicit Status(const quorvel::pb::Status& status);
    Status(const Status& other);
    Status& operator=(const Status& other);
    ~Status() override;

    std::string toString() const override;

    // The result code; -1 when absent (distinct from OK, 0).
    int statusCode() const;
    const std::string& reason() const;
    int redirectInfoSize() const;
    // Entry i; an empty host and port -1 for an index outside the list.
    RedirectInfo redirectInfo(int i) const;

    // A new copy of the wire status; the caller owns it.
    [[nodiscard]] quorvel::pb::Status* clone() const;
    const quorvel::pb::Status& pb() const { return pb_; }

private:
    quorvel::pb::Status pb_;
};

}  // namespace quorvel::protocol
