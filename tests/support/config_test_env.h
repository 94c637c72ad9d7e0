#pragma once
// A configuration manager over a temporary work folder and a fake database,
// for the configuration, server-list and REST tests.

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "src/core/qvchatconfigs.h"
#include "src/core/qvconfigmanager.h"
#include "src/core/qvdnsmanager.h"
#include "tests/support/fake_database.h"
#include "tests/support/test_env.h"

namespace quorvel {
// Readable hosts in test failure messages.
inline void PrintTo(const QVDNSManager::Host& h, std::ostream* os) {
    *os << "{domain=" << h.domain << " ip=" << h.ip << " port=" << h.port << " protocol=" << h.protocol << "}";
}
}  // namespace quorvel

namespace quorvel::test {

struct ConfigTestEnv {
    // Builds the record (work folder in a temporary folder, resource folder
    // beside it, app key "org#app"); call init() to create the manager.
    ConfigTestEnv();
    ~ConfigTestEnv();

    // Creates and initialises the configuration manager.
    void init();
    // Points the server-list defaults at local fakes: the host and fallback
    // address ("127.0.0.1:port"), and the TCP resolver port on 127.0.0.1.
    void useServiceEndpoints(const std::string& serverListHost, const std::string& fallbackAddress,
                             int tcpResolverPort);
    std::shared_ptr<QVDNSManager> dns() const { return manager->getDNSManager(); }

    TempDir dir;
    std::string workPath;
    std::string resourcePath;
    std::shared_ptr<QVChatConfigs> configs;
    std::shared_ptr<FakeDatabase> database;
    std::shared_ptr<QVConfigManager> manager;
};

// One host entry of a server-list document.
struct DocHost {
    std::string domain;
    std::string ip;
    std::string port;  // decimal text; empty: no "port" member
    std::string protocol;
};

// A server-list document with the given sections; an empty list leaves its
// section out (except "redud-im", which `withIm` controls).
struct ServerDoc {
    std::vector<DocHost> im;
    std::vector<DocHost> rest;
    std::vector<DocHost> resolver;
    std::vector<DocHost> tcpResolver;
    bool withIm = true;
    std::string fileVersion;
    std::string extraMembers;  // raw JSON members appended to the object (with leading comma)
    std::string json() const;
};

// "127.0.0.1" hosts with the given ports and protocol.
std::vector<DocHost> loopbackHosts(const std::vector<int>& ports, const std::string& protocol = "http");

}  // namespace quorvel::test
