#pragma once
// Time limits, retry counts and size caps of the configuration, the REST
// account calls and the server list. Durations are nominal (see platform/clock.h).

#include <cstddef>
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
// The most JSON values (keys included) the logged-in devices answer may hold: some thousands of
// devices of five values each.
inline constexpr size_t kLoggedInDevicesAnswerMaxValues = 20000;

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

// --- session manager: login, connection and reconnect ---

// A login waits this long for the server to accept it.
inline constexpr long kLoginWaitMs = 50000;
// TCP connect time-out of a manual login, in seconds.
inline constexpr int kManualConnectTimeoutSec = 40;
// TCP connect time-out of an automatic login and of every reconnect, in seconds.
inline constexpr int kReconnectConnectTimeoutSec = 20;
// A connection whose login has not been answered after this long is given up.
inline constexpr int64_t kConnectWatchdogMs = 40000;
// Length of one receive slice of the connection queue while a login waits for its answer, in
// microseconds.
inline constexpr int kSessionReceiveSliceUs = 1000000;
// Longest receive slice of an open link with no deadline to watch: the connection thread sleeps
// until data, posted work or this (work posted to the queue ends a slice at once).
inline constexpr int64_t kSessionIdleReceiveSliceMs = 60 * 1000;
// A request that needs the connection waits at most this long for it to come back.
inline constexpr int64_t kCheckConnectWaitMs = 30000;
// Server-list refreshes caused by connect time-outs, at most, per login.
inline constexpr int kMaxDnsRefreshesPerLogin = 2;
// Reconnect back-off: attempts 0 to 3 wait 5 + r(5) s, attempts 4 to 8 wait 20 + r(20) s, later
// ones 60 + r(60) s, r(m) drawn from 0 to m - 1.
inline constexpr int kBackoffFirstTierLastAttempt = 3;
inline constexpr int kBackoffSecondTierLastAttempt = 8;
inline constexpr int kBackoffFirstTierBaseSec = 5;
inline constexpr int kBackoffFirstTierRangeSec = 5;
inline constexpr int kBackoffSecondTierBaseSec = 20;
inline constexpr int kBackoffSecondTierRangeSec = 20;
inline constexpr int kBackoffThirdTierBaseSec = 60;
inline constexpr int kBackoffThirdTierRangeSec = 60;
// A private deployment reconnects this soon the first time after a loss.
inline constexpr int kPrivateDeployFirstRetryMs = 1000;
// A private deployment stops reconnecting after network and server losses once the attempt
// counter has reached this.
inline constexpr int kPrivateDeployMaxAttempts = 20;
// A forced logout that finds the login lock taken tries again after this long.
inline constexpr int64_t kForcedLogoutRetryMs = 10;

// --- account creation ---

// HTTP time-out of the account creation request, in seconds.
inline constexpr long kCreateAccountTimeoutSec = 40;

}  // namespace quorvel
