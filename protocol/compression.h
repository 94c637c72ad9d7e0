#pragma once
// Payload compression of the chat link.

#include <cstddef>
#include <string>

#include "protocol/frameconstants.h"

namespace quorvel::protocol {

class CompressionBase {
public:
    virtual ~CompressionBase();

    virtual bool init() = 0;
    // On success replaces `out` with the compressed form of `in`; `out` is left alone otherwise.
    virtual bool compress(const std::string& in, std::string& out) = 0;
    // On success replaces `out` with the inflated form of `in`; `out` is left alone otherwise.
    virtual bool decompress(const std::string& in, std::string& out) = 0;
    virtual void cleanup() = 0;
};

// zlib streams (RFC 1950) at the default level. Keeps no state between calls, so one object may
// serve every sending thread at once.
class CompressionZlib : public CompressionBase {
public:
    // `maxInflated` bounds what decompress() may produce.
    explicit CompressionZlib(size_t maxInflated = kMaxInflatedPayload);
    ~CompressionZlib() override;

    bool init() override;
    // Succeeds only when the zlib stream (header and checksum included) is no longer than the
    // input: a payload that does not shrink is left to go out plain. An empty input fails.
    bool compress(const std::string& in, std::string& out) override;
    // Inflates one complete zlib stream. Fails on an empty input, a damaged or truncated stream,
    // and a stream that would inflate past the cap (nothing beyond the cap is ever allocated).
    bool decompress(const std::string& in, std::string& out) override;
    void cleanup() override;

    size_t maxInflated() const { return maxInflated_; }

private:
    size_t maxInflated_;
};

}  // namespace quorvel::protocol
