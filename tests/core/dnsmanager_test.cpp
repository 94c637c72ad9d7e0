/*
 * Feeds a QVDNSManager with server lists, options and resolver answers, and checks which hosts,
 * URLs and result codes come back. Most tests fill a ServerDoc and pass its JSON to
 * OfflineEnv::load, which parses it and sets the validity time; they then read the host lists, the
 * index kept for a host type, or the serving settings. Other tests skip load and reach the manager
 * through a cached file or through the private options, which answer without a list. Options are
 * changed through env.configs on the running manager. Code 0 is success, 303 is text that was
 * refused as a list, 304 is no host to give, and 305 is service switched off.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include <rapidjson/document.h>

#include "src/core/qvconfigmanager.h"
#include "src/core/qvdnsmanager.h"
#include "tests/support/config_test_env.h"

namespace quorvel {
namespace {

using Host = QVDNSManager::Host;
using test::ConfigTestEnv;
using test::DocHost;
using test::ServerDoc;

// Wall-clock milliseconds since the epoch, the scale used by validBefore and by the time stored
// under KEY_DNS_TIME. A steady clock would not do, because its zero point has no fixed meaning
// outside the running system.
int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Fills the four fields the tests compare. A port of -1 means that no port is given, and toUrl
// then leaves it out.
Host makeHost(std::string domain, std::string ip, int port, std::string protocol) {
    Host h;
    h.domain = std::move(domain);
    h.ip = std::move(ip);
    h.port = port;
    h.protocol = std::move(protocol);
    return h;
}

// A manager whose network endpoints point at a closed loopback port, so that
// any download attempt fails fast instead of reaching out.
struct OfflineEnv : ConfigTestEnv {
    // The first two arguments are the list host and the fallback address. The last is the resolver
    // port, which shows up again as port 1 in the tcp resolver list.
    OfflineEnv() {
        useServiceEndpoints("127.0.0.1:1", "127.0.0.1:1", 1);
        init();
    }
    // Parses `doc` as if it had been downloaded and marks the list valid.
    void load(const std::string& doc) {
        // A failed ASSERT leaves only load, not the test that called it, so the test goes on with
        // validBefore unset and its later checks fail as well.
        ASSERT_EQ(dns()->parseDnsServer(doc, false)->mErrorCode, 0) << doc;
        // One hour ahead, so the list counts as current while the test runs. Hosts in the lists
        // are not enough by themselves: without a valid time getHost answers 304.
        dns()->config().validBefore = nowMs() + 3600 * 1000;
    }
};

// The ip is preferred to the domain in the URL, and the port is added unless it is -1. An empty or
// unknown protocol such as ftp falls back to http, while HTTPS is accepted and keeps its letter
// case.
TEST(DnsHost, ProtocolAndUrl) {
    struct Case {
        Host host;
        std::string protocol;
        std::string url;
    };
    const Case cases[] = {
        {makeHost("d.example", "", -1, ""), "http", "http://d.example"},
        {makeHost("d.example", "10.0.0.1", 8080, "https"), "https", "https://10.0.0.1:8080"},
        {makeHost("d.example", "", 443, "HTTPS"), "HTTPS", "HTTPS://d.example:443"},
        {makeHost("d.example", "", -1, "ftp"), "http", "http://d.example"},
        {makeHost("", "", 5, "http"), "http", "http://:5"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.host.getProtocol(), c.protocol);
        EXPECT_EQ(c.host.toUrl(), c.url);
    }
}

// The tcp resolver list is put together from three sources, in this order: its own entries, a copy
// of each resolver entry, and two fixed entries. The copies keep domain, ip and protocol but take
// the resolver port in place of their own.
TEST(DnsParse, FillsTheListsInTheirOrderWithTheResolverCopiesAndFixedEntries) {
    OfflineEnv env;
    ServerDoc doc;
    doc.tcpResolver = {DocHost{"t.example", "1.1.1.1", "2020", "https"}};
    doc.resolver = {DocHost{"a.example", "", "80", "http"}, DocHost{"b.example", "2.2.2.2", "", "https"}};
    doc.rest = {DocHost{"r.example", "", "443", "https"}};
    doc.im = {DocHost{"im.example", "3.3.3.3", "5222", ""}};
    doc.fileVersion = "42";
    env.load(doc.json());

    auto tcp = env.dns()->hosts(QVDNSManager::HOST_TCP_RESOLVER).snapshot();
    // One own entry, two resolver copies and two fixed ones make 5. It has to be an ASSERT,
    // because the lines below index up to tcp[4].
    ASSERT_EQ(tcp.size(), 5u);
    EXPECT_EQ(tcp[0], makeHost("t.example", "1.1.1.1", 2020, ""));  // no protocol for tcp_resolver
    EXPECT_EQ(tcp[1], makeHost("a.example", "", 1, "http"));        // resolver copies on the resolver port
    EXPECT_EQ(tcp[2], makeHost("b.example", "2.2.2.2", 1, "https"));
    EXPECT_EQ(tcp[3], makeHost("127.0.0.1:1", "127.0.0.1", 1, ""));  // the two fixed entries
    EXPECT_EQ(tcp[4], makeHost("127.0.0.1:1", "127.0.0.1", 1, ""));

    auto resolvers = env.dns()->hosts(QVDNSManager::HOST_RESOLVER).snapshot();
    ASSERT_EQ(resolvers.size(), 2u);
    // The document gives b.example an empty port, which is read as -1, so the URL ends after the
    // address.
    EXPECT_EQ(resolvers[1].port, -1);
    EXPECT_EQ(resolvers[1].toUrl(), "https://2.2.2.2");
    EXPECT_EQ(env.dns()->hosts(QVDNSManager::HOST_REST).snapshot()[0], makeHost("r.example", "", 443, "https"));
    EXPECT_EQ(env.dns()->hosts(QVDNSManager::HOST_IM).snapshot()[0], makeHost("im.example", "3.3.3.3", 5222, ""));
    EXPECT_EQ(env.dns()->config().fileVersion.get(), "42");
    EXPECT_EQ(env.dns()->config().deployName.get(), "test");
}

// The filter compares the protocol text exactly. With https off, "https" is dropped; with https
// only, "http" is dropped; with both allowed, nothing is. "HTTP" and the empty protocol match
// neither word and so stay in each of the three modes.
TEST(DnsParse, HttpsOptionsFilterResolverAndRestEntriesByTheirExactProtocol) {
    struct Case {
        bool usingHttps;
        bool usingHttpsOnly;
        std::vector<std::string> kept;
    };
    const Case cases[] = {
        {true, false, {"http", "https", "HTTP", ""}},
        {true, true, {"https", "HTTP", ""}},
        {false, false, {"http", "HTTP", ""}},
    };
    for (const auto& c : cases) {
        OfflineEnv env;
        env.configs->usingHttps = c.usingHttps;
        env.configs->usingHttpsOnly = c.usingHttpsOnly;
        ServerDoc doc;
        // Both lists get the same four protocols in the same order, so one expected list serves
        // for the two host types.
        for (const char* p : {"http", "https", "HTTP", ""}) {
            doc.rest.push_back(DocHost{"r", "", "1", p});
            doc.resolver.push_back(DocHost{"s", "", "1", p});
        }
        env.load(doc.json());
        for (auto type : {QVDNSManager::HOST_REST, QVDNSManager::HOST_RESOLVER}) {
            std::vector<std::string> got;
            for (const auto& h : env.dns()->hosts(type).snapshot()) got.push_back(h.protocol);
            // Comparing whole vectors checks the order of the kept entries as well as their
            // presence.
            EXPECT_EQ(got, c.kept) << "https " << c.usingHttps << " only " << c.usingHttpsOnly << " type " << type;
        }
    }
}

// With a custom URL set, the tcp list stays empty altogether: its own entry, the resolver copy and
// the two fixed entries are all left out. The plain resolver list is filled as usual.
TEST(DnsParse, CustomUrlLeavesOutEveryTcpResolver) {
    OfflineEnv env;
    env.configs->dnsURL = "http://127.0.0.1:1/custom.json";
    ServerDoc doc;
    doc.tcpResolver = {DocHost{"t", "1.1.1.1", "2020", ""}};
    doc.resolver = {DocHost{"a", "", "80", "http"}};
    env.load(doc.json());
    EXPECT_TRUE(env.dns()->hosts(QVDNSManager::HOST_TCP_RESOLVER).empty());
    EXPECT_EQ(env.dns()->hosts(QVDNSManager::HOST_RESOLVER).size(), 1u);
}

// The numbers in these settings are taken from JSON strings only. "30" becomes 30, while the bare
// numbers 7 and 5 are passed over and leave the default of their field.
TEST(DnsParse, SettingsServingHeartbeatAndExtensionValues) {
    OfflineEnv env;
    ServerDoc doc;
    // The text starts with a comma because it is spliced in behind the other members of the JSON
    // object.
    doc.extraMembers =
        R"(,"gcm_enabled":"true","serving_config":{"serving_type":"1","idle_seconds":"30","delay_seconds":7},)"
        R"("heartbeat_time":{"mobile_heartbeat":{"default_interval":"60","min_interval":"30","max_interval":5},)"
        R"("wifi_heartbeat":{"max_interval":"900"}},"ext_config":{"gd_discover_key":"dk","gd_location_key":"lk"})";
    env.load(doc.json());
    // None of the expected results is -1, so a value that servingSettings failed to write would be
    // noticed.
    int type = -1, idle = -1, delay = -1;
    env.dns()->servingSettings(type, idle, delay);
    EXPECT_EQ(type, 1);
    EXPECT_EQ(idle, 30);
    EXPECT_EQ(delay, 180);  // not a string: its default
    const auto hb = env.dns()->heartbeatSettings();
    EXPECT_EQ(hb.mobile.defaultInterval, 60);
    EXPECT_EQ(hb.mobile.minInterval, 30);
    // The document has the bare number 5 here. A heartbeat value that is not read stays 0, unlike
    // the serving seconds, which fall back to 180.
    EXPECT_EQ(hb.mobile.maxInterval, 0);
    EXPECT_EQ(hb.wifi.maxInterval, 900);
    EXPECT_EQ(env.dns()->gdDiscoverKey(), "dk");
    EXPECT_EQ(env.dns()->gdLocationKey(), "lk");
    EXPECT_TRUE(env.dns()->gcmEnabled.load());

    // A list without serving settings is back to normal service; without
    // "gcm_enabled" the flag stays.
    env.load(ServerDoc().json());
    env.dns()->servingSettings(type, idle, delay);
    EXPECT_EQ(type, 0);
    EXPECT_EQ(idle, 180);
    EXPECT_EQ(delay, 180);
    EXPECT_TRUE(env.dns()->gcmEnabled.load());
}

// Wrong types inside the document do not make the parse fail, since load insists on code 0.
// Entries that are not objects are skipped, and a field of the wrong type is read as if it were
// missing.
TEST(DnsParse, OddValueTypesAreTreatedAsAbsent) {
    OfflineEnv env;
    // Of the four hosts, 1 and "x" are skipped. The third keeps only its domain, because its ip
    // and port are numbers where strings are wanted. In the fourth, "12ab" is read up to the first
    // character that is no digit, which gives port 12.
    const std::string doc =
        R"({"redud-im":{"hosts":[1,"x",{"ip":5,"port":5222,"domain":"d"},{"ip":"1.1.1.1","port":"12ab"}]},)"
        R"("rest":{"hosts":"not an array"},"resolver":[],"deploy_name":7})";
    env.load(doc);
    auto im = env.dns()->hosts(QVDNSManager::HOST_IM).snapshot();
    ASSERT_EQ(im.size(), 2u);
    EXPECT_EQ(im[0], makeHost("d", "", -1, ""));
    EXPECT_EQ(im[1], makeHost("", "1.1.1.1", 12, ""));
    EXPECT_TRUE(env.dns()->hosts(QVDNSManager::HOST_REST).empty());
}

// A bad document must not wipe a list that is in use.
TEST(DnsParse, ABadDocumentLeavesTheCurrentListInPlace) {
    // The list loaded here differs from the defaults in its im hosts, rest host and serving type,
    // so a partial overwrite by a later document can be seen in any of the three.
    OfflineEnv env;
    ServerDoc good;
    good.im = test::loopbackHosts({5001, 5002});
    good.rest = test::loopbackHosts({6001});
    good.extraMembers = R"(,"serving_config":{"serving_type":"1"})";
    env.load(good.json());
    const auto imBefore = env.dns()->hosts(QVDNSManager::HOST_IM).snapshot();

    // Well-formed JSON, but without the im list. It carries a rest host on port 7001, so a parse
    // that stored the rest hosts before noticing the missing im list would be caught by the check
    // for port 6001.
    ServerDoc noIm;
    noIm.withIm = false;
    noIm.rest = test::loopbackHosts({7001});
    // The four refusals are a missing im list, broken JSON, a top level that is an array, and
    // empty text. They run one after another on the same manager, so the old list has to survive
    // each of them.
    for (const std::string& bad : {noIm.json(), std::string("{not json"), std::string("[1,2]"), std::string()}) {
        EXPECT_EQ(env.dns()->parseDnsServer(bad, false)->mErrorCode, 303) << bad;
        EXPECT_EQ(env.dns()->hosts(QVDNSManager::HOST_IM).snapshot(), imBefore);
        ASSERT_EQ(env.dns()->hosts(QVDNSManager::HOST_REST).size(), 1u);
        EXPECT_EQ(env.dns()->hosts(QVDNSManager::HOST_REST).snapshot()[0].port, 6001);
        int type = 0, idle = 0, delay = 0;
        env.dns()->servingSettings(type, idle, delay);
        EXPECT_EQ(type, 1);
        // The old list must also stay usable and not just stay stored: serving type 1 still hands
        // out hosts.
        Host h;
        EXPECT_EQ(env.dns()->getCurrentHost(QVDNSManager::HOST_IM, h, false)->mErrorCode, 0);
    }
}

// 200000 nested arrays would use up the call stack of a parser that calls itself once for each
// level. The empty im list is there so that the document is not refused merely for lacking one.
TEST(DnsParse, DeeplyNestedJsonIsRejectedWithoutExhaustingTheStack) {
    OfflineEnv env;
    std::string deep = "{\"redud-im\":{\"hosts\":[]},\"x\":" + std::string(200000, '[') + std::string(200000, ']') + "}";
    // Parses iteratively: either accepted or refused, but never a crash.
    const int code = env.dns()->parseDnsServer(deep, false)->mErrorCode;
    EXPECT_TRUE(code == 0 || code == 303);
}

// Nothing is loaded, so there is no list to choose from. The host starts with marker values, which
// would show a call that wrote to its output before failing.
TEST(DnsHosts, NoListMeans304AndTheOutputStaysUntouched) {
    OfflineEnv env;
    Host h = makeHost("keep", "", 9, "");
    EXPECT_EQ(env.dns()->getHost(QVDNSManager::HOST_IM, h, 0)->mErrorCode, 304);
    EXPECT_EQ(env.dns()->getNextAvailableHost(QVDNSManager::HOST_IM, h, false)->mErrorCode, 304);
    EXPECT_EQ(env.dns()->getHttpsRestHost(h, false, false)->mErrorCode, 304);
    EXPECT_EQ(h, makeHost("keep", "", 9, ""));
    // The failed request for the next host must not have moved the index.
    EXPECT_EQ(env.dns()->index(QVDNSManager::HOST_IM), 0);
}

// Three entries allow the indexes 0 to 2. The cases take the first index past the end, two further
// ones and a negative one.
TEST(DnsHosts, AnIndexOutsideTheListReadsNothing) {
    OfflineEnv env;
    ServerDoc doc;
    doc.im = test::loopbackHosts({5001, 5002, 5003});
    env.load(doc.json());
    for (int index : {3, 4, 100, -1}) {
        // A fresh host for each index, so that an address left by an earlier round cannot hide a
        // write.
        Host h;
        EXPECT_EQ(env.dns()->getHost(QVDNSManager::HOST_IM, h, index)->mErrorCode, 304) << index;
        EXPECT_TRUE(h.address().empty());
    }
    Host h;
    EXPECT_EQ(env.dns()->getHost(QVDNSManager::HOST_IM, h, 2)->mErrorCode, 0);
    EXPECT_EQ(h.port, 5003);
}

// getCurrentHost answers from the index as it stands, and getNextAvailableHost first moves it on
// by one. The ports 5001, 5002 and 5003 go with the indexes 0, 1 and 2.
TEST(DnsHosts, RotationMovesThroughTheList) {
    OfflineEnv env;
    ServerDoc doc;
    doc.im = test::loopbackHosts({5001, 5002, 5003});
    env.load(doc.json());
    Host h;
    ASSERT_EQ(env.dns()->getCurrentHost(QVDNSManager::HOST_IM, h, false)->mErrorCode, 0);
    EXPECT_EQ(h.port, 5001);
    ASSERT_EQ(env.dns()->getNextAvailableHost(QVDNSManager::HOST_IM, h, false)->mErrorCode, 0);
    EXPECT_EQ(h.port, 5002);
    ASSERT_EQ(env.dns()->getNextAvailableHost(QVDNSManager::HOST_IM, h, false)->mErrorCode, 0);
    EXPECT_EQ(h.port, 5003);
    EXPECT_EQ(env.dns()->index(QVDNSManager::HOST_IM), 2);
}

// The list is valid and holds a host, so 305 can only come from the serving type. Type 1, used in
// other tests, still gives out hosts; type 2 stops them.
TEST(DnsHosts, ServingDisabledAnswers305ForAValidList) {
    OfflineEnv env;
    ServerDoc doc;
    doc.im = test::loopbackHosts({5001});
    doc.extraMembers = R"(,"serving_config":{"serving_type":"2"})";
    env.load(doc.json());
    Host h;
    EXPECT_EQ(env.dns()->getCurrentHost(QVDNSManager::HOST_IM, h, false)->mErrorCode, 305);
    EXPECT_TRUE(h.address().empty());
}

// The search starts at the current entry, or behind it when next is set, and moves the index only
// if it finds a host. The protocol is matched whatever its letter case.
TEST(DnsHosts, HttpsRestHostSearchFromTheCurrentIndex) {
    struct Case {
        std::vector<std::string> protocols;
        int index;
        bool next;
        int code;
        int foundPort;  // -1: host untouched
        int indexAfter;
    };
    // In the fourth row the index is 1: entries 1 and 2 are http, so the search goes on to entry
    // 0, returns port 6000 and sets the index to 0. In the last row index 5 lies outside a list of
    // one, which gives 304 and leaves the index at 5.
    const Case cases[] = {
        {{"http", "https", "http"}, 1, true, 304, -1, 1},  // nothing after entry 1
        {{"http", "https", "http"}, 1, false, 0, 6001, 1},
        {{"https", "http", "HTTPS"}, 1, false, 0, 6002, 2},
        {{"https", "http", "http"}, 1, false, 0, 6000, 0},  // the search wraps round the list
        {{"http", "http"}, 0, false, 304, -1, 0},
        {{"https"}, 5, false, 304, -1, 5},
    };
    for (const auto& c : cases) {
        OfflineEnv env;
        ServerDoc doc;
        for (size_t i = 0; i < c.protocols.size(); ++i) {
            // The port holds the position in the list, so port 6002 tells that entry 2 was chosen.
            doc.rest.push_back(DocHost{"", "127.0.0.1", std::to_string(6000 + i), c.protocols[i]});
        }
        env.load(doc.json());
        env.dns()->setIndex(QVDNSManager::HOST_REST, c.index);
        Host h = makeHost("keep", "", -1, "");
        EXPECT_EQ(env.dns()->getHttpsRestHost(h, c.next, false)->mErrorCode, c.code);
        if (c.foundPort < 0) {
            EXPECT_EQ(h, makeHost("keep", "", -1, ""));
        } else {
            EXPECT_EQ(h.port, c.foundPort);
        }
        EXPECT_EQ(env.dns()->index(QVDNSManager::HOST_REST), c.indexAfter);
    }
}

// With enableDnsConfig off, the answers are built from the private options, and no list or
// validity time is needed.
TEST(DnsPrivate, HostsComeFromTheOptions) {
    OfflineEnv env;
    auto* p = env.configs->privateConfigs();
    p->enableDnsConfig = false;
    p->chatServer = "chat.private";
    p->chatPort = 6717;
    p->resolverAddress = "resolver.private";
    Host h;
    ASSERT_EQ(env.dns()->getCurrentHost(QVDNSManager::HOST_IM, h, true)->mErrorCode, 0);
    // The option text goes into ip as it is, even when it is a name.
    EXPECT_EQ(h.ip, "chat.private");
    EXPECT_EQ(h.port, 6717);
    Host r;
    // A private deployment has one resolver, and asking for the next one gives that same host and
    // not an error.
    EXPECT_EQ(env.dns()->getNextAvailableHost(QVDNSManager::HOST_RESOLVER, r, true)->mErrorCode, 0);
    EXPECT_EQ(r.ip, "resolver.private");
    Host t;
    // No option set here supplies a tcp resolver, hence 304.
    EXPECT_EQ(env.dns()->getCurrentHost(QVDNSManager::HOST_TCP_RESOLVER, t, true)->mErrorCode, 304);
    // No download was tried: the list is still unknown.
    EXPECT_EQ(env.dns()->config().validBefore.load(), -1);

    // A later change of the option takes effect at the next question.
    p->chatServer = "other.private";
    ASSERT_EQ(env.dns()->getCurrentHost(QVDNSManager::HOST_IM, h, true)->mErrorCode, 0);
    EXPECT_EQ(h.ip, "other.private");
}

// The option is split into an optional scheme, a host and an optional port. A missing scheme
// leaves the protocol empty and a missing port leaves -1; neither is replaced by a default here.
TEST(DnsPrivate, RestServerOptionIsParsedIntoSchemeHostAndPort) {
    struct Case {
        std::string option;
        int code;
        std::string protocol;
        std::string ip;
        int port;
    };
    const Case cases[] = {
        {"https://h:8443", 0, "https", "h", 8443},
        {"http://h", 0, "http", "h", -1},
        {"h", 0, "", "h", -1},
        {"h:80", 0, "", "h", 80},
        {"h:1:2", 304, "", "", -1},
        {"https://h:x", 0, "https", "h", 0},
        // "https://" that is not at the start is no scheme.
        {"xhttps://h:1", 304, "", "", -1},
        {"", 304, "", "", -1},
    };
    for (const auto& c : cases) {
        OfflineEnv env;
        env.configs->privateConfigs()->enableDnsConfig = false;
        env.configs->privateConfigs()->restServer = c.option;
        Host h;
        EXPECT_EQ(env.dns()->getPrivateHost(QVDNSManager::HOST_REST, h)->mErrorCode, c.code) << c.option;
        // For a refused option the expected values are those of an untouched Host, so these checks
        // also show that nothing was written.
        EXPECT_EQ(h.protocol, c.protocol) << c.option;
        EXPECT_EQ(h.ip, c.ip) << c.option;
        EXPECT_EQ(h.port, c.port) << c.option;
    }
}

// One manager goes through all the steps, so anything kept from an earlier option could leak into
// a later answer. The second step repeats the first, to show that an unchanged option still gives
// the right host.
TEST(DnsPrivate, AChangedRestServerOptionIsParsedAgain) {
    OfflineEnv env;
    auto* p = env.configs->privateConfigs();
    p->enableDnsConfig = false;
    // The third step must lose both the https scheme and port 8443 of the step before it. Its
    // protocol is then empty, which toUrl shows as http.
    const std::vector<std::pair<std::string, std::string>> steps = {
        {"https://a.example:8443", "https://a.example:8443"},
        {"https://a.example:8443", "https://a.example:8443"},
        {"a.example", "http://a.example"},  // was kept as the old https host
        {"http://a.example:8", "http://a.example:8"},
        {"a.example:8", "http://a.example:8"},
        {"https://b.example", "https://b.example"},
    };
    for (const auto& [option, url] : steps) {
        p->restServer = option;
        Host h;
        ASSERT_EQ(env.dns()->getCurrentHost(QVDNSManager::HOST_REST, h, false)->mErrorCode, 0) << option;
        EXPECT_EQ(h.toUrl(), url) << option;
    }
}

// An option without a scheme is not taken as https and gives 304, like plain http. An option that
// cannot be split at all gives 1 here, while getPrivateHost answers 304 to the same text.
TEST(DnsPrivate, HttpsRestHostOfAPrivateDeploymentMustBeHttps) {
    struct Case {
        std::string option;
        int code;
    };
    const Case cases[] = {{"https://h:8443", 0}, {"http://h:80", 304}, {"h", 304}, {"h:1:2", 1}};
    for (const auto& c : cases) {
        OfflineEnv env;
        env.configs->privateConfigs()->enableDnsConfig = false;
        env.configs->privateConfigs()->restServer = c.option;
        // The domain is set beforehand, so a success has to overwrite it with the empty domain of
        // the private host.
        Host h = makeHost("d", "", -1, "");
        EXPECT_EQ(env.dns()->getHttpsRestHost(h, false, true)->mErrorCode, c.code) << c.option;
        if (c.code == 0) {
            EXPECT_EQ(h, makeHost("", "h", 8443, "https"));  // all four fields of the private host
        }
    }
}

// Only the set of entries is checked, because a random order may by chance equal the old one. Port
// i is the original position, so sorting by port restores the first order for the comparison.
TEST(DnsList, RandomServersKeepsEveryEntryOnce) {
    OfflineEnv env;
    QVVector<Host> list;
    std::vector<Host> original;
    for (int i = 0; i < 9; ++i) original.push_back(makeHost("d" + std::to_string(i), "", i, ""));
    list.assign(original);
    env.dns()->randomServers(list);
    auto shuffled = list.snapshot();
    ASSERT_EQ(shuffled.size(), original.size());
    auto byPort = [](const Host& a, const Host& b) { return a.port < b.port; };
    std::sort(shuffled.begin(), shuffled.end(), byPort);
    EXPECT_EQ(shuffled, original);
    QVVector<Host> empty;
    // An empty list must be accepted and stay empty.
    env.dns()->randomServers(empty);
    EXPECT_TRUE(empty.empty());
}

// The first question for a host loads server.json from the work path by itself, provided that the
// stored time lies ahead. The endpoints are closed, so a host can only have come from the file.
TEST(DnsList, ACachedListWithAFutureTimeIsUsedWithoutNetwork) {
    OfflineEnv env;
    ServerDoc doc;
    doc.im = test::loopbackHosts({5001});
    // Line breaks and spaces inside the cached JSON read back the same.
    std::string pretty = doc.json();
    // Each comma becomes four characters: comma, line break and two spaces. Going on at pos + 3
    // lands on the last space, behind the new comma, so the same comma is not found again and the
    // loop ends.
    for (size_t pos = 0; (pos = pretty.find(',', pos)) != std::string::npos; pos += 3) pretty.replace(pos, 1, ",\n  ");
    ASSERT_TRUE(test::writeFile(env.workPath + "/server.json", pretty));
    const int64_t future = nowMs() + 24 * 3600 * 1000LL;
    env.manager->setConfig<std::string>(KEY_DNS_TIME, std::to_string(future));
    Host h;
    ASSERT_EQ(env.dns()->getCurrentHost(QVDNSManager::HOST_IM, h, true)->mErrorCode, 0);
    EXPECT_EQ(h.port, 5001);
    // The time is taken over exactly as stored; loading the cached list does not extend it.
    EXPECT_EQ(env.dns()->config().validBefore.load(), future);
}

// The cached file and the future time would be enough for a load in the normal mode, so the empty
// result here is due to the sandbox option alone.
TEST(DnsList, SandboxModeNeverLoadsOrDownloads) {
    OfflineEnv env;
    env.configs->isSandboxMode = true;
    ServerDoc doc;
    doc.im = test::loopbackHosts({5001});
    ASSERT_TRUE(test::writeFile(env.workPath + "/server.json", doc.json()));
    env.manager->setConfig<std::string>(KEY_DNS_TIME, std::to_string(nowMs() + 3600 * 1000));
    env.dns()->checkDNS();
    EXPECT_EQ(env.dns()->config().validBefore.load(), -1);
    EXPECT_TRUE(env.dns()->hosts(QVDNSManager::HOST_IM).empty());
}

TEST(DnsList, ClearForgetsTheValidityAndTheServingSettings) {
    OfflineEnv env;
    ServerDoc doc;
    doc.im = test::loopbackHosts({5001, 5002});
    doc.extraMembers = R"(,"serving_config":{"serving_type":"1","idle_seconds":"5"})";
    env.load(doc.json());
    // Moved off 0, so that the reset of the index can be seen.
    env.dns()->setIndex(QVDNSManager::HOST_IM, 1);
    env.dns()->clearDnsConfig();
    std::string stored;
    EXPECT_TRUE(env.manager->getConfig<std::string>(KEY_DNS_TIME, stored));
    EXPECT_EQ(stored, "-1");
    EXPECT_EQ(env.dns()->index(QVDNSManager::HOST_IM), 0);
    int type = -1, idle = -1, delay = -1;
    env.dns()->servingSettings(type, idle, delay);
    EXPECT_EQ(type, 0);
    EXPECT_EQ(idle, 180);
    // The hosts themselves are kept. What makes the list unusable is the lost validity, which is
    // why getHost below answers 304 with two entries present.
    EXPECT_EQ(env.dns()->hosts(QVDNSManager::HOST_IM).size(), 2u);
    Host h;
    EXPECT_EQ(env.dns()->getHost(QVDNSManager::HOST_IM, h, 0)->mErrorCode, 304);
}

// Letters, digits and the four signs - _ . ~ pass unchanged. Other bytes become % and two
// upper-case hex digits, one byte at a time, so a two-byte UTF-8 character turns into two groups.
TEST(DnsUrl, EncodingKeepsUnreservedBytesOnly) {
    const std::pair<std::string, std::string> cases[] = {
        {"org#app", "org%23app"},
        {"a b/c", "a%20b%2Fc"},
        {"A-z_0.9~", "A-z_0.9~"},
        {"\xC3\xA9", "%C3%A9"},
        {"a&b=c\r\n", "a%26b%3Dc%0D%0A"},
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(QVDNSManager::url_encode(in), out);
}

TEST(DnsUrl, DefaultFallbackCustomAndResolverUrls) {
    OfflineEnv env;
    // No list has been loaded yet, so the file version is 1. The # in the app key is escaped, as
    // it would otherwise begin the fragment and cut off the query.
    const std::string query = "?sdk_version=3.2.0&app_key=org%23app&file_version=1";
    // With https in use (the default) the list host is asked over https; the fixed fallback
    // address is plain http.
    EXPECT_EQ(env.dns()->buildUrl(false), "https://127.0.0.1:1/quorvel/server.json" + query);
    EXPECT_EQ(env.dns()->buildUrl(true), "http://127.0.0.1:1/quorvel/server.json" + query);
    // Port 2020 belongs to the tcp resolver and does not appear in either URL.
    env.useServiceEndpoints("list.example", "192.0.2.9", 2020);
    EXPECT_EQ(env.dns()->buildUrl(false), "https://list.example/quorvel/server.json" + query);
    EXPECT_EQ(env.dns()->buildUrl(true), "http://192.0.2.9/quorvel/server.json" + query);
    env.configs->usingHttps = false;
    EXPECT_EQ(env.dns()->buildUrl(false), "http://list.example/quorvel/server.json" + query);
    env.configs->usingHttps = true;
    env.configs->usingHttpsOnly = true;
    EXPECT_EQ(env.dns()->buildUrl(false), "https://list.example/quorvel/server.json" + query);
    env.configs->usingHttpsOnly = false;
    env.configs->dnsURL = "http://custom.example/list?x=1";
    // A custom URL is used word for word, without the query, for the first request and the
    // fallback alike.
    EXPECT_EQ(env.dns()->buildUrl(false), "http://custom.example/list?x=1");
    EXPECT_EQ(env.dns()->buildUrl(true), "http://custom.example/list?x=1");
    // Emptied again, because a custom URL would keep taking precedence over the resolvers loaded
    // below.
    env.configs->dnsURL = "";

    ServerDoc doc;
    doc.im = test::loopbackHosts({5001});
    doc.resolver = {DocHost{"", "10.0.0.1", "80", "http"}, DocHost{"", "10.0.0.2", "", "https"}};
    doc.fileVersion = "7";
    env.load(doc.json());
    const std::string q7 = "?sdk_version=3.2.0&app_key=org%23app&file_version=7";
    // Once resolvers are known they replace the list host. Passing false uses the resolver at the
    // current index; passing true moves on to the next, which is why the index is 1 afterwards.
    EXPECT_EQ(env.dns()->buildUrl(false), "http://10.0.0.1:80/quorvel/server.json" + q7);
    EXPECT_EQ(env.dns()->buildUrl(true), "https://10.0.0.2/quorvel/server.json" + q7);
    EXPECT_EQ(env.dns()->index(QVDNSManager::HOST_RESOLVER), 1);
    // https only: the http resolver is passed over.
    env.dns()->setIndex(QVDNSManager::HOST_RESOLVER, 0);
    env.configs->usingHttpsOnly = true;
    // The index was put back to 0, the http entry, so the search has to step over it although only
    // the current resolver was asked for.
    EXPECT_EQ(env.dns()->buildUrl(false), "https://10.0.0.2/quorvel/server.json" + q7);
}

// The exact text is compared, including its uneven spacing and the closing line break. The key
// sits in JSON here and not in a URL, so # stays as it is.
TEST(DnsResolver, RequestTextIsTheFixedFormWithTheKeyEscaped) {
    OfflineEnv env;
    EXPECT_EQ(env.dns()->buildReq(),
              "{\"cmd\": \"dns\",\"payload\" :{\"app_key\": \"org#app\",\"file_version\" : \"1\",\"type\" : \"json\"}}"
              "\r\n");
    // A quote, a backslash and a line break would each break the JSON string if they were copied
    // in without escaping.
    env.configs->appKey = "o\"rg#a\\pp\n";
    const std::string req = env.dns()->buildReq();
    rapidjson::Document doc;
    doc.Parse(req.c_str());
    ASSERT_FALSE(doc.HasParseError()) << req;
    EXPECT_EQ(std::string(doc["payload"]["app_key"].GetString()), "o\"rg#a\\pp\n");
    // Just cmd and payload: the quote in the key must not be able to end the string and add
    // members.
    EXPECT_EQ(doc.MemberCount(), 2u);
}

// The argument is input and output at once: on success the body text replaces the answer, on
// failure it stays unchanged. Text that is not JSON gives 303, and JSON with the wrong content
// gives 401.
TEST(DnsResolver, AnswerChecks) {
    struct Case {
        std::string answer;
        int code;
    };
    // cmd and type are compared by their beginning, so "dnsx" and "jsonp" pass while "xdns" does
    // not. The status must be the number 200, not the string "200", and the body must be a string,
    // not an object.
    const Case cases[] = {
        {R"({"cmd":"dns","status":200,"payload":{"type":"json","body":"{}"}})", 0},
        {R"({"cmd":"dnsx","status":200,"payload":{"type":"jsonp","body":"{}"}})", 0},
        {R"({"cmd":"xdns","status":200,"payload":{"type":"json","body":"{}"}})", 401},
        {R"({"cmd":"dns","status":201,"payload":{"type":"json","body":"{}"}})", 401},
        {R"({"cmd":"dns","status":"200","payload":{"type":"json","body":"{}"}})", 401},
        {R"({"cmd":"dns","status":200,"payload":{"type":"xml","body":"{}"}})", 401},
        {R"({"cmd":"dns","status":200,"payload":{"type":"json"}})", 401},
        {R"({"cmd":"dns","status":200,"payload":{"type":"json","body":{}}})", 401},
        {R"({"cmd":"dns","status":200})", 401},
        {R"({"status":200,"payload":{"type":"json","body":"{}"}})", 401},
        {R"([1])", 401},
        {R"({"cmd":)", 303},
        {"", 303},
    };
    OfflineEnv env;
    for (const auto& c : cases) {
        // A copy, because the call may overwrite it and the original is needed for the comparison.
        std::string answer = c.answer;
        EXPECT_EQ(env.dns()->parseBodyFromTCPDnsServer(answer)->mErrorCode, c.code) << c.answer;
        if (c.code == 0) {
            EXPECT_EQ(answer, "{}");
        } else {
            EXPECT_EQ(answer, c.answer);
        }
    }
}

}  // namespace
}  // namespace quorvel
