/*
 * Prepares the folders, configuration and fake database that a configuration manager needs, and
 * writes the server-list documents served to it. The constructor only builds the inputs, and
 * init() then creates the manager from them, so changes to the configuration can go in between.
 * ServerDoc::json() turns lists of hosts into JSON text through writeHosts(), and loopbackHosts()
 * makes such lists from port numbers.
 */
#include "tests/support/config_test_env.h"

#include <filesystem>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "src/utils/qvpathutil.h"

namespace quorvel::test {

// Both folders exist on disk before the configuration is given their paths.
ConfigTestEnv::ConfigTestEnv() {
    workPath = dir.path() + "/work";
    resourcePath = dir.path() + "/resource";
    std::filesystem::create_directories(workPath);
    std::filesystem::create_directories(resourcePath);
    configs = std::make_shared<QVChatConfigs>(resourcePath, workPath, "org#app", 0);
    database = std::make_shared<FakeDatabase>();
}

ConfigTestEnv::~ConfigTestEnv() = default;

// The dns() accessor goes through the manager, so it needs this call first. A second call replaces
// the manager but keeps the same database and configuration.
void ConfigTestEnv::init() {
    auto paths = std::make_shared<QVPathUtil>(workPath, "", "");
    manager = std::make_shared<QVConfigManager>(database, paths);
    manager->init(configs);
}

// Replaces the whole endpoint record, so a field not set here goes back to its default.
void ConfigTestEnv::useServiceEndpoints(const std::string& serverListHost, const std::string& fallbackAddress,
                                        int tcpResolverPort) {
    QVServiceEndpoints e;
    e.serverListHost = serverListHost;
    e.serverListFallbackAddress = fallbackAddress;
    e.tcpResolverAddress = "127.0.0.1";
    e.tcpResolverPort = tcpResolverPort;
    e.tcpResolverFixedAddress1 = "127.0.0.1";
    e.tcpResolverFixedAddress2 = "127.0.0.1";
    configs->privateConfigs()->serviceEndpoints = e;
}

namespace {

// With `always`, an empty list still yields the section as {"hosts":[]}; without it the section is
// left out.
void writeHosts(rapidjson::Writer<rapidjson::StringBuffer>& w, const char* key, const std::vector<DocHost>& hosts,
                bool always) {
    if (hosts.empty() && !always) return;
    w.Key(key);
    w.StartObject();
    w.Key("hosts");
    w.StartArray();
    for (const auto& h : hosts) {
        w.StartObject();
        // An empty field is omitted rather than written as "". The port goes out as a JSON string,
        // not a number.
        if (!h.domain.empty()) {
            w.Key("domain");
            w.String(h.domain.c_str());
        }
        if (!h.ip.empty()) {
            w.Key("ip");
            w.String(h.ip.c_str());
        }
        if (!h.port.empty()) {
            w.Key("port");
            w.String(h.port.c_str());
        }
        if (!h.protocol.empty()) {
            w.Key("protocol");
            w.String(h.protocol.c_str());
        }
        w.EndObject();
    }
    w.EndArray();
    w.EndObject();
}

}  // namespace

std::string ServerDoc::json() const {
    rapidjson::StringBuffer sb;
    rapidjson::Writer<rapidjson::StringBuffer> w(sb);
    w.StartObject();
    w.Key("deploy_name");
    w.String("test");
    if (!fileVersion.empty()) {
        w.Key("file_version");
        w.String(fileVersion.c_str());
    }
    writeHosts(w, "tcp_resolver", tcpResolver, false);
    writeHosts(w, "resolver", resolver, false);
    writeHosts(w, "rest", rest, false);
    if (withIm) writeHosts(w, "redud-im", im, true);
    w.EndObject();
    std::string out(sb.GetString(), sb.GetSize());
    // Inserts just before the closing brace: {"deploy_name":"test"} with ,"a":1 becomes
    // {"deploy_name":"test","a":1}. The leading comma is valid because deploy_name is always
    // present.
    if (!extraMembers.empty()) out.insert(out.size() - 1, extraMembers);
    return out;
}

// Ports {80, 81} give two entries that differ only in port. The domain stays empty, so
// writeHosts() leaves it out.
std::vector<DocHost> loopbackHosts(const std::vector<int>& ports, const std::string& protocol) {
    std::vector<DocHost> out;
    for (int p : ports) out.push_back(DocHost{"", "127.0.0.1", std::to_string(p), protocol});
    return out;
}

}  // namespace quorvel::test
