#pragma once
// Time limits and size caps of the engine's transport (ICE, DTLS, SRTP, peer connection).

#include <cstddef>
#include <cstdint>

namespace quorvel::engine {

// Nominal milliseconds (scaled by the platform clock) of silence on a connected pair before the
// connection counts as disconnected (state 5).
inline constexpr int64_t kIceDisconnectedTimeoutMs = 5000;
// Real milliseconds between two ticks of the network thread's transport timer (DTLS
// retransmission, silence detection).
inline constexpr unsigned kTransportTickMs = 20;
// Remote candidates one connection accepts (from descriptions and trickled together).
inline constexpr size_t kMaxRemoteCandidates = 64;
// Characters of a remote candidate a log line quotes (the log escapes control characters).
inline constexpr size_t kLogCandidateMaxChars = 200;
// Datagrams larger than this are dropped on receive.
inline constexpr size_t kMaxDatagramBytes = 1500 * 2;
// ICE servers one configuration may name.
inline constexpr size_t kMaxIceServers = 8;

}  // namespace quorvel::engine
