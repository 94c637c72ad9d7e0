#pragma once
// Every time limit, thread count and size cap of the platform layer.

#include <cstddef>
#include <cstdint>

namespace quorvel::platform {

// Global queue: threads kept even when idle; the most unmarked tasks run at once (the number
// of cores within these bounds); the most threads marked blocked, which come on top of those;
// and how long (nominal) a surplus idle thread waits for work before it ends.
constexpr size_t kGlobalQueueMinThreads = 2;
constexpr size_t kGlobalQueueMaxThreads = 64;
constexpr size_t kGlobalQueueMaxBlockedThreads = 64;
constexpr int64_t kGlobalQueueIdleRetireMs = 10000;

// JSON read into a QVValue: deepest nesting of arrays and dictionaries, and the most values
// (containers and scalars together) one input may create.
constexpr size_t kJsonMaxDepth = 64;
constexpr size_t kJsonMaxValues = 100000;

// User defaults: the largest file that is read back.
constexpr size_t kUserDefaultsMaxFileBytes = 16 * 1024 * 1024;

// Reachability: the receive buffer of one rtnetlink read, the longest wait (real time) for the
// kernel's answer to a route dump, and the most messages one dump may bring.
constexpr size_t kNetlinkBufferBytes = 32 * 1024;
constexpr int kNetlinkReplyTimeoutMs = 2000;
constexpr size_t kNetlinkMaxDumpMessages = 100000;

// System bus (network manager, modem manager, location service): the longest wait (real time)
// for one connection or call, the longest one reading of the network context may take in all,
// and the most devices or modems one reading looks at.
constexpr int kSystemBusCallTimeoutMs = 2000;
constexpr int kSystemBusExchangeLimitMs = 5000;
constexpr size_t kSystemBusMaxObjects = 32;

// One-shot location: the longest wait (nominal) for the location service's first fix once it
// has started, the accuracy asked for (the service's "exact" level) and the distance (metres)
// the service may move before it reports again.
constexpr int64_t kLocationFixTimeoutMs = 30000;
constexpr unsigned kLocationAccuracyLevel = 8;
constexpr unsigned kLocationDistanceThresholdMetres = 5;

// WebSocket client: the longest time (nominal) from open() to the finished opening handshake
// (name lookup, proxy tunnel, TLS and WebSocket handshakes together), the largest inbound message,
// the largest answer head a proxy may send to CONNECT, and the longest wait (nominal) for the
// peer's part of the closing handshake.
constexpr int kWebSocketConnectTimeoutMs = 15000;
constexpr size_t kWebSocketMaxInboundBytes = 1024 * 1024;
constexpr size_t kWebSocketMaxProxyAnswerBytes = 8 * 1024;
constexpr int kWebSocketCloseTimeoutMs = 5000;
// WebSocket client: the most bytes of outgoing frames that may wait to be written (a peer that
// stops reading fails the socket once a send would go beyond it).
constexpr size_t kWebSocketMaxOutboundBytes = 4 * 1024 * 1024;

}  // namespace quorvel::platform
