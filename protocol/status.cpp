/*
 * Wraps a server verdict as its own copy of the wire message and reads it with fallbacks for
 * absent or unusable parts. The accessors and toString() work on pb_ directly, so nothing is
 * cached that could go stale.
 */
#include "protocol/status.h"

namespace quorvel::protocol {

Status::Status(const quorvel::pb::Status& status) : pb_(status) {}
Status::Status(const Status& other) : BaseNode(other), pb_(other.pb_) {}

// Only the message is copied; the BaseNode part of the target stays as it was.
Status& Status::operator=(const Status& other) {
    if (this != &other) pb_.CopyFrom(other.pb_);
    return *this;
}

Status::~Status() = default;

int Status::statusCode() const { return pb_.has_error_code() ? static_cast<int>(pb_.error_code()) : -1; }

// The reference points into pb_, so it must not outlive this object or be kept across an
// assignment to it.
const std::string& Status::reason() const { return pb_.reason(); }

int Status::redirectInfoSize() const { return pb_.redirect_info_size(); }

// Host and port are judged separately: an entry with a host and port 70000 yields that host and
// port -1. The range is checked before the cast to int.
Status::RedirectInfo Status::redirectInfo(int i) const {
    RedirectInfo info;
    if (i < 0 || i >= pb_.redirect_info_size()) return info;
    const quorvel::pb::RedirectInfo& entry = pb_.redirect_info(i);
    if (entry.has_host()) info.host = entry.host();
    // Only a real port passes on; anything else from the wire means "no port".
    if (entry.has_port() && entry.port() >= 1 && entry.port() <= 65535) info.port = static_cast<int>(entry.port());
    return info;
}

quorvel::pb::Status* Status::clone() const { return new quorvel::pb::Status(pb_); }

// Shows the port as it came over the wire, so a 70000 that redirectInfo() turns into -1 still
// appears here.
std::string Status::toString() const {
    startObj();
    if (pb_.has_error_code()) {
        setProperty("error_code");
        setValue(static_cast<long long>(pb_.error_code()));
    }
    if (pb_.has_reason()) {
        setProperty("reason");
        setValue(pb_.reason());
    }
    if (pb_.redirect_info_size() > 0) {
        setProperty("redirect_info");
        startArray();
        for (const quorvel::pb::RedirectInfo& entry : pb_.redirect_info()) {
            startObj();
            if (entry.has_host()) {
                setProperty("host");
                setValue(entry.host());
            }
            if (entry.has_port()) {
                setProperty("port");
                setValue(static_cast<unsigned long long>(entry.port()));
            }
            endObj();
        }
        endArray();
    }
    endObj();
    return BaseNode::toString();
}

}  // namespace quorvel::protocol
