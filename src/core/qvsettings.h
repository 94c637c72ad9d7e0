#pragma once
// Endpoints and values that belong to the deployment rather than to the code.
//
// Every value here is a build-time default: a deployment sets its own with a
// compile definition of the same name, and a running client can replace them
// through its configuration record (QVChatPrivateConfigs::serviceEndpoints,
// chatDomain, groupDomain), which is how tests point the client at local fakes.

#include <string>

// Host of the server-list service ("host" or "host:port"): the list is fetched
// from http(s)://<host>/quorvel/server.json.
#ifndef LUMATRINE_SERVER_LIST_HOST
#define LUMATRINE_SERVER_LIST_HOST "dns.lumatrine.example"
#endif

// Fixed address of the server-list service, used when the host name fails
// ("address" or "address:port"; plain http).
#ifndef LUMATRINE_SERVER_LIST_FALLBACK_ADDRESS
#define LUMATRINE_SERVER_LIST_FALLBACK_ADDRESS "192.0.2.80"
#endif

// The TCP resolver asked when no list is known yet.
#ifndef LUMATRINE_TCP_RESOLVER_ADDRESS
#define LUMATRINE_TCP_RESOLVER_ADDRESS "192.0.2.53"
#endif

// The port of every TCP resolver.
#ifndef LUMATRINE_TCP_RESOLVER_PORT
#define LUMATRINE_TCP_RESOLVER_PORT 2020
#endif

// The two TCP resolvers appended to every downloaded list.
#ifndef LUMATRINE_TCP_RESOLVER_FIXED_ADDRESS_1
#define LUMATRINE_TCP_RESOLVER_FIXED_ADDRESS_1 "192.0.2.54"
#endif
#ifndef LUMATRINE_TCP_RESOLVER_FIXED_ADDRESS_2
#define LUMATRINE_TCP_RESOLVER_FIXED_ADDRESS_2 "198.51.100.54"
#endif

// Domain of chat addresses, and of group and conference addresses.
#ifndef LUMATRINE_DEFAULT_CHAT_DOMAIN
#define LUMATRINE_DEFAULT_CHAT_DOMAIN "lumatrine.example"
#endif
#ifndef LUMATRINE_DEFAULT_GROUP_DOMAIN
#define LUMATRINE_DEFAULT_GROUP_DOMAIN "conference." LUMATRINE_DEFAULT_CHAT_DOMAIN
#endif

// Address of the default STUN server.
#ifndef LUMATRINE_STUN_SERVER
#define LUMATRINE_STUN_SERVER "stun:stun.lumatrine.example:3478"
#endif

namespace quorvel {

inline constexpr const char* STUN_SERVER = LUMATRINE_STUN_SERVER;
inline constexpr const char* DEFAULT_CHATDOMAIN = LUMATRINE_DEFAULT_CHAT_DOMAIN;
inline constexpr const char* DEFAULT_GROUPDOMAIN = LUMATRINE_DEFAULT_GROUP_DOMAIN;

// Where the server list comes from when the downloaded list names nothing better.
struct QVServiceEndpoints {
    // Server-list host: the default URLs are http(s)://<host>/quorvel/server.json.
    std::string serverListHost = LUMATRINE_SERVER_LIST_HOST;
    // Fixed address tried after a network failure: http://<address>/quorvel/server.json.
    std::string serverListFallbackAddress = LUMATRINE_SERVER_LIST_FALLBACK_ADDRESS;
    // TCP resolver used before any list is known.
    std::string tcpResolverAddress = LUMATRINE_TCP_RESOLVER_ADDRESS;
    // Port of the default and fixed TCP resolvers and of the resolver copies.
    int tcpResolverPort = LUMATRINE_TCP_RESOLVER_PORT;
    // The two fixed TCP resolvers appended to every list.
    std::string tcpResolverFixedAddress1 = LUMATRINE_TCP_RESOLVER_FIXED_ADDRESS_1;
    std::string tcpResolverFixedAddress2 = LUMATRINE_TCP_RESOLVER_FIXED_ADDRESS_2;
};

}  // namespace quorvel
