#pragma once
// One SRTP session over libsrtp2: an outbound context for what we send and an inbound context for
// what we receive, each keyed from the DTLS handshake, with per-SSRC state for the whole session
// and replay protection on. libsrtp2 contexts are not thread-safe: a session is used on one
// thread only (the network thread).

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/srtp/srtpprofile.h"

namespace quorvel::engine {

// The result of unprotect and protect; `Replay` and `AuthFailed` are the refusals a receiver sees.
enum class SrtpResult : int32_t { Ok = 0, NotStarted = 1, Replay = 2, AuthFailed = 3, BadPacket = 4, Failed = 5 };

class SrtpSession {
public:
    SrtpSession();
    ~SrtpSession();
    SrtpSession(const SrtpSession&) = delete;
    SrtpSession& operator=(const SrtpSession&) = delete;

    // Sets the keys (key | salt each, of the profile's lengths). False when the profile is not
    // supported or a key has the wrong length; the session then stays unusable.
    bool start(SrtpProfile profile, const std::vector<uint8_t>& sendKeySalt, const std::vector<uint8_t>& receiveKeySalt);
    bool started() const { return send_ != nullptr && receive_ != nullptr; }
    SrtpProfile profile() const { return profile_; }

    // In place; `packet` grows by the authentication tag on protect and shrinks on unprotect.
    SrtpResult protectRtp(std::vector<uint8_t>& packet);
    SrtpResult unprotectRtp(std::vector<uint8_t>& packet);
    SrtpResult protectRtcp(std::vector<uint8_t>& packet);
    SrtpResult unprotectRtcp(std::vector<uint8_t>& packet);

    // Raw buffer forms for callers that keep their own buffers: `capacity` must leave room for
    // `kSrtpMaxTrailer` bytes after `length` on protect.
    SrtpResult protectRtp(uint8_t* data, size_t& length, size_t capacity);
    SrtpResult unprotectRtp(uint8_t* data, size_t& length);

    static constexpr size_t kSrtpMaxTrailer = 16 + 128;

private:
    void reset();
    void* send_ = nullptr;     // srtp_t
    void* receive_ = nullptr;  // srtp_t
    SrtpProfile profile_ = SrtpProfile::None;
};

}  // namespace quorvel::engine
