/*
 * Runs whole downloads of the server list against fake HTTP and TCP services on the loopback
 * interface. A download makes up to two HTTP tries and, when no custom URL is set, goes on to the
 * TCP resolver with up to three connections. A usable list goes into memory and into server.json,
 * and its expiry time is stored under KEY_DNS_TIME. getDnsListFromServer downloads even while a
 * list is valid, whereas getCurrentHost with true as its last argument does so when no valid list
 * is at hand. The tests tell the sources apart by ports, request counts and result codes.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "platform/clock.h"
#include "src/http/qvhttptransport.h"
#include "src/core/qvconfigmanager.h"
#include "src/core/qvdnsmanager.h"
#include "tests/support/config_test_env.h"
#include "tests/support/fake_dns_resolver.h"
#include "tests/support/fake_rest_server.h"
#include "tests/support/http_test_server.h"

namespace quorvel {
namespace {

using Host = QVDNSManager::Host;
using test::ClosedPort;
using test::ConfigTestEnv;
using test::DocHost;
using test::FakeDnsResolver;
using test::FakeReply;
using test::FakeServerListService;
using test::ServerDoc;

// Wall-clock milliseconds since the epoch, the unit of validBefore and of the stored time. It
// reads the system clock directly, so a ScopedTimeScale does not change it.
int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

ServerDoc imDoc(std::vector<int> imPorts) {
    ServerDoc doc;
    doc.im = test::loopbackHosts(imPorts);
    return doc;
}

// The server-list service on its default URL, a refused fallback address and
// a TCP resolver, all on the loopback interface.
struct DownloadEnv : ConfigTestEnv {
    FakeServerListService service;
    FakeDnsResolver resolver;
    ClosedPort closed;

    // The members are built before this body runs, so the ports of the fake services are known
    // here. A test may call useServiceEndpoints again after init(), as long as it does so before
    // the download concerned.
    DownloadEnv() {
        // The fake server-list service speaks plain http (a client with https in use asks for
        // the list over https).
        configs->usingHttps = false;
        useServiceEndpoints(service.hostPort(), "127.0.0.1:" + std::to_string(closed.port()), resolver.port());
        init();
    }
    std::string storedDnsTime() {
        std::string v;
        manager->getConfig<std::string>(KEY_DNS_TIME, v);
        return v;
    }
};

TEST(DnsDownload, DownloadsCachesAndMarksTheListValidForThreeDays) {
    DownloadEnv env;
    ASSERT_TRUE(env.service.ok());
    const std::string doc = imDoc({5001, 5002}).json();
    env.service.setDocument(doc);

    const int64_t before = nowMs();
    ASSERT_EQ(env.dns()->getDnsListFromServer()->mErrorCode, 0);
    const int64_t after = nowMs();

    auto requests = env.service.list.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/quorvel/server.json");
    // The "#" of the app key has to travel as %23; left as it is, it would begin the URL's
    // fragment and cut the query short.
    EXPECT_EQ(requests[0].rawQuery, "sdk_version=3.2.0&app_key=org%23app&file_version=1");

    EXPECT_EQ(test::readFile(env.workPath + "/server.json"), doc);
    const int64_t validBefore = env.dns()->config().validBefore.load();
    // Three days are 3 * 24 * 3600 * 1000 = 259,200,000 ms. The download adds them to a moment
    // between the two clock readings, which gives the lower and the upper bound.
    EXPECT_GE(validBefore, before + 259200000);
    EXPECT_LE(validBefore, after + 259200000);
    EXPECT_EQ(env.storedDnsTime(), std::to_string(validBefore));
    // The configuration was saved with "dns_time" as a string.
    std::string out;
    ASSERT_EQ(test::runCommand("python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))[\"dns_time\"])' " +
                                   env.workPath + "/config.json",
                               &out),
              0);
    EXPECT_EQ(out, std::to_string(validBefore) + "\n");
    EXPECT_FALSE(env.dns()->listFromTcpResolver.load());
    EXPECT_EQ(env.resolver.connections(), 0);

    Host h;
    ASSERT_EQ(env.dns()->getCurrentHost(QVDNSManager::HOST_IM, h, true)->mErrorCode, 0);
    EXPECT_TRUE(h.port == 5001 || h.port == 5002);
    // Still valid: no second download.
    EXPECT_EQ(env.service.list.count(), 1u);
}

TEST(DnsDownload, AServerErrorIsRetriedOnTheSameUrl) {
    DownloadEnv env;
    env.service.setDocument(imDoc({5001}).json());
    // The queued reply is served before the document, so the first try gets status 500 and the
    // second the list. An answer, even a bad one, keeps the retry on the same address; a time-out
    // moves it to the fallback, as a later test shows.
    env.service.list.queue(FakeReply{500, "oops"});
    ASSERT_EQ(env.dns()->getDnsListFromServer()->mErrorCode, 0);
    auto requests = env.service.list.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].path, requests[0].path);
    EXPECT_EQ(requests[1].rawQuery, requests[0].rawQuery);
}

TEST(DnsDownload, ACustomUrlIsUsedExactlyAndNeverFallsBackToTheTcpResolver) {
    DownloadEnv env;
    env.configs->dnsURL = env.service.customUrl();
    env.service.list.queue(FakeReply{500, ""});
    env.service.list.queue(FakeReply{500, ""});
    // Both tries fail with status 500 and a custom URL has no further source, so the result is 304
    // and neither a cache file nor a time is written.
    EXPECT_EQ(env.dns()->getDnsListFromServer()->mErrorCode, 304);
    auto requests = env.service.list.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].path, "/custom/list.json");
    // The query of the custom URL goes out untouched: no sdk_version, app_key or file_version is
    // added.
    EXPECT_EQ(requests[0].rawQuery, "tenant=a%20b");
    EXPECT_EQ(env.resolver.connections(), 0);
    EXPECT_EQ(env.storedDnsTime(), "");
    EXPECT_FALSE(test::readFile(env.workPath + "/server.json").size());

    // A good answer on the custom URL: no TCP resolver entries are kept.
    ServerDoc doc = imDoc({5001});
    doc.tcpResolver = {DocHost{"", "127.0.0.1", "2020", ""}};
    env.service.setDocument(doc.json());
    ASSERT_EQ(env.dns()->getDnsListFromServer()->mErrorCode, 0);
    EXPECT_TRUE(env.dns()->hosts(QVDNSManager::HOST_TCP_RESOLVER).empty());
}

TEST(DnsDownload, ADocumentWithoutChatServersFallsBackToTheTcpResolver) {
    DownloadEnv env;
    ServerDoc noIm;
    noIm.withIm = false;
    env.service.setDocument(noIm.json());
    const std::string good = imDoc({5003}).json();
    env.resolver.setReply({FakeDnsResolver::Mode::Answer, FakeDnsResolver::answerFor(good)});

    ASSERT_EQ(env.dns()->getDnsListFromServer()->mErrorCode, 0);
    EXPECT_EQ(env.service.list.count(), 2u);  // both HTTP tries
    EXPECT_TRUE(env.dns()->listFromTcpResolver.load());
    // The request went out length-prefixed, in its fixed form.
    ASSERT_EQ(env.resolver.requests().size(), 1u);
    EXPECT_EQ(env.resolver.requests()[0], env.dns()->buildReq());
    EXPECT_EQ(env.resolver.announcedLengths()[0], env.dns()->buildReq().size());
    // The cache keeps the document itself, not the resolver's envelope.
    EXPECT_EQ(test::readFile(env.workPath + "/server.json"), good);
    Host h;
    ASSERT_EQ(env.dns()->getCurrentHost(QVDNSManager::HOST_IM, h, false)->mErrorCode, 0);
    EXPECT_EQ(h.port, 5003);

    // The next download over HTTP clears the flag.
    env.service.setDocument(good);
    ASSERT_EQ(env.dns()->getDnsListFromServer()->mErrorCode, 0);
    EXPECT_FALSE(env.dns()->listFromTcpResolver.load());
}

TEST(DnsDownload, ATimedOutTryIsRetriedOnTheFallbackAddress) {
    DownloadEnv env;
    FakeServerListService fallback;
    env.useServiceEndpoints(env.service.hostPort(), fallback.hostPort(), env.resolver.port());
    fallback.setDocument(imDoc({5009}).json());
    // The default URL holds its answer past the 32 s limit of the download. Only that limit is
    // shortened: it is fixed when the try starts, and the scale goes back to normal once the try
    // has reached the service, so the try on the fallback address has real time.
    test::ReplyGate gate;
    // Read before the scale is changed, since the gate needs the normal value to set it again once
    // the try has arrived.
    const double normal = platform::Clock::timeScale();
    // At 0.01 the 32 s limit runs out after about 0.32 s.
    platform::ScopedTimeScale fast(0.01);
    env.service.list.queue(gate.hold(FakeReply{200, imDoc({5001}).json()}, normal));

    ASSERT_EQ(env.dns()->getDnsListFromServer()->mErrorCode, 0);
    EXPECT_EQ(env.service.list.count(), 1u);
    ASSERT_EQ(fallback.list.count(), 1u);
    EXPECT_EQ(fallback.list.requests()[0].path, "/quorvel/server.json");
    EXPECT_FALSE(env.dns()->listFromTcpResolver.load());
    Host h;
    ASSERT_EQ(env.dns()->getCurrentHost(QVDNSManager::HOST_IM, h, false)->mErrorCode, 0);
    // Only the fallback lists 5009; 5001 would mean that the late answer of the first address had
    // been used.
    EXPECT_EQ(h.port, 5009);
}

TEST(DnsDownload, ANetworkFailureRetriesOnTheNextResolverOfTheList) {
    DownloadEnv env;
    FakeServerListService second;
    ClosedPort refused;
    second.setDocument(imDoc({5007}).json());
    ServerDoc doc = imDoc({5001});
    doc.resolver = {DocHost{"", "127.0.0.1", std::to_string(refused.port()), "http"},
                    DocHost{"", "127.0.0.1", std::to_string(second.port()), "http"}};
    ASSERT_EQ(env.dns()->parseDnsServer(doc.json(), false)->mErrorCode, 0);
    // The validity time lies one second ahead, so the parsed list counts as current when the
    // download starts and its resolver entries take the place of the default URL.
    env.dns()->config().validBefore = nowMs() + 1000;

    ASSERT_EQ(env.dns()->getDnsListFromServer()->mErrorCode, 0);
    EXPECT_EQ(second.list.count(), 1u);
    // No request reached the default service: both tries went to the list's own resolvers, first
    // the refused port and then the working one.
    EXPECT_EQ(env.service.list.count(), 0u);
}

// HTTP cannot be reached: the TCP resolver decides.
struct ResolverOnlyEnv : DownloadEnv {
    // The DownloadEnv constructor has already run, so this replaces its endpoints. Both HTTP
    // addresses now point to the port that refuses connections, while the TCP resolver is kept.
    ResolverOnlyEnv() {
        const std::string nowhere = "127.0.0.1:" + std::to_string(closed.port());
        useServiceEndpoints(nowhere, nowhere, resolver.port());
    }
};

std::string paddedDocument(size_t padding) {
    std::string doc = imDoc({5001}).json();
    // The extra member goes in just before the last character, so the JSON must end with its
    // closing brace: {"a":1} becomes {"a":1,"pad":"ppp"} for a padding of 3.
    doc.insert(doc.size() - 1, ",\"pad\":\"" + std::string(padding, 'p') + "\"");
    return doc;
}

TEST(DnsDownload, TcpResolverAnswersSplitOverWritesOrLargerThanOneReadAreAssembled) {
    struct Case {
        const char* name;
        FakeDnsResolver::Reply reply;
    };
    const Case cases[] = {
        {"split over two writes", {FakeDnsResolver::Mode::Split, FakeDnsResolver::answerFor(paddedDocument(100))}},
        {"larger than 8 KiB", {FakeDnsResolver::Mode::Answer, FakeDnsResolver::answerFor(paddedDocument(9000))}},
        {"large and split", {FakeDnsResolver::Mode::Split, FakeDnsResolver::answerFor(paddedDocument(60000))}},
    };
    for (const auto& c : cases) {
        ResolverOnlyEnv env;
        env.resolver.setReply(c.reply);
        ASSERT_EQ(env.dns()->getDnsListFromServer()->mErrorCode, 0) << c.name;
        // A single connection shows that the parts were joined; taking the first part for the
        // whole answer would fail the try and lead to another connection.
        EXPECT_EQ(env.resolver.connections(), 1) << c.name;
        EXPECT_TRUE(env.dns()->listFromTcpResolver.load()) << c.name;
        Host h;
        ASSERT_EQ(env.dns()->getCurrentHost(QVDNSManager::HOST_IM, h, false)->mErrorCode, 0) << c.name;
        EXPECT_EQ(h.port, 5001);
    }
}

TEST(DnsDownload, TcpResolverAnswersThatCannotBeUsed) {
    struct Case {
        const char* name;
        FakeDnsResolver::Reply reply;
        int code;
    };
    const std::string good = imDoc({5001}).json();
    // Code 401 stands for a readable envelope with a wrong cmd, status or type, 303 for an answer
    // without a usable list or a connection closed without one, and 301 for a time-out.
    const Case cases[] = {
        {"bad cmd", {FakeDnsResolver::Mode::Answer, FakeDnsResolver::answerFor(good, "xdns")}, 401},
        {"bad status", {FakeDnsResolver::Mode::Answer, FakeDnsResolver::answerFor(good, "dns", 201)}, 401},
        {"bad type", {FakeDnsResolver::Mode::Answer, FakeDnsResolver::answerFor(good, "dns", 200, "xml")}, 401},
        {"not json", {FakeDnsResolver::Mode::Answer, "<html>"}, 303},
        {"body without chat servers", {FakeDnsResolver::Mode::Answer, FakeDnsResolver::answerFor("{}")}, 303},
        {"over the answer cap", {FakeDnsResolver::Mode::Answer, FakeDnsResolver::answerFor(paddedDocument(1100000))},
         303},
        {"closed without answer", {FakeDnsResolver::Mode::CloseAtOnce, ""}, 303},
        {"silent", {FakeDnsResolver::Mode::Silent, ""}, 301},  // a time-out, not an answer
    };
    for (const auto& c : cases) {
        ResolverOnlyEnv env;
        env.resolver.setReply(c.reply);
        // The silent resolver is waited for 20 s (nominal) on each of the three connections: only
        // that case runs on a shortened clock; the others read their answer in real time.
        {
            const bool silent = c.reply.mode == FakeDnsResolver::Mode::Silent;
            // At 0.01 the three waits take 3 * 0.2 s instead of a minute. For the other cases the
            // current scale is set again, which changes nothing. The inner block ends the
            // shortened clock before the checks below.
            platform::ScopedTimeScale fast(silent ? 0.01 : platform::Clock::timeScale());
            EXPECT_EQ(env.dns()->getDnsListFromServer()->mErrorCode, c.code) << c.name;
        }
        // Each of these failures uses up all three connections, and validBefore stays at -1, its
        // value without a list.
        EXPECT_EQ(env.resolver.connections(), 3) << c.name;
        EXPECT_FALSE(env.dns()->listFromTcpResolver.load()) << c.name;
        EXPECT_EQ(env.dns()->config().validBefore.load(), -1) << c.name;
        EXPECT_EQ(env.storedDnsTime(), "") << c.name;
    }
}

TEST(DnsDownload, NoResolverReachableGivesNetworkError) {
    DownloadEnv env;
    ClosedPort noResolver;
    env.useServiceEndpoints("127.0.0.1:" + std::to_string(env.closed.port()),
                            "127.0.0.1:" + std::to_string(env.closed.port()), noResolver.port());
    // No connection succeeds here, neither over HTTP nor to the resolver, which gives 2 instead of
    // the codes for a resolver that was reached.
    EXPECT_EQ(env.dns()->getDnsListFromServer()->mErrorCode, 2);
}

// A failed download keeps the list, the cache file and "dns_time" of the last good one.
TEST(DnsDownload, AFailedDownloadKeepsTheLastGoodList) {
    DownloadEnv env;
    const std::string good = imDoc({5001}).json();
    env.service.setDocument(good);
    ASSERT_EQ(env.dns()->getDnsListFromServer()->mErrorCode, 0);
    const std::string dnsTime = env.storedDnsTime();

    ServerDoc noIm;
    noIm.withIm = false;
    env.service.setDocument(noIm.json());
    // Both sources now answer without chat servers, so nothing may replace the good list.
    env.resolver.setReply({FakeDnsResolver::Mode::Answer, FakeDnsResolver::answerFor("{\"x\":1}")});
    EXPECT_NE(env.dns()->getDnsListFromServer()->mErrorCode, 0);

    EXPECT_EQ(test::readFile(env.workPath + "/server.json"), good);
    EXPECT_EQ(env.storedDnsTime(), dnsTime);
    Host h;
    // The last argument allows a download, but the services would still give only unusable
    // documents. Success therefore means that the old list, valid for three days, is still in use.
    ASSERT_EQ(env.dns()->getCurrentHost(QVDNSManager::HOST_IM, h, true)->mErrorCode, 0);
    EXPECT_EQ(h.port, 5001);
}

TEST(DnsDownload, CheckDownloadsWhenTheStoredTimeIsMissingOrPast) {
    for (const std::string& stored : {std::string("-1"), std::string(""), std::to_string(nowMs() - 1000)}) {
        DownloadEnv env;
        env.service.setDocument(imDoc({5001}).json());
        // The empty case writes nothing, which stands for a configuration that has no time yet.
        if (!stored.empty()) env.manager->setConfig<std::string>(KEY_DNS_TIME, stored);
        Host h;
        EXPECT_EQ(env.dns()->getCurrentHost(QVDNSManager::HOST_IM, h, true)->mErrorCode, 0) << stored;
        EXPECT_EQ(env.service.list.count(), 1u) << stored;
    }
}

TEST(DnsDownload, AFreshTimeStampWithoutAUsableCacheDownloads) {
    const struct {
        const char* name;
        const char* cache;  // null: no file
    } cases[] = {{"missing", nullptr},
                 {"corrupt", "{\"redud-im\": [ broken"},
                 {"no chat server", R"({"redud-im":{"hosts":[]}})"}};
    for (const auto& c : cases) {
        DownloadEnv env;
        env.service.setDocument(imDoc({5001}).json());
        if (c.cache) {
            ASSERT_TRUE(test::writeFile(env.workPath + "/server.json", c.cache));
        }
        // The stored time is one hour ahead, 3,600,000 ms, so by itself it would make the list
        // valid; only reading the cache shows that there is no usable one. Cache and time must
        // both be in place before the first request for a host.
        env.manager->setConfig<std::string>(KEY_DNS_TIME, std::to_string(nowMs() + 3600 * 1000));
        Host h;
        EXPECT_EQ(env.dns()->getCurrentHost(QVDNSManager::HOST_IM, h, true)->mErrorCode, 0) << c.name;
        EXPECT_EQ(h.port, 5001) << c.name;
        EXPECT_EQ(env.service.list.count(), 1u) << c.name;
    }
}

TEST(DnsDownload, TheTimeStampIsSavedOnlyWithTheCacheWritten) {
    DownloadEnv env;
    env.service.setDocument(imDoc({5001}).json());
    // A folder where the cache file belongs: neither the file nor its temporary can replace it.
    std::filesystem::create_directories(env.workPath + "/server.json/blocked");
    ASSERT_EQ(env.dns()->getDnsListFromServer()->mErrorCode, 0);
    // Without a cache file the saved time would vouch for a list that the next start cannot find.
    EXPECT_EQ(env.storedDnsTime(), "");
    EXPECT_FALSE(std::filesystem::exists(env.workPath + "/server.json.tmp"));
    // The list itself is in use for this run.
    Host h;
    EXPECT_EQ(env.dns()->getCurrentHost(QVDNSManager::HOST_IM, h, false)->mErrorCode, 0);
    EXPECT_EQ(h.port, 5001);

    // Written: the cache holds the whole document, no temporary is left, the time is saved.
    std::filesystem::remove_all(env.workPath + "/server.json");
    // With the folder gone, the same call can put the file in place. It downloads again although
    // the list in memory is still valid.
    ASSERT_EQ(env.dns()->getDnsListFromServer()->mErrorCode, 0);
    EXPECT_EQ(test::readFile(env.workPath + "/server.json"), imDoc({5001}).json());
    EXPECT_FALSE(std::filesystem::exists(env.workPath + "/server.json.tmp"));
    EXPECT_EQ(env.storedDnsTime(), std::to_string(env.dns()->config().validBefore.load()));
}

TEST(DnsDownload, ClearThenAskDownloadsAgain) {
    DownloadEnv env;
    env.service.setDocument(imDoc({5001}).json());
    Host h;
    ASSERT_EQ(env.dns()->getCurrentHost(QVDNSManager::HOST_IM, h, true)->mErrorCode, 0);
    // Clearing drops a list that is valid for three days, so the next request needs a second
    // download. Without this call the count would stay at 1.
    env.dns()->clearDnsConfig();
    ASSERT_EQ(env.dns()->getCurrentHost(QVDNSManager::HOST_IM, h, true)->mErrorCode, 0);
    EXPECT_EQ(env.service.list.count(), 2u);
}

TEST(DnsDownload, RunningOutOfHostsDownloadsAFreshList) {
    DownloadEnv env;
    env.service.setDocument(imDoc({5001, 5002, 5003}).json());
    ASSERT_EQ(env.dns()->getDnsListFromServer()->mErrorCode, 0);
    // Index 2 is the last of the three hosts, so the next step runs past the end. The new list
    // then starts again at index 0.
    env.dns()->setIndex(QVDNSManager::HOST_IM, 2);
    env.service.setDocument(imDoc({6001}).json());
    Host h;
    ASSERT_EQ(env.dns()->getNextAvailableHost(QVDNSManager::HOST_IM, h, true)->mErrorCode, 0);
    EXPECT_EQ(h.port, 6001);
    EXPECT_EQ(env.dns()->index(QVDNSManager::HOST_IM), 0);
    EXPECT_EQ(env.service.list.count(), 2u);

    // When that download fails, its error is the answer.
    env.service.list.queue(FakeReply{500, ""});
    env.service.list.queue(FakeReply{500, ""});
    env.configs->dnsURL = env.service.customUrl();  // no TCP resolver
    EXPECT_EQ(env.dns()->getNextAvailableHost(QVDNSManager::HOST_IM, h, true)->mErrorCode, 304);
}

// The resolver walk of a running download can run out of TCP resolvers; that
// must fail the try, not start a download inside the download.
TEST(DnsDownload, RunningOutOfResolversInsideADownloadDoesNotNest) {
    DownloadEnv env;
    ServerDoc doc = imDoc({5001});
    doc.tcpResolver = {DocHost{"", "127.0.0.1", std::to_string(env.resolver.port()), ""}};
    env.service.setDocument(doc.json());
    ASSERT_EQ(env.dns()->getDnsListFromServer()->mErrorCode, 0);
    ASSERT_EQ(env.dns()->hosts(QVDNSManager::HOST_TCP_RESOLVER).size(), 3u);  // entry + two fixed ones

    env.service.list.queue(FakeReply{500, ""});
    env.service.list.queue(FakeReply{500, ""});
    // The envelope's cmd is wrong, so each connection fails and the walk goes through all three
    // entries. Past the last one, an ordinary request for the next host would download a new list;
    // here that would show as extra requests on the HTTP service.
    env.resolver.setReply({FakeDnsResolver::Mode::Answer, FakeDnsResolver::answerFor(doc.json(), "bad")});
    EXPECT_EQ(env.dns()->getDnsListFromServer()->mErrorCode, 401);
    EXPECT_EQ(env.service.list.count(), 3u);  // the first download and the two tries of this one
    EXPECT_EQ(env.resolver.connections(), 3);
}

TEST(DnsDownload, ConcurrentDownloadsRunOneAtATime) {
    // Four slow downloads (a quarter of a second each), one after another, each far within its
    // 32 s time-out.
    DownloadEnv env;
    env.service.setDocument(imDoc({5001}).json());
    // The delay of 250 ms would make downloads running side by side overlap, which maxInFlight
    // would show as more than 1. One after another they take about 4 * 0.25 s = 1 s.
    for (int i = 0; i < 4; ++i) env.service.list.queue(FakeReply{200, imDoc({5001}).json(), 250});
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] {
            if (env.dns()->getDnsListFromServer()->mErrorCode != 0) ++failures;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(env.service.list.count(), 4u);
    EXPECT_EQ(env.service.list.maxInFlight(), 1);
}

TEST(DnsDownload, HttpsOnlyUsesTheHttpsDefaultUrl) {
    const auto& pki = test::TestPki::get();
    ASSERT_TRUE(pki.error.empty()) << pki.error;
    // Set before the download, so that the certificate of the fake https service can be verified.
    QVHTTPRequestManager::sharedManager().setCABundlePath(pki.caFile);
    FakeServerListService secure(test::HttpTestServer::Tls::Server);
    ASSERT_TRUE(secure.ok());
    DownloadEnv env;
    // The plain service takes the place of the fallback address, so a count of 0 on it shows that
    // no plain request was made.
    env.useServiceEndpoints(secure.hostPort(), env.service.hostPort(), env.resolver.port());
    // The environment switches https off when it is built, so it has to be turned on after that.
    env.configs->usingHttps = true;
    env.configs->usingHttpsOnly = true;
    ServerDoc doc = imDoc({5001});
    doc.rest = {DocHost{"", "127.0.0.1", "1", "http"}, DocHost{"", "127.0.0.1", "2", "https"}};
    secure.setDocument(doc.json());
    ASSERT_EQ(env.dns()->getDnsListFromServer()->mErrorCode, 0);
    EXPECT_EQ(secure.list.count(), 1u);
    EXPECT_EQ(env.service.list.count(), 0u);
    auto rest = env.dns()->hosts(QVDNSManager::HOST_REST).snapshot();
    // Of the two REST hosts in the document only the https one is kept.
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_EQ(rest[0].protocol, "https");
}

}  // namespace
}  // namespace quorvel
