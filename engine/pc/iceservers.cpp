/*
 * Turns configured STUN and TURN URIs into address entries and replaces host names in them with
 * numeric addresses. Parsing does no lookup, so readIceServers can return names, which
 * resolveIceServerHosts then replaces through the resolver it is given. An entry that cannot be
 * parsed or resolved is left out and the others go on, so callers see a shorter list, not an
 * error.
 */
#include "engine/pc/iceservers.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <map>

#include "engine/base/rtclog.h"
#include "engine/pc/transportconstants.h"

namespace quorvel::engine {

namespace {

// A port number of 1..65535 taking the whole of `text`.
bool readPort(const std::string& text, uint16_t& port) {
    // Five digits at most keep the value within 99999, so the int cannot overflow before the range
    // check.
    if (text.empty() || text.size() > 5) return false;
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    if (value <= 0 || value > 65535) return false;
    port = static_cast<uint16_t>(value);
    return true;
}

// Appends up to two entries: "turn:host" with no transport gives a UDP entry and then a TCP one,
// both on port 3478.
void readIceServer(const IceServer& server, std::vector<IceServerAddress>& out) {
    const std::string& uri = server.uri;
    IceServerAddress::Kind kind;
    std::string rest;
    if (uri.rfind("stun:", 0) == 0) {
        kind = IceServerAddress::Kind::Stun;
        rest = uri.substr(5);
    } else if (uri.rfind("turn:", 0) == 0) {
        kind = IceServerAddress::Kind::TurnUdp;
        rest = uri.substr(5);
    } else if (uri.rfind("turns:", 0) == 0 || uri.rfind("stuns:", 0) == 0) {
        // The URI is logged only up to its query.
        LogMessage::logf(LogSeverity::Warning, "<ice>[W] ICE server refused (TLS relay without verification): %.64s",
                         uri.substr(0, uri.find('?')).c_str());
        return;
    } else {
        LogMessage::log(LogSeverity::Warning, "<ice>[W] ICE server with unknown scheme ignored");
        return;
    }
    std::string transport;
    size_t q = rest.find('?');
    if (q != std::string::npos) {
        // Only these two exact spellings count; with any other query the transport stays empty,
        // which later selects both UDP and TCP.
        std::string query = rest.substr(q + 1);
        rest = rest.substr(0, q);
        if (query == "transport=udp") transport = "udp";
        else if (query == "transport=tcp") transport = "tcp";
    }
    std::string host = rest;
    uint16_t port = 3478;
    // Brackets keep the colons of an IPv6 address apart from the port: "[2001:db8::1]:3479" gives
    // host 2001:db8::1 and port 3479.
    if (!rest.empty() && rest[0] == '[') {
        size_t close = rest.find(']');
        if (close == std::string::npos) return;
        host = rest.substr(1, close - 1);
        if (close + 1 < rest.size()) {
            // Only ":port" may follow the bracket.
            if (rest[close + 1] != ':' || !readPort(rest.substr(close + 2), port)) return;
        }
    } else {
        size_t colon = rest.rfind(':');
        if (colon != std::string::npos) {
            host = rest.substr(0, colon);
            if (!readPort(rest.substr(colon + 1), port)) return;
        }
    }
    if (host.empty() || host.size() > 253) return;
    IceServerAddress a;
    a.host = host;
    a.port = port;
    a.username = server.username;
    a.password = server.password;
    if (kind == IceServerAddress::Kind::Stun) {
        a.kind = kind;
        out.push_back(a);
        return;
    }
    if (transport.empty() || transport == "udp") {
        a.kind = IceServerAddress::Kind::TurnUdp;
        out.push_back(a);
    }
    if (transport.empty() || transport == "tcp") {
        a.kind = IceServerAddress::Kind::TurnTcp;
        out.push_back(a);
    }
}

}  // namespace

std::vector<IceServerAddress> readIceServers(const std::vector<IceServer>& servers) {
    std::vector<IceServerAddress> out;
    size_t n = 0;
    for (const auto& s : servers) {
        // The limit counts configured servers, refused ones included, so the result may hold up to
        // twice as many entries.
        if (++n > kMaxIceServers) break;
        readIceServer(s, out);
    }
    return out;
}

bool isNumericHost(const std::string& host) {
    unsigned char buf[sizeof(struct in6_addr)];
    return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// Takes the first address found and returns an empty string on failure. The list is freed only
// after getnameinfo has read from it.
std::string resolveHostBlocking(const std::string& host) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) return {};
    char numeric[NI_MAXHOST] = {0};
    int rc = getnameinfo(res->ai_addr, res->ai_addrlen, numeric, sizeof(numeric), nullptr, 0, NI_NUMERICHOST);
    freeaddrinfo(res);
    return rc == 0 ? std::string(numeric) : std::string();
}

void resolveIceServerHosts(std::vector<IceServerAddress>& servers, const HostResolver& resolve) {
    // Failures are remembered too, as empty strings, so the UDP and TCP entries of one host cost a
    // single lookup.
    std::map<std::string, std::string> known;
    std::vector<IceServerAddress> out;
    for (auto& s : servers) {
        if (!isNumericHost(s.host)) {
            auto it = known.find(s.host);
            if (it == known.end()) it = known.emplace(s.host, resolve ? resolve(s.host) : std::string()).first;
            // The resolver's answer is checked as well, so every entry kept has a numeric host.
            if (it->second.empty() || !isNumericHost(it->second)) {
                LogMessage::logf(LogSeverity::Warning, "<ice>[W] ICE server host not resolved: %.64s", s.host.c_str());
                continue;
            }
            s.host = it->second;
        }
        out.push_back(std::move(s));
    }
    servers = std::move(out);
}

}  // namespace quorvel::engine
