// DTLS-SRTP between two in-process endpoints: the handshake with fingerprints verified both ways,
// keys in the right order (what one side sends with the other receives with), SRTP packets that
// cross, a replayed and a tampered packet refused, and a wrong or missing fingerprint ending in
// failure without keys.

#include <gtest/gtest.h>

#include <deque>
#include <thread>
#include <vector>

#include "engine/dtls/dtlstransport.h"
#include "engine/srtp/srtpsession.h"

namespace quorvel::engine {
namespace {

std::vector<uint8_t> rtpPacket(uint16_t seq, uint32_t ssrc, size_t payload) {
    std::vector<uint8_t> p(12 + payload);
    p[0] = 0x80;
    p[1] = 100;
    p[2] = static_cast<uint8_t>(seq >> 8);
    p[3] = static_cast<uint8_t>(seq);
    p[4] = 0;
    p[5] = 0;
    p[6] = 0x10;
    p[7] = 0;
    for (int i = 0; i < 4; ++i) p[8 + i] = static_cast<uint8_t>(ssrc >> (24 - 8 * i));
    for (size_t i = 0; i < payload; ++i) p[12 + i] = static_cast<uint8_t>(i * 7);
    return p;
}

struct Pair {
    std::shared_ptr<DtlsIdentity> idA = DtlsIdentity::generate();
    std::shared_ptr<DtlsIdentity> idB = DtlsIdentity::generate();
    std::deque<std::vector<uint8_t>> toA;
    std::deque<std::vector<uint8_t>> toB;
    DtlsTransport a{idA, [this](const uint8_t* d, size_t n) { toB.emplace_back(d, d + n); }};
    DtlsTransport b{idB, [this](const uint8_t* d, size_t n) { toA.emplace_back(d, d + n); }};

    // Carries datagrams until both queues are empty (each flight is answered at once, so no timer
    // needs to fire).
    void pump() {
        for (int guard = 0; guard < 100 && (!toA.empty() || !toB.empty()); ++guard) {
            while (!toB.empty()) {
                auto d = std::move(toB.front());
                toB.pop_front();
                b.receive(d.data(), d.size());
            }
            while (!toA.empty()) {
                auto d = std::move(toA.front());
                toA.pop_front();
                a.receive(d.data(), d.size());
            }
        }
    }
};

TEST(DtlsSrtp, HandshakeVerifiesBothWaysAndKeysCross) {
    Pair p;
    ASSERT_TRUE(p.idA && p.idB);
    EXPECT_EQ(p.idA->fingerprint().size(), 95u);
    EXPECT_NE(p.idA->fingerprint(), p.idB->fingerprint());
    ASSERT_TRUE(p.a.setRemoteFingerprint("sha-256", p.idB->fingerprint()));
    ASSERT_TRUE(p.b.setRemoteFingerprint("SHA-256", p.idA->fingerprint()));
    // The server starts first; a ClientHello that arrives before its start is kept, too.
    ASSERT_TRUE(p.a.start(DtlsRole::Client));
    ASSERT_FALSE(p.toB.empty());
    p.b.receive(p.toB.front().data(), p.toB.front().size());
    p.toB.pop_front();
    EXPECT_EQ(p.b.state(), DtlsState::New);
    ASSERT_TRUE(p.b.start(DtlsRole::Server));
    p.pump();
    ASSERT_EQ(p.a.state(), DtlsState::Connected) << p.a.failureReason();
    ASSERT_EQ(p.b.state(), DtlsState::Connected) << p.b.failureReason();
    EXPECT_TRUE(p.a.remoteFingerprintVerified());
    EXPECT_TRUE(p.b.remoteFingerprintVerified());
    EXPECT_EQ(p.a.profile(), SrtpProfile::AeadAes128Gcm);  // preferred by both

    auto ka = p.a.srtpKeys();
    auto kb = p.b.srtpKeys();
    ASSERT_TRUE(ka && kb);
    EXPECT_EQ(ka->sendKeySalt.size(), 28u);  // 16-byte key, 12-byte salt
    EXPECT_EQ(ka->sendKeySalt, kb->receiveKeySalt);
    EXPECT_EQ(ka->receiveKeySalt, kb->sendKeySalt);
    EXPECT_NE(ka->sendKeySalt, ka->receiveKeySalt);

    SrtpSession sa, sb;
    ASSERT_TRUE(sa.start(ka->profile, ka->sendKeySalt, ka->receiveKeySalt));
    ASSERT_TRUE(sb.start(kb->profile, kb->sendKeySalt, kb->receiveKeySalt));
    auto plain = rtpPacket(1, 0x11223344, 1200);
    auto packet = plain;
    ASSERT_EQ(sa.protectRtp(packet), SrtpResult::Ok);
    EXPECT_EQ(packet.size(), plain.size() + 16);
    EXPECT_NE(std::vector<uint8_t>(packet.begin() + 12, packet.begin() + 40),
              std::vector<uint8_t>(plain.begin() + 12, plain.begin() + 40));
    auto replay = packet;
    auto tampered = rtpPacket(2, 0x11223344, 1200);
    ASSERT_EQ(sa.protectRtp(tampered), SrtpResult::Ok);
    tampered[100] ^= 1;
    ASSERT_EQ(sb.unprotectRtp(packet), SrtpResult::Ok);
    EXPECT_EQ(packet, plain);
    EXPECT_EQ(sb.unprotectRtp(replay), SrtpResult::Replay);
    EXPECT_EQ(sb.unprotectRtp(tampered), SrtpResult::AuthFailed);
    // The other direction, a second SSRC and RTCP.
    auto back = rtpPacket(7, 0x55667788, 300);
    auto backPlain = back;
    ASSERT_EQ(sb.protectRtp(back), SrtpResult::Ok);
    ASSERT_EQ(sa.unprotectRtp(back), SrtpResult::Ok);
    EXPECT_EQ(back, backPlain);
    std::vector<uint8_t> rtcp = {0x80, 201, 0, 1, 0x11, 0x22, 0x33, 0x44};
    auto rtcpPlain = rtcp;
    ASSERT_EQ(sa.protectRtcp(rtcp), SrtpResult::Ok);
    ASSERT_EQ(sb.unprotectRtcp(rtcp), SrtpResult::Ok);
    EXPECT_EQ(rtcp, rtcpPlain);
}

TEST(DtlsSrtp, CounterModeProfileWorksWithItsKeyLengths) {
    std::vector<uint8_t> k1(30, 1), k2(30, 2);
    SrtpSession sa, sb;
    ASSERT_TRUE(sa.start(SrtpProfile::Aes128CmSha1_80, k1, k2));
    ASSERT_TRUE(sb.start(SrtpProfile::Aes128CmSha1_80, k2, k1));
    EXPECT_FALSE(SrtpSession().start(SrtpProfile::Aes128CmSha1_80, std::vector<uint8_t>(28, 1), k2));
    auto plain = rtpPacket(9, 42, 160);
    auto packet = plain;
    ASSERT_EQ(sa.protectRtp(packet), SrtpResult::Ok);
    EXPECT_EQ(packet.size(), plain.size() + 10);
    auto replay = packet;
    ASSERT_EQ(sb.unprotectRtp(packet), SrtpResult::Ok);
    EXPECT_EQ(packet, plain);
    EXPECT_EQ(sb.unprotectRtp(replay), SrtpResult::Replay);
    std::vector<uint8_t> junk(40, 0x80);
    EXPECT_NE(sb.unprotectRtp(junk), SrtpResult::Ok);
    std::vector<uint8_t> tiny(4, 0x80);
    EXPECT_EQ(sb.unprotectRtp(tiny), SrtpResult::BadPacket);
    EXPECT_EQ(SrtpSession().protectRtp(tiny), SrtpResult::NotStarted);
}

// Session keys without a handshake (each side's send key is the other's receive key).
struct KeyedPair {
    SrtpSession a, b;
    explicit KeyedPair(SrtpProfile profile) {
        size_t n = srtpKeyLength(profile) + srtpSaltLength(profile);
        std::vector<uint8_t> k1(n, 1), k2(n, 2);
        started = a.start(profile, k1, k2) && b.start(profile, k2, k1);
    }
    bool started = false;
};

// A resend without RTX is the original packet again (RFC 4585): the sender protects the same copy
// a second time, to the same bytes, also behind a wrap of the sequence number; the receiver takes
// it when the first one was lost and refuses it as a replay when not. Only a copy older than the
// send window is refused (the send history never holds one).
TEST(DtlsSrtp, ResendOfTheOriginalPacketIsProtectedAgain) {
    for (SrtpProfile profile : {SrtpProfile::AeadAes128Gcm, SrtpProfile::Aes128CmSha1_80}) {
        SCOPED_TRACE(srtpProfileName(profile));
        KeyedPair s(profile);
        ASSERT_TRUE(s.started);
        std::vector<std::vector<uint8_t>> plain, sent;
        for (int i = 0; i < 12; ++i) {  // 65530 .. 65535, 0 .. 5
            plain.push_back(rtpPacket(static_cast<uint16_t>(65530 + i), 0x1234, 200 + i));
            sent.push_back(plain.back());
            ASSERT_EQ(s.a.protectRtp(sent.back()), SrtpResult::Ok);
        }
        const size_t lost[] = {5, 8};  // 65535 (before the wrap) and 2
        for (size_t i = 0; i < sent.size(); ++i) {
            if (i == lost[0] || i == lost[1]) continue;
            auto p = sent[i];
            ASSERT_EQ(s.b.unprotectRtp(p), SrtpResult::Ok) << i;
        }
        for (size_t i : lost) {
            auto resend = plain[i];
            ASSERT_EQ(s.a.protectRtp(resend), SrtpResult::Ok) << i;
            EXPECT_EQ(resend, sent[i]) << i;
            ASSERT_EQ(s.b.unprotectRtp(resend), SrtpResult::Ok) << i;
            EXPECT_EQ(resend, plain[i]) << i;
        }
        // A resend of a packet that had arrived is a replay to the receiver.
        auto again = plain[6];
        ASSERT_EQ(s.a.protectRtp(again), SrtpResult::Ok);
        EXPECT_EQ(s.b.unprotectRtp(again), SrtpResult::Replay);
        // Past the send window: not protected again.
        for (uint16_t seq = 6; seq < 6 + SrtpSession::kReplayWindow; ++seq) {
            auto p = rtpPacket(seq, 0x1234, 20);
            ASSERT_EQ(s.a.protectRtp(p), SrtpResult::Ok);
        }
        auto old = plain[0];
        EXPECT_EQ(s.a.protectRtp(old), SrtpResult::Replay);
    }
}

// A peer making up SSRCs: each authenticated packet of a new SSRC makes libsrtp2 keep a stream
// for it. The streams of SSRCs no description named are capped, the one heard least recently
// going first; named ones stay whatever comes, and so does an unnamed one that is heard on.
TEST(DtlsSrtp, StreamsOfUnnamedSsrcsAreCapped) {
    constexpr uint32_t kNamed = 0x0a0a0a0a, kUnnamedActive = 0x0b0b0b0b, kFirstForeign = 0x10000000;
    constexpr int kForeign = 20000;
    const std::vector<uint8_t> keySalt1(28, 1), keySalt2(28, 2);
    SrtpSession receiver;
    ASSERT_TRUE(receiver.start(SrtpProfile::AeadAes128Gcm, keySalt2, keySalt1));
    receiver.setPinnedInboundSsrcs({kNamed});
    // The peer's packets; a fresh sending session every few hundred SSRCs keeps its own outbound
    // stream list (which would grow the same way) short.
    auto sender = std::make_unique<SrtpSession>();
    ASSERT_TRUE(sender->start(SrtpProfile::AeadAes128Gcm, keySalt1, keySalt2));
    auto sendOne = [&](uint16_t seq, uint32_t ssrc) {
        auto p = rtpPacket(seq, ssrc, 100);
        EXPECT_EQ(sender->protectRtp(p), SrtpResult::Ok);
        return p;
    };
    auto deliver = [&](std::vector<uint8_t> p) { return receiver.unprotectRtp(p); };

    auto named = sendOne(1, kNamed);
    auto unnamed = sendOne(1, kUnnamedActive);
    auto firstForeign = sendOne(1, kFirstForeign);
    for (const auto& p : {named, unnamed, firstForeign}) ASSERT_EQ(deliver(p), SrtpResult::Ok);
    ASSERT_EQ(receiver.inboundStreamCount(), 3u);
    for (const auto& p : {named, unnamed, firstForeign}) ASSERT_EQ(deliver(p), SrtpResult::Replay);

    uint16_t unnamedSeq = 2;
    for (int i = 1; i <= kForeign; ++i) {
        if (i % 500 == 0) {
            sender = std::make_unique<SrtpSession>();
            ASSERT_TRUE(sender->start(SrtpProfile::AeadAes128Gcm, keySalt1, keySalt2));
        }
        ASSERT_EQ(deliver(sendOne(1, kFirstForeign + static_cast<uint32_t>(i))), SrtpResult::Ok);
        // The unnamed stream the peer really sends on: a packet every ten made-up ones.
        if (i % 10 == 0) {
            ASSERT_EQ(deliver(sendOne(unnamedSeq++, kUnnamedActive)), SrtpResult::Ok);
        }
        ASSERT_LE(receiver.inboundStreamCount(), 1 + SrtpSession::kMaxUnpinnedInboundStreams);
    }
    EXPECT_EQ(receiver.inboundStreamCount(), 1 + SrtpSession::kMaxUnpinnedInboundStreams);
    EXPECT_EQ(receiver.inboundStreamsEvicted(), kForeign + 2 - SrtpSession::kMaxUnpinnedInboundStreams);
    // The named and the active unnamed stream kept their state (a replay is still known) ...
    EXPECT_EQ(deliver(named), SrtpResult::Replay);
    EXPECT_EQ(deliver(unnamed), SrtpResult::Replay);
    auto namedNext = sendOne(2, kNamed);
    EXPECT_EQ(deliver(namedNext), SrtpResult::Ok);
    // ... while the first made-up one's stream is gone from libsrtp2: its old packet is new to it.
    EXPECT_EQ(deliver(firstForeign), SrtpResult::Ok);

    // Naming an SSRC later pins the stream already held; unnaming returns it to the cap.
    receiver.setPinnedInboundSsrcs({kNamed, kUnnamedActive});
    for (int i = 0; i < 100; ++i) ASSERT_EQ(deliver(sendOne(1, 0x20000000 + static_cast<uint32_t>(i))), SrtpResult::Ok);
    EXPECT_EQ(deliver(unnamed), SrtpResult::Replay);
    EXPECT_EQ(receiver.inboundStreamCount(), 2 + SrtpSession::kMaxUnpinnedInboundStreams);
    receiver.setPinnedInboundSsrcs({kNamed});
    EXPECT_EQ(receiver.inboundStreamCount(), 1 + SrtpSession::kMaxUnpinnedInboundStreams);
}

// One hex pair of the announced fingerprint changed, on either side, or none announced at all:
// the handshake fails and neither side holds keys.
TEST(DtlsSrtp, WrongOrMissingFingerprintFailsWithoutKeys) {
    enum Fault { TamperAtClient, TamperAtServer, MissingAtClient, MissingAtServer };
    for (Fault fault : {TamperAtClient, TamperAtServer, MissingAtClient, MissingAtServer}) {
        SCOPED_TRACE(static_cast<int>(fault));
        Pair p;
        std::string forA = p.idB->fingerprint();
        std::string forB = p.idA->fingerprint();
        auto tamper = [](std::string& f) { f[3] = f[3] == '0' ? '1' : '0'; };
        if (fault == TamperAtClient) tamper(forA);
        if (fault == TamperAtServer) tamper(forB);
        if (fault != MissingAtClient) {
            ASSERT_TRUE(p.a.setRemoteFingerprint("sha-256", forA));
        }
        if (fault != MissingAtServer) {
            ASSERT_TRUE(p.b.setRemoteFingerprint("sha-256", forB));
        }
        ASSERT_TRUE(p.b.start(DtlsRole::Server));
        p.a.start(DtlsRole::Client);
        p.pump();
        DtlsTransport& checker = (fault == TamperAtClient || fault == MissingAtClient) ? p.a : p.b;
        EXPECT_EQ(checker.state(), DtlsState::Failed);
        EXPECT_FALSE(checker.failureReason().empty());
        EXPECT_NE(p.a.state(), DtlsState::Connected);
        EXPECT_NE(p.b.state(), DtlsState::Connected);
        EXPECT_FALSE(p.a.srtpKeys());
        EXPECT_FALSE(p.b.srtpKeys());
    }
}

TEST(DtlsSrtp, RefusesOtherFingerprintAlgorithmsAndMalformedValues) {
    Pair p;
    EXPECT_FALSE(p.a.setRemoteFingerprint("sha-1", p.idB->fingerprint()));
    EXPECT_FALSE(p.a.setRemoteFingerprint("sha-256", p.idB->fingerprint().substr(3)));
    std::string bad = p.idB->fingerprint();
    bad[0] = 'G';
    EXPECT_FALSE(p.a.setRemoteFingerprint("sha-256", bad));
    bad = p.idB->fingerprint();
    bad[2] = '-';
    EXPECT_FALSE(p.a.setRemoteFingerprint("sha-256", bad));
}

TEST(DtlsSrtp, LostFlightIsRetransmittedByTheTimer) {
    Pair p;
    ASSERT_TRUE(p.a.setRemoteFingerprint("sha-256", p.idB->fingerprint()));
    ASSERT_TRUE(p.b.setRemoteFingerprint("sha-256", p.idA->fingerprint()));
    ASSERT_TRUE(p.b.start(DtlsRole::Server));
    ASSERT_TRUE(p.a.start(DtlsRole::Client));
    p.toB.clear();  // the ClientHello is lost
    auto left = p.a.timeout();
    ASSERT_TRUE(left);
    EXPECT_LE(*left, std::chrono::microseconds(kDtlsFirstRetransmitUs));
    EXPECT_GT(*left, std::chrono::microseconds(0));
    // Before expiry the timer sends nothing.
    p.a.handleTimeout();
    EXPECT_TRUE(p.toB.empty());
    // The timer runs on the steady clock: wait out what it says is left (about 100 ms), then it
    // fires and the flight goes out again.
    while (auto rest = p.a.timeout()) {
        if (rest->count() <= 0) break;
        std::this_thread::sleep_for(*rest);
    }
    p.a.handleTimeout();
    ASSERT_FALSE(p.toB.empty());
    p.pump();
    EXPECT_EQ(p.a.state(), DtlsState::Connected);
    EXPECT_EQ(p.b.state(), DtlsState::Connected);
}

}  // namespace
}  // namespace quorvel::engine

#include "engine/pc/demux.h"

namespace quorvel::engine {
namespace {

TEST(Demultiplexer, FirstByteAndLengthDecide) {
    struct Case {
        std::vector<uint8_t> datagram;
        DatagramKind kind;
    } cases[] = {
        {std::vector<uint8_t>(20, 0x00), DatagramKind::Stun},
        {std::vector<uint8_t>(19, 0x00), DatagramKind::Drop},  // shorter than a STUN header
        {{0x16, 0xfe, 0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, DatagramKind::Dtls},
        {{0x16, 0xfe, 0xfd}, DatagramKind::Drop},
        {{0x80, 100, 0, 1, 0, 0, 0, 0, 1, 2, 3, 4}, DatagramKind::Rtp},
        {{0x80, 200, 0, 6, 1, 2, 3, 4}, DatagramKind::Rtcp},
        {{0x80, 100, 0, 1}, DatagramKind::Drop},
        {{0xbf, 223, 0, 6, 1, 2, 3, 4}, DatagramKind::Rtcp},
        {{0xc0, 100, 0, 1, 0, 0, 0, 0, 1, 2, 3, 4}, DatagramKind::Drop},  // version 3
        {{0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, DatagramKind::Drop},
        {{0x40, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, DatagramKind::Drop},  // 64..127 (TURN channel, ZRTP)
        {{}, DatagramKind::Drop},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.datagram.empty() ? -1 : c.datagram[0]);
        EXPECT_EQ(classifyDatagram(c.datagram.data(), c.datagram.size()), c.kind);
    }
}

}  // namespace
}  // namespace quorvel::engine
