#pragma once
// ICE servers of a configuration: their URIs read into addresses for the ICE transport, and the
// host names among them resolved to the numeric addresses libnice wants. Reading never blocks;
// resolving may (the system resolver), and so runs off the caller's thread.

#include <functional>
#include <string>
#include <vector>

#include "engine/api/peerconnection.h"
#include "engine/ice/icetransport.h"

namespace quorvel::engine {

// Resolves a host name to a numeric address; empty when it cannot. Blocks.
using HostResolver = std::function<std::string(const std::string& host)>;

// "stun:host[:port]", "turn:host[:port][?transport=udp|tcp]" (a TURN server without a transport
// is used over both); an IPv6 address in brackets. Hosts stay as given (names unresolved). A URI
// that cannot be read (unknown scheme, bad port, empty or over-long host) is left out, and so is
// "turns:"/"stuns:": the relay's certificate and name could not be verified on this path, and an
// unverified TLS relay is not used. At most kMaxIceServers servers are read.
std::vector<IceServerAddress> readIceServers(const std::vector<IceServer>& servers);

// Whether `host` is a numeric IPv4 or IPv6 address.
bool isNumericHost(const std::string& host);

// The system resolver (getaddrinfo), the first address it gives.
std::string resolveHostBlocking(const std::string& host);

// Replaces each host name by its numeric address through `resolve` (each name asked once);
// servers whose name does not resolve are left out.
void resolveIceServerHosts(std::vector<IceServerAddress>& servers, const HostResolver& resolve);

}  // namespace quorvel::engine
