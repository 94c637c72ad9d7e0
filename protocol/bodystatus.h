#pragma once
// Result of a body's operation as the server reports it, over the body's own status message
// (an optional error code and description).

#include <string>

namespace quorvel::protocol {

template <class WireStatus>
class BodyStatus {
public:
    explicit BodyStatus(const WireStatus& status) : pb_(status) {}
    BodyStatus(const BodyStatus&) = delete;
    BodyStatus& operator=(const BodyStatus&) = delete;
    virtual ~BodyStatus() = default;

    // error_code, or -1 when absent.
    int statusCode() const { return pb_.has_error_code() ? static_cast<int>(pb_.error_code()) : -1; }
    const std::string& description() const { return pb_.description(); }

private:
    WireStatus pb_;
};

}  // namespace quorvel::protocol
