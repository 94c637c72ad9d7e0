#pragma once
// Time limits, retry counts and size caps of the configuration, the REST
// account calls and the server list. Durations are nominal (see platform/clock.h).

#include <cstdint>

namespace quorvel {

// --- REST account calls ---

// A token is reused while its age in milliseconds is at most this (6.5 days less 1 ms).
inline constexpr int64_t kTokenLifetimeMs = 561599999;
// HTTP time-out of the token request, in seconds.
inline constexpr long kTokenRequestTimeoutSec = 20;
// Attempts of the token request.
inline constexpr int kTokenRequestAttempts = 2;
// HTTP time-out of the security, device-list and kick requests, in seconds.
inline constexpr long kAccountRequestTimeoutSec = 30;
// Passes of a device-list or kick request (the second after a refused session token).
inline constexpr int kDeviceRequestPasses = 2;

// --- server list ---

// A downloaded list stays valid this long (three days).
inline constexpr int64_t kServerListValidityMs = 259200000;
// HTTP time-out of the server-list download, in seconds.
inline constexpr long kServerListRequestTimeoutSec = 32;
// HTTP tries of one server-list download.
inline constexpr int kServerListHttpAttempts = 2;
// TCP resolver tries of one server-list download.
inline constexpr int kTcpResolverAttempts = 3;
// Connect time-out of one TCP resolver try, in seconds.
inline constexpr int kTcpResolverConnectTimeoutSec = 40;
// Receive time-out of one TCP resolver answer, in microseconds.
inline constexpr int kTcpResolverReceiveTimeoutUs = 20000000;
// Default short-connection settings of the serving configuration, in seconds.
inline constexpr int kDefaultIdleSeconds = 180;
inline constexpr int kDefaultDelaySeconds = 180;

}  // namespace quorvel
