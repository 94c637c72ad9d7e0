#pragma once
// One SRTP session over libsrtp2: an outbound context for what we send and an inbound context for
// what we receive, each keyed from the DTLS handshake, with per-SSRC state for the whole session
// and replay protection on. libsrtp2 contexts are not thread-safe: a session is used on one
// thread only (the network thread).
//
// Resends without RTX (RFC 4585) go out as the original packet again, same SSRC and sequence
// number: the outbound context lets a packet be protected more than once. That is safe only for
// a byte-identical copy (the same index encrypts with the same key stream, and under GCM with the
// same nonce), which is what the send history hands out; nothing else ever repeats a sequence
// number. The send-side window (kReplayWindow packets) covers the whole history, so any packet
// still held can be resent, across a wrap of the sequence number too.
//
// The inbound context takes any SSRC (a peer may start a stream before its description names
// it) and libsrtp2 keeps a stream for every SSRC whose packet authenticated. The SSRCs the
// descriptions name are pinned and kept; of the others at most kMaxUnpinnedInboundStreams are
// kept, the one heard least recently removed first, so that a peer making up SSRCs costs neither
// memory nor per-packet time without bound.

#include <cstddef>
#include <cstdint>
#include <list>
#include <unordered_map>
#include <unordered_set>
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

    // Sets libsrtp up for the process, once (its self-tests of every cipher take tens of
    // milliseconds); the first `start` does it otherwise. False when libsrtp failed.
    static bool initLibrary();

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

    // The inbound SSRCs whose streams are never removed (those the descriptions name, RTX
    // included); replaces the set before. Kept across `start`. At most kMaxPinnedInboundSsrcs are
    // taken (the first ones).
    void setPinnedInboundSsrcs(const std::vector<uint32_t>& ssrcs);
    // Inbound streams libsrtp2 holds now (pinned and unpinned).
    size_t inboundStreamCount() const { return pinnedLive_.size() + unpinned_.size(); }
    // Unpinned inbound streams removed so far to stay within the cap.
    uint64_t inboundStreamsEvicted() const { return evicted_; }

    static constexpr size_t kSrtpMaxTrailer = 16 + 128;
    // Replay window (packets) of both directions; on the send side it bounds how far back a
    // packet can be protected again.
    static constexpr unsigned long kReplayWindow = 1024;
    static constexpr size_t kMaxUnpinnedInboundStreams = 32;
    static constexpr size_t kMaxPinnedInboundSsrcs = 64;

private:
    void reset();
    // After an inbound packet of `ssrc` authenticated (libsrtp2 holds its stream now).
    void heard(uint32_t ssrc);
    void evictBeyondCap();

    void* send_ = nullptr;     // srtp_t
    void* receive_ = nullptr;  // srtp_t
    SrtpProfile profile_ = SrtpProfile::None;
    std::unordered_set<uint32_t> pinned_;
    std::unordered_set<uint32_t> pinnedLive_;  // pinned SSRCs with a stream
    std::list<uint32_t> recent_;               // unpinned SSRCs with a stream, most recent first
    std::unordered_map<uint32_t, std::list<uint32_t>::iterator> unpinned_;
    uint64_t evicted_ = 0;
};

}  // namespace quorvel::engine
