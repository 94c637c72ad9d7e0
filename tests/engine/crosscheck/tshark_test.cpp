// Cross-check with an independent dissector: what two engine peer connections say to each other
// on 127.0.0.1, written to a pcap file by a UDP relay between them (so that libnice's own STUN
// checks are in it too), read by tshark. It must find STUN binding requests carrying
// MESSAGE-INTEGRITY and FINGERPRINT, a DTLS ClientHello with the use_srtp extension, a
// Certificate, SRTCP whose clear first header is a sender or receiver report, and no other packet
// flagged malformed. Skipped only when tshark is not installed.
//
// SRTCP is let off the malformed check: past its first header it is ciphertext (with the GCM
// suites the tag and then the index follow it), which tshark still walks as RTCP; random bytes
// that happen to read as a known packet type with a length past the end get the frame flagged.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <sstream>
#include <thread>

#include "engine/pc/pcaptap.h"
#include "tests/engine/crosscheck/crosscheck_util.h"
#include "tests/engine/enginepc_test_util.h"

namespace quorvel::engine {
namespace {

using namespace quorvel::engine::testing;

// Two UDP sockets on 127.0.0.1 between peers A and B: A is told that B lives at `portForA()`, B
// that A lives at `portForB()`. Every datagram is written to the tap (A to B as outgoing) and
// passed on to the real address of the other side, taken from its own candidate.
class UdpRelay {
public:
    explicit UdpRelay(std::shared_ptr<PcapTap> tap) : tap_(std::move(tap)) {
        forA_ = openSocket();
        forB_ = openSocket();
        if (pipe(stop_) != 0) stop_[0] = stop_[1] = -1;
        if (forA_ >= 0 && forB_ >= 0 && stop_[0] >= 0) thread_ = std::thread([this] { run(); });
    }
    ~UdpRelay() {
        if (thread_.joinable()) {
            char c = 0;
            (void)!write(stop_[1], &c, 1);
            thread_.join();
        }
        for (int fd : {forA_, forB_, stop_[0], stop_[1]})
            if (fd >= 0) close(fd);
    }
    bool ok() const { return thread_.joinable(); }
    uint16_t portForA() const { return localPort(forA_); }
    uint16_t portForB() const { return localPort(forB_); }

    // A candidate of `fromA ? A : B` as the other side must see it: the relay's address in place
    // of the real one, which the relay keeps as where to deliver.
    void rewrite(IceCandidate& candidate, bool fromA) {
        std::istringstream in(candidate.sdp);
        std::vector<std::string> f;
        for (std::string w; in >> w;) f.push_back(w);
        if (f.size() < 8 || (f[2] != "udp" && f[2] != "UDP") || f[4] != "127.0.0.1") return;
        (fromA ? realA_ : realB_).store(static_cast<uint16_t>(std::stoi(f[5])));
        f[5] = std::to_string(fromA ? portForB() : portForA());
        std::string out;
        for (const auto& w : f) out += (out.empty() ? "" : " ") + w;
        candidate.sdp = out;
    }
    size_t relayed() const { return relayed_.load(); }
    size_t mediaFrom(bool a) const { return (a ? mediaFromA_ : mediaFromB_).load(); }

private:
    static int openSocket() {
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    }
    static uint16_t localPort(int fd) {
        sockaddr_in a{};
        socklen_t len = sizeof(a);
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        return ntohs(a.sin_port);
    }
    void pass(int from, int to, uint16_t port, bool outgoing) {
        std::vector<uint8_t> buf(65536);
        ssize_t n = recv(from, buf.data(), buf.size(), 0);
        if (n <= 0 || port == 0) return;  // nowhere to deliver yet: ICE sends again
        buf.resize(static_cast<size_t>(n));
        // First byte 128..191: RTP or RTCP (STUN starts below 4, DTLS at 20..63).
        if (buf[0] >= 128 && buf[0] <= 191) ++(outgoing ? mediaFromA_ : mediaFromB_);
        tap_->write(outgoing, buf);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        sendto(to, buf.data(), buf.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        ++relayed_;
    }
    void run() {
        for (;;) {
            pollfd p[3] = {{forA_, POLLIN, 0}, {forB_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            if (poll(p, 3, -1) < 0) continue;
            if (p[2].revents) return;
            if (p[0].revents & POLLIN) pass(forA_, forB_, realB_.load(), true);
            if (p[1].revents & POLLIN) pass(forB_, forA_, realA_.load(), false);
        }
    }

    std::shared_ptr<PcapTap> tap_;
    int forA_ = -1;
    int forB_ = -1;
    int stop_[2] = {-1, -1};
    std::atomic<uint16_t> realA_{0};
    std::atomic<uint16_t> realB_{0};
    std::atomic<size_t> relayed_{0};
    std::atomic<size_t> mediaFromA_{0};
    std::atomic<size_t> mediaFromB_{0};
    std::thread thread_;
};

// One line per frame: the frame number, then each asked field ("" when absent, lists joined by
// ",").
std::vector<std::vector<std::string>> dissect(const std::string& tshark, const std::string& pcap,
                                              const std::vector<std::string>& fields, int& status) {
    std::vector<std::string> args = {tshark, "-n", "-r", pcap, "-T", "fields", "-E", "separator=/t",
                                     "-E", "aggregator=,", "-e", "frame.number"};
    for (const auto& f : fields) {
        args.push_back("-e");
        args.push_back(f);
    }
    std::string text = runTool(args, status);
    std::vector<std::vector<std::string>> rows;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> row;
        size_t pos = 0;
        for (;;) {
            size_t tab = line.find('\t', pos);
            row.push_back(line.substr(pos, tab == std::string::npos ? std::string::npos : tab - pos));
            if (tab == std::string::npos) break;
            pos = tab + 1;
        }
        row.resize(fields.size() + 1);
        rows.push_back(std::move(row));
    }
    return rows;
}

bool listHas(const std::string& list, const std::string& value) {
    std::istringstream in(list);
    for (std::string item; std::getline(in, item, ',');)
        if (item == value) return true;
    return false;
}

TEST(TsharkCrossCheck, TappedCallDissectsAsStunAndDtlsWithUseSrtp) {
    std::string tshark = findTool("tshark");
    if (tshark.empty()) GTEST_SKIP() << "tshark is not installed: the pcap cross-check is skipped";
    char dir[] = "/tmp/lumatrine-tshark-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string path = std::string(dir) + "/call.pcap";
    {
        auto tap = PcapTap::open(path);
        ASSERT_TRUE(tap);
        UdpRelay relay(tap);
        ASSERT_TRUE(relay.ok());
        Call c;
        c.oa->setCandidateEditor([&relay](IceCandidate& cand) { relay.rewrite(cand, true); });
        c.ob->setCandidateEditor([&relay](IceCandidate& cand) { relay.rewrite(cand, false); });
        ASSERT_NO_FATAL_FAILURE(c.negotiate());
        ASSERT_TRUE(c.oa->waitState(IceConnectionState::Connected));
        ASSERT_TRUE(c.ob->waitState(IceConnectionState::Connected));
        ASSERT_TRUE(eventually([&] { return c.ta().srtpReady() && c.tb().srtpReady(); }));
        EXPECT_GT(relay.relayed(), 4u);
        // Hold the call until each side's first report has crossed, so SRTCP is always in the
        // capture rather than only when the close happens to come late.
        EXPECT_TRUE(eventually([&] { return relay.mediaFrom(true) > 0 && relay.mediaFrom(false) > 0; }));
        c.a->close();
        c.b->close();
    }
    int status = -1;
    auto rows = dissect(tshark, path,
                        {"stun.type", "stun.att.type", "dtls.handshake.type", "dtls.handshake.extension.type",
                         "_ws.malformed", "frame.protocols", "rtcp.version", "rtcp.pt"},
                        status);
    std::remove(path.c_str());
    rmdir(dir);
    ASSERT_EQ(status, 0) << "tshark could not read the pcap";
    ASSERT_FALSE(rows.empty());
    size_t bindingRequests = 0;
    bool clientHelloWithUseSrtp = false;
    bool certificate = false;
    size_t srtcp = 0;
    for (const auto& r : rows) {
        // STUN binding request (type 0x0001) with MESSAGE-INTEGRITY (0x0008) and FINGERPRINT (0x8028).
        if (r[1] == "0x0001" && listHas(r[2], "0x0008") && listHas(r[2], "0x8028")) ++bindingRequests;
        if (listHas(r[3], "1") && listHas(r[4], "14")) clientHelloWithUseSrtp = true;
        if (listHas(r[3], "11")) certificate = true;
        std::string first = r[7].substr(0, r[7].find(','));
        std::string type = r[8].substr(0, r[8].find(','));
        if (r[6].find(":rtcp") != std::string::npos) {
            ++srtcp;
            EXPECT_EQ(first, "2") << "frame " << r[0] << ": SRTCP's clear header has version " << r[7];
            EXPECT_TRUE(type == "200" || type == "201") << "frame " << r[0] << ": SRTCP starts with type " << r[8];
            continue;
        }
        EXPECT_EQ(r[5], "") << "frame " << r[0] << " (" << r[6] << ") is flagged malformed";
    }
    EXPECT_GT(bindingRequests, 0u);
    EXPECT_TRUE(clientHelloWithUseSrtp);
    EXPECT_TRUE(certificate);
    EXPECT_GE(srtcp, 2u) << "a report from each side";
}

}  // namespace
}  // namespace quorvel::engine
